#include "store/home.h"

#include <sys/stat.h>

#include "base/files.h"
#include "store/record.h"

namespace zelvo::store {

namespace {

// chmod of `path` when it is a directory (`dir`) or a regular file; a link is left alone.
void tighten(const std::filesystem::path& path, bool dir, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !(dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) return;
  if ((st.st_mode & 07777) != mode) (void)::chmod(path.c_str(), mode);
}

}  // namespace

std::filesystem::path HomePath::path() const {
  return home_dir() / relative_;
}

void tighten_modes() {
  tighten(CONFIG_DIR.path(), /*dir=*/true, detail::DIR_MODE);
  tighten(STATE_FILE.path(), /*dir=*/false, detail::PLAIN_MODE);
  tighten(PID_FILE.path(), /*dir=*/false, detail::PLAIN_MODE);
}

}  // namespace zelvo::store
