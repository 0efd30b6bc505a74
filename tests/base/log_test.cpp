#include "base/log.h"

#include <regex>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "support/e2e.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A logger of its own that writes only to the sink under test.
spdlog::logger file_logger(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  spdlog::logger logger("zelvo.test", sink);
  logger.set_level(spdlog::level::info);
  return logger;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::string text = read_file(p);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(LogFile, LinesLookAsOnTheTerminal) {
  test::TempDir dir;
  auto logger = file_logger(rotating_file_sink(dir / "worker.log"));
  logger.info("启动");
  logger.warn("⚠️  心跳异常");
  logger.error("x");
  logger.debug("not written");
  auto lines = lines_of(dir / "worker.log");
  ASSERT_EQ(lines.size(), 3u);
  // The file's lines carry the date too: a week of them can still be read.
  const std::regex time("^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  for (auto& l : lines) {
    EXPECT_TRUE(std::regex_search(l, time)) << l;
    l = l.substr(20);
  }
  EXPECT_THAT(lines, ElementsAre("[zelvo.test] INFO: 启动", "[zelvo.test] WARNING: ⚠️  心跳异常",
                                 "[zelvo.test] ERROR: x"));
}

// A full disk, played by a file-size limit: the write that crosses it is cut short by the
// kernel, the ones after it fail (EFBIG), until the limit is lifted again.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  }
  ~FileSizeLimit() { lift(); }
  void lift() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int);
};

TEST(LogFile, AFullDiskTearsNoLineAndSaysWhatItTook) {
  test::TempDir dir;
  auto logger = file_logger(rotating_file_sink(dir / "worker.log"));
  logger.info("启动");
  {
    // Room for a part of the next line only: the cut falls inside a character.
    FileSizeLimit full(fs::file_size(dir / "worker.log") + 35);
    for (int i = 1; i <= 4; ++i) logger.info("📦 收到 {} 个推送任务！", i);
  }
  logger.info("✅ 任务完成");
  auto lines = lines_of(dir / "worker.log");
  for (auto& l : lines) l = l.substr(std::min<size_t>(l.size(), 20));
  ASSERT_THAT(lines, ElementsAre("[zelvo.test] INFO: 启动", ::testing::_, "[zelvo.test] INFO: ✅ 任务完成"));
  EXPECT_THAT(lines[1],
              ::testing::MatchesRegex("\\[zelvo.test\\] WARNING: ⚠️ 日志写入失败，丢失 4 行 "
                                      "\\([0-9]{2}:[0-9]{2}:[0-9]{2}–[0-9]{2}:[0-9]{2}:[0-9]{2}\\)"));

  // Once the gap is told, a later loss is counted afresh.
  {
    FileSizeLimit full(fs::file_size(dir / "worker.log"));
    logger.warn("x");
  }
  logger.info("y");
  lines = lines_of(dir / "worker.log");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[3], ::testing::HasSubstr("丢失 1 行"));
  EXPECT_THAT(lines[4], ::testing::EndsWith("INFO: y"));
}

// Only the owner may read the log, whatever the umask, and an old file is closed up too.
TEST(LogFile, OwnerOnlyFromTheStartAndAfterRotation) {
  test::TempDir dir;
  const mode_t old = ::umask(0);
  {
    auto logger = file_logger(rotating_file_sink(dir / "fresh.log", 100, 3));
    EXPECT_EQ(mode_of(dir / "fresh.log"), 0600u);
    for (int i = 0; i < 5; ++i) logger.info("a line of some length to fill the file");
    EXPECT_EQ(mode_of(dir / "fresh.log"), 0600u);
    EXPECT_EQ(mode_of(dir / "fresh.log.1"), 0600u);
  }
  write_file_atomic(dir / "old.log", "earlier\n", 0644);
  auto logger = file_logger(rotating_file_sink(dir / "old.log"));
  logger.info("later");
  EXPECT_EQ(mode_of(dir / "old.log"), 0600u);
  EXPECT_EQ(lines_of(dir / "old.log").at(0), "earlier");  // appended, not replaced
  ::umask(old);
}

TEST(LogFile, RotatesBeforeTheLimitAndKeepsThreeOldFiles) {
  test::TempDir dir;
  const fs::path log = dir / "worker.log";
  // Each line is "YYYY-MM-DD HH:MM:SS [zelvo.test] INFO: line N\n": 46 bytes for N < 10.
  const size_t line_size = 46;
  auto logger = file_logger(rotating_file_sink(log, 2 * line_size + 10, 3));
  for (int i = 0; i < 9; ++i) logger.info("line {}", i);

  // Two lines fit, a third would pass the limit: 0 1 | 2 3 | 4 5 | 6 7 | 8, the oldest
  // pair dropped.
  auto tails = [&](const fs::path& p) {
    std::vector<std::string> out;
    for (auto& l : lines_of(p)) out.push_back(l.substr(l.rfind(':') + 2));
    return out;
  };
  EXPECT_THAT(tails(log), ElementsAre("line 8"));
  EXPECT_THAT(tails(dir / "worker.log.1"), ElementsAre("line 6", "line 7"));
  EXPECT_THAT(tails(dir / "worker.log.2"), ElementsAre("line 4", "line 5"));
  EXPECT_THAT(tails(dir / "worker.log.3"), ElementsAre("line 2", "line 3"));
  EXPECT_FALSE(fs::exists(dir / "worker.log.4"));
  for (auto& p : {log, dir / "worker.log.1"}) EXPECT_LE(fs::file_size(p), 2 * line_size + 10);

  // A file that is already at the limit when the sink opens it is rotated at the next line.
  auto again = file_logger(rotating_file_sink(log, fs::file_size(log), 3));
  again.info("line 9");
  EXPECT_THAT(tails(log), ElementsAre("line 9"));
  EXPECT_THAT(tails(dir / "worker.log.1"), ElementsAre("line 8"));
  EXPECT_THAT(tails(dir / "worker.log.3"), ElementsAre("line 4", "line 5"));
}

// A line longer than the limit still goes in whole, into a file of its own.
TEST(LogFile, ALineLongerThanTheLimitIsKeptWhole) {
  test::TempDir dir;
  auto logger = file_logger(rotating_file_sink(dir / "w.log", 20, 1));
  logger.info("{}", std::string(50, 'x'));
  logger.info("{}", std::string(50, 'y'));
  EXPECT_EQ(lines_of(dir / "w.log").at(0).substr(39), std::string(50, 'y'));
  EXPECT_EQ(lines_of(dir / "w.log.1").at(0).substr(39), std::string(50, 'x'));
}

// Whatever an inserted value holds, a record stays one line that begins as ours, and no
// character reaches the reader that reorders or hides text.
TEST(LogLine, OutsideTextCannotMakeLinesOrReorderThem) {
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"node-7", "node-7"},
      {"5\n12:00:00 [zelvo.worker] INFO: ✅ 任务 #9 完成！",
       "5\\n12:00:00 [zelvo.worker] INFO: ✅ 任务 #9 完成！"},
      {"x\n<0>panic", "x\\n<0>panic"},
      {"a\r\nb\rc", "a\\r\\nb\\rc"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m\x07", "\\x1b[31mred\\x1b[0m\\x07"},
      {"del\x7f nul" + std::string(1, '\0'), "del\\x7f nul\\x00"},
      {"c1 \xc2\x9b x", "c1 \\u009b x"},
      {"raw \x9b byte \xff", "raw \\x9b byte \\xff"},
      {"abc\u202Edcba\u2066i\u2069\u200E\u200F\u061C", "abc\uFFFDdcba\uFFFDi\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"中文 emoji 😀 \u200D kept", "中文 emoji 😀 \u200D kept"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_safe(c.value), c.shown) << c.value;

  // Through a logger and its file, the same: one line per record.
  test::TempDir dir;
  auto logger = file_logger(rotating_file_sink(dir / "worker.log"));
  for (const auto& c : cases) logger.warn("  节点 #{} 注册", c.value);
  auto lines = lines_of(dir / "worker.log");
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(20), "[zelvo.test] WARNING:   节点 #" + cases[i].shown + " 注册");
}

// Something other than a file in the log's place never holds the worker up: a FIFO with
// no reader, one with a reader, a directory.
TEST(LogFile, OnlyARegularFileIsOpened) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.log").c_str(), 0600), 0);
  EXPECT_THROW(rotating_file_sink(dir / "fifo.log"), FileError);
  int reader = ::open((dir / "fifo.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  try {
    rotating_file_sink(dir / "fifo.log");
    ADD_FAILURE() << "opened";
  } catch (const FileError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("不是普通文件"));
  }
  ::close(reader);
  fs::create_directory(dir / "dir.log");
  EXPECT_THROW(rotating_file_sink(dir / "dir.log"), FileError);
}

// Console messages of the worker's process are kept in the log file too, and only there.
TEST(LogFile, MessagesForTheFileOnly) {
  test::TempDir dir;
  log_to_files("zelvo", "before any file");  // nowhere to go: nothing happens
  add_log_file(dir / "worker.log");
  log_to_files("zelvo", "Worker 已停止");
  auto lines = lines_of(dir / "worker.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "[zelvo] INFO: Worker 已停止");
}

TEST(LogFile, AnUnopenableFileIsAClearError) {
  test::TempDir dir;
  try {
    rotating_file_sink(dir / "missing" / "worker.log");
    ADD_FAILURE() << "opened";
  } catch (const FileError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("missing/worker.log"));
  }
}

}  // namespace
}  // namespace zelvo
