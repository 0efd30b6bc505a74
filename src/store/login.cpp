#include "store/login.h"

#include <utility>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "store/messages.h"
#include "store/record.h"

namespace zelvo::store {

using detail::damaged;

namespace {

// Empty text for a member that is absent, null or the empty string; else its text form.
std::string member_text(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return !v || v->is_null() || *v == "" ? std::string() : text_form(*v);
}

// A stored server: text that names an http:// or https:// address, or empty when absent.
// Anything else could only fail later with a less helpful message.
std::string server_text(const Json& config, std::string_view key) {
  const std::string text = member_text(config, key);
  if (text.empty()) return text;
  if (!member(config, key)->is_string())
    damaged(CONFIG_FILE.path(), fmt::format(fmt::runtime(messages::NOT_TEXT), key));
  if (!starts_with_ignoring_case(text, "http://") && !starts_with_ignoring_case(text, "https://"))
    damaged(CONFIG_FILE.path(),
            fmt::format(fmt::runtime(messages::NOT_HTTP), key, take_code_points(text, detail::ECHO_LIMIT)));
  return text;
}

}  // namespace

Json load_config() {
  return detail::load_object(CONFIG_FILE.path()).value_or(Json::object());
}

// The faults are those of settings that name a service, in the order it would meet them.
Upstream read_upstream(const Json& stored) {
  Upstream up;
  const Json* url = member(stored, "url");
  const Json* models = member(stored, "models");
  up.url = member_text(stored, "url");
  if (const Json* key = member(stored, "key"); key && truthy(*key)) up.key = text_form(*key);
  if (url && !truthy(*url)) up.url.clear();
  if (models && models->is_object()) up.models = *models;
  if (!up.enabled()) return up;
  if (!url->is_string())
    up.fault = "url 不是文本: " + dump_line(*url, false);
  else if (models && !models->is_object())
    up.fault = "models 不是对象: " + dump_line(*models, false);
  return up;
}

Login load_login() {
  const Json config = load_config();
  Login login;
  login.server = server_text(config, "server");
  login.server_url = server_text(config, "server_url");
  login.token = member_text(config, "token");
  login.username = member_text(config, "username");
  if (const Json* upstream = member(config, "upstream"); upstream && upstream->is_object())
    login.upstream = read_upstream(*upstream);
  return login;
}

void save_login(const Login& login) {
  const Upstream& up = login.upstream;
  Json upstream =
      up.url.empty() ? Json::object() : Json{{"url", up.url}, {"key", up.key}, {"models", up.models}};
  ensure_dir(CONFIG_DIR.path(), detail::DIR_MODE);
  tighten_modes();
  write_file_atomic(CONFIG_FILE.path(),
                    dump_indented(Json{{"server", login.server},
                                       {"token", login.token},
                                       {"username", login.username},
                                       {"upstream", std::move(upstream)}},
                                  /*ascii_only=*/false),
                    detail::CONFIG_MODE);
}

}  // namespace zelvo::store
