#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/console.h"
#include "cli/parser.h"
#include "executor/hash_chain.h"
#include "support/e2e.h"

namespace zelvo::cli {
namespace {

using Kind = ParseOutcome::Kind;

ParseOutcome parse(std::vector<std::string> argv) {
  return parse_arguments(argv, 80);
}

struct Accepted {
  std::vector<std::string> argv;
  const char* command;  // the row that runs
  void (*check)(const Values&);
};

TEST(Parser, AcceptedLinesFillTheirFields) {
  const Accepted cases[] = {
      {{"login", "-s", "h", "-u", "u", "-p", "pw"},
       "login",
       [](const Values& v) {
         EXPECT_EQ(v.optional_text("server"), "h");
         EXPECT_EQ(v.optional_text("username"), "u");
         EXPECT_EQ(v.optional_text("password"), "pw");
         EXPECT_FALSE(v.optional_text("upstream_url"));
         EXPECT_FALSE(v.optional_text("upstream_key"));
       }},
      {{"login", "--server=http://x/", "--upstream-url", "http://up", "--upstream-key", "k"},
       "login",
       [](const Values& v) {
         EXPECT_EQ(v.optional_text("server"), "http://x/");
         EXPECT_EQ(v.optional_text("upstream_url"), "http://up");
         EXPECT_EQ(v.optional_text("upstream_key"), "k");
       }},
      {{"login", "-p", ""}, "login", [](const Values& v) { EXPECT_EQ(v.optional_text("password"), ""); }},
      {{"login", "-ualice"},
       "login",
       [](const Values& v) { EXPECT_EQ(v.optional_text("username"), "alice"); }},
      {{"login", "-s", "a", "-s", "b"},
       "login",
       [](const Values& v) { EXPECT_EQ(v.optional_text("server"), "b"); }},  // last wins
      {{"start"}, "start", [](const Values& v) { EXPECT_FALSE(v.flag("foreground")); }},
      {{"start", "-f"}, "start", [](const Values& v) { EXPECT_TRUE(v.flag("foreground")); }},
      {{"start", "--foreground"}, "start", [](const Values& v) { EXPECT_TRUE(v.flag("foreground")); }},
      {{"detect", "--json"}, "detect", [](const Values& v) { EXPECT_TRUE(v.flag("json")); }},
      {{"detect"}, "detect", [](const Values& v) { EXPECT_FALSE(v.flag("json")); }},
      {{"agent"}, "agent", [](const Values& v) { EXPECT_EQ(v.whole("port"), 19527); }},
      {{"agent", "--port", "8080"}, "agent", [](const Values& v) { EXPECT_EQ(v.whole("port"), 8080); }},
      {{"agent", "--port", "1", "--port", "2"},
       "agent",
       [](const Values& v) { EXPECT_EQ(v.whole("port"), 2); }},
      {{"forge", "new"}, "new", [](const Values& v) { EXPECT_EQ(v.text("scenario"), "ai"); }},
      {{"forge", "new", "weird"}, "new", [](const Values& v) { EXPECT_EQ(v.text("scenario"), "weird"); }},
      {{"forge", "chat", "c1", "hello", "big", "world"},
       "chat",
       [](const Values& v) {
         EXPECT_EQ(v.text("conv_id"), "c1");
         EXPECT_EQ(v.text("message"), "hello big world");
       }},
      {{"forge", "chat", "c1", "two  blanks  inside"},
       "chat",
       [](const Values& v) { EXPECT_EQ(v.text("message"), "two  blanks  inside"); }},
      {{"forge", "search", "k w"}, "search", [](const Values& v) { EXPECT_EQ(v.text("keyword"), "k w"); }},
      {{"forge", "share", "id/1"}, "share", [](const Values& v) { EXPECT_EQ(v.text("conv_id"), "id/1"); }},
      {{"forge", "summary", "7"}, "summary", [](const Values& v) { EXPECT_EQ(v.text("conv_id"), "7"); }},
      {{"forge", "buy", "12.5"}, "buy", [](const Values& v) { EXPECT_DOUBLE_EQ(v.number("amount"), 12.5); }},
      {{"forge", "buy", "-5"}, "buy", [](const Values& v) { EXPECT_DOUBLE_EQ(v.number("amount"), -5); }},
      {{"forge", "buy", "1e3"}, "buy", [](const Values& v) { EXPECT_DOUBLE_EQ(v.number("amount"), 1000); }},
      {{"forge", "list"}, "list", [](const Values&) {}},
      {{"forge", "points"}, "points", [](const Values&) {}},
      {{"leaderboard"}, "leaderboard", [](const Values& v) { EXPECT_EQ(v.whole("limit"), 20); }},
      {{"leaderboard", "-n", "5"}, "leaderboard", [](const Values& v) { EXPECT_EQ(v.whole("limit"), 5); }},
      {{"leaderboard", "--limit=7"}, "leaderboard", [](const Values& v) { EXPECT_EQ(v.whole("limit"), 7); }},
      {{"ticket", "subj", "a", "b", "c"},
       "ticket",
       [](const Values& v) {
         EXPECT_EQ(v.text("subject"), "subj");
         EXPECT_EQ(v.text("content"), "a b c");
       }},
      {{"tickets"}, "tickets", [](const Values&) {}},
      {{"stats"}, "stats", [](const Values&) {}},
      {{"earnings"}, "earnings", [](const Values&) {}},
      {{"status", "--json"}, "status", [](const Values& v) { EXPECT_TRUE(v.flag("json")); }},
      {{"logs"},
       "logs",
       [](const Values& v) {
         EXPECT_EQ(v.whole("lines"), 50);
         EXPECT_FALSE(v.flag("follow"));
       }},
      {{"logs", "-f", "-n", "5"},
       "logs",
       [](const Values& v) {
         EXPECT_EQ(v.whole("lines"), 5);
         EXPECT_TRUE(v.flag("follow"));
       }},
      {{"config"},
       "config",
       [](const Values& v) {
         EXPECT_EQ(v.text("key"), "");
         EXPECT_EQ(v.optional_text("unset"), std::nullopt);
       }},
      {{"config", "active_hours", "22:00-07:30"},
       "config",
       [](const Values& v) {
         EXPECT_EQ(v.text("key"), "active_hours");
         EXPECT_EQ(v.text("value"), "22:00-07:30");
       }},
      {{"config", "--unset", "run_when_idle"},
       "config",
       [](const Values& v) { EXPECT_EQ(v.optional_text("unset"), "run_when_idle"); }},
      {{"pause"}, "pause", [](const Values& v) { EXPECT_EQ(v.text("duration"), ""); }},
      {{"pause", "1h30m"}, "pause", [](const Values& v) { EXPECT_EQ(v.text("duration"), "1h30m"); }},
      {{"resume"}, "resume", [](const Values&) {}},
  };
  for (const auto& c : cases) {
    ParseOutcome out = parse(c.argv);
    std::string line;
    for (const auto& w : c.argv) line += w + " ";
    SCOPED_TRACE(line);
    ASSERT_EQ(out.kind, Kind::Run) << out.text;
    ASSERT_NE(out.command, nullptr);
    EXPECT_EQ(out.command->name, c.command);
    ASSERT_NE(out.command->run, nullptr);
    c.check(out.args);
  }
}

// A row runs its handler or hands the line to one of its sub-commands, never neither.
TEST(Parser, EveryRowRunsOrHasSubcommands) {
  auto check = [](auto& self, const Command& cmd) -> void {
    SCOPED_TRACE(cmd.name);
    EXPECT_NE(cmd.run == nullptr, cmd.subcommands.empty());
    for (const auto& sub : cmd.subcommands) self(self, sub);
  };
  for (const auto& cmd : zelvo_command().subcommands) check(check, cmd);
}

TEST(Parser, RejectedLinesGiveUsageAndError) {
  const std::vector<std::vector<std::string>> cases = {
      {"bogus"},
      {"--bogus"},
      {"login", "-x"},
      {"login", "-s"},
      {"login", "--server"},
      {"start", "extra"},
      {"agent", "--port", "abc"},
      {"agent", "--port", "1.5"},
      {"agent", "--port"},
      {"forge", "buy", "abc"},
      {"forge", "buy"},
      {"forge", "chat", "only-id"},
      {"forge", "chat"},
      {"forge", "nope"},
      {"forge", "search"},
      {"ticket", "subject-only"},
      {"leaderboard", "-n", "x"},
      {"detect", "--json=yes"},
  };
  for (const auto& argv : cases) {
    ParseOutcome out = parse(argv);
    std::string line;
    for (const auto& w : argv) line += w + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(out.kind, Kind::Error);
    EXPECT_EQ(out.text.rfind("usage: zelvo", 0), 0u) << out.text;
    EXPECT_NE(out.text.find(": error: "), std::string::npos) << out.text;
  }
}

TEST(Parser, HelpAndVersion) {
  EXPECT_EQ(parse({"--version"}).text, "zelvo-cli 2.0.0\n");
  EXPECT_EQ(parse({"--version"}).kind, Kind::Version);

  for (const auto& argv : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}}) {
    ParseOutcome out = parse(argv);
    EXPECT_EQ(out.kind, Kind::Help);
    EXPECT_EQ(out.text, main_help(80));
  }
  ParseOutcome forge = parse({"forge"});
  EXPECT_EQ(forge.kind, Kind::Help);
  EXPECT_EQ(forge.text, forge_help(80));
  EXPECT_EQ(forge.text.find("Z E L V O"), std::string::npos);  // not the main help

  ParseOutcome sub = parse({"login", "--help"});
  EXPECT_EQ(sub.kind, Kind::Help);
  EXPECT_NE(sub.text.find("服务器地址"), std::string::npos);
}

TEST(Parser, MainHelpHoldsDescriptionCommandsAndEpilogVerbatim) {
  std::string help = main_help(80);
  EXPECT_NE(help.find("ZELVO CLI - 算力共享 + 超算工坊 双模式客户端\n"), std::string::npos);
  // Sub-commands listed in their declared order.
  size_t pos = 0;
  for (const char* name :
       {"登录平台", "启动Worker守护进程", "停止Worker守护进程", "查看Worker状态", "检测本机硬件", "查看收益",
        "退出登录", "启动本地硬件检测 Agent HTTP 服务（供浏览器自动检测）", "超算工坊 (对话/积分管理)",
        "数据看板", "排行榜", "提交工单", "查看工单列表"}) {
    size_t at = help.find(name, pos);
    ASSERT_NE(at, std::string::npos) << name;
    pos = at;
  }
  std::string frame;
  for (int i = 0; i < 42; ++i) frame += "═";
  const std::string epilog = "\n╔" + frame + "╗\n" +
                             "║          Z E L V O   C L I              ║\n"
                             "║  算力贡献 | 超算工坊  双模式客户端       ║\n"
                             "╚" +
                             frame +
                             "╝\n"
                             "\n📡 模式1：算力贡献\n"
                             "  zelvo login                         登录\n"
                             "  zelvo start                         启动Worker\n"
                             "  zelvo stop                          停止Worker\n"
                             "  zelvo status                        查看状态\n"
                             "  zelvo detect                        检测硬件\n"
                             "  zelvo earnings                      查看收益\n"
                             "  zelvo logout                        退出登录\n"
                             "\n🔧 模式2：超算工坊\n"
                             "  zelvo forge list                    列出对话\n"
                             "  zelvo forge new <场景>             创建对话\n"
                             "  zelvo forge chat <ID> \"<消息>\"     发送消息\n"
                             "  zelvo forge search \"<关键词>\"       搜索对话\n"
                             "  zelvo forge share <ID>              分享对话\n"
                             "  zelvo forge summary <ID>            生成总结\n"
                             "  zelvo forge points                  查看积分\n"
                             "  zelvo forge buy <数量>              充值积分\n"
                             "\n📊 通用工具\n"
                             "  zelvo stats                         数据看板\n"
                             "  zelvo leaderboard                   排行榜\n"
                             "  zelvo ticket <主题> <内容>          提交工单\n"
                             "  zelvo tickets                       查看工单\n"
                             "\n场景: science(🔬) ai(🤖) ecommerce(🛒) mechanical(⚙️)\n"
                             "      eda(📊) game(🎮) dev(💻) research(📚)\n"
                             "        \n";
  ASSERT_GE(help.size(), epilog.size());
  EXPECT_EQ(help.substr(help.size() - epilog.size()), epilog);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The ASCII words of a text in order: a word cut by a line break would show up as two.
std::vector<std::string> ascii_words(const std::string& text) {
  static const std::regex word("[A-Za-z0-9_.'-]+");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it)
    out.push_back(it->str());
  return out;
}

std::string without_blanks(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\n') out += c;
  return out;
}

// Every help text, and the usage line above a parse error.
const std::vector<std::vector<std::string>> HELP_REQUESTS = {
    {},
    {"forge"},
    {"login", "-h"},
    {"start", "-h"},
    {"agent", "-h"},
    {"forge", "new", "-h"},
    {"forge", "chat", "-h"},
    {"leaderboard", "-h"},
    {"ticket", "-h"},
    {"bogus"},
    {"login", "-x"},
};

TEST(Parser, HelpWrapsToTheConsoleBetweenWords) {
  for (const auto& argv : HELP_REQUESTS) {
    const std::string wide = parse_arguments(argv, 1000).text;
    for (int width : {60, 80, 120}) {
      std::string text = parse_arguments(argv, width).text;
      SCOPED_TRACE((argv.empty() ? std::string("(none)") : argv[0]) + " at " + std::to_string(width));
      auto lines = lines_of(text);
      // An error's own line is not help; only its usage line above must fit.
      if (parse_arguments(argv, width).kind == ParseOutcome::Kind::Error) lines.pop_back();
      for (const auto& line : lines) EXPECT_LE(console::cell_width(line), width) << line;
      EXPECT_EQ(ascii_words(text), ascii_words(wide));
      EXPECT_EQ(without_blanks(text), without_blanks(wide));  // nothing lost, nothing added
    }
  }
}

TEST(Parser, HelpThatFitsIsKeptAsItIs) {
  const std::string usage =
      "usage: zelvo [-h] [--version] "
      "{login,start,stop,status,detect,earnings,logout,agent,forge,stats,leaderboard,ticket,tickets,logs,"
      "config,"
      "pause,resume} ...\n";
  const std::string wide = main_help(200);
  EXPECT_EQ(
      wide.rfind(usage + "\nZELVO CLI - 算力共享 + 超算工坊 双模式客户端\n\n子命令:\n"
                         "  {login,start,stop,status,detect,earnings,logout,agent,forge,stats,leaderboard,"
                         "ticket,tickets,logs,config,pause,resume}\n    login               登录平台\n",
                 0),
      0u)
      << wide;
  EXPECT_THAT(wide, ::testing::HasSubstr(
                        "\n    agent               启动本地硬件检测 Agent HTTP 服务（供浏览器自动检测）\n"));
  EXPECT_THAT(parse_arguments({"login", "-h"}, 200).text,
              ::testing::StartsWith("usage: zelvo login [-h] [-s SERVER] [-u USERNAME] [-p PASSWORD] "
                                    "[--upstream-url UPSTREAM_URL] [--upstream-key UPSTREAM_KEY]\n"));
  // At the narrowest width where every line fits, nothing changes yet.
  for (const auto& argv : HELP_REQUESTS) {
    const std::string text = parse_arguments(argv, 1000).text;
    int widest = 0;
    for (const auto& line : lines_of(text)) widest = std::max(widest, console::cell_width(line));
    EXPECT_EQ(parse_arguments(argv, widest).text, text);
  }
}

// Fingerprints of every help text and of typical usage errors, each taken over five widths
// of console: any changed byte of them shows here. A text changed on purpose gets its new
// fingerprint from the failure message.
TEST(Parser, HelpAndErrorsKeepTheirBytesAtEveryWidth) {
  struct Fingerprint {
    std::vector<std::string> argv;
    const char* sha256_prefix;
  };
  const Fingerprint cases[] = {
      {{}, "4f1864e6ce9fcd60"},
      {{"forge"}, "a408adc532207438"},
      {{"login", "-h"}, "7d8db28861f54d90"},
      {{"start", "-h"}, "0d4d310ea3998ec1"},
      {{"stop", "-h"}, "be693443356569b5"},
      {{"status", "-h"}, "6ecc181d629d6d6c"},
      {{"detect", "-h"}, "769e8a805428a94e"},
      {{"earnings", "-h"}, "82c8147bce36ee98"},
      {{"logout", "-h"}, "ecec7e5004a06784"},
      {{"agent", "-h"}, "7f84d3fc857827cd"},
      {{"stats", "-h"}, "f29c95e01ca11b44"},
      {{"leaderboard", "-h"}, "3cf94c92a01629b2"},
      {{"ticket", "-h"}, "79656e78eefe3163"},
      {{"tickets", "-h"}, "8fbbf47aaa7bc987"},
      {{"forge", "list", "-h"}, "a38678a2806b9efe"},
      {{"forge", "new", "-h"}, "964ecd35bc6fcf01"},
      {{"forge", "chat", "-h"}, "9b80d918960a9b85"},
      {{"forge", "search", "-h"}, "d042e5c686afa696"},
      {{"forge", "share", "-h"}, "3e42105e0c6108d3"},
      {{"forge", "summary", "-h"}, "8178dcf31af8ebe5"},
      {{"forge", "points", "-h"}, "c5208afb0864405c"},
      {{"forge", "buy", "-h"}, "0eba592359c8fffe"},
      {{"bogus"}, "81c79bedaa910365"},
      {{"--bogus"}, "6f5cd94dd2056042"},
      {{"login", "-x"}, "e57ddcabb5e36e99"},
      {{"login", "--up", "x"}, "b70d602f9d402bd7"},
      {{"start", "--foreground=1"}, "c26e7d44aba9f383"},
      {{"agent", "--port", "abc"}, "3f5369764edf6b51"},
      {{"forge", "nope"}, "06c5bb99cc1f708c"},
      {{"forge", "chat"}, "779df9a73d63f8bf"},
      {{"forge", "buy", "abc"}, "89075e203551d6e7"},
      {{"ticket", "subject-only"}, "8a10e3b16da5f9b3"},
      {{"leaderboard", "-n"}, "8241702770de7963"},
  };
  for (const auto& c : cases) {
    std::string texts;
    for (int width : {20, 40, 80, 120, 200}) texts += parse_arguments(c.argv, width).text;
    std::string line;
    for (const auto& w : c.argv) line += w + " ";
    EXPECT_EQ(executor::sha256_hex(texts).substr(0, 16), c.sha256_prefix) << line;
  }
}

TEST(Parser, HelpFollowsTheConsoleWidth) {
  test::TempDir home;
  auto at = [&](const char* columns) {
    auto r = test::run_zelvo({"--help"}, {.home = home.path(), .env = {{"COLUMNS", columns}}});
    EXPECT_EQ(r.exit_status, 0);
    return r.out;
  };
  EXPECT_EQ(at("60"), main_help(60));
  EXPECT_EQ(at("200"), main_help(200));
  EXPECT_NE(main_help(60), main_help(200));
}

}  // namespace
}  // namespace zelvo::cli
