// What the commands that steer a running worker say (logs, config, pause, resume, status):
// one table, so that a review or a translation finds them together.
#pragma once

namespace zelvo::cli::steer_messages {

// logs
inline constexpr const char* LOG_IN_JOURNAL =
    "[bold yellow]📄 Worker 作为 systemd 用户服务运行，日志在系统日志中[/]";
inline constexpr const char* NO_LOG_FILE = "[bold yellow]⚠️  没有日志文件 {}[/]";
inline constexpr const char* LOG_WHERE =
    "   💡 后台运行 (zelvo start) 时日志写入该文件；前台运行时日志输出在终端";
inline constexpr const char* JOURNAL_HINT = "   💡 运行 [bold]journalctl --user -u zelvo -f[/] 查看服务日志";
inline constexpr const char* LOG_UNREADABLE = "[bold red]❌ 无法读取日志 {}: {}[/]";
inline constexpr const char* BAD_LINE_COUNT = "[bold red]❌ 行数不能为负数: {}[/]";

// config
inline constexpr const char* CONFIG_TITLE = "⚙️ Worker 设置 ({})";
inline constexpr const char* COLUMN_NAME = "设置";
inline constexpr const char* COLUMN_VALUE = "当前值";
inline constexpr const char* COLUMN_DEFAULT = "默认值";
inline constexpr const char* COLUMN_ALLOWED = "可选值";
inline constexpr const char* COLUMN_ABOUT = "说明";
inline constexpr const char* CONFIG_HINT =
    "   💡 运行 [bold]zelvo config <设置> <值>[/] 修改，[bold]zelvo config --unset <设置>[/] 恢复默认";
inline constexpr const char* UNKNOWN_KEY = "[bold red]❌ {} {}[/]";
inline constexpr const char* BAD_VALUE = "[bold red]❌ 设置未修改: {} {} (收到: {})[/]";
inline constexpr const char* UNSET_WITH_VALUE = "[bold red]❌ --unset 不能与设置名或值同时使用[/]";
inline constexpr const char* SAVED = "[bold green]✅ 已保存: {} = {}[/]";
inline constexpr const char* UNSET = "[bold green]✅ 已恢复默认: {} = {}[/]";
inline constexpr const char* UNSET_ALREADY = "[bold green]✅ {} 未设置，使用默认值 {}[/]";

// pause / resume
inline constexpr const char* BAD_DURATION = "[bold red]❌ 无效的时长: {} (如 30m、2h、1h30m，最长 7 天)[/]";
inline constexpr const char* PAUSED_UNTIL = "[bold yellow]⏸ 已暂停接收新任务，至 {}[/]";
inline constexpr const char* PAUSED =
    "[bold yellow]⏸ 已暂停接收新任务，运行 zelvo resume 恢复[/]";
inline constexpr const char* PAUSE_KEEPS = "   💡 进行中的任务会继续完成，心跳照常，节点保持在线";
inline constexpr const char* RESUMED = "[bold green]▶ 已恢复接收新任务[/]";
inline constexpr const char* NOT_PAUSED = "[bold green]▶ 未暂停，Worker 正常接收任务[/]";

// reaching a running worker
inline constexpr const char* NOT_RUNNING = "   💡 Worker 未运行，下次启动时生效";
inline constexpr const char* SERVICE_RELOAD =
    "   💡 Worker 作为 systemd 用户服务运行 (PID {})，运行 [bold]systemctl --user reload zelvo[/] 使其生效";
inline constexpr const char* RELOADED = "   ✅ Worker 已生效 (PID {}，{:.1f} 秒内确认)";
inline constexpr const char* NOT_CONFIRMED =
    "[bold yellow]   ⚠️ Worker (PID {}) 在 {} 秒内未确认，运行 zelvo logs 查看原因[/]";
inline constexpr const char* SIGNAL_FAILED = "[bold red]   ❌ 无法通知 Worker (PID {}): {}[/]";

// status
inline constexpr const char* MANUAL_PAUSE_UNTIL = "手动暂停至 {}";
inline constexpr const char* MANUAL_PAUSE = "手动暂停";

}  // namespace zelvo::cli::steer_messages
