// A scriptable HTTP server for tests: 127.0.0.1 on a random port, its own thread, canned
// answers per method and path, and every request recorded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // the raw path with its query, as sent
  HeaderList headers;
  std::string body;
  // The first header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  std::string path() const;  // target without the query
};

struct CannedResponse {
  int status = 200;
  std::string body;  // sent as is
  std::string content_type = "application/json";
  HeaderList headers;                  // extra headers
  std::chrono::milliseconds delay{0};  // wait before answering
  bool close_without_answer = false;   // read the request, then drop the connection
  bool chunked = false;                // send the body with chunked transfer coding
  // When set, the head goes at once (with the whole length) and the body one byte at a
  // time, each after this pause: a peer that never lets a read limit pass.
  std::chrono::milliseconds drip{0};

  static CannedResponse json(int status, std::string body) {
    CannedResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

class HttpStub {
 public:
  using Handler = std::function<CannedResponse(const RecordedRequest&)>;

  HttpStub();  // listening when constructed
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  int port() const;
  std::string url() const;  // "http://127.0.0.1:PORT"

  // Answers for a method and a path. `path` matches the whole target when it holds a "?",
  // else the target's path; a later call for the same method and path replaces the earlier.
  void on(std::string method, std::string path, CannedResponse response);
  void on(std::string method, std::string path, Handler handler);
  // Unmatched requests get 404 {"detail": "Not Found"}.

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();
  // How many connections clients have opened so far.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelvo::test
