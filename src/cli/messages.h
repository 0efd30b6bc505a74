// The front end's own texts that the specified messages do not cover, in one place, so that
// a review or a translation finds them together.
#pragma once

#include <string_view>

namespace zelvo::cli::msg {

// login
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

// The commands that steer a running worker: logs, config, pause, resume, status.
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

}  // namespace zelvo::cli::msg
