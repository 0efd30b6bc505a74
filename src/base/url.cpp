#include "base/url.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include <arpa/inet.h>
#include <idn2.h>
#include <utf8proc.h>

#include "base/text.h"

namespace zelvo::url {

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_alnum(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9');
}

// Where the "://" after a scheme name ("http", "git+ssh") is, or npos when the address
// does not begin with one.
size_t scheme_end(std::string_view address) {
  const size_t end = address.find("://");
  if (end == std::string_view::npos || end == 0 || !is_alpha(address[0])) return std::string_view::npos;
  for (size_t i = 1; i < end; ++i) {
    const char c = address[i];
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  }
  return end;
}

// The authority of a URL that has "://": where it begins and how long it is.
struct Authority {
  size_t begin = 0, size = 0;
};

std::optional<Authority> authority_of(std::string_view url) {
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const size_t begin = colon + 3;
  const size_t end = std::min(url.find_first_of("/?#", begin), url.size());
  return Authority{begin, end - begin};
}

bool is_blank_code(char32_t code) {
  if (code < 0x80) return is_blank(static_cast<char>(code));
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(code));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

// The characters of the whole address: the first of invalid bytes, controls and blanks.
ServerProblem character_problem(std::string_view address) {
  for (size_t at = 0; at < address.size();) {
    const TextChar c = read_text_char(address, at);
    at += c.bytes.size();
    switch (c.kind) {
      case CharKind::invalid:
        return ServerProblem::invalid;
      case CharKind::c0:
      case CharKind::del:
      case CharKind::c1:
      case CharKind::format:
        return ServerProblem::control;
      case CharKind::plain:
        if (is_blank_code(c.code)) return ServerProblem::blank;
        break;
    }
  }
  return ServerProblem::none;
}

bool valid_port(std::string_view port) {
  return port.empty() ||
         (is_digits(port) && port.size() <= 5 && std::atoi(std::string(port).c_str()) <= 65535);
}

ServerProblem authority_problem(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return ServerProblem::userinfo;
  if (authority.empty()) return ServerProblem::no_host;
  std::string_view host, port;
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || !is_ipv6_literal(authority.substr(1, close - 1)))
      return ServerProblem::bracketed;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return ServerProblem::bracketed;
    return valid_port(after.substr(std::min<size_t>(1, after.size()))) ? ServerProblem::none
                                                                       : ServerProblem::port;
  }
  if (authority.find_first_of("[]") != std::string_view::npos) return ServerProblem::bracketed;
  const size_t colon = authority.find(':');
  host = authority.substr(0, colon);
  if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  if (host.empty()) return ServerProblem::no_host;
  if (!valid_port(port)) return ServerProblem::port;
  if (!ascii_host(host)) return ServerProblem::host;
  return ServerProblem::none;
}

}  // namespace

std::optional<std::string> ascii_host(std::string_view host) {
  if (is_ascii(host)) return std::string(host);
  if (!is_valid_utf8(host)) return std::nullopt;
  char* converted = nullptr;
  const std::string text(host);
  if (idn2_lookup_u8(reinterpret_cast<const uint8_t*>(text.c_str()), reinterpret_cast<uint8_t**>(&converted),
                     IDN2_NONTRANSITIONAL) != IDN2_OK)
    return std::nullopt;
  const std::unique_ptr<char, decltype(&idn2_free)> owned(converted, idn2_free);
  return std::string(converted);
}

std::optional<std::string> with_ascii_host(std::string_view url) {
  const std::optional<Authority> a = authority_of(url);
  if (!a || is_ascii(url.substr(a->begin, a->size))) return std::string(url);
  std::string_view authority = url.substr(a->begin, a->size);
  size_t host_begin = a->begin;
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    host_begin += at + 1;
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority[0] == '[') return std::string(url);
  const std::string_view host = authority.substr(0, authority.find(':'));
  const std::optional<std::string> ascii = ascii_host(host);
  if (!ascii) return std::nullopt;
  std::string out(url);
  out.replace(host_begin, host.size(), *ascii);
  return out;
}

bool is_ipv6_literal(std::string_view text) {
  std::string_view address = text;
  if (const size_t percent = text.find('%'); percent != std::string_view::npos) {
    address = text.substr(0, percent);
    std::string_view zone = text.substr(percent + 1);
    if (zone.size() > 2 && zone.starts_with("25")) zone.remove_prefix(2);
    if (zone.empty()) return false;
    for (char c : zone)
      if (!is_alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
  }
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, std::string(address).c_str(), &parsed) == 1;
}

std::string without_trailing_slashes(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

std::string normalise_server(std::string address) {
  address = without_trailing_slashes(std::move(address));
  if (scheme_end(address) == std::string::npos) address.insert(0, "https://");
  return address;
}

ServerProblem check_server(std::string_view address) {
  const size_t end = scheme_end(address);
  if (end == std::string_view::npos) return ServerProblem::scheme;
  const std::string scheme = lower(address.substr(0, end));
  if (scheme != "http" && scheme != "https") return ServerProblem::scheme;
  if (const ServerProblem p = character_problem(address); p != ServerProblem::none) return p;
  const size_t rest = end + 3;
  if (const size_t mark = address.find_first_of("?#", rest); mark != std::string_view::npos)
    return address[mark] == '?' ? ServerProblem::query : ServerProblem::fragment;
  const Authority a = *authority_of(address);
  return authority_problem(address.substr(a.begin, a.size));
}

std::string without_userinfo(std::string_view address) {
  const std::optional<Authority> a = authority_of(address);
  if (!a) return std::string(address);
  const size_t at = address.substr(a->begin, a->size).rfind('@');
  if (at == std::string_view::npos) return std::string(address);
  std::string out(address);
  out.replace(a->begin, at, "***");
  return out;
}

}  // namespace zelvo::url
