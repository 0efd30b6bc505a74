// The worker's own log texts beyond its fixed lines: the road of a task's result to the
// platform, its files and settings, and the causes that its WARNING lines give.
#pragma once

namespace zelvo::worker::msg {

// A task's road.
inline constexpr const char* TASK_FAILED = "⚠️ 任务 #{} 失败 ({}): {}";
inline constexpr const char* STEP_FETCH = "获取任务";
inline constexpr const char* STEP_ACCEPT = "接受任务";
inline constexpr const char* STEP_EXECUTE = "执行任务";
inline constexpr const char* NOT_ACCEPTED_STOPPING = "⏹ 正在停止，不再接受任务 #{}";
inline constexpr const char* OUTBOX_WRITE_FAILED =
    "⚠️ 任务 #{} 的结果未能暂存 ({})，仅在本次运行内重试上报";
inline constexpr const char* OUTBOX_REMOVE_FAILED =
    "⚠️ 任务 #{} 已上报，待上报记录未能删除: {}";
inline constexpr const char* OUTBOX_DAMAGED = "⚠️ 待上报记录已损坏，跳过: {}";
inline constexpr const char* OUTBOX_PENDING = "📮 有 {} 个任务结果待上报，先行上报";
inline constexpr const char* REPORT_RETRY = "⚠️ 任务 #{} 结果上报失败，{:.0f}s后重试: {}";
inline constexpr const char* REPORT_REFUSED = "⚠️ 任务 #{} 结果被平台拒绝，已丢弃: {}";
inline constexpr const char* SETTLED_BY_RECORD =
    "⚠️ 任务 #{} 上报未成功 ({})，平台已记为本节点完成，收益按任务记录计: "
    "¥{:.4f}";
inline constexpr const char* TASK_GONE = "⚠️ 任务 #{} 在平台上已不存在，结果已丢弃";
inline constexpr const char* OTHER_NODE =
    "⚠️ 任务 #{} 已由其他节点 ({}) 处理，结果已丢弃";
inline constexpr const char* EARNINGS_INVALID = "  ⚠️ 任务 #{} 的收益无效，不计入: {}";

// The worker's files and settings.
inline constexpr const char* STATE_WRITE_FAILED = "❌ 状态文件写入失败 {}: {}";
inline constexpr const char* ACTIVITY_WRITE_FAILED = "活动状态文件写入失败 {}: {}";
inline constexpr const char* SETTINGS_KEPT = "❌ 设置未更新，继续使用原设置: {}";
inline constexpr const char* SETTINGS_RELOADED = "🔄 已重新读取设置 {}，自下次轮询起生效";
inline constexpr const char* STORED_NODE_INVALID = "  状态文件中的节点ID无效，重新注册: {}";

}  // namespace zelvo::worker::msg
