#include "base/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/messages.h"
#include "base/text.h"
#include "base/url.h"
#include "base/version.h"

namespace zelvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The platform's answers are a few kilobytes; a larger body is refused before it is
// parsed, which would take many times its size in memory.
constexpr std::uint64_t MAX_BODY = 8u * 1024 * 1024;
constexpr std::uint32_t MAX_HEADER = 64u * 1024;
constexpr std::size_t MAX_IDLE_PER_HOST = 8;
constexpr char USER_AGENT[] = "zelvo/" ZELVO_VERSION;

// A host and port as a URL's authority gives them.
struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  bool bracketed = false;
  std::string shown_host() const { return bracketed ? "[" + host + "]" : host; }
  std::string text() const { return shown_host() + ":" + port; }
};

// "host", "host:port", "[v6]" or "[v6]:port"; nullopt when it is none of these.
std::optional<HostPort> parse_authority(std::string_view authority, std::string_view default_port) {
  if (authority.empty() || authority.find_first_of("@ \t\r\n") != std::string_view::npos) return std::nullopt;
  HostPort hp;
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = authority.substr(1, close - 1);
    hp.bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      hp.port = after.substr(1);
    }
  } else {
    auto c = authority.rfind(':');
    hp.host = authority.substr(0, c);
    if (c != std::string_view::npos) hp.port = authority.substr(c + 1);
  }
  if (hp.port.empty()) hp.port = default_port;
  if (hp.host.empty() || !is_digits(hp.port) || hp.port.size() > 5 || std::stoi(hp.port) > 65535)
    return std::nullopt;
  return hp;
}

struct Target : HostPort {
  bool tls = false;
  std::string host_header;
  std::string path;  // path and query, never empty
  std::string key() const { return (tls ? "https://" : "http://") + host + ":" + port; }
};

Target parse_url(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) throw ConnectError(fmt::format(msg::INVALID_URL, url));
  std::string scheme = lower(url.substr(0, colon));
  Target t;
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    throw ConnectError(fmt::format(msg::UNSUPPORTED_SCHEME, url.substr(0, colon)));
  }
  std::string rest = url.substr(colon + 3);
  auto end = rest.find_first_of("/?#");
  std::string path = end == std::string::npos ? "" : rest.substr(end);
  if (auto hash = path.find('#'); hash != std::string::npos) path.erase(hash);
  if (path.empty() || path[0] == '?') path.insert(0, "/");
  const std::string default_port = t.tls ? "443" : "80";
  std::optional<HostPort> hp = parse_authority(std::string_view(rest).substr(0, end), default_port);
  if (!hp) throw ConnectError(fmt::format(msg::INVALID_URL, url));
  // Name lookup, SNI and the Host header all take a host name in its ASCII (IDNA) form.
  if (hp->bracketed) {
    if (!url::is_ipv6_literal(hp->host)) throw ConnectError(fmt::format(msg::INVALID_URL, url));
  } else if (std::optional<std::string> ascii = url::ascii_host(hp->host)) {
    hp->host = std::move(*ascii);
  } else {
    throw ConnectError(fmt::format(msg::INVALID_URL, url));
  }
  static_cast<HostPort&>(t) = *hp;
  t.host_header = t.port == default_port ? t.shown_host() : t.text();
  t.path = path;
  return t;
}

// A control character (CR and LF above all) in a request line or header would let the
// value end the line and start a header or request of its own.
bool has_control_char(std::string_view s, bool tab_allowed) {
  for (unsigned char c : s)
    if ((c < 0x20 && !(tab_allowed && c == '\t')) || c == 0x7F) return true;
  return false;
}

void check_request(const Request& req) {
  if (has_control_char(req.url, false)) throw TransportError(msg::CONTROL_IN_URL);
  for (const auto& [name, value] : req.headers)
    if (has_control_char(name, false) || has_control_char(value, true))
      throw TransportError(fmt::format(msg::CONTROL_IN_HEADER, name));
}

// --- Proxies ---

// A proxy that a request goes through. Its credentials exist only as the header value: no
// message shows more of the proxy than its host and port.
struct Proxy : HostPort {
  std::string variable;
  std::string authorization;  // "Basic …", or empty without credentials
  std::string name() const { return fmt::format(msg::PROXY_NAME, text(), variable); }
};

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The variable's value read as "[http://][user[:password]@]host[:port][/]", the port 1080
// when none is given, as curl has it. Anything else is refused naming the variable, never
// showing the value, which may hold a password. A "/", "?" or "#" written as it is in the
// user name or password ends the address before its "@": such a value is refused too, or
// the rest of the password would be taken for the host and looked up.
Proxy parse_proxy(const ProxySetting& setting) {
  const std::string value = trim(setting.url);
  std::string_view rest = value;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string scheme = lower(rest.substr(0, sep));
    bool plain_name = !scheme.empty() && std::all_of(scheme.begin(), scheme.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (plain_name && scheme != "http")
      throw ConnectError(fmt::format(msg::PROXY_SCHEME, setting.variable, scheme));
    if (!plain_name) throw ConnectError(fmt::format(msg::PROXY_INVALID, setting.variable));
    rest.remove_prefix(sep + 3);
  }
  const size_t end = rest.find_first_of("/?#");
  if (end != std::string_view::npos && rest.find('@', end) != std::string_view::npos)
    throw ConnectError(fmt::format(msg::PROXY_INVALID, setting.variable));
  rest = rest.substr(0, end);
  Proxy proxy;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = userinfo.find(':');
    std::string user = percent_decode(userinfo.substr(0, colon));
    std::string password = colon == std::string_view::npos ? "" : percent_decode(userinfo.substr(colon + 1));
    proxy.authorization = "Basic " + base64(user + ":" + password);
  }
  std::optional<HostPort> hp = parse_authority(rest, "1080");
  if (!hp || has_control_char(hp->host, false))
    throw ConnectError(fmt::format(msg::PROXY_INVALID, setting.variable));
  static_cast<HostPort&>(proxy) = *hp;
  proxy.variable = setting.variable;
  return proxy;
}

// Whether `address` lies in "network/bits"; false for anything that is not such a range.
bool in_network(const asio::ip::address& address, std::string_view range) {
  auto slash = range.find('/');
  std::string_view bits_text = range.substr(slash + 1);
  error_code ec;
  asio::ip::address network = asio::ip::make_address(std::string(range.substr(0, slash)), ec);
  if (ec || network.is_v4() != address.is_v4() || !is_digits(bits_text) || bits_text.size() > 3) return false;
  auto bytes = [](const asio::ip::address& a) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      return std::vector<unsigned char>(b.begin(), b.end());
    }
    auto b = a.to_v6().to_bytes();
    return std::vector<unsigned char>(b.begin(), b.end());
  };
  const auto a = bytes(address), n = bytes(network);
  const size_t bits = std::stoul(std::string(bits_text));
  if (bits > a.size() * 8) return false;
  for (size_t i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if ((a[i / 8] & mask) != (n[i / 8] & mask)) return false;
  }
  return true;
}

// Whether two ports are the same number, however many leading zeros either is written with.
bool same_port(std::string_view a, std::string_view b) {
  auto number = [](std::string_view p) {
    p.remove_prefix(std::min(p.find_first_not_of('0'), p.size()));
    return p;
  };
  return is_digits(a) && is_digits(b) && number(a) == number(b);
}

// An IPv6 literal apart from its zone ("fe80::1%eth0", in a URL "fe80::1%25eth0"): the
// address and the zone's name, empty without one.
std::pair<std::string, std::string> split_zone(std::string host) {
  const size_t at = host.find('%');
  if (at == std::string::npos) return {std::move(host), ""};
  std::string zone = host.substr(at + 1);
  if (zone.starts_with("25")) zone.erase(0, 2);
  host.erase(at);
  return {std::move(host), std::move(zone)};
}

// Whether one entry of no_proxy names the target: "*", a host name that the target's equals
// or ends in after a dot (a leading "." or "*." changes nothing), an IP address or CIDR range
// when the target is an IP address (an entry with a zone only in that zone); with ":port"
// only for that port.
bool bypass_entry_matches(std::string entry, const Target& t) {
  if (entry == "*") return true;
  std::string port;
  if (entry[0] == '[') {
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    std::string after = entry.substr(close + 1);
    entry = entry.substr(1, close - 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    port = entry.substr(entry.find(':') + 1);
    entry.erase(entry.find(':'));
  }
  if (!port.empty() && !same_port(port, t.port)) return false;

  error_code ec;
  const auto [target_host, target_zone] = split_zone(t.host);
  asio::ip::address target_ip = asio::ip::make_address(target_host, ec);
  if (!ec) {
    if (entry.find('/') != std::string::npos) return in_network(target_ip, entry);
    const auto [entry_host, entry_zone] = split_zone(entry);
    asio::ip::address ip = asio::ip::make_address(entry_host, ec);
    return !ec && ip == target_ip && (entry_zone.empty() || entry_zone == target_zone);
  }
  auto strip = [](std::string name) {
    name = lower(name);
    if (name.rfind("*.", 0) == 0) name.erase(0, 1);
    name.erase(0, name.find_first_not_of('.'));
    while (!name.empty() && name.back() == '.') name.pop_back();
    return name;
  };
  const std::string name = strip(entry), host = strip(t.host);
  if (name.empty()) return false;
  return host == name || (host.size() > name.size() && host.ends_with("." + name));
}

std::optional<ProxySetting> choose_proxy(const Target& t, const Environment& env) {
  auto read = [&](const char* name) -> std::optional<ProxySetting> {
    const char* value = env(name);
    if (value == nullptr || trim(value).empty()) return std::nullopt;
    return ProxySetting{value, name};
  };
  auto first_of = [&](std::initializer_list<const char*> names) -> std::optional<ProxySetting> {
    for (const char* name : names)
      if (auto found = read(name)) return found;
    return std::nullopt;
  };
  if (auto bypass = first_of({"no_proxy", "NO_PROXY"})) {
    for (const std::string& field : split(bypass->url, ','))
      for (const std::string& entry : split_blanks(field))
        if (bypass_entry_matches(entry, t)) return std::nullopt;
  }
  std::optional<ProxySetting> chosen;
  if (t.tls)
    chosen = first_of({"https_proxy", "HTTPS_PROXY"});
  else if (!(chosen = read("http_proxy")) && env("REQUEST_METHOD") == nullptr)
    chosen = read("HTTP_PROXY");
  return chosen ? chosen : first_of({"all_proxy", "ALL_PROXY"});
}

const Environment PROCESS_ENVIRONMENT = [](const char* name) -> const char* { return std::getenv(name); };

// --- Time limits ---

using Clock = std::chrono::steady_clock;

std::string seconds_text(std::chrono::milliseconds limit) {
  return fmt::format(msg::SECONDS, static_cast<double>(limit.count()) / 1000.0);
}

// The limits of one exchange: each step's own, and the deadline of the whole, twice the
// read limit from the start.
struct Limits {
  explicit Limits(const Timeouts& t) : steps(t), deadline(Clock::now() + 2 * t.read) {}
  Timeouts steps;
  Clock::time_point deadline;

  // When a step that may take `step` has to end.
  Clock::time_point end_of(std::chrono::milliseconds step) const {
    return std::min<Clock::time_point>(Clock::now() + step, deadline);
  }
  // The failure of a step that ran out of time: its own limit (`limit_name`, `step`), or
  // the whole exchange's.
  [[noreturn]] void timed_out(std::string_view step_text, std::chrono::milliseconds step,
                              std::string_view limit_name, std::string_view peer) const {
    if (Clock::now() >= deadline)
      throw TimeoutError(fmt::format(msg::TIMEOUT_WHOLE, peer, seconds_text(2 * steps.read)));
    throw TimeoutError(fmt::format(msg::TIMEOUT_STEP, step_text, limit_name, seconds_text(step)));
  }
};

// One open connection, plain or TLS, with the bytes read past the last response.
struct Connection {
  Connection(asio::any_io_executor ex, ssl::context* ctx) : plain(ex) {
    if (ctx) tls.emplace(ex, *ctx);
  }
  beast::tcp_stream plain;  // unused for TLS, which owns its own tcp_stream
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  beast::flat_buffer buffer;

  beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : plain; }
  bool usable() {
    // An idle connection that the server closed (or that has unexpected bytes waiting)
    // reads as ready; a healthy one would block.
    auto& sock = lowest().socket();
    if (!sock.is_open() || buffer.size() != 0) return false;
    error_code ec;
    char c;
    sock.non_blocking(true, ec);
    sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
    error_code ignored;
    sock.non_blocking(false, ignored);
    return ec == asio::error::would_block;
  }
  void shutdown() {
    error_code ec;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    lowest().close();
  }
};

struct Exchange {
  error_code ec;
  bool in_write = false;
  bool got_nothing = true;  // no byte of a response arrived
  bool keep_alive = false;
  Response response;
};

// A request that has the same effect however often it arrives.
bool idempotent(bhttp::verb method) {
  using bhttp::verb;
  return method == verb::get || method == verb::head || method == verb::options || method == verb::put ||
         method == verb::delete_ || method == verb::trace;
}

// An interim answer (100 Continue, 103 Early Hints): the real one follows on the same
// connection. 101 ends HTTP on the connection and is an answer of its own.
bool interim(unsigned status) {
  return status / 100 == 1 && status != 101;
}

bool is_eof(const error_code& ec) {
  return ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == ssl::error::stream_truncated;
}

using ResponseParser = bhttp::response_parser<bhttp::string_body>;

// Every response is read with the same limits.
void configure(ResponseParser& parser, bool head_request) {
  parser.body_limit(MAX_BODY);
  parser.header_limit(MAX_HEADER);
  parser.eager(true);
  if (head_request) parser.skip(true);
}

// Gives the parser what the buffer holds; `ec` stays clear when it only needs more bytes.
void feed(ResponseParser& parser, beast::flat_buffer& buf, error_code& ec) {
  while (buf.size() != 0 && !parser.is_done()) {
    std::size_t used = parser.put(buf.data(), ec);
    buf.consume(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      return;
    }
    if (ec || used == 0) return;
  }
}

void take_response(ResponseParser& parser, Exchange& out) {
  auto& msg = parser.get();
  out.keep_alive = msg.keep_alive();
  out.response.status = msg.result_int();
  for (const auto& field : msg.base())
    out.response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.response.body = std::move(msg.body());
}

template <class Stream>
asio::awaitable<void> exchange(Stream& stream, Connection& conn,
                               const bhttp::request<bhttp::string_body>& req, const Limits& limits,
                               Exchange& out) {
  auto& lowest = conn.lowest();
  error_code ec;
  lowest.expires_at(limits.end_of(limits.steps.write));
  co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    out.ec = ec;
    out.in_write = true;
    co_return;
  }

  std::optional<ResponseParser> parser;
  auto fresh = [&] {
    parser.emplace();
    configure(*parser, req.method() == bhttp::verb::head);
  };
  fresh();
  // A failure keeps the status when the head has arrived: a proxy that refuses a request may
  // close the connection before the rest of its answer, or before reading the body.
  auto fail = [&](const error_code& e) {
    out.ec = e;
    if (parser->is_header_done()) out.response.status = parser->get().result_int();
  };
  auto& buf = conn.buffer;
  for (;;) {
    // Feed what has arrived; every socket read below has its own time limit.
    if (buf.size() != 0) out.got_nothing = false;
    feed(*parser, buf, ec);
    if (ec) co_return fail(ec);
    if (parser->is_done()) {
      if (!interim(parser->get().result_int())) break;
      fresh();
      continue;
    }
    lowest.expires_at(limits.end_of(limits.steps.read));
    std::size_t n = co_await stream.async_read_some(buf.prepare(64 * 1024),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    buf.commit(n);
    if (n != 0) out.got_nothing = false;
    if (ec && is_eof(ec) && !out.got_nothing) {
      // A body that ends with the connection (neither length nor chunks); nothing at all
      // after an interim answer is no answer.
      ec = {};
      if (!parser->got_some()) co_return fail(bhttp::error::partial_message);
      parser->put_eof(ec);
      if (ec) co_return fail(ec);
      break;
    }
    if (ec) co_return fail(ec);
  }
  lowest.expires_never();
  take_response(*parser, out);
}

std::string describe_exchange_failure(const Exchange& x) {
  const auto& ec = x.ec;
  if (x.in_write) return fmt::format(msg::SEND_FAILED, ec.message());
  if (x.got_nothing && (is_eof(ec) || ec == asio::error::connection_reset)) return msg::NO_ANSWER;
  if (is_eof(ec) || ec == bhttp::error::partial_message || ec == asio::error::connection_reset)
    return msg::ANSWER_CUT;
  if (ec == bhttp::error::body_limit) return msg::ANSWER_TOO_LARGE;
  if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
      ec == bhttp::error::header_limit)
    return fmt::format(msg::ANSWER_MALFORMED, ec.message());
  return fmt::format(msg::EXCHANGE_FAILED, ec.message());
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Why a TLS handshake failed, with what to do about the two usual causes: a server whose
// certificate authority is not in the store, and an https:// address for a plain-HTTP port.
std::string handshake_detail(SSL* ssl_handle, const error_code& ec) {
  long verify = SSL_get_verify_result(ssl_handle);
  // The host-name check rejects a certificate without an error code of its own.
  if (verify == X509_V_ERR_UNSPECIFIED) return msg::CERT_WRONG_HOST;
  switch (verify) {
    case X509_V_OK:
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return fmt::format(msg::CERT_NOT_TRUSTED, X509_verify_cert_error_string(verify));
    default:
      return fmt::format(msg::CERT_VERIFY_FAILED, X509_verify_cert_error_string(verify));
  }
  if (is_eof(ec)) return msg::TLS_CLOSED_BY_SERVER;
  return fmt::format(msg::TLS_ERROR, ec.message());
}

// Whether the server at `peer` answers a plain HTTP request: asked on a connection of its
// own after a TLS handshake failed for another reason than the certificate, to tell an
// https:// address for a plain-HTTP port from a broken TLS server.
asio::awaitable<bool> speaks_plain_http(asio::any_io_executor ex, tcp::endpoint peer, Clock::time_point end) {
  beast::tcp_stream probe(ex);
  probe.expires_at(end);
  error_code ec;
  co_await probe.async_connect(peer, asio::redirect_error(asio::use_awaitable, ec));
  constexpr std::string_view head = "HEAD / HTTP/1.0\r\n\r\n";
  if (!ec)
    co_await asio::async_write(probe, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
  char answer[5] = {};
  if (!ec)
    co_await asio::async_read(probe, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec && std::string_view(answer, 5) == "HTTP/";
}

// The proxy's refusal of a tunnel (CONNECT) or, for an http target, of the request itself.
std::string proxy_refusal(const Proxy& proxy, const Target* tunnel_to, unsigned status) {
  std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  const std::string answer =
      std::to_string(status) + (reason == "<unknown-status>" ? "" : " " + std::string(reason));
  std::string text = tunnel_to
                         ? fmt::format(msg::PROXY_REFUSED_TUNNEL, proxy.name(), tunnel_to->text(), answer)
                         : fmt::format(msg::PROXY_REFUSED_REQUEST, proxy.name(), answer);
  // Some proxies (tinyproxy) answer wrong credentials with 401; from a tunnel request
  // that can only be the proxy's.
  if (status == 407 || (tunnel_to && status == 401))
    text += proxy.authorization.empty() ? std::string(msg::PROXY_WANTS_CREDENTIALS)
                                        : fmt::format(msg::PROXY_REJECTS_CREDENTIALS, proxy.variable);
  return text;
}

// The request head of a CONNECT for `t`, the proxy's credentials included.
bhttp::request<bhttp::empty_body> connect_request(const Target& t, const Proxy& proxy) {
  bhttp::request<bhttp::empty_body> req{bhttp::verb::connect, t.text(), 11};
  req.set(bhttp::field::host, t.text());
  req.set(bhttp::field::user_agent, USER_AGENT);
  if (!proxy.authorization.empty()) req.set(bhttp::field::proxy_authorization, proxy.authorization);
  return req;
}

// --- The trust store ---

// A certificate bundle is a few hundred kilobytes; this is far more than any.
constexpr size_t MAX_CERT_FILE = 64u * 1024 * 1024;

// Adds the certificates (and revocation lists) of a PEM file to `store`. Only a regular
// file is read, opened without waiting: a FIFO would otherwise hold the exchange for ever,
// before any of its limits applies. A file that does not exist or cannot be opened adds
// nothing, as the library's own loading has it; `strict` turns what is no regular file
// into a ConnectError naming `variable` (a directory's stray entries are passed over).
void add_certificates(X509_STORE* store, int dir_fd, const std::string& path, const char* variable,
                      bool strict) {
  UniqueFd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (strict) throw ConnectError(fmt::format(msg::CERT_FILE_NOT_REGULAR, path, variable));
    return;
  }
  std::string pem;
  if (!read_all(fd.get(), pem, MAX_CERT_FILE))
    throw ConnectError(fmt::format(msg::CERT_FILE_UNREADABLE, path, variable, std::strerror(errno)));
  if (pem.size() > MAX_CERT_FILE) throw ConnectError(fmt::format(msg::CERT_FILE_TOO_LARGE, path, variable));
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
  if (infos) {
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos, i);
      if (info->x509) X509_STORE_add_cert(store, info->x509);
      if (info->crl) X509_STORE_add_crl(store, info->crl);
    }
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
  ERR_clear_error();  // a certificate already in the store, or text around the PEM blocks
}

// Whether `name` is one that a hashed certificate directory uses ("1a2b3c4d.0", "…r0").
bool hashed_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (char c : name.substr(0, 8))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  std::string_view number = name.substr(9);
  if (number.starts_with('r')) number.remove_prefix(1);
  return is_digits(number);
}

// Every hashed certificate in the directories of `list` (separated by ':'), read now rather
// than looked up during a handshake, where an entry that blocks would stop the exchange.
void add_certificate_dirs(X509_STORE* store, const std::string& list, const char* variable) {
  for (const std::string& path : split(list, ':')) {
    if (path.empty()) continue;
    auto close_dir = [](DIR* d) { ::closedir(d); };
    std::unique_ptr<DIR, decltype(close_dir)> dir(::opendir(path.c_str()), close_dir);
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get()))
      if (hashed_name(entry->d_name))
        add_certificates(store, ::dirfd(dir.get()), entry->d_name, variable, false);
  }
}

// The trust store: SSL_CERT_FILE and SSL_CERT_DIR when set, else the system's.
void load_trust(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  const char* file_variable = X509_get_default_cert_file_env();
  const char* dir_variable = X509_get_default_cert_dir_env();
  const char* file = std::getenv(file_variable);
  const char* dirs = std::getenv(dir_variable);
  if (file && *file)
    add_certificates(store, AT_FDCWD, file, file_variable, true);
  else
    X509_STORE_load_locations(store, X509_get_default_cert_file(), nullptr);
  if (dirs && *dirs)
    add_certificate_dirs(store, dirs, dir_variable);
  else
    X509_STORE_load_locations(store, nullptr, X509_get_default_cert_dir());
  ERR_clear_error();
}

// Idle connections are kept per route: per target, and through a proxy per proxy (with its
// credentials) and, for a tunnel, per target as well.
std::string route_key(const Target& t, const Proxy* proxy) {
  if (!proxy) return t.key();
  std::string via = "via " + proxy->text() + " " + proxy->authorization;
  return t.tls ? via + " " + t.key() : via;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return {};
}

struct Client::Impl {
  asio::any_io_executor executor;
  Timeouts timeouts;
  bool keep_alive;
  bool is_closed = false;
  std::optional<ssl::context> tls_context;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;

  ssl::context& context() {
    if (!tls_context) {
      ssl::context made(ssl::context::tls_client);
      load_trust(made.native_handle());
      made.set_verify_mode(ssl::verify_peer);
      tls_context.emplace(std::move(made));
    }
    return *tls_context;
  }

  std::unique_ptr<Connection> take_idle(const std::string& key) {
    auto it = idle.find(key);
    while (it != idle.end() && !it->second.empty()) {
      auto conn = std::move(it->second.back());
      it->second.pop_back();
      if (conn->usable()) return conn;
      conn->shutdown();
    }
    return nullptr;
  }

  void give_back(const std::string& key, std::unique_ptr<Connection> conn) {
    auto& list = idle[key];
    if (is_closed || list.size() >= MAX_IDLE_PER_HOST) {
      conn->shutdown();
      return;
    }
    list.push_back(std::move(conn));
  }

  void close_idle() {
    for (auto& [key, list] : idle)
      for (auto& conn : list) conn->shutdown();
    idle.clear();
  }

  // A connection ready for the request: TCP to the target or the proxy, the proxy's tunnel
  // for an https target, then TLS with the target. All within the connect limit.
  asio::awaitable<std::unique_ptr<Connection>> connect(const Target& t, const Proxy* proxy,
                                                       const Limits& limits) {
    // Before any name is looked up: a trust store that cannot be read is this machine's
    // problem, whatever the peer. Reading it is local work, so the connect limit starts after.
    ssl::context* tls = t.tls ? &context() : nullptr;
    const auto end = limits.end_of(timeouts.connect);
    const HostPort& peer = proxy ? static_cast<const HostPort&>(*proxy) : t;
    const std::string peer_name = proxy ? proxy->name() : peer.text();
    auto timed_out = [&](const std::string& step) {
      limits.timed_out(step, timeouts.connect, msg::LIMIT_CONNECT, peer_name);
    };
    auto unreachable = [&](const std::string& why) {
      return proxy ? ConnectError(fmt::format(msg::PROXY_UNREACHABLE, proxy->name(), why))
                   : ConnectError(why);
    };
    // The resolver has no deadline of its own: a timer cancels it. Both live in shared
    // state because the timer's handler may run after this frame has gone.
    struct Lookup {
      explicit Lookup(asio::any_io_executor ex) : resolver(ex) {}
      tcp::resolver resolver;
      bool expired = false;
    };
    auto lookup = std::make_shared<Lookup>(executor);
    asio::steady_timer timer(executor, end);
    timer.async_wait([lookup](const error_code& ec) {
      if (!ec) {
        lookup->expired = true;
        lookup->resolver.cancel();
      }
    });
    error_code ec;
    auto endpoints = co_await lookup->resolver.async_resolve(peer.host, peer.port,
                                                             asio::redirect_error(asio::use_awaitable, ec));
    timer.cancel();
    if (lookup->expired) timed_out(fmt::format(msg::STEP_NOT_RESOLVED, peer.host));
    if (ec) throw unreachable(fmt::format(msg::NOT_RESOLVED, peer.host, ec.message()));

    auto conn = std::make_unique<Connection>(executor, tls);
    auto& lowest = conn->lowest();
    lowest.expires_at(end);
    co_await lowest.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) timed_out(fmt::format(msg::STEP_NO_CONNECTION, peer_name));
    if (ec == asio::error::connection_refused)
      throw unreachable(fmt::format(msg::REFUSED, peer.text(), ec.message()));
    if (ec) throw unreachable(fmt::format(msg::NO_CONNECTION, peer.text(), ec.message()));

    if (proxy && t.tls) {
      auto head = connect_request(t, *proxy);
      co_await bhttp::async_write(lowest, head, asio::redirect_error(asio::use_awaitable, ec));
      // Interim answers (100 Continue, 103 Early Hints) come before the real one.
      std::optional<bhttp::response_parser<bhttp::empty_body>> answer;
      while (!ec && (!answer || interim(answer->get().result_int()))) {
        answer.emplace();
        answer->header_limit(MAX_HEADER);
        answer->skip(true);  // a CONNECT answer has no body to read
        co_await bhttp::async_read(lowest, conn->buffer, *answer,
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec == beast::error::timeout) timed_out(fmt::format(msg::STEP_NO_TUNNEL, proxy->name()));
      if (ec)
        throw ConnectError(fmt::format(msg::PROXY_BROKE_OFF, proxy->name(), t.text(),
                                       is_eof(ec) ? std::string(msg::PROXY_CLOSED) : ec.message()));
      if (answer->get().result_int() / 100 != 2)
        throw ConnectError(proxy_refusal(*proxy, &t, answer->get().result_int()));
      if (conn->buffer.size() != 0) throw ConnectError(fmt::format(msg::PROXY_SENT_MORE, proxy->name()));
    }

    if (t.tls) {
      auto& stream = *conn->tls;
      if (!is_ip_literal(t.host) && !SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str()))
        throw ConnectError(fmt::format(msg::TLS_SETUP_FAILED, t.host));
      stream.set_verify_callback(ssl::host_name_verification(t.host));
      lowest.expires_at(end);
      co_await stream.async_handshake(ssl::stream_base::client,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec == beast::error::timeout) timed_out(fmt::format(msg::STEP_NO_HANDSHAKE, t.text()));
      if (ec) {
        std::string detail = handshake_detail(stream.native_handle(), ec);
        if (!proxy && SSL_get_verify_result(stream.native_handle()) == X509_V_OK &&
            co_await speaks_plain_http(executor, lowest.socket().remote_endpoint(ec), end))
          detail += msg::TLS_PLAIN_HTTP;
        throw ConnectError(fmt::format(msg::TLS_FAILED, t.text(), detail));
      }
    }
    lowest.expires_never();
    co_return conn;
  }

  static asio::awaitable<Response> run(std::shared_ptr<Impl> self, Request req) {
    if (self->is_closed) throw TransportError(msg::CLIENT_CLOSED);
    check_request(req);
    const Limits limits(self->timeouts);
    Target t = parse_url(req.url);
    std::optional<Proxy> proxy;
    if (std::optional<ProxySetting> setting = choose_proxy(t, PROCESS_ENVIRONMENT))
      proxy = parse_proxy(*setting);
    // An http target goes to the proxy in absolute form; an https one through a tunnel.
    const bool absolute_form = proxy && !t.tls;

    bhttp::request<bhttp::string_body> msg;
    bhttp::verb verb = bhttp::string_to_verb(req.method);
    if (verb == bhttp::verb::unknown)
      msg.method_string(req.method);
    else
      msg.method(verb);
    msg.target(absolute_form ? "http://" + t.host_header + t.path : t.path);
    msg.version(11);
    msg.set(bhttp::field::host, t.host_header);
    msg.set(bhttp::field::user_agent, USER_AGENT);
    msg.set(bhttp::field::accept, "*/*");
    for (const auto& [name, value] : req.headers) {
      if (beast::iequals(name, "Host") || beast::iequals(name, "User-Agent") ||
          beast::iequals(name, "Accept"))
        msg.set(name, value);
      else
        msg.insert(name, value);
    }
    if (absolute_form && !proxy->authorization.empty())
      msg.set(bhttp::field::proxy_authorization, proxy->authorization);
    if (req.body) msg.body() = *req.body;
    msg.prepare_payload();
    msg.keep_alive(self->keep_alive);

    const std::string key = route_key(t, proxy ? &*proxy : nullptr);
    const std::string peer = proxy ? fmt::format(msg::THROUGH_PROXY, t.text(), proxy->name()) : t.text();
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Connection> conn;
      if (self->keep_alive && attempt == 0) conn = self->take_idle(key);
      bool reused = conn != nullptr;
      if (!conn) conn = co_await self->connect(t, proxy ? &*proxy : nullptr, limits);

      Exchange x;
      if (conn->tls)
        co_await exchange(*conn->tls, *conn, msg, limits, x);
      else
        co_await exchange(conn->plain, *conn, msg, limits, x);

      if (absolute_form && x.response.status == 407) {
        conn->shutdown();
        throw ConnectError(proxy_refusal(*proxy, nullptr, 407));
      }
      if (x.ec) {
        conn->shutdown();
        if (x.ec == beast::error::timeout) {
          if (x.in_write)
            limits.timed_out(fmt::format(msg::STEP_NOT_SENT, peer), self->timeouts.write, msg::LIMIT_WRITE,
                             peer);
          limits.timed_out(x.got_nothing ? fmt::format(msg::STEP_NO_ANSWER, peer)
                                         : fmt::format(msg::STEP_ANSWER_STALLED, peer),
                           self->timeouts.read, msg::LIMIT_READ, peer);
        }
        // An idle connection may have been closed by the server just as it was reused. The
        // request goes again on a new one only when the server cannot have acted on it: it
        // was not written whole, or asking twice changes nothing. A POST written whole
        // may have been carried out; whether it was is for the caller to find out.
        if (reused && x.got_nothing && x.ec != asio::error::operation_aborted &&
            (x.in_write || idempotent(msg.method())))
          continue;
        throw TransportError(describe_exchange_failure(x));
      }
      if (self->keep_alive && x.keep_alive)
        self->give_back(key, std::move(conn));
      else
        conn->shutdown();
      co_return std::move(x.response);
    }
  }
};

Client::Client(asio::any_io_executor executor, Timeouts timeouts, bool keep_alive)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->timeouts = timeouts;
  impl_->keep_alive = keep_alive;
}

Client::~Client() {
  impl_->close_idle();
}

asio::awaitable<Response> Client::request(Request req) {
  // The coroutine holds the shared state, not `this`: it may outlive the Client.
  return Impl::run(impl_, std::move(req));
}

void Client::close() {
  impl_->is_closed = true;
  impl_->close_idle();
}

bool Client::closed() const {
  return impl_->is_closed;
}

Response fetch(Request req, Timeouts timeouts) {
  asio::io_context io;
  Client client(io.get_executor(), timeouts, false);
  std::exception_ptr failure;
  Response result;
  asio::co_spawn(io, client.request(std::move(req)), [&](std::exception_ptr e, Response r) {
    failure = e;
    result = std::move(r);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return result;
}

Response parse_response(std::string_view bytes, bool head_request) {
  std::optional<ResponseParser> parser;
  beast::flat_buffer buf;
  buf.commit(asio::buffer_copy(buf.prepare(bytes.size()), asio::buffer(bytes.data(), bytes.size())));
  Exchange x;
  x.got_nothing = bytes.empty();
  // Interim answers before the real one are passed over, as an exchange does.
  do {
    parser.emplace();
    configure(*parser, head_request);
    feed(*parser, buf, x.ec);
  } while (!x.ec && parser->is_done() && interim(parser->get().result_int()));
  if (!x.ec && !parser->is_done()) {
    if (x.got_nothing)
      x.ec = asio::error::eof;
    else if (!parser->got_some())
      x.ec = bhttp::error::partial_message;
    else
      parser->put_eof(x.ec);
  }
  if (!x.ec && !parser->is_done()) x.ec = bhttp::error::partial_message;
  if (x.ec) throw TransportError(describe_exchange_failure(x));
  take_response(*parser, x);
  return std::move(x.response);
}

std::optional<ProxySetting> proxy_for(std::string_view url, const Environment& env) {
  try {
    return choose_proxy(parse_url(std::string(url)), env);
  } catch (const HttpError&) {
    return std::nullopt;
  }
}

std::string describe_redirect(const Response& response) {
  std::string location = response.header("Location");
  if (location.empty()) return fmt::format(msg::REDIRECT_NOWHERE, response.status);
  return fmt::format(msg::REDIRECT, response.status, location);
}

std::string percent_encode(std::string_view component) {
  // Upper-case hexadecimal and a blank as %20 are the library's defaults.
  return boost::urls::encode(component, boost::urls::unreserved_chars);
}

asio::awaitable<void> pause_after_failed_accept() {
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace zelvo::http
