// The command table: a row per command, in the order the help lists them. A new command
// is a row here and its function in its own file.
#include <string>
#include <vector>

#include "base/console.h"
#include "cli/commands.h"
#include "cli/parser.h"
#include "forge/commands.h"
#include "forge/portal.h"

namespace zelvo::cli {

namespace {

using Kind = Param::Kind;

// The headings of the overview at the end of the main help.
const char* const CONTRIBUTION = "📡 模式1：算力贡献";
const char* const WORKSHOP = "🔧 模式2：超算工坊";
const char* const TOOLS = "📊 通用工具";

// "science/ai/…", the keys the workshop knows, in its order.
std::string scenario_choices() {
  std::string s;
  for (const auto& sc : forge::SCENARIOS) {
    if (!s.empty()) s += '/';
    s += sc.key;
  }
  return s;
}

std::vector<Command> forge_commands() {
  return {
      {.name = "list",
       .help = "列出所有对话",
       .run = [](const Values&) { forge::cmd_forge_list(); },
       .listing = {WORKSHOP, "", "列出对话"}},
      {.name = "new",
       .help = "创建新对话",
       .params = {positional("scenario", Kind::Text, "场景: " + scenario_choices(), std::string("ai"))},
       .run = [](const Values& v) { forge::cmd_forge_new(v.text("scenario")); },
       .listing = {WORKSHOP, "<场景>", "创建对话", true}},
      {.name = "chat",
       .help = "发送消息到对话",
       .params = {positional("conv_id", Kind::Text, "对话ID"),
                  positional("message", Kind::Words, "消息内容")},
       .run = [](const Values& v) { forge::cmd_forge_chat(v.text("conv_id"), v.text("message")); },
       .listing = {WORKSHOP, "<ID> \"<消息>\"", "发送消息", true}},
      {.name = "search",
       .help = "搜索对话",
       .params = {positional("keyword", Kind::Text, "搜索关键词")},
       .run = [](const Values& v) { forge::cmd_forge_search(v.text("keyword")); },
       .listing = {WORKSHOP, "\"<关键词>\"", "搜索对话"}},
      {.name = "share",
       .help = "分享对话",
       .params = {positional("conv_id", Kind::Text, "对话ID")},
       .run = [](const Values& v) { forge::cmd_forge_share(v.text("conv_id")); },
       .listing = {WORKSHOP, "<ID>", "分享对话"}},
      {.name = "summary",
       .help = "生成对话总结",
       .params = {positional("conv_id", Kind::Text, "对话ID")},
       .run = [](const Values& v) { forge::cmd_forge_summary(v.text("conv_id")); },
       .listing = {WORKSHOP, "<ID>", "生成总结"}},
      {.name = "points",
       .help = "查看积分余额",
       .run = [](const Values&) { forge::cmd_forge_points(); },
       .listing = {WORKSHOP, "", "查看积分"}},
      {.name = "buy",
       .help = "充值积分",
       .params = {positional("amount", Kind::Number, "充值数量")},
       .run = [](const Values& v) { forge::cmd_forge_buy(v.number("amount")); },
       .listing = {WORKSHOP, "<数量>", "充值积分"}},
  };
}

std::vector<Command> commands() {
  return {
      {.name = "login",
       .help = "登录平台",
       .params = {option("-s", "--server", Kind::Text, "服务器地址"),
                  option("-u", "--username", Kind::Text, "用户名"),
                  option("-p", "--password", Kind::Text, "密码"),
                  option("", "--upstream-url", Kind::Text, "上游API地址（可选）"),
                  option("", "--upstream-key", Kind::Text, "上游API Key（可选）")},
       .run =
           [](const Values& v) {
             cmd_login({v.optional_text("server"), v.optional_text("username"), v.optional_text("password"),
                        v.optional_text("upstream_url"), v.optional_text("upstream_key")});
           },
       .listing = {CONTRIBUTION, "", "登录"}},
      {.name = "start",
       .help = "启动Worker守护进程",
       .params = {flag("-f", "--foreground", "前台运行")},
       .run = [](const Values& v) { cmd_start(v.flag("foreground")); },
       .listing = {CONTRIBUTION, "", "启动Worker"}},
      {.name = "stop",
       .help = "停止Worker守护进程",
       .run = [](const Values&) { cmd_stop(); },
       .listing = {CONTRIBUTION, "", "停止Worker"}},
      {.name = "status",
       .help = "查看Worker状态",
       .params = {flag("", "--json", "以JSON格式输出 (供脚本使用)")},
       .run = [](const Values& v) { cmd_status(v.flag("json")); },
       .listing = {CONTRIBUTION, "", "查看状态"}},
      {.name = "detect",
       .help = "检测本机硬件",
       .params = {flag("", "--json", "JSON格式输出")},
       .run = [](const Values& v) { cmd_detect(v.flag("json")); },
       .listing = {CONTRIBUTION, "", "检测硬件"}},
      {.name = "earnings",
       .help = "查看收益",
       .run = [](const Values&) { cmd_earnings(); },
       .listing = {CONTRIBUTION, "", "查看收益"}},
      {.name = "logout",
       .help = "退出登录",
       .run = [](const Values&) { cmd_logout(); },
       .listing = {CONTRIBUTION, "", "退出登录"}},
      {.name = "agent",
       .help = "启动本地硬件检测 Agent HTTP 服务（供浏览器自动检测）",
       .params = {option("", "--port", Kind::Whole, "监听端口 (默认 19527)", 19527LL)},
       .run = [](const Values& v) { cmd_agent(v.whole("port")); }},
      {.name = "forge",
       .help = "超算工坊 (对话/积分管理)",
       .subcommands = forge_commands(),
       .group_title = "forge子命令",
       .group_name = "forge_cmd"},
      {.name = "stats",
       .help = "数据看板",
       .run = [](const Values&) { forge::cmd_stats(); },
       .listing = {TOOLS, "", "数据看板"}},
      {.name = "leaderboard",
       .help = "排行榜",
       .params = {option("-n", "--limit", Kind::Whole, "显示条数 (默认20)", 20LL)},
       .run = [](const Values& v) { forge::cmd_leaderboard(v.whole("limit")); },
       .listing = {TOOLS, "", "排行榜"}},
      {.name = "ticket",
       .help = "提交工单",
       .params = {positional("subject", Kind::Text, "工单主题"),
                  positional("content", Kind::Words, "工单内容")},
       .run = [](const Values& v) { forge::cmd_ticket(v.text("subject"), v.text("content")); },
       .listing = {TOOLS, "<主题> <内容>", "提交工单"}},
      {.name = "tickets",
       .help = "查看工单列表",
       .run = [](const Values&) { forge::cmd_tickets(); },
       .listing = {TOOLS, "", "查看工单"}},
      {.name = "logs",
       .help = "查看Worker日志",
       .params = {option("-n", "--lines", Kind::Whole, "显示最后几行 (默认50)", 50LL),
                  flag("-f", "--follow", "持续跟踪新日志 (Ctrl+C 退出)")},
       .run = [](const Values& v) { cmd_logs(v.whole("lines"), v.flag("follow")); }},
      {.name = "config",
       .help = "查看或修改Worker设置",
       .params = {positional("key", Kind::Text, "设置名 (省略则列出全部)", std::string()),
                  positional("value", Kind::Text, "新值 (省略则显示当前值)", std::string()),
                  option("", "--unset", Kind::Text, "恢复该设置的默认值")},
       .run = [](const Values& v) { cmd_config(v.text("key"), v.text("value"), v.optional_text("unset")); }},
      {.name = "pause",
       .help = "暂停接收新任务 (保持在线)",
       .params = {positional("duration", Kind::Text, "暂停时长，如 30m、2h、1h30m (省略则直到 resume)",
                             std::string())},
       .run = [](const Values& v) { cmd_pause(v.text("duration")); }},
      {.name = "resume", .help = "恢复接收新任务", .run = [](const Values&) { cmd_resume(); }},
  };
}

}  // namespace

const Command& zelvo_command() {
  static const Command program{.name = "zelvo",
                               .help = "ZELVO CLI - 算力共享 + 超算工坊 双模式客户端",
                               .subcommands = commands(),
                               .group_title = "子命令",
                               .group_name = "command"};
  return program;
}

std::string main_epilog() {
  std::string frame;
  for (int i = 0; i < 42; ++i) frame += "═";
  std::string e = "\n";
  e += "╔" + frame + "╗\n";
  e += "║          Z E L V O   C L I              ║\n";
  e += "║  算力贡献 | 超算工坊  双模式客户端       ║\n";
  e += "╚" + frame + "╝\n";
  e += listing_lines(zelvo_command());
  // The scenarios with their signs, four to a line, aligned under the first.
  const std::string lead = "场景: ";
  const std::string indent(static_cast<size_t>(console::cell_width(lead)), ' ');
  for (size_t i = 0; i < forge::SCENARIOS.size(); ++i) {
    e += i == 0 ? "\n" + lead : i % 4 == 0 ? "\n" + indent : " ";
    e += std::string(forge::SCENARIOS[i].key) + "(" + std::string(forge::SCENARIOS[i].icon) + ")";
  }
  e += "\n        \n";
  return e;
}

}  // namespace zelvo::cli
