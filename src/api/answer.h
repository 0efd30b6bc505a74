// How the platform's answers are read, and how they fail.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "base/http.h"
#include "base/json.h"

namespace zelvo::api {

// A request fails in one of four ways. Connection failures and time-outs arrive as
// http::ConnectError and http::TimeoutError, unchanged; any other transport failure (a
// connection dropped mid-answer, a closed client) as http::TransportError. The two kinds
// below are the platform's own.

// The body is not valid JSON, or not of the shape the request expects.
class MalformedResponseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Status 400 or more with a JSON object as body: what() is the body's `detail`, else
// "HTTP {status}". Or a redirect (3xx), which is not followed: what() is
// http::describe_redirect's text.
class PlatformError : public std::runtime_error {
 public:
  PlatformError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// Whether a failure is a connection failure or a time-out (the two the heartbeat backs off on).
bool is_connection_failure(const std::exception& e);

// The one rule for reading an answer: a redirect (not followed) or a status of 400 or more
// is a refusal, told by the error body's `detail`; any other answer's body is the answer.
// (An answer too large to take fails on the way, in http.) What differs between callers is
// how they tell what the rule leaves open: data, one rule per caller.
struct AnswerRule {
  // Only status 200 answers; any other status, a redirect too, is a refusal.
  bool only_200 = false;
  // A refusal is told by the body as it came, unread.
  bool refusal_as_sent = false;
  // The answer too is read as a JSON object, failing as an error body does; it is kept
  // in Reading::object.
  bool answer_is_object = false;
  // An error body that is not JSON (a gateway's page): a refusal told as "HTTP n" (true),
  // or an unreadable answer told by the parser.
  bool unreadable_refusal_is_status = false;
  // An error object without `detail`: told by the whole body (true), or by
  // refusal_without_detail.
  bool refusal_without_detail_is_body = false;
  const char* refusal_without_detail = "HTTP {}";  // {} is the status
  // What a body that is JSON but no object is called; {} is the status.
  const char* not_object = "";
};

// The worker's rule (ApiClient): what it cannot read is a malformed answer.
inline constexpr AnswerRule WORKER_ANSWERS{.not_object = "错误应答 (HTTP {}) 不是 JSON 对象"};
// The commands' strict requests (get, post, get_list): an error says what it can.
inline constexpr AnswerRule COMMAND_ANSWERS{.unreadable_refusal_is_status = true,
                                            .refusal_without_detail_is_body = true,
                                            .not_object = "HTTP {} 的错误应答不是 JSON 对象"};
// The earnings report: only 200 answers, and a refusal shows what came.
inline constexpr AnswerRule REPORT_ANSWERS{.only_200 = true, .refusal_as_sent = true};
// A login: only 200 answers, and whatever the status the body is a JSON object.
inline constexpr AnswerRule LOGIN_ANSWERS{.only_200 = true,
                                          .answer_is_object = true,
                                          .refusal_without_detail = "未知错误",
                                          .not_object = "登录的应答 (HTTP {}) 不是 JSON 对象"};

// One answer, read by a rule.
struct Reading {
  // unreadable: the body is no JSON; malformed: it is JSON of the wrong shape.
  enum class Kind { answered, refused, unreadable, malformed };
  Kind kind = Kind::answered;
  int status = 0;
  std::string text;  // answered: the body; refused: why; otherwise: what is wrong
  Json object;       // answered by a rule whose answer_is_object: the body read

  bool answered() const { return kind == Kind::answered; }
};
Reading read_answer(http::Response response, const AnswerRule& rule);

// A reading that is no answer as the worker's failures: PlatformError for a refusal,
// MalformedResponseError otherwise.
[[noreturn]] void throw_unanswered(const Reading& reading);

}  // namespace zelvo::api
