// Fake hardware tools for the device tests: a temporary directory that stands alone on
// PATH for as long as the object lives, holding small shell scripts.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "support/e2e.h"

namespace zelvo::test {

class FakeTools {
 public:
  FakeTools() {
    const char* old = std::getenv("PATH");
    had_path_ = old != nullptr;
    if (old) old_path_ = old;
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  ~FakeTools() {
    if (had_path_)
      ::setenv("PATH", old_path_.c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }

  // A tool that writes `output` byte for byte, whatever its arguments, and exits with `status`.
  void add(const std::string& name, const std::string& output, int status = 0) {
    auto data = dir_.path() / (name + ".out");
    write(data, output);
    script(name, "/bin/cat '" + data.string() + "'\nexit " + std::to_string(status) + "\n");
  }
  // A tool whose body is the given shell text.
  void script(const std::string& name, const std::string& body) {
    auto path = dir_.path() / name;
    write(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  // A tool that exists but may not be run.
  void add_unrunnable(const std::string& name) {
    auto path = dir_.path() / name;
    write(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0644);
  }

  static void write(const std::filesystem::path& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary);
    f << content;
  }

 private:
  TempDir dir_;
  bool had_path_ = false;
  std::string old_path_;
};

}  // namespace zelvo::test
