#include "worker/files.h"

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/e2e.h"

namespace zelvo::worker {
namespace {

using ::testing::HasSubstr;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every test gets its own HOME; the locations follow it.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", saved_home_.c_str(), 1); }

  void make_dir() { std::filesystem::create_directory(home_ / ".zelvo"); }
  void put(const HomePath& where, const std::string& text) {
    make_dir();
    write_file_atomic(where.path(), text, 0644);
  }

  test::TempDir home_;
  std::string saved_home_;
};

TEST_F(FilesTest, LocationsFollowHome) {
  EXPECT_EQ(CONFIG_DIR.path(), home_ / ".zelvo");
  EXPECT_EQ(CONFIG_FILE.path(), home_ / ".zelvo" / "config.json");
  EXPECT_EQ(STATE_FILE.path(), home_ / ".zelvo" / "state.json");
  EXPECT_EQ(PID_FILE.path(), home_ / ".zelvo" / "worker.pid");
}

TEST_F(FilesTest, NothingStoredYet) {
  EXPECT_EQ(load_config(), Json::object());
  EXPECT_EQ(dump_line(load_state(), false), R"({"node_id": null, "started_at": null})");
  EXPECT_FALSE(is_worker_running());
  WorkerStatus status = get_worker_status();
  EXPECT_FALSE(status.running);
  EXPECT_TRUE(status.node_id.is_null());
  EXPECT_FALSE(std::filesystem::exists(CONFIG_DIR.path()));  // reading creates nothing
}

TEST_F(FilesTest, ConfigLayoutModesAndRoundTrip) {
  Json config{{"server", "https://example.com"},
              {"token", "tok-1"},
              {"username", "张三"},
              {"upstream", {{"url", "http://llm.local/v1"}, {"key", ""}, {"models", Json::object()}}}};
  save_config(config);
  EXPECT_EQ(read_file(CONFIG_FILE.path()),
            "{\n"
            "  \"server\": \"https://example.com\",\n"
            "  \"token\": \"tok-1\",\n"
            "  \"username\": \"张三\",\n"
            "  \"upstream\": {\n"
            "    \"url\": \"http://llm.local/v1\",\n"
            "    \"key\": \"\",\n"
            "    \"models\": {}\n"
            "  }\n"
            "}");
  EXPECT_EQ(mode_of(CONFIG_DIR.path()), 0700u);
  EXPECT_EQ(mode_of(CONFIG_FILE.path()), 0600u);
  EXPECT_EQ(load_config(), config);

  // A later save replaces the whole record and leaves no temporary file behind.
  save_config(Json{{"server", "s"}, {"upstream", Json::object()}});
  EXPECT_EQ(read_file(CONFIG_FILE.path()), "{\n  \"server\": \"s\",\n  \"upstream\": {}\n}");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(CONFIG_DIR.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, SaveConfigTightensAnExistingFileButLeavesTheDirectory) {
  std::filesystem::create_directory(home_ / ".zelvo");
  ::chmod((home_ / ".zelvo").c_str(), 0755);
  put(CONFIG_FILE, "{}");
  ::chmod(CONFIG_FILE.path().c_str(), 0666);
  save_config(Json{{"token", "t"}});
  EXPECT_EQ(mode_of(CONFIG_FILE.path()), 0600u);
  EXPECT_EQ(mode_of(CONFIG_DIR.path()), 0755u);
}

TEST_F(FilesTest, SaveCreatesMissingParentsOfTheDirectory) {
  ::setenv("HOME", (home_ / "a" / "b").c_str(), 1);
  save_state(Json{{"node_id", 1}});
  EXPECT_EQ(mode_of(CONFIG_DIR.path()), 0700u);
  EXPECT_EQ(load_state(), (Json{{"node_id", 1}}));
}

TEST_F(FilesTest, StateLayoutEscapesNonAsciiAndKeepsFloats) {
  Json state{{"node_id", "节点1😀"},
             {"started_at", "2026-01-02T03:04:05.123456"},
             {"tasks_completed", 3},
             {"total_earned", 0.0}};
  save_state(state);
  EXPECT_EQ(read_file(STATE_FILE.path()),
            "{\n"
            "  \"node_id\": \"\\u8282\\u70b91\\ud83d\\ude00\",\n"
            "  \"started_at\": \"2026-01-02T03:04:05.123456\",\n"
            "  \"tasks_completed\": 3,\n"
            "  \"total_earned\": 0.0\n"
            "}");
  Json back = load_state();
  EXPECT_EQ(back, state);
  EXPECT_TRUE(back["total_earned"].is_number_float());
}

TEST_F(FilesTest, StateWithoutTotalsIsValid) {
  put(STATE_FILE, R"({"node_id": 42})");
  EXPECT_EQ(load_state(), (Json{{"node_id", 42}}));
  EXPECT_EQ(get_worker_status().node_id, 42);
}

TEST_F(FilesTest, DamagedFilesFailClearlyAndStayUntouched) {
  struct Case {
    const char* text;
    const char* expected;  // part of the message
  } cases[] = {
      {"", "parse error"},
      {"{\"server\": ", "parse error"},
      {"not json", "parse error"},
      {"[1, 2]", "does not hold a JSON object"},
  };
  for (const HomePath* where : {&CONFIG_FILE, &STATE_FILE}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(where->string() + " holding '" + c.text + "'");
      put(*where, c.text);
      try {
        if (where == &CONFIG_FILE)
          load_config();
        else
          load_state();
        ADD_FAILURE() << "no error";
      } catch (const FileFormatError& e) {
        EXPECT_THAT(e.what(), HasSubstr(where->string()));
        EXPECT_THAT(e.what(), HasSubstr(c.expected));
      }
      EXPECT_EQ(read_file(where->path()), c.text);
      EXPECT_THROW(get_worker_status(), FileFormatError);
    }
    remove_file(where->path());
  }
}

pid_t dead_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(FilesTest, PidFileRules) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string text;
    bool running;  // and the file is kept exactly when running
  } cases[] = {
      {self, true},
      {self + "\n", true},
      {"  " + self + " \n", true},
      {"", false},
      {"\n", false},
      {"abc", false},
      {self + "abc", false},
      {"1.5", false},
      {"-" + self, false},
      {"0", false},  // would address our own process group
      {"99999999999999999999", false},
      {std::to_string(dead_pid()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PID file holding '" + c.text + "'");
    put(PID_FILE, c.text);
    EXPECT_EQ(is_worker_running(), c.running);
    EXPECT_EQ(std::filesystem::exists(PID_FILE.path()), c.running);
  }
}

TEST_F(FilesTest, UnreadablePidFileCountsAsStale) {
  make_dir();
  std::filesystem::create_directory(PID_FILE.path());  // cannot be read as a file
  EXPECT_FALSE(is_worker_running());
}

// A process that this user may not signal is no worker of ours.
TEST_F(FilesTest, PidOfAnotherUsersProcessIsDeleted) {
  put(PID_FILE, "1");  // init, owned by root
  if (::geteuid() != 0) {
    EXPECT_FALSE(is_worker_running());
    EXPECT_FALSE(std::filesystem::exists(PID_FILE.path()));
    return;
  }
  // As root every process may be signalled: ask from a child that has become nobody.
  std::filesystem::permissions(home_.path(), std::filesystem::perms::all);
  std::filesystem::permissions(CONFIG_DIR.path(), std::filesystem::perms::all);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    ::_exit(is_worker_running() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: counted as running, 3: could not drop privileges";
  EXPECT_FALSE(std::filesystem::exists(PID_FILE.path()));
}

TEST_F(FilesTest, WriteAndRemovePid) {
  EXPECT_THROW(write_pid(), FileError);  // the directory comes from login
  make_dir();
  write_pid(4242);
  write_pid();
  EXPECT_EQ(read_file(PID_FILE.path()), std::to_string(::getpid()));
  EXPECT_TRUE(is_worker_running());
  remove_pid();
  EXPECT_FALSE(std::filesystem::exists(PID_FILE.path()));
  EXPECT_NO_THROW(remove_pid());
}

TEST_F(FilesTest, StatusOfARunningWorker) {
  save_config(Json{{"server", "https://zelvo.example"}, {"token", "t"}});
  save_state(Json{{"node_id", "n-7"}, {"started_at", nullptr}});
  write_pid();
  WorkerStatus status = get_worker_status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.node_id, "n-7");
  EXPECT_EQ(status.pid, ::getpid());
  EXPECT_EQ(status.server, "https://zelvo.example");

  save_config(Json::object());
  status = get_worker_status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.server, "");

  write_pid(dead_pid());
  status = get_worker_status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.node_id, "n-7");
  EXPECT_FALSE(status.pid.has_value());
  EXPECT_FALSE(std::filesystem::exists(PID_FILE.path()));
}

}  // namespace
}  // namespace zelvo::worker
