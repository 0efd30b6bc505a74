#include "device/origins.h"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <libpsl.h>

#include "base/url.h"

namespace zelvo::device {

namespace {

struct Host {
  std::string text;  // lower case; an IPv6 address in brackets
  bool address = false;
};

// The host of an http(s) URL. With `whole_origin` the text must be an origin and nothing
// more: no user, path, query or fragment.
std::optional<Host> url_host(std::string_view text, bool whole_origin) {
  namespace urls = boost::urls;
  auto url = urls::parse_uri(text);
  if (!url) return std::nullopt;
  if (url->scheme_id() != urls::scheme::http && url->scheme_id() != urls::scheme::https) return std::nullopt;
  if (!url->has_authority() || url->has_userinfo()) return std::nullopt;
  if (whole_origin && (!url->encoded_path().empty() || url->has_query() || url->has_fragment()))
    return std::nullopt;
  switch (url->host_type()) {
    case urls::host_type::ipv4:
      return Host{url->host_ipv4_address().to_string(), true};
    case urls::host_type::ipv6:
      return Host{fmt::format("[{}]", url->host_ipv6_address().to_string()), true};
    case urls::host_type::name: {
      std::string name(url->encoded_host());
      if (name.empty() || name.find('%') != std::string::npos) return std::nullopt;
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      return Host{name, false};
    }
    default:
      return std::nullopt;
  }
}

const psl_ctx_t* suffix_list() {
  // The system's list when it is newer than the one built into the library.
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

// Hosts of one site share this: the registrable domain of a name ("www.example.co.uk" ->
// "example.co.uk"); an address, or a name that has none, stands for itself.
std::string site_of(const Host& host) {
  if (host.address || !suffix_list()) return host.text;
  const char* domain = psl_registrable_domain(suffix_list(), host.text.c_str());
  return domain ? domain : host.text;
}

bool is_loopback(const Host& host) {
  return host.text == "127.0.0.1" || host.text == "[::1]" || host.text == "localhost";
}

}  // namespace

OriginPolicy::OriginPolicy(std::string_view server) : restricted_(true) {
  std::string address(server);
  // A server stored without a scheme is reached over https.
  if (address.find("://") == std::string::npos) address.insert(0, "https://");
  // Browsers name an internationalised site in its ASCII form, as the requests to it do.
  const std::optional<std::string> ascii = url::with_ascii_host(address);
  if (!ascii) return;
  if (auto host = url_host(*ascii, false)) server_site_ = site_of(*host);
}

std::optional<std::string> OriginPolicy::allow_origin(std::optional<std::string_view> origin) const {
  if (!restricted_) return "*";
  if (!origin) return std::nullopt;
  auto host = url_host(*origin, true);
  if (!host) return std::nullopt;
  if (is_loopback(*host) || (!server_site_.empty() && site_of(*host) == server_site_))
    return std::string(*origin);
  return std::nullopt;
}

}  // namespace zelvo::device
