// The stored login (config.json) and the user's own chat service in it.
#pragma once

#include <string>

#include "base/json.h"
#include "store/home.h"

namespace zelvo::store {

// The user's own chat service, to which inference tasks are forwarded: the `upstream`
// object of the stored login, read leniently (a member of the wrong kind reads as absent).
struct Upstream {
  std::string url;  // the text form of a stored url; empty when absent, null or ""
  std::string key;  // likewise
  // Model names as tasks give them, mapped to what the service is sent instead (any JSON
  // value, sent as it is).
  Json models = Json::object();
  // Why settings that name a service cannot be used ("url 不是文本: 5"): every task that
  // would go upstream runs simulated after a warning with this text.
  std::string fault;

  // A url and a key are stored: inference tasks go upstream.
  bool enabled() const { return !url.empty() && !key.empty(); }
};

// The stored login (config.json). Members that are absent, null or the empty string read
// as empty text, any other value as its text form, except that a server (`server`,
// `server_url`) must be text naming an http:// or https:// address, else FileFormatError
// naming the file.
struct Login {
  std::string server{};
  std::string server_url{};  // older files only; never written
  std::string token{};
  std::string username{};
  Upstream upstream{};

  // The one test of a login: a token is stored.
  bool logged_in() const { return !token.empty(); }
};

// The upstream settings in `stored`, the `upstream` object of a stored login.
Upstream read_upstream(const Json& stored);
// The stored login; an empty one when there is no file.
Login load_login();
// Writes the login (non-ASCII as is) with mode 0600, creating CONFIG_DIR (0700) when it is
// missing; replaces the whole file through a rename. The upstream is written as {} when it
// has no url.
void save_login(const Login& login);
// The configuration file's object as it is (an empty one when there is none), for showing
// its members without judging them.
Json load_config();

}  // namespace zelvo::store
