// Which web pages may read the loopback agent's answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::device {

class OriginPolicy {
 public:
  // Before the first login the platform's address is unknown: every page may read ("*").
  OriginPolicy() = default;
  // After a login: pages served from this machine's loopback address and pages of the same
  // site (registrable domain) as the stored platform server.
  explicit OriginPolicy(std::string_view server);

  // The Access-Control-Allow-Origin value for a request with this Origin header (nullopt
  // when the request has none), or nullopt when the page may not read the answer.
  std::optional<std::string> allow_origin(std::optional<std::string_view> origin) const;
  // Whether the answer depends on the Origin header, so that caches keep answers apart.
  bool varies() const { return restricted_; }

 private:
  bool restricted_ = false;
  std::string server_site_;  // empty when the stored server names no usable host
};

}  // namespace zelvo::device
