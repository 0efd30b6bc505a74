// The loopback agent's reading of a request head, from the first byte received to the
// whole answer, for a page of any origin before and after a login.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/agent.h"
#include "device/origins.h"

namespace {

// A whole HTTP/1.0 response head whose lines all end in CR LF: nothing from the request
// can end a header line early or add one.
bool well_formed(const std::string& text) {
  if (text.rfind("HTTP/1.0 ", 0) != 0) return false;
  auto end = text.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  for (std::size_t i = 0; i < end + 2; ++i) {
    if (text[i] == '\r' && text[i + 1] != '\n') return false;
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zelvo::device::OriginPolicy;
  std::string_view received(reinterpret_cast<const char*>(data), size);
  static const OriginPolicy policies[] = {OriginPolicy(), OriginPolicy("https://api.zelvo-platform.com")};
  const std::string report = R"({"agent_version": "2.0.0"})";
  for (const OriginPolicy& policy : policies) {
    auto answer = zelvo::device::agent_response(received, policy, &report);
    if (answer && !well_formed(answer->text)) std::abort();
    // Whatever the Origin, only a value it was given back or "*" is ever allowed.
    auto allowed = policy.allow_origin(received);
    if (allowed && *allowed != "*" && *allowed != received) std::abort();
  }
  return 0;
}
