// The front end's own texts that the specified messages do not cover, in one place.
#pragma once

#include <string_view>

namespace zelvo::cli::msg {

// A server address refused at login, before anything is asked or sent: the address (its
// user and password hidden) and what is wrong with it.
inline constexpr std::string_view BAD_SERVER = "[bold red]❌ 服务器地址无效: {} ({})[/]";
inline constexpr std::string_view SERVER_SCHEME = "只支持 http:// 和 https://";
inline constexpr std::string_view SERVER_INVALID = "含有不是 UTF-8 的字节";
inline constexpr std::string_view SERVER_CONTROL = "含有控制字符";
inline constexpr std::string_view SERVER_BLANK = "含有空白字符";
inline constexpr std::string_view SERVER_USERINFO = "不能包含用户名或密码";
inline constexpr std::string_view SERVER_QUERY = "不能包含查询参数 ?";
inline constexpr std::string_view SERVER_FRAGMENT = "不能包含片段 #";
inline constexpr std::string_view SERVER_NO_HOST = "缺少主机名";
inline constexpr std::string_view SERVER_BRACKETED = "方括号内须为 IPv6 地址";
inline constexpr std::string_view SERVER_PORT = "端口须为 0 到 65535 的数字";
inline constexpr std::string_view SERVER_HOST = "主机名不是有效的国际化域名";

}  // namespace zelvo::cli::msg
