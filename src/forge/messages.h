// The workshop and portal commands' own words, beyond the texts every command shares.
#pragma once

namespace zelvo::forge::msg {

// An id that would name another route once it stands in a path ("." and ".." are path
// steps, an empty one drops a step).
inline constexpr char INVALID_CONVERSATION_ID[] = "[red]❌ 无效的对话ID: '{}'[/]";
// A request that failed (api::RequestFailed), by its kind.
inline constexpr char REQUEST_FAILED[] = "[red]❌ 请求失败: {}[/]";
inline constexpr char REFUSED[] = "[red]❌ API错误: {}[/]";
inline constexpr char UNREACHABLE[] = "[red]❌ 无法连接到服务器: {}[/]";
inline constexpr char UNREACHABLE_WHY[] = "[dim]   原因: {}[/]";
// A figure no account can hold (beyond ±1e15, or not a finite number).
inline constexpr char NO_FIGURE[] = "—";

}  // namespace zelvo::forge::msg
