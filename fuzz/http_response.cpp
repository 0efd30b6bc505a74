// The HTTP client's reading of a response: status line, header fields, and a body framed
// by its length, by chunks or by the end of the connection.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says whether the request was a HEAD, whose answer has no body.
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    auto response = zelvo::http::parse_response(bytes, data[0] & 1);
    (void)response.header("Content-Type");
  } catch (const zelvo::http::TransportError&) {
  }
  return 0;
}
