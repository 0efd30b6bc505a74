// What the store says to the user about its files: damaged files, settings that cannot be
// used, the pause wish. One place, so that a review or a translation finds them together.
#pragma once

namespace zelvo::store::messages {

// "{path} 已损坏: {problem}；{remedy}"
inline constexpr const char* DAMAGED = "{} 已损坏: {}；{}";
inline constexpr const char* REMEDY_CONFIG = "请运行 'zelvo login' 重新登录，或将该文件移走";
inline constexpr const char* REMEDY_STATE = "请将该文件移走，Worker 将重新注册本机";
inline constexpr const char* REMEDY_PAUSE = "请运行 'zelvo resume' 或 'zelvo pause' 重新设置";
inline constexpr const char* PAUSE_DAMAGED = "内容不是有效的暂停记录";
inline constexpr const char* REMEDY_OTHER = "请修正该文件或将其移走";

inline constexpr const char* UNREADABLE = "无法读取 ({})";
inline constexpr const char* NOT_JSON_EMPTY = "不是有效的 JSON (文件为空)";
inline constexpr const char* NOT_JSON = "不是有效的 JSON";
inline constexpr const char* NOT_JSON_AT = "不是有效的 JSON (第 {} 行第 {} 列)";
inline constexpr const char* NOT_JSON_TOO_DEEP = "不是有效的 JSON (第 {} 行第 {} 列: 嵌套超过 {} 层)";
inline constexpr const char* NOT_OBJECT = "内容不是 JSON 对象";

inline constexpr const char* NOT_TEXT = "{} 不是文本";
inline constexpr const char* NOT_HTTP = "{} '{}' 不是 http:// 或 https:// 地址";
inline constexpr const char* NEGATIVE = "{} 为负数";
inline constexpr const char* NOT_WHOLE = "{} 不是整数";
inline constexpr const char* ABOVE = "{} 大于 {}";
inline constexpr const char* NOT_NUMBER = "{} 不是数字";
inline constexpr const char* NOT_FINITE = "{} 不是有效的数字";

// Settings: "{path}: {key} {problem}" in the file, "{key} {problem}" on the command line.
inline constexpr const char* SETTING_IN_FILE = "{}: {} {}";
inline constexpr const char* MUST_BE_BOOL = "应为 true 或 false";
inline constexpr const char* MUST_BE_PERCENT = "应为 0 到 100 之间的数";
inline constexpr const char* MUST_BE_WHOLE = "应为 {} 到 {} 之间的整数";
inline constexpr const char* MUST_BE_HOURS = "应为 \"HH:MM-HH:MM\" 格式的文本，如 \"22:00-07:30\"";
inline constexpr const char* UNKNOWN_SETTING = "不是已知的设置 (已知: {})";

// The settings' one-line descriptions, for `config` and the manual.
inline constexpr const char* ABOUT_RUN_WHEN_IDLE = "仅在本机空闲时接收新任务";
inline constexpr const char* ABOUT_BUSY_CPU = "其他程序占用 CPU 超过此百分比即视为繁忙 (配合 run_when_idle)";
inline constexpr const char* ABOUT_MAX_PARALLEL = "同时执行的任务数上限";
inline constexpr const char* ABOUT_RUN_ON_BATTERY = "使用电池供电时是否接收新任务";
inline constexpr const char* ABOUT_ACTIVE_HOURS = "只在此时段内接收新任务，可跨午夜；未设置则全天";
inline constexpr const char* ALWAYS = "(全天)";

}  // namespace zelvo::store::messages
