// The workshop and portal commands' own words, beyond the texts every command shares.
#pragma once

namespace zelvo::forge::msg {

// An id that would name another route once it stands in a path ("." and ".." are path
// steps, an empty one drops a step).
inline constexpr char INVALID_CONVERSATION_ID[] = "[red]❌ 无效的对话ID: '{}'[/]";
// A figure no account can hold (beyond ±1e15, or not a finite number).
inline constexpr char NO_FIGURE[] = "—";

}  // namespace zelvo::forge::msg
