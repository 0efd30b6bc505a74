// What the HTTP client says about a failed exchange, in the program's own words. Each text
// names the peer it concerns; the system's or the TLS library's own words follow in
// parentheses. None of them ever holds a password or any part of a proxy's user name.
#pragma once

namespace zelvo::http::msg {

// The address and the request.
inline constexpr char INVALID_URL[] = "无效的地址: {}";
inline constexpr char UNSUPPORTED_SCHEME[] = "不支持的地址协议: {} (仅支持 http 和 https)";
inline constexpr char CONTROL_IN_URL[] = "地址中含有控制字符，请求未发送";
inline constexpr char CONTROL_IN_HEADER[] = "请求头 {} 中含有控制字符，请求未发送";
inline constexpr char CLIENT_CLOSED[] = "HTTP 客户端已关闭";

// Proxies. A proxy is named by host and port only.
inline constexpr char PROXY_NAME[] = "代理 {} (来自 {})";
inline constexpr char PROXY_SCHEME[] = "{} 中的代理是 {}:// 代理，暂不支持: 请使用 http:// 代理";
inline constexpr char PROXY_INVALID[] =
    "{} 中的代理地址无效 (格式: http://用户名:密码@主机:端口，用户名或密码中的特殊字符请写成 %XX)";
inline constexpr char PROXY_UNREACHABLE[] = "{} 无法连接: {}";
inline constexpr char PROXY_REFUSED_TUNNEL[] = "{} 拒绝建立到 {} 的隧道: {}";
inline constexpr char PROXY_REFUSED_REQUEST[] = "{} 拒绝了请求: {}";
inline constexpr char PROXY_WANTS_CREDENTIALS[] =
    "；代理要求用户名和密码: 请写在代理地址中 (http://用户名:密码@主机:端口)";
inline constexpr char PROXY_REJECTS_CREDENTIALS[] = "；代理不接受 {} 中的用户名和密码";
inline constexpr char PROXY_BROKE_OFF[] = "{} 在建立到 {} 的隧道时断开 ({})";
inline constexpr char PROXY_CLOSED[] = "连接已关闭";
inline constexpr char PROXY_SENT_MORE[] = "{} 在隧道应答之后多发了数据";

// Setting up a connection.
inline constexpr char NOT_RESOLVED[] = "无法解析主机名 {} ({})";
inline constexpr char REFUSED[] = "{} 拒绝连接 ({})";
inline constexpr char NO_CONNECTION[] = "无法连接到 {} ({})";

// Certificates and TLS.
inline constexpr char CERT_FILE_NOT_REGULAR[] = "证书文件 {} 不是普通文件 (来自 {})";
inline constexpr char CERT_FILE_TOO_LARGE[] = "证书文件 {} 过大 (来自 {})";
inline constexpr char CERT_FILE_UNREADABLE[] = "无法读取证书文件 {} (来自 {}; {})";
inline constexpr char TLS_SETUP_FAILED[] = "无法为 {} 设置 TLS";
inline constexpr char TLS_FAILED[] = "与 {} 的 TLS 握手失败: {}";
inline constexpr char CERT_WRONG_HOST[] = "证书与主机名不符";
inline constexpr char CERT_NOT_TRUSTED[] =
    "证书不受信任 ({})；如果服务器使用私有证书机构，请在 SSL_CERT_FILE 中指定其证书 (或在 SSL_CERT_DIR "
    "中指定证书目录)";
inline constexpr char CERT_VERIFY_FAILED[] = "证书验证失败 ({})";
inline constexpr char TLS_CLOSED_BY_SERVER[] = "服务器关闭了连接";
inline constexpr char TLS_ERROR[] = "握手出错 ({})";
inline constexpr char TLS_PLAIN_HTTP[] = "；该端口使用明文 HTTP: 请改用 http:// 地址";

// Time limits: the step that did not end, and which limit it broke.
inline constexpr char SECONDS[] = "{:g} 秒";
inline constexpr char TIMEOUT_STEP[] = "请求超时: {} ({}时限 {})";
inline constexpr char TIMEOUT_WHOLE[] = "请求超时: 与 {} 的交换未在总时限 {} 内完成";
inline constexpr char LIMIT_CONNECT[] = "连接";
inline constexpr char LIMIT_READ[] = "读取";
inline constexpr char LIMIT_WRITE[] = "发送";
inline constexpr char STEP_NOT_RESOLVED[] = "未能解析主机名 {}";
inline constexpr char STEP_NO_CONNECTION[] = "未能连接到 {}";
inline constexpr char STEP_NO_TUNNEL[] = "{} 未建立隧道";
inline constexpr char STEP_NO_HANDSHAKE[] = "与 {} 的 TLS 握手未完成";
inline constexpr char STEP_NOT_SENT[] = "请求未能发送到 {}";
inline constexpr char STEP_NO_ANSWER[] = "{} 没有应答";
inline constexpr char STEP_ANSWER_STALLED[] = "{} 未发送应答的其余部分";
inline constexpr char THROUGH_PROXY[] = "{} (经由{})";

// The exchange after the connection was set up.
inline constexpr char SEND_FAILED[] = "请求发送失败 ({})";
inline constexpr char NO_ANSWER[] = "服务器未应答就断开了连接";
inline constexpr char ANSWER_CUT[] = "服务器在应答完成前断开了连接";
inline constexpr char ANSWER_TOO_LARGE[] = "应答超过 8 MiB，已拒收";
inline constexpr char ANSWER_MALFORMED[] = "HTTP 应答格式错误 ({})";
inline constexpr char EXCHANGE_FAILED[] = "连接出错 ({})";

// Redirects are answers, not followed.
inline constexpr char REDIRECT[] = "HTTP {}，重定向到 {} (不跟随重定向)";
inline constexpr char REDIRECT_NOWHERE[] = "HTTP {}，重定向 (不跟随重定向)";

}  // namespace zelvo::http::msg
