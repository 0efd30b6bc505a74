// Within the store: how every record file is read and what its damage is called. Not for
// callers outside src/store.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "base/json_fwd.h"

namespace zelvo::store::detail {

inline constexpr mode_t DIR_MODE = 0700;
inline constexpr mode_t CONFIG_MODE = 0600;
// The state and PID files tell others what this account earns and runs: owner only too.
inline constexpr mode_t PLAIN_MODE = 0600;

// A value from outside, as a message repeats it: cut short, so a huge one cannot flood it.
inline constexpr size_t ECHO_LIMIT = 64;

// FileFormatError naming `path`, saying `problem` and what a user can do about it.
[[noreturn]] void damaged(const std::filesystem::path& path, std::string_view problem);

// The file's JSON object, or nullopt when the file does not exist; FileFormatError when it
// cannot be read or holds anything else.
std::optional<Json> load_object(const std::filesystem::path& path);

}  // namespace zelvo::store::detail
