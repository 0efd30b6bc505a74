// What the api layer says about answers it cannot use. These texts reach the worker's log
// and the commands' failure lines as the cause of a failure.
#pragma once

namespace zelvo::api::msg {

inline constexpr char NODE_STATUS_NOT_OBJECT[] = "节点状态的应答不是 JSON 对象";
inline constexpr char REGISTRATION_NOT_OBJECT[] = "注册的应答不是 JSON 对象";
inline constexpr char TASK_NOT_OBJECT[] = "任务的应答不是 JSON 对象";
inline constexpr char COMPLETION_NOT_OBJECT[] = "完成任务的应答不是 JSON 对象";
inline constexpr char TASK_LIST_NOT_OBJECT[] = "任务列表应答不是 JSON 对象";
inline constexpr char TASK_LIST_NOT_ARRAY[] = "任务列表不是数组";
inline constexpr char ENTRY_WITHOUT_ID[] = "任务列表中有条目缺少 id";
inline constexpr char NO_USABLE_NODE_ID[] = "注册应答中没有可用的 node_id: ";
inline constexpr char CLIENT_CLOSED[] = "平台客户端已关闭";

// A login's answer.
inline constexpr char LOGIN_NOT_USABLE_JSON[] = "服务器的应答 (HTTP {}) 不是可用的 JSON: {}";
inline constexpr char LOGIN_NOT_JSON[] = "服务器的应答 (HTTP {}) 不是 JSON；{} 是平台的地址吗?";
inline constexpr char LOGIN_WITHOUT_TOKEN[] = "登录的应答中没有 'token'";
inline constexpr char LOGIN_TOKEN_NOT_TEXT[] = "登录的应答中 'token' 不是文本";

// The earnings report's records.
inline constexpr char MEMBER_NOT_NUMBER[] = "成员 '{}' 不是数字: {}";
inline constexpr char NOT_AN_OBJECT[] = "{}不是 JSON 对象，而是 {}";
inline constexpr char NODE[] = "节点";
inline constexpr char TRANSACTION[] = "交易记录";
inline constexpr char ANSWER[] = "应答";
inline constexpr char NODE_WITHOUT_ID[] = "节点缺少成员 'id'";

}  // namespace zelvo::api::msg
