#include "store/files.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/e2e.h"

namespace zelvo::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

pid_t dead_pid() {
  test::Child ended({"true"});
  ended.wait();
  return ended.pid();
}

// A process that holds the worker's lock until it is destroyed: named, as a running worker
// holds it, or the flock alone, as a command that looks at it or a worker still starting.
// A separate process, because the record lock of this one is invisible to itself.
class LockHolder {
 public:
  explicit LockHolder(bool named) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      std::optional<WorkerLock> lock = WorkerLock::acquire();
      if (!lock) ::_exit(2);
      if (named) lock->name_holder();
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      while (::read(release[0], &c, 1) > 0) {
      }  // until the test closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    ready_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    release_ = release[1];
  }
  ~LockHolder() {
    ::close(release_);
    ::waitpid(pid_, nullptr, 0);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool ready_ = false;
};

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
  EXPECT_EQ(LOCK_FILE.path(), home_ / ".zelvo" / "worker.lock");
  EXPECT_EQ(LOG_FILE.path(), home_ / ".zelvo" / "worker.log");
  EXPECT_EQ(SETTINGS_FILE.path(), home_ / ".zelvo" / "settings.json");
}

TEST_F(FilesTest, NothingStoredYet) {
  EXPECT_EQ(load_config(), Json::object());
  EXPECT_FALSE(load_login().logged_in());
  Progress progress = load_progress();
  EXPECT_TRUE(progress.node_id.json().is_null());
  EXPECT_EQ(progress.tasks_completed, 0);
  EXPECT_EQ(progress.total_earned, 0.0);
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
  Login login{.server = "https://example.com", .token = "tok-1", .username = "张三"};
  login.upstream.url = "http://llm.local/v1";
  save_login(login);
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
  Login back = load_login();
  EXPECT_EQ(back.server, login.server);
  EXPECT_EQ(back.token, login.token);
  EXPECT_EQ(back.username, login.username);
  EXPECT_EQ(back.upstream.url, login.upstream.url);

  // A later save replaces the whole record and leaves no temporary file behind.
  save_login(Login{.server = "s"});
  EXPECT_EQ(read_file(CONFIG_FILE.path()),
            "{\n  \"server\": \"s\",\n  \"token\": \"\",\n  \"username\": \"\",\n  \"upstream\": {}\n}");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(CONFIG_DIR.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// What an earlier version or a loose umask left open is closed up by the next login;
// what a link points to is left alone.
TEST_F(FilesTest, SaveConfigTightensTheDirectoryAndItsFiles) {
  std::filesystem::create_directory(home_ / ".zelvo");
  ::chmod((home_ / ".zelvo").c_str(), 0777);
  put(CONFIG_FILE, "{}");
  ::chmod(CONFIG_FILE.path().c_str(), 0666);
  put(STATE_FILE, "{}");
  ::chmod(STATE_FILE.path().c_str(), 0644);
  write_file_atomic(home_ / "elsewhere", "", 0644);
  std::filesystem::create_symlink(home_ / "elsewhere", PID_FILE.path());
  save_login(Login{.token = "t"});
  EXPECT_EQ(mode_of(CONFIG_FILE.path()), 0600u);
  EXPECT_EQ(mode_of(CONFIG_DIR.path()), 0700u);
  EXPECT_EQ(mode_of(STATE_FILE.path()), 0600u);
  EXPECT_EQ(mode_of(home_ / "elsewhere"), 0644u);
}

TEST_F(FilesTest, SaveCreatesMissingParentsOfTheDirectory) {
  ::setenv("HOME", (home_ / "a" / "b").c_str(), 1);
  save_progress(Progress{NodeId(1), "", 0, 0.0});
  EXPECT_EQ(mode_of(CONFIG_DIR.path()), 0700u);
  EXPECT_EQ(load_progress().node_id, 1);
}

TEST_F(FilesTest, StateLayoutEscapesNonAsciiAndKeepsFloats) {
  save_progress(Progress{NodeId("节点1😀"), "2026-01-02T03:04:05.123456", 3, 0.0});
  EXPECT_EQ(read_file(STATE_FILE.path()),
            "{\n"
            "  \"node_id\": \"\\u8282\\u70b91\\ud83d\\ude00\",\n"
            "  \"started_at\": \"2026-01-02T03:04:05.123456\",\n"
            "  \"tasks_completed\": 3,\n"
            "  \"total_earned\": 0.0\n"
            "}");
  Progress back = load_progress();
  EXPECT_EQ(back.node_id, "节点1😀");
  EXPECT_EQ(back.started_at, "2026-01-02T03:04:05.123456");
  EXPECT_EQ(back.tasks_completed, 3);
  EXPECT_EQ(back.total_earned, 0.0);
  EXPECT_EQ(mode_of(STATE_FILE.path()), 0600u);
}

// A node id is used as the platform issued it, in any script, unless it could change a
// path (a dot segment) or a log line or what a terminal shows (control and format
// characters). Lengths count code points.
TEST(NodeId, UsableIds) {
  using namespace std::string_literals;
  std::string chinese_128;
  for (int i = 0; i < 128; ++i) chinese_128 += "节";
  const struct {
    Json id;
    bool usable;
  } cases[] = {
      {7, true},
      {-3, true},
      {"node-7._~A", true},
      {"节点-7", true},
      {"../7", true},  // percent-encoded in paths: one segment
      {"a/b?c#d", true},
      {"7 8", true},
      {"😀👨‍👩‍👧", false},  // the joiner is a format character
      {"😀🇨🇳", true},
      {chinese_128, true},
      {chinese_128 + "a", false},
      {std::string(129, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"7\r\nX", false},
      {"a\tb", false},
      {"a\x7F", false},
      {"a\u0085b", false},  // C1 next line
      {"a\u202Eb", false},  // right-to-left override
      {"a\u2066b", false},  // left-to-right isolate
      {"a\u200Bb", false},  // zero width space
      {"a\u00ADb", false},  // soft hyphen
      {"\uFEFF7", false},   // byte order mark
      {"a\xFF"s, false},    // not UTF-8
      {7.5, false},
      {true, false},
      {nullptr, false},
      {Json::array({7}), false},
      {Json{{"id", 7}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(NodeId(c.id).usable(), c.usable);
  }
}

TEST_F(FilesTest, StateWithoutTotalsIsValid) {
  put(STATE_FILE, R"({"node_id": 42})");
  Progress progress = load_progress();
  EXPECT_EQ(progress.node_id, 42);
  EXPECT_EQ(progress.tasks_completed, 0);
  EXPECT_EQ(get_worker_status().node_id, 42);
}

TEST_F(FilesTest, DamagedFilesFailClearlyAndStayUntouched) {
  struct Case {
    const char* text;
    const char* expected;  // part of the message
  } cases[] = {
      {"", "已损坏: 不是有效的 JSON (文件为空)；"},
      {"{\"server\": ", "已损坏: 不是有效的 JSON (第 1 行第 12 列)；"},
      {"not json", "已损坏: 不是有效的 JSON (第 1 行第 2 列)；"},
      {"[1, 2]", "已损坏: 内容不是 JSON 对象；"},
  };
  for (const HomePath* where : {&CONFIG_FILE, &STATE_FILE}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(where->string() + " holding '" + c.text + "'");
      put(*where, c.text);
      try {
        if (where == &CONFIG_FILE)
          load_login();
        else
          load_progress();
        ADD_FAILURE() << "no error";
      } catch (const FileFormatError& e) {
        EXPECT_THAT(e.what(), ::testing::StartsWith(where->string() + " "));
        EXPECT_THAT(e.what(), HasSubstr(c.expected));
        EXPECT_THAT(e.what(), HasSubstr(where == &CONFIG_FILE ? "重新登录" : "将该文件移走"));
        EXPECT_THAT(e.what(), Not(HasSubstr("json.exception")));
        EXPECT_THAT(e.what(), Not(HasSubstr("\n")));
      }
      EXPECT_EQ(read_file(where->path()), c.text);
      EXPECT_THROW(get_worker_status(), FileFormatError);
    }
    remove_file(where->path());
  }
}

// The lock says whether a worker runs and which process it is; the PID file, which anyone
// can write, says nothing: a worker is seen whatever the file holds, and a file naming a
// process (this one, init, another) is never taken for a worker.
TEST_F(FilesTest, TheLockNotThePidFileNamesTheWorker) {
  const std::string self = std::to_string(::getpid());
  const std::string texts[] = {
      self, "", "abc", "0", "-1", "1", std::to_string(dead_pid()), "99999999999999999999", "\x1b[2J42"};
  enum class Hold { None, FlockOnly, Named };
  for (Hold hold : {Hold::None, Hold::FlockOnly, Hold::Named}) {
    make_dir();
    std::optional<LockHolder> holder;
    if (hold != Hold::None) {
      holder.emplace(hold == Hold::Named);
      ASSERT_TRUE(holder->ready());
    }
    for (const std::string& text : texts) {
      SCOPED_TRACE("PID file holding '" + text + "', lock " + std::to_string(static_cast<int>(hold)));
      put(PID_FILE, text);
      EXPECT_EQ(is_worker_running(), hold == Hold::Named);
      EXPECT_EQ(running_worker_pid(),
                hold == Hold::Named ? std::optional<pid_t>(holder->pid()) : std::nullopt);
      // Under the lock the file is its holder's to remove; without it, it is stale.
      EXPECT_EQ(std::filesystem::exists(PID_FILE.path()), hold != Hold::None);
    }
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
  auto lock = WorkerLock::acquire();
  write_pid(4242);
  write_pid();
  EXPECT_EQ(read_file(PID_FILE.path()), std::to_string(::getpid()));
  EXPECT_EQ(mode_of(PID_FILE.path()), 0600u);
  EXPECT_EQ(read_pid(), ::getpid());
  EXPECT_FALSE(is_worker_running()) << "a lock that names no holder is a worker still starting";
  remove_pid_naming(4242);  // names another process: kept
  EXPECT_TRUE(std::filesystem::exists(PID_FILE.path()));
  remove_pid_naming(::getpid());
  EXPECT_FALSE(std::filesystem::exists(PID_FILE.path()));
  EXPECT_FALSE(read_pid());
  EXPECT_NO_THROW(remove_pid());
  EXPECT_NO_THROW(remove_pid_naming(::getpid()));
}

TEST_F(FilesTest, StatusOfARunningWorker) {
  save_login(Login{.server = "https://zelvo.example", .token = "t"});
  save_progress(Progress{NodeId("n-7"), "", 0, 0.0});
  std::optional<LockHolder> lock(std::in_place, true);
  ASSERT_TRUE(lock->ready());
  write_pid();  // naming this process, which is not the worker
  WorkerStatus status = get_worker_status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.node_id, "n-7");
  EXPECT_EQ(status.pid, lock->pid());
  EXPECT_EQ(status.server, "https://zelvo.example");

  save_login(Login{});
  status = get_worker_status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.server, "");

  lock.reset();
  write_pid(::getpid());
  status = get_worker_status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.node_id, "n-7");
  EXPECT_FALSE(status.pid.has_value());
  EXPECT_FALSE(std::filesystem::exists(PID_FILE.path()));
}

TEST_F(FilesTest, TheLockIsExclusiveAndHasOwnerOnlyMode) {
  make_dir();
  auto first = WorkerLock::acquire();
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(LOCK_FILE.path()), 0600u);
  EXPECT_FALSE(WorkerLock::acquire());
  first.reset();
  EXPECT_TRUE(WorkerLock::acquire());
  EXPECT_TRUE(std::filesystem::exists(LOCK_FILE.path()));  // never deleted: that would split the lock
}

// A stale PID file may name a live process that has nothing to do with us: taking the
// lock or looking at a worker deletes the record and leaves the process alone.
TEST_F(FilesTest, AStaleRecordOfALiveProcessIsDeletedNotSignalled) {
  test::Child unrelated({"sleep", "30"});
  put(PID_FILE, std::to_string(unrelated.pid()));
  EXPECT_FALSE(is_worker_running());
  EXPECT_FALSE(std::filesystem::exists(PID_FILE.path()));
  put(PID_FILE, std::to_string(unrelated.pid()));
  EXPECT_TRUE(WorkerLock::acquire());
  EXPECT_FALSE(std::filesystem::exists(PID_FILE.path()));
  EXPECT_FALSE(unrelated.poll()) << "the unrelated process ended";
}

// The lock is the open file's: a forked child keeps it after the parent closes its copy,
// and a program started by exec never gets it.
TEST_F(FilesTest, TheLockFollowsForkButNotExec) {
  make_dir();
  auto lock = WorkerLock::acquire();
  ASSERT_TRUE(lock);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  if (child == 0) {
    char c;
    ::close(go[1]);
    (void)::read(go[0], &c, 1);  // holds the lock until the parent closes the pipe
    ::_exit(0);
  }
  ::close(go[0]);
  lock.reset();
  EXPECT_FALSE(WorkerLock::acquire());
  ::close(go[1]);
  ::waitpid(child, nullptr, 0);

  lock = WorkerLock::acquire();
  ASSERT_TRUE(lock);
  test::Child spawned({"sleep", "30"});  // started while the lock is held
  lock.reset();
  EXPECT_TRUE(WorkerLock::acquire());
  EXPECT_FALSE(spawned.poll()) << "the spawned process ended";
}

// A server that could never be asked is refused when the login is read, naming the file.
TEST_F(FilesTest, StoredServerMustBeAnHttpAddress) {
  for (const char* config :
       {R"({"server": 5, "token": "t"})", R"({"server": ["https://s"], "token": "t"})",
        R"({"server": "ftp://s", "token": "t"})", R"({"server_url": "s:1", "token": "t"})"}) {
    SCOPED_TRACE(config);
    try {
      put(CONFIG_FILE, config);
      load_login();
      ADD_FAILURE() << "accepted";
    } catch (const FileFormatError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(CONFIG_FILE.string() + " 已损坏: server"));
      EXPECT_THAT(e.what(), HasSubstr("重新登录"));
    }
  }
  put(CONFIG_FILE, R"({"server": "HTTPS://S"})");
  EXPECT_EQ(load_login().server, "HTTPS://S");
}

// A worker run by systemd says so beside its PID file; the record counts only for the
// process it names and goes with the PID file.
TEST_F(FilesTest, ServiceRecordNamesItsWorker) {
  make_dir();
  auto lock = WorkerLock::acquire();
  write_pid();
  EXPECT_FALSE(run_by_service(::getpid()));
  write_service_mark();
  EXPECT_EQ(mode_of(SERVICE_FILE.path()), 0600u);
  EXPECT_TRUE(run_by_service(::getpid()));
  EXPECT_FALSE(run_by_service(4242));
  remove_pid_naming(::getpid());
  EXPECT_FALSE(run_by_service(::getpid()));
  EXPECT_FALSE(std::filesystem::exists(SERVICE_FILE.path()));

  // Left behind by a worker that was killed: gone with the stale PID file.
  write_service_mark();
  write_pid();
  lock.reset();
  EXPECT_TRUE(WorkerLock::acquire());
  EXPECT_FALSE(std::filesystem::exists(SERVICE_FILE.path()));
}

TEST_F(FilesTest, StoredLoginReadsMembersAsText) {
  struct Case {
    const char* config;
    bool logged_in;
    const char* server;
    const char* server_url;
    const char* token;
    const char* upstream_url;
  } cases[] = {
      {R"({"server": "https://s", "token": "t", "upstream": {"url": "u"}})", true, "https://s", "", "t", "u"},
      {R"({})", false, "", "", "", ""},
      {R"({"token": ""})", false, "", "", "", ""},
      {R"({"token": null, "server": null})", false, "", "", "", ""},
      {R"({"token": 12, "server": "", "server_url": "http://u"})", true, "", "http://u", "12", ""},
      {R"({"token": "t", "upstream": "not an object"})", true, "", "", "t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    put(CONFIG_FILE, c.config);
    Login login = load_login();
    EXPECT_EQ(login.logged_in(), c.logged_in);
    EXPECT_EQ(login.server, c.server);
    EXPECT_EQ(login.server_url, c.server_url);
    EXPECT_EQ(login.token, c.token);
    EXPECT_EQ(login.upstream.url, c.upstream_url);
  }
}

// Settings that name a service but cannot be used say why, the url's fault first, as the
// service would meet them; settings that name none have no fault.
TEST(Upstream, SettingsNamingAServiceAreEnabledAndTheirFaultsTold) {
  struct Case {
    const char* stored;
    bool enabled;
    const char* key;
    const char* fault;
  } cases[] = {
      {R"({"url": "http://u", "key": "k", "models": {"a": "b"}})", true, "k", ""},
      {R"({"url": "http://u", "key": 7})", true, "7", ""},
      {R"({"url": "http://u", "key": 0})", false, "", ""},
      {R"({"url": "", "key": "k", "models": []})", false, "k", ""},
      {R"({"url": 5, "key": "k", "models": []})", true, "k", "url 不是文本: 5"},
      {R"({"url": "http://u", "key": "k", "models": []})", true, "k", "models 不是对象: []"},
      {R"(null)", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Upstream up = read_upstream(parse_json(c.stored));
    EXPECT_EQ(up.enabled(), c.enabled);
    EXPECT_EQ(up.key, c.key);
    EXPECT_EQ(up.fault, c.fault);
  }
}

TEST_F(FilesTest, StateTotalsAcceptOnlyExactCountsAndFiniteAmounts) {
  struct Good {
    const char* state;
    long long tasks;
    double earned;
  } good[] = {
      {R"({})", 0, 0.0},
      {R"({"tasks_completed": null, "total_earned": null})", 0, 0.0},
      {R"({"tasks_completed": 7, "total_earned": 1.25})", 7, 1.25},
      {R"({"tasks_completed": 7.0, "total_earned": -2})", 7, -2.0},
      {R"({"tasks_completed": 9007199254740992})", MAX_TASK_COUNT, 0.0},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.state);
    put(STATE_FILE, c.state);
    Progress t = load_progress();
    EXPECT_EQ(t.tasks_completed, c.tasks);
    EXPECT_EQ(t.total_earned, c.earned);
  }
  for (const char* bad :
       {R"({"tasks_completed": 9007199254740993})", R"({"tasks_completed": 18446744073709551615})",
        R"({"tasks_completed": 99999999999999999999999})", R"({"tasks_completed": 1e23})",
        R"({"tasks_completed": -1})", R"({"tasks_completed": 2.5})", R"({"tasks_completed": "7"})",
        R"({"tasks_completed": true})", R"({"total_earned": "1.0"})", R"({"total_earned": [1]})"}) {
    SCOPED_TRACE(bad);
    try {
      put(STATE_FILE, bad);
      load_progress();
      ADD_FAILURE() << "accepted";
    } catch (const FileFormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(STATE_FILE.string()));
    }
  }
}

TEST_F(FilesTest, SettingsAreOptionalAndCheckedMemberByMember) {
  const Settings defaults;
  EXPECT_FALSE(defaults.run_when_idle);
  EXPECT_EQ(defaults.busy_cpu_percent, 25);
  EXPECT_EQ(defaults.max_parallel_tasks, 3);

  struct Good {
    const char* text;  // nullptr: no file
    bool idle;
    double busy;
    int parallel;
  } good[] = {
      {nullptr, false, 25, 3},
      {"{}", false, 25, 3},
      {R"({"run_when_idle": true})", true, 25, 3},
      {R"({"run_when_idle": true, "busy_cpu_percent": 50.5, "max_parallel_tasks": 1})", true, 50.5, 1},
      {R"({"busy_cpu_percent": 0, "max_parallel_tasks": 2.0})", false, 0, 2},
      {R"({"busy_cpu_percent": 100})", false, 100, 3},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.text ? c.text : "no file");
    if (c.text) put(SETTINGS_FILE, c.text);
    Settings s = load_settings();
    EXPECT_EQ(s.run_when_idle, c.idle);
    EXPECT_EQ(s.busy_cpu_percent, c.busy);
    EXPECT_EQ(s.max_parallel_tasks, c.parallel);
  }

  struct Bad {
    const char* text;
    const char* expected;  // part of the message
  } bad[] = {
      {"", "不是有效的 JSON"},
      {R"({"run_when_idle": true,})", "不是有效的 JSON"},
      {"[true]", "内容不是 JSON 对象"},
      {R"({"run_when_idle": "yes"})", "run_when_idle 应为 true 或 false"},
      {R"({"run_when_idle": 1})", "run_when_idle 应为 true 或 false"},
      {R"({"run_when_idle": null})", "run_when_idle 应为 true 或 false"},
      {R"({"busy_cpu_percent": "25"})", "busy_cpu_percent 应为 0 到 100 之间的数"},
      {R"({"busy_cpu_percent": true})", "busy_cpu_percent 应为 0 到 100 之间的数"},
      {R"({"busy_cpu_percent": -0.5})", "busy_cpu_percent 应为 0 到 100 之间的数"},
      {R"({"busy_cpu_percent": 100.1})", "busy_cpu_percent 应为 0 到 100 之间的数"},
      {R"({"max_parallel_tasks": 0})", "max_parallel_tasks 应为 1 到 3 之间的整数"},
      {R"({"max_parallel_tasks": 4})", "max_parallel_tasks 应为 1 到 3 之间的整数"},
      {R"({"max_parallel_tasks": 1.5})", "max_parallel_tasks 应为 1 到 3 之间的整数"},
      {R"({"max_parallel_tasks": 18446744073709551615})", "max_parallel_tasks 应为 1 到 3 之间的整数"},
      {R"({"max_parallel_tasks": "2"})", "max_parallel_tasks 应为 1 到 3 之间的整数"},
      {R"({"run_when_idel": true})", "run_when_idel 不是已知的设置"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    put(SETTINGS_FILE, c.text);
    try {
      load_settings();
      ADD_FAILURE() << "accepted";
    } catch (const FileFormatError& e) {
      EXPECT_THAT(e.what(), HasSubstr(SETTINGS_FILE.string()));
      EXPECT_THAT(e.what(), HasSubstr(c.expected));
    }
    EXPECT_EQ(read_file(SETTINGS_FILE.path()), c.text);
  }
}

// A settings error repeats a name in every reload's log line: a long one is cut.
TEST_F(FilesTest, ASettingsErrorShowsNoMoreThan64CharactersOfAName) {
  put(SETTINGS_FILE, "{\"" + std::string(512 * 1024, 'k') + "\": 1}");
  try {
    load_settings();
    ADD_FAILURE() << "accepted";
  } catch (const FileFormatError& e) {
    EXPECT_THAT(e.what(), HasSubstr(std::string(64, 'k')));
    EXPECT_THAT(e.what(), Not(HasSubstr(std::string(65, 'k'))));
  }
}

// The activity record round-trips owner-only; anything damaged or incomplete reads as none,
// and removing it never fails.
TEST_F(FilesTest, ActivityRecordRoundTripsAndBadRecordsReadAsNone) {
  make_dir();
  EXPECT_FALSE(load_activity());
  WorkerActivity a;
  a.pid = 4321;
  a.started = 1765000000.5;
  a.last_heartbeat = 1765000100.0;
  a.reconnecting_since = 1765000130.25;
  a.busy_cpu = true;
  a.outside_hours = "22:00-07:30";
  save_activity(a);
  EXPECT_EQ(mode_of(ACTIVITY_FILE.path()), 0600u);
  EXPECT_EQ(load_activity(), a);
  a.last_heartbeat.reset();
  a.reconnecting_since.reset();
  a.outside_hours.reset();
  save_activity(a);
  EXPECT_EQ(load_activity(), a);

  const std::string good_tail = R"("started": 1, "busy_cpu": false, "on_battery": false})";
  const std::string bad_records[] = {
      std::string(""),
      std::string("{\"pid\": 12"),
      std::string("[1, 2]"),
      R"({"started": 1, "busy_cpu": false, "on_battery": false})",
      R"({"pid": 0, )" + good_tail,
      R"({"pid": -3, )" + good_tail,
      R"({"pid": "12", )" + good_tail,
      R"({"pid": 1.5, )" + good_tail,
      R"({"pid": 99999999999, )" + good_tail,
      R"({"pid": 12, "started": "now", "busy_cpu": false, "on_battery": false})",
      R"({"pid": 12, "started": 1, "busy_cpu": 1, "on_battery": false})",
      R"({"pid": 12, "started": 1, "busy_cpu": false})",
      R"({"pid": 12, "last_heartbeat": -5, )" + good_tail,
      R"({"pid": 12, "reconnecting_since": "x", )" + good_tail,
      R"({"pid": 12, "reconnecting_since": 1e300, )" + good_tail,  // no date to show
      R"({"pid": 12, "last_heartbeat": 253402300800, )" + good_tail,
      R"({"pid": 12, "started": 1e19, "busy_cpu": false, "on_battery": false})",
      R"({"pid": 12, "outside_hours": 7, )" + good_tail,
  };
  for (const std::string& text : bad_records) {
    put(ACTIVITY_FILE, text);
    EXPECT_FALSE(load_activity()) << text;
  }
  put(ACTIVITY_FILE, R"({"pid": 12, )" + good_tail);
  EXPECT_TRUE(load_activity());

  remove_activity();
  EXPECT_FALSE(std::filesystem::exists(ACTIVITY_FILE.path()));
  remove_activity();
}

}  // namespace
}  // namespace zelvo::store
