#include "devserver/web.h"

namespace zelvo::devserver {

namespace {

// The page runs only its own files and talks only to this server and to the hardware agent
// on the loopback interface (its port is the user's choice). No inline script or style, no
// framing, no form posting anywhere.
constexpr const char* CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self' http://127.0.0.1:*; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::string_view content_type(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

std::optional<Reply> web_file(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path == "/") path = "/index.html";
  if (!path.starts_with('/')) return std::nullopt;
  path.remove_prefix(1);
  for (const auto& file : web_files()) {
    if (file.name != path) continue;
    Reply reply{200, std::string(content_type(file.name)), std::string(file.content)};
    reply.headers = {{"Content-Security-Policy", CONTENT_SECURITY_POLICY},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Referrer-Policy", "no-referrer"},
                     {"Cache-Control", "no-cache"}};
    return reply;
  }
  return std::nullopt;
}

}  // namespace zelvo::devserver
