// Output that could not be written is a failure, as with every command-line tool: exit
// status 1 and a line on standard error, never success with nothing written.
#include <string>
#include <vector>

#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/e2e.h"
#include "support/http_stub.h"

namespace zelvo {
namespace {

using ::testing::HasSubstr;

// Runs a shell line with $0 the built zelvo and $1 the built zelvo-agent.
test::RunResult shell(const std::string& line, const test::TempDir& home) {
  return test::run_program({"-c", line, ZELVO_BIN, ZELVO_AGENT_BIN},
                           {.home = home.path(), .program = "/bin/sh"});
}

TEST(Output, AFailedWriteEndsWithStatusOne) {
  test::HttpStub stub;
  stub.on("GET", "/api/forge/conversations", test::CannedResponse::json(200, R"([{"id": 1, "title": "T"}])"));
  test::TempDir home;
  ensure_dir(home / ".zelvo", 0700);
  write_file_atomic(home / ".zelvo/config.json", R"({"server": ")" + stub.url() + R"(", "token": "t"})",
                    0600);

  struct Case {
    std::string name, line, error;
  } cases[] = {
      {"full disk", R"("$0" detect --json > /dev/full)",
       "zelvo: error: write error: No space left on device\n"},
      {"closed output", R"("$0" forge list >&-)", "zelvo: error: write error: Bad file descriptor\n"},
      {"usage to a full disk", R"("$0" --help > /dev/full)",
       "zelvo: error: write error: No space left on device\n"},
      {"agent", R"("$1" --help > /dev/full)", "zelvo-agent: error: write error: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunResult r = shell(c.line, home);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.error);
  }
  // What was written in full stays a success.
  test::RunResult listed = shell(R"("$0" forge list > /dev/null)", home);
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
}

// A reader that went away still ends the program by SIGPIPE, quietly, as in any pipeline.
TEST(Output, AClosedPipeKeepsItsSignal) {
  test::TempDir home;
  test::RunResult r = shell(R"({ sleep 1; "$0" --help; echo "status $?" >&2; } | true)", home);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "status 141\n");
}

}  // namespace
}  // namespace zelvo
