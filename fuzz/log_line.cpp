// A log record's inserted text: whatever the platform sends, the line stays one line of
// ours, well-formed UTF-8, with no control character and nothing that reorders text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string shown = zelvo::log_safe(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!zelvo::is_valid_utf8(shown)) std::abort();
  for (size_t at = 0; at < shown.size();) {
    const zelvo::Utf8Char ch = zelvo::decode_utf8(shown, at);
    const char32_t c = ch.code;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) std::abort();
    if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
        (c >= 0x2066 && c <= 0x2069))
      std::abort();
    at += ch.size;
  }
  return 0;
}
