// The loopback agent's own words about its socket and its connections; the system's own
// description follows in parentheses.
#pragma once

namespace zelvo::device::msg {

inline constexpr char PORT_OUT_OF_RANGE[] = "端口必须在 0 到 65535 之间，而不是 {}";
inline constexpr char PORT_TAKEN[] = "无法监听 127.0.0.1:{}: 端口已被占用 ({})";
inline constexpr char BIND_FAILED[] = "无法监听 127.0.0.1:{} ({})";
inline constexpr char SOCKET_FAILED[] = "无法打开监听端口 ({})";
inline constexpr char ALREADY_SERVING[] = "Agent 已在服务中";

// Failures of one connection or of the serving loop, written to standard error as
// "zelvo agent: <what>: <detail>".
inline constexpr char REPORT_FAILED[] = "硬件报告生成失败";
inline constexpr char CONNECTION_FAILED[] = "连接出错";
inline constexpr char RESPONSE_NOT_SENT[] = "应答未能发出";
inline constexpr char SERVING_STOPPED[] = "服务已停止";
inline constexpr char UNKNOWN_FAILURE[] = "未知错误";

}  // namespace zelvo::device::msg
