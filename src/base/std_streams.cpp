#include "base/std_streams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "base/files.h"

namespace zelvo {

void reserve_standard_streams() {
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this stream's.
    UniqueFd fd(::open("/dev/null", stream == STDIN_FILENO ? O_WRONLY : O_RDONLY));
    if (fd.get() == stream) fd.release();  // it is the stream now, and stays open
  }
}

int finish_standard_output(const char* program, int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  int err = errno;
  if (flushed && !std::ferror(stdout)) return status;
  // An earlier write failed and its errno is long gone; an empty write asks the stream
  // again (a full disk, a closed stream); a pipe answers nothing to it.
  if (flushed || err == 0) {
    errno = 0;
    err = ::write(STDOUT_FILENO, "", 0) < 0 ? errno : 0;
  }
  if (err != 0)
    std::fprintf(stderr, "%s: error: write error: %s\n", program, std::strerror(err));
  else
    std::fprintf(stderr, "%s: error: write error\n", program);
  return status != 0 ? status : 1;
}

}  // namespace zelvo
