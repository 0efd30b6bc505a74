// The commands, run as the built program, against answers and files that an attacker
// chose: each ends with a clear message or error, never with a crash, a hang, or an escape
// sequence of the attacker's on the terminal.
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "support/e2e.h"
#include "support/http_stub.h"

namespace zelvo {
namespace {

using test::CannedResponse;
using ::testing::HasSubstr;

std::string deep_array(int depth = 30000) {
  return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']');
}
std::string deep(const std::string& member) {
  return "{\"" + member + "\": " + deep_array() + "}";
}

// A list a little past the 8 MiB that any answer may have: refused just as a far larger
// one is, without making and copying tens of megabytes for every case.
CannedResponse oversized(bool chunked) {
  std::string body(9u * 1024 * 1024 + 1, '1');
  body.front() = '[';
  for (size_t at = 2; at < body.size() - 1; at += 2) body[at] = ',';
  body.back() = ']';
  CannedResponse r = CannedResponse::json(200, std::move(body));
  r.chunked = chunked;
  return r;
}

const std::string ESCAPES = R"(\u001b[2J\u001b]0;owned\u0007\u009b31m)";
const std::string SHOWN = "\uFFFD[2J\uFFFD]0;owned\uFFFD\uFFFD31m";

class Hostile : public ::testing::Test {
 protected:
  void write_zelvo_file(const std::string& name, const std::string& text) {
    ensure_dir(home.path() / ".zelvo", 0700);
    write_file_atomic(home.path() / ".zelvo" / name, text, 0600);
  }
  void login() {
    write_zelvo_file("config.json", dump_line(Json{{"server", stub.url()}, {"token", "tok"}}, false));
  }

  test::RunResult run(const std::vector<std::string>& args) {
    test::RunOptions options;
    options.home = home.path();
    options.env = {{"COLUMNS", "200"}};
    options.timeout = std::chrono::seconds(30);
    return test::run_zelvo(args, options);
  }

  // Ended by itself with status 0 or 1, and nothing of the answer's control characters
  // reached the terminal.
  static void expect_clean_end(const test::RunResult& r) {
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.term_signal, 0) << r.err;
    EXPECT_TRUE(r.exit_status == 0 || r.exit_status == 1) << r.exit_status;
    for (const std::string* s : {&r.out, &r.err})
      for (unsigned char c : *s)
        ASSERT_TRUE(c >= 0x20 || c == '\n' || c == '\t') << "byte " << int(c) << " in " << *s;
  }

  test::HttpStub stub;
  test::TempDir home;
};

TEST_F(Hostile, PlatformAnswers) {
  const std::string title_escapes = R"([{"id": 1, "title": ")" + ESCAPES + R"(", "message_count": 2}])";
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string method, path;
    CannedResponse response;
    std::string shown;
  } cases[] = {
      {"forge list, deep answer",
       {"forge", "list"},
       "GET",
       "/api/forge/conversations",
       CannedResponse::json(200, deep_array()),
       "❌ 请求失败: [json.exception.parse_error.101] parse error at line 1, column 129: nesting deeper than "
       "128 levels"},
      {"forge list, deep title",
       {"forge", "list"},
       "GET",
       "/api/forge/conversations",
       CannedResponse::json(200, R"([{"id": 1, "title": )" + deep_array() + "}]"),
       "nesting deeper than 128 levels"},
      {"forge list, deep error detail",
       {"forge", "list"},
       "GET",
       "/api/forge/conversations",
       CannedResponse::json(401, deep("detail")),
       "❌ API错误: HTTP 401\n"},
      {"forge list, 9 MiB answer",
       {"forge", "list"},
       "GET",
       "/api/forge/conversations",
       oversized(false),
       "❌ 请求失败: 应答超过 8 MiB，已拒收"},
      {"forge list, 9 MiB chunked answer",
       {"forge", "list"},
       "GET",
       "/api/forge/conversations",
       oversized(true),
       "❌ 请求失败: 应答超过 8 MiB，已拒收"},
      {"forge list, escapes in a title",
       {"forge", "list"},
       "GET",
       "/api/forge/conversations",
       CannedResponse::json(200, title_escapes),
       SHOWN},
      {"forge list, escapes in an error",
       {"forge", "list"},
       "GET",
       "/api/forge/conversations",
       CannedResponse::json(403, R"({"detail": ")" + ESCAPES + R"("})"),
       "❌ API错误: " + SHOWN},
      {"forge list, numbers of the wrong type",
       {"forge", "list"},
       "GET",
       "/api/forge/conversations",
       CannedResponse::json(200, R"([{"id": [1], "title": 5, "message_count": "many", "updated_at": {}}])"),
       ""},
      {"stats, deep answer",
       {"stats"},
       "GET",
       "/api/stats/dashboard",
       CannedResponse::json(200, deep("user")),
       "nesting deeper than 128 levels"},
      {"login, deep detail",
       {"login", "-s", "", "-u", "a", "-p", "b"},
       "POST",
       "/api/auth/login",
       CannedResponse::json(401, deep("detail")),
       "nesting deeper than 128 levels"},
      {"login, escapes in the detail",
       {"login", "-s", "", "-u", "a", "-p", "b"},
       "POST",
       "/api/auth/login",
       CannedResponse::json(401, R"({"detail": ")" + ESCAPES + R"("})"),
       SHOWN},
      {"earnings, deep answer",
       {"earnings"},
       "GET",
       "/api/my-devices",
       CannedResponse::json(200, deep("nodes")),
       "nesting deeper than 128 levels"},
      {"earnings, 9 MiB answer",
       {"earnings"},
       "GET",
       "/api/my-devices",
       oversized(false),
       "应答超过 8 MiB，已拒收"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    login();
    stub.on(c.method, c.path, c.response);
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a.empty()) a = stub.url();
    auto r = run(args);
    expect_clean_end(r);  // how each command then ends is its own business
    EXPECT_THAT(r.out + r.err, HasSubstr(c.shown));
  }
}

// The files under ~/.zelvo are outside input too: a deep value, a FIFO or an endless device
// is an error that names the file, not a crash or a hang.
TEST_F(Hostile, LocalFiles) {
  const std::string deep_config = R"({"server": "x", "token": "t", "username": )" + deep_array() + "}";
  const std::string deep_state = R"({"node_id": )" + deep_array() + "}";
  const struct {
    std::string name;
    std::string file;
    std::string kind;  // "text", "fifo", "zero", "big"
    std::string content;
    std::vector<std::vector<std::string>> commands;
    std::string error;
  } cases[] = {
      {"deep username",
       "config.json",
       "text",
       deep_config,
       {{"status"}, {"start", "-f"}, {"earnings"}, {"forge", "list"}},
       "嵌套超过 128 层"},
      {"deep node id", "state.json", "text", deep_state, {{"status"}}, "嵌套超过 128 层"},
      {"FIFO as config",
       "config.json",
       "fifo",
       "",
       {{"status"}, {"earnings"}, {"forge", "list"}, {"stats"}},
       "不是普通文件"},
      {"FIFO as state", "state.json", "fifo", "", {{"status"}}, "不是普通文件"},
      {"endless config", "config.json", "zero", "", {{"status"}, {"forge", "list"}}, "不是普通文件"},
      {"2 MiB config", "config.json", "big", "", {{"status"}, {"forge", "list"}}, "超过 1 MiB"},
  };
  for (const auto& c : cases) {
    const auto path = home.path() / ".zelvo" / c.file;
    for (const auto& command : c.commands) {
      SCOPED_TRACE(c.name + ": " + command[0]);
      std::filesystem::remove_all(home.path() / ".zelvo");
      login();
      std::filesystem::remove(path);
      if (c.kind == "fifo") {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      }
      if (c.kind == "zero") std::filesystem::create_symlink("/dev/zero", path);
      if (c.kind == "big") write_zelvo_file(c.file, "{\"a\": \"" + std::string(2 * 1024 * 1024, 'x') + "\"}");
      if (c.kind == "text") write_zelvo_file(c.file, c.content);
      auto r = run(command);
      expect_clean_end(r);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_THAT(r.err, HasSubstr(c.error));
      if (c.kind != "text") {
        EXPECT_THAT(r.err, HasSubstr(path.string()));
      }
      EXPECT_TRUE(stub.requests().empty());
    }
  }
}

// A damaged file gets one line that names it and says what to do, from every command that
// reads it, instead of the JSON library's internals.
TEST_F(Hostile, DamagedFilesSayWhatToDo) {
  const std::vector<std::vector<std::string>> config_readers = {
      {"status"}, {"start"}, {"start", "-f"}, {"earnings"}, {"forge", "list"}, {"stats"}};
  const std::vector<std::vector<std::string>> server_users = {
      {"start"}, {"start", "-f"}, {"earnings"}, {"forge", "list"}};
  const std::vector<std::vector<std::string>> state_readers = {{"status"}, {"start"}, {"start", "-f"}};
  const std::vector<std::vector<std::string>> total_readers = {{"start"}, {"start", "-f"}};
  const struct {
    std::string file, content, damage;
    const std::vector<std::vector<std::string>>* commands;
  } cases[] = {
      {"config.json", R"({"server": "http://127.0.0.1:1", "tok)", "不是有效的 JSON (第 1 行第 38 列)",
       &config_readers},
      {"config.json", "", "不是有效的 JSON (文件为空)", &config_readers},
      {"config.json", "[]", "内容不是 JSON 对象", &config_readers},
      {"config.json", R"({"server": 5, "token": "t"})", "server 不是文本", &server_users},
      {"config.json", R"({"server": "ftp://x", "token": "t"})",
       "server 'ftp://x' 不是 http:// 或 https:// 地址", &server_users},
      {"state.json", R"({"node_id": 5, "tas)", "不是有效的 JSON (第 1 行第 20 列)", &state_readers},
      {"state.json", R"({"node_id": 5, "tasks_completed": -3})", "tasks_completed 为负数", &total_readers},
  };
  for (const auto& c : cases) {
    const auto path = home.path() / ".zelvo" / c.file;
    const std::string remedy = c.file == "config.json" ? "；请运行 'zelvo login' 重新登录，或将该文件移走\n"
                                                       : "；请将该文件移走，Worker 将重新注册本机\n";
    for (const auto& command : *c.commands) {
      SCOPED_TRACE(c.file + " '" + c.content + "': " + command.back());
      std::filesystem::remove_all(home.path() / ".zelvo");
      login();
      write_zelvo_file(c.file, c.content);
      auto r = run(command);
      expect_clean_end(r);
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, "zelvo: error: " + path.string() + " 已损坏: " + c.damage + remedy);
      EXPECT_EQ(read_file(path), c.content);
      EXPECT_FALSE(std::filesystem::exists(home.path() / ".zelvo/worker.pid"));
    }
  }
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
}  // namespace zelvo
