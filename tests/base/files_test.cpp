#include "base/files.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/e2e.h"

namespace zelvo {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets the process umask for one test and restores it.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomic, CreatesWithTheModeAndReplacesContent) {
  test::TempDir dir;
  const fs::path file = dir / "config.json";
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    Umask um(mask);
    write_file_atomic(file, "{\"a\": 1}", 0600);
    EXPECT_EQ(read_file(file), "{\"a\": 1}");
    EXPECT_EQ(mode_of(file), 0600u) << mask;
  }
  // An existing, more open file ends with the requested mode and only the new content.
  ::chmod(file.c_str(), 0666);
  write_file_atomic(file, "x", 0600);
  EXPECT_EQ(read_file(file), "x");
  EXPECT_EQ(mode_of(file), 0600u);
  write_file_atomic(file, "", 0644);
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(mode_of(file), 0644u);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, MissingDirectoryIsAFileError) {
  test::TempDir dir;
  EXPECT_THROW(write_file_atomic(dir / "no" / "file", "x", 0600), FileError);
}

TEST(ReadFile, MissingAndUnreadable) {
  test::TempDir dir;
  EXPECT_FALSE(read_file_if_exists(dir / "absent").has_value());
  EXPECT_THROW(read_file(dir / "absent"), FileError);
  EXPECT_THROW(read_file(dir.path()), FileError);  // a directory
  write_file_atomic(dir / "bin", std::string("a\0b\xff", 4), 0600);
  EXPECT_EQ(read_file(dir / "bin"), std::string("a\0b\xff", 4));
}

// Only regular files of at most 1 MiB are read: a FIFO would block the reader for ever,
// /dev/zero would fill the memory.
TEST(ReadFile, RefusesWhatIsNoSmallRegularFile) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directory(dir / "dir");
  write_file_atomic(dir / "big", std::string(MAX_READ_SIZE + 1, 'x'), 0600);
  write_file_atomic(dir / "max", std::string(MAX_READ_SIZE, 'x'), 0600);
  fs::create_symlink(dir / "max", dir / "link");
  const struct {
    const char* name;
    const char* why;
  } refused[] = {
      {"fifo", "不是普通文件"},
      {"zero", "不是普通文件"},
      {"dir", "是目录"},
      {"big", "超过 1 MiB"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      read_file_if_exists(dir / c.name);
      ADD_FAILURE() << "read";
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find((dir / c.name).string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(read_file(dir / "max").size(), MAX_READ_SIZE);
  EXPECT_EQ(read_file(dir / "link").size(), MAX_READ_SIZE);  // a link to a regular file is followed
  EXPECT_NE(read_file("/proc/self/status").find("Pid:"), std::string::npos);  // sizeless but regular
}

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(UniqueFd, ClosesItsDescriptorExactlyOnce) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd& same = b;
    b = std::move(same);  // assigning to itself keeps it
    EXPECT_TRUE(is_open(raw));
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  UniqueFd handed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int kept = handed.release();
  EXPECT_FALSE(handed);
  EXPECT_TRUE(is_open(kept));
  UniqueFd replaced(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  int first = replaced.get();
  replaced.reset(kept);  // closes the first, owns the released one
  EXPECT_FALSE(is_open(first));
  EXPECT_EQ(replaced.get(), kept);
  replaced.reset();
  EXPECT_FALSE(is_open(kept));
}

// Every way a read or a write fails closes what it opened.
TEST(Files, FailuresLeaveNoDescriptorOpen) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "dir");
  write_file_atomic(dir / "big", std::string(MAX_READ_SIZE + 1, 'x'), 0600);
  const size_t before = test::open_fd_count();
  for (const char* name : {"fifo", "dir", "big", "absent"})
    EXPECT_THROW(read_file(dir / name), FileError) << name;
  EXPECT_THROW(read_file("/dev/zero"), FileError);
  EXPECT_THROW(write_file_atomic(dir / "dir", "x", 0600), FileError);  // the rename fails
  EXPECT_EQ(test::open_fd_count(), before);
}

TEST(EnsureDir, CreatesParentsWithTheModeUnderAnyUmask) {
  test::TempDir dir;
  Umask um(0777);  // even a umask that would leave no permission at all
  const fs::path nested = dir / "a" / "b" / ".zelvo";
  ensure_dir(nested, 0700);
  EXPECT_TRUE(fs::is_directory(nested));
  for (const fs::path& p : {dir / "a", dir / "a" / "b", nested}) EXPECT_EQ(mode_of(p), 0700u) << p;
  ensure_dir(nested, 0700);  // already there: no failure
}

TEST(EnsureDir, LeavesAnExistingDirectoryAsItIs) {
  test::TempDir dir;
  const fs::path existing = dir / "old";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  ::chmod(existing.c_str(), 0755);
  ensure_dir(existing, 0700);
  EXPECT_EQ(mode_of(existing), 0755u);
}

TEST(EnsureDir, AFileInTheWayIsAFileError) {
  test::TempDir dir;
  write_file_atomic(dir / "file", "x", 0600);
  EXPECT_THROW(ensure_dir(dir / "file" / "sub", 0700), FileError);
  EXPECT_THROW(ensure_dir(dir / "file", 0700), FileError);  // not reported as a directory
}

TEST(RemoveFile, PresentAndMissing) {
  test::TempDir dir;
  const fs::path file = dir / "worker.pid";
  write_file_atomic(file, "123", 0600);
  remove_file(file);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NO_THROW(remove_file(file));
  EXPECT_THROW(remove_file(dir.path()), FileError);  // a directory is not a file
}

TEST(HomeDir, FromTheEnvironment) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  ::setenv("HOME", "/tmp/some-home", 1);
  EXPECT_EQ(home_dir(), fs::path("/tmp/some-home"));
  ::unsetenv("HOME");
  EXPECT_FALSE(home_dir().empty());
  if (old) ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace zelvo
