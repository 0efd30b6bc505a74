// Server addresses: what a typed one may hold, and the form of its host that the network
// wants.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvo::url {

// The host as name lookup, TLS (SNI and the certificate's name) and the Host header want
// it: a name with non-ASCII characters in its IDNA ASCII form (UTS #46, non-transitional:
// "例子.测试" -> "xn--fsqu00a.xn--0zwm56d", "faß.de" -> "xn--fa-hia.de"), an ASCII name as
// it is. nullopt for a non-ASCII name that is no valid internationalised domain name.
std::optional<std::string> ascii_host(std::string_view host);

// The same URL with its host in that form; nullopt when its host cannot be converted. A URL
// whose authority cannot be found is returned as it is, for its reader to refuse.
std::optional<std::string> with_ascii_host(std::string_view url);

// Whether the text between a URL's brackets is an IPv6 address, optionally with a zone
// ("%25eth0", or "%eth0" as some tools write it).
bool is_ipv6_literal(std::string_view text);

// `address` without the "/"s it ends in: the one rule for a stored server or service
// address, to which paths are appended with their own leading "/".
std::string without_trailing_slashes(std::string address);

// A server address as typed, made whole: trailing "/" removed, then "https://" in front
// unless it names its scheme ("xyz://", any case). Nothing else changes.
std::string normalise_server(std::string address);

// What makes a normalised server address unusable, the first found.
enum class ServerProblem {
  none,
  scheme,     // not http:// or https://
  invalid,    // a byte that is not UTF-8
  control,    // a control or bidirectional format character
  blank,      // white space
  userinfo,   // "user:password@"
  query,      // "?…"
  fragment,   // "#…"
  no_host,    // nothing between "//" and the path
  bracketed,  // "[…]" that is no IPv6 address
  port,       // not a number from 0 to 65535
  host,       // a non-ASCII name that is no valid internationalised domain name
};
ServerProblem check_server(std::string_view address);

// The address without its user and password ("https://***@host"), for a message that
// shows it; an address without them as it is.
std::string without_userinfo(std::string_view address);

}  // namespace zelvo::url
