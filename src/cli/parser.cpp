#include "cli/parser.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/console.h"
#include "base/text.h"
#include "base/version.h"

namespace zelvo::cli {

namespace {

enum class Kind { Flag, Text, Whole, Decimal };
enum class Count { One, Optional, OneOrMore };

struct Option {
  std::string short_name;  // "-s" or empty
  std::string long_name;   // "--server"
  Kind kind;
  std::string help;
  std::string dest;  // metavar is its upper-case form
};

struct Positional {
  std::string dest;
  Count count;
  std::string help;
};

struct Command {
  std::string name;
  std::string help;
  std::vector<Option> options;
  std::vector<Positional> positionals;
  std::vector<Command> subcommands;  // only "forge" has them
};

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> t;
    t.push_back({"login",
                 "登录平台",
                 {{"-s", "--server", Kind::Text, "服务器地址", "server"},
                  {"-u", "--username", Kind::Text, "用户名", "username"},
                  {"-p", "--password", Kind::Text, "密码", "password"},
                  {"", "--upstream-url", Kind::Text, "上游API地址（可选）", "upstream_url"},
                  {"", "--upstream-key", Kind::Text, "上游API Key（可选）", "upstream_key"}},
                 {},
                 {}});
    t.push_back({"start",
                 "启动Worker守护进程",
                 {{"-f", "--foreground", Kind::Flag, "前台运行", "foreground"}},
                 {},
                 {}});
    t.push_back({"stop", "停止Worker守护进程", {}, {}, {}});
    t.push_back({"status", "查看Worker状态", {}, {}, {}});
    t.push_back({"detect", "检测本机硬件", {{"", "--json", Kind::Flag, "JSON格式输出", "json"}}, {}, {}});
    t.push_back({"earnings", "查看收益", {}, {}, {}});
    t.push_back({"logout", "退出登录", {}, {}, {}});
    t.push_back({"agent",
                 "启动本地硬件检测 Agent HTTP 服务（供浏览器自动检测）",
                 {{"", "--port", Kind::Whole, "监听端口 (默认 19527)", "port"}},
                 {},
                 {}});
    Command forge{"forge", "超算工坊 (对话/积分管理)", {}, {}, {}};
    forge.subcommands = {
        {"list", "列出所有对话", {}, {}, {}},
        {"new",
         "创建新对话",
         {},
         {{"scenario", Count::Optional, "场景: science/ai/ecommerce/mechanical/eda/game/dev/research"}},
         {}},
        {"chat",
         "发送消息到对话",
         {},
         {{"conv_id", Count::One, "对话ID"}, {"message", Count::OneOrMore, "消息内容"}},
         {}},
        {"search", "搜索对话", {}, {{"keyword", Count::One, "搜索关键词"}}, {}},
        {"share", "分享对话", {}, {{"conv_id", Count::One, "对话ID"}}, {}},
        {"summary", "生成对话总结", {}, {{"conv_id", Count::One, "对话ID"}}, {}},
        {"points", "查看积分余额", {}, {}, {}},
        {"buy", "充值积分", {}, {{"amount", Count::One, "充值数量"}}, {}},
    };
    t.push_back(forge);
    t.push_back({"stats", "数据看板", {}, {}, {}});
    t.push_back(
        {"leaderboard", "排行榜", {{"-n", "--limit", Kind::Whole, "显示条数 (默认20)", "limit"}}, {}, {}});
    t.push_back({"ticket",
                 "提交工单",
                 {},
                 {{"subject", Count::One, "工单主题"}, {"content", Count::OneOrMore, "工单内容"}},
                 {}});
    t.push_back({"tickets", "查看工单列表", {}, {}, {}});
    return t;
  }();
  return table;
}

const char* DESCRIPTION = "ZELVO CLI - 算力共享 + 超算工坊 双模式客户端";

std::string epilog() {
  struct Row {
    const char* command;
    int blanks;
    const char* description;
  };
  auto section = [](const char* heading, std::initializer_list<Row> rows) {
    std::string s = fmt::format("\n{}\n", heading);
    for (const auto& r : rows)
      s += fmt::format("  {}{}{}\n", r.command, std::string(r.blanks, ' '), r.description);
    return s;
  };
  std::string frame(42 * 3, '\0');
  frame.clear();
  for (int i = 0; i < 42; ++i) frame += "═";
  std::string e = "\n";
  e += "╔" + frame + "╗\n";
  e += "║          Z E L V O   C L I              ║\n";
  e += "║  算力贡献 | 超算工坊  双模式客户端       ║\n";
  e += "╚" + frame + "╝\n";
  e += section("📡 模式1：算力贡献", {{"zelvo login", 25, "登录"},
                                     {"zelvo start", 25, "启动Worker"},
                                     {"zelvo stop", 26, "停止Worker"},
                                     {"zelvo status", 24, "查看状态"},
                                     {"zelvo detect", 24, "检测硬件"},
                                     {"zelvo earnings", 22, "查看收益"},
                                     {"zelvo logout", 24, "退出登录"}});
  e += section("🔧 模式2：超算工坊", {{"zelvo forge list", 20, "列出对话"},
                                     {"zelvo forge new <场景>", 13, "创建对话"},
                                     {"zelvo forge chat <ID> \"<消息>\"", 5, "发送消息"},
                                     {"zelvo forge search \"<关键词>\"", 7, "搜索对话"},
                                     {"zelvo forge share <ID>", 14, "分享对话"},
                                     {"zelvo forge summary <ID>", 12, "生成总结"},
                                     {"zelvo forge points", 18, "查看积分"},
                                     {"zelvo forge buy <数量>", 14, "充值积分"}});
  e += section("📊 通用工具", {{"zelvo stats", 25, "数据看板"},
                              {"zelvo leaderboard", 19, "排行榜"},
                              {"zelvo ticket <主题> <内容>", 10, "提交工单"},
                              {"zelvo tickets", 23, "查看工单"}});
  e += "\n场景: science(🔬) ai(🤖) ecommerce(🛒) mechanical(⚙️)\n";
  e += "      eda(📊) game(🎮) dev(💻) research(📚)\n";
  e += "        \n";
  return e;
}

std::string upper(std::string s) {
  for (auto& c : s) c = (c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string choices(const std::vector<Command>& cmds) {
  std::string s = "{";
  for (size_t i = 0; i < cmds.size(); ++i) s += (i ? "," : "") + cmds[i].name;
  return s + "}";
}

// Blanks inside one item of a usage line: the line breaks between items, not inside one.
constexpr std::string_view TIGHT_BLANK = "\u00a0";  // a no-break space, one cell wide

std::string option_usage(const Option& o) {
  std::string name = o.short_name.empty() ? o.long_name : o.short_name;
  if (o.kind == Kind::Flag) return "[" + name + "]";
  return "[" + name + std::string(TIGHT_BLANK) + upper(o.dest) + "]";
}

std::string positional_usage(const Positional& p) {
  switch (p.count) {
    case Count::Optional:
      return "[" + p.dest + "]";
    case Count::OneOrMore:
      return p.dest + std::string(TIGHT_BLANK) + "[" + p.dest + std::string(TIGHT_BLANK) + "...]";
    default:
      return p.dest;
  }
}

// `text` on lines after `lead`, wrapped to `width` cells between words, after commas and
// slashes and around CJK characters; further lines are indented as far as the lead
// reaches. Text that fits is kept as it is.
std::string flow(const std::string& lead, const std::string& text, int width) {
  constexpr int NARROWEST = 10;  // below this the text runs past the edge rather than crumble
  const int indent = console::cell_width(lead);
  std::string out;
  for (const console::Text& line : console::wrap(console::Text(text), std::max(width - indent, NARROWEST)))
    out += (out.empty() ? lead : std::string(static_cast<size_t>(indent), ' ')) + line.plain() + "\n";
  return out;
}

// The column where help texts start: 24, less on a narrow console.
int help_column(int width) {
  return std::min(24, std::max(width - 20, 8));
}

// One help entry: the invocation, then its help text from the help column (or on the next
// line when the invocation is too long), in the usual layout of command-line tools.
std::string help_line(const std::string& invocation, const std::string& help, int width, int indent = 2) {
  const int column = help_column(width);
  std::string line = std::string(static_cast<size_t>(indent), ' ') + invocation;
  int used = console::cell_width(line);
  if (help.empty()) return line + "\n";
  if (used <= column - 2)
    return flow(line + std::string(static_cast<size_t>(column - used), ' '), help, width);
  return line + "\n" + flow(std::string(static_cast<size_t>(column), ' '), help, width);
}

std::string usage_of(const std::string& prog, const Command* cmd, int width) {
  std::string items = "[-h]";
  if (!cmd) {
    items += " [--version] " + choices(command_table()) + " ...";
  } else {
    for (const auto& o : cmd->options) items += " " + option_usage(o);
    for (const auto& p : cmd->positionals) items += " " + positional_usage(p);
    if (!cmd->subcommands.empty()) items += " " + choices(cmd->subcommands) + " ...";
  }
  std::string lead = "usage: " + prog + " ";
  // A lead that takes half the line leaves the items too little room: they go below it.
  std::string u = 2 * console::cell_width(lead) <= width || console::cell_width(lead + items) <= width
                      ? flow(lead, items, width)
                      : "usage: " + prog + "\n" + flow("  ", items, width);
  for (size_t at; (at = u.find(TIGHT_BLANK)) != std::string::npos;) u.replace(at, TIGHT_BLANK.size(), " ");
  return u;
}

std::string options_section(const Command* cmd, int width) {
  std::string s = "options:\n";
  s += help_line("-h, --help", "show this help message and exit", width);
  if (!cmd) {
    s += help_line("--version", "show program's version number and exit", width);
    return s;
  }
  for (const auto& o : cmd->options) {
    std::string inv;
    std::string meta = o.kind == Kind::Flag ? "" : " " + upper(o.dest);
    if (!o.short_name.empty()) inv = o.short_name + meta + ", ";
    inv += o.long_name + meta;
    s += help_line(inv, o.help, width);
  }
  return s;
}

std::string subcommand_section(const std::string& title, const std::vector<Command>& cmds, int width) {
  std::string s = title + ":\n" + flow("  ", choices(cmds), width);
  for (const auto& c : cmds) s += help_line(c.name, c.help, width, 4);
  return s;
}

std::string command_help(const std::string& prog, const Command& cmd, int width) {
  std::string s = usage_of(prog, &cmd, width) + "\n";
  if (!cmd.positionals.empty()) {
    s += "positional arguments:\n";
    for (const auto& p : cmd.positionals) s += help_line(p.dest, p.help, width);
    s += "\n";
  }
  if (!cmd.subcommands.empty()) s += subcommand_section("forge子命令", cmd.subcommands, width) + "\n";
  s += options_section(&cmd, width);
  return s;
}

const Command* find_command(const std::vector<Command>& cmds, const std::string& name) {
  for (const auto& c : cmds)
    if (c.name == name) return &c;
  return nullptr;
}

bool looks_negative_number(const std::string& s) {
  // "-5", "-1.5", "-.5" are values, not options.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t i = 1;
  bool digits = false, point = false;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      digits = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  if (!digits) return false;
  if (point) return s.find('.') != s.size() - 1;  // "-5." is not a number form we take
  return true;
}

bool looks_like_option(const std::string& s) {
  return s.size() > 1 && s[0] == '-' && !looks_negative_number(s);
}

std::optional<long long> to_whole(const std::string& raw) {
  std::string s = trim(raw);
  std::string digits;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  bool last_digit = false;
  for (; i < s.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      digits += s[i];
      last_digit = true;
    } else if (s[i] == '_' && last_digit && i + 1 < s.size() &&
               std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      last_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  errno = 0;
  long long v = std::strtoll(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return negative ? -v : v;
}

std::optional<double> to_decimal(const std::string& raw) {
  std::string s = trim(raw);
  if (s.empty() || s.find_first_of("xX") != std::string::npos) return std::nullopt;
  std::string cleaned;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      bool ok = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                std::isdigit(static_cast<unsigned char>(s[i + 1]));
      if (!ok) return std::nullopt;
      continue;
    }
    cleaned += s[i];
  }
  char* end = nullptr;
  double v = std::strtod(cleaned.c_str(), &end);
  if (end != cleaned.c_str() + cleaned.size()) return std::nullopt;
  return v;
}

struct ParseError {
  std::string usage;
  std::string prog;
  std::string message;
};

std::string join(const std::vector<std::string>& words) {
  std::string s;
  for (size_t i = 0; i < words.size(); ++i) s += (i ? " " : "") + words[i];
  return s;
}

// Stores an option or positional value into the record.
void assign(Args& a, const std::string& dest, Kind kind, const std::string& value, const ParseError& where) {
  auto bad = [&](const char* what) {
    ParseError e = where;
    e.message = fmt::format("argument {}: invalid {} value: '{}'", dest, what, value);
    throw e;
  };
  if (kind == Kind::Whole) {
    auto v = to_whole(value);
    if (!v) bad("int");
    (dest == "port" ? a.port : a.limit) = *v;
    return;
  }
  if (kind == Kind::Decimal) {
    auto v = to_decimal(value);
    if (!v) bad("float");
    a.amount = *v;
    return;
  }
  if (dest == "server")
    a.server = value;
  else if (dest == "username")
    a.username = value;
  else if (dest == "password")
    a.password = value;
  else if (dest == "upstream_url")
    a.upstream_url = value;
  else if (dest == "upstream_key")
    a.upstream_key = value;
  else if (dest == "scenario")
    a.scenario = value;
  else if (dest == "conv_id")
    a.conv_id = value;
  else if (dest == "keyword")
    a.keyword = value;
  else if (dest == "subject")
    a.subject = value;
}

Kind positional_kind(const Positional& p) {
  return p.dest == "amount" ? Kind::Decimal : Kind::Text;
}

struct HelpRequest {
  std::string text;
};

// Reads the arguments of one (sub-)command: options anywhere, "--" ending them,
// "--name=value", unique prefixes of long names, "-sVALUE".
void parse_command(const Command& cmd, const std::string& prog, const std::vector<std::string>& argv,
                   size_t start, int width, Args& a) {
  ParseError where{usage_of(prog, &cmd, width), prog, ""};
  auto fail = [&](std::string message) {
    where.message = std::move(message);
    throw where;
  };
  std::vector<std::string> positionals;
  std::vector<std::string> unknown;
  bool only_positionals = false;
  for (size_t i = start; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      continue;
    }
    if (only_positionals || !looks_like_option(arg)) {
      positionals.push_back(arg);
      // A forge sub-command takes everything after it.
      if (!cmd.subcommands.empty()) {
        const Command* sub = find_command(cmd.subcommands, arg);
        if (!sub) {
          fail(fmt::format("argument forge_cmd: invalid choice: '{}' (choose from {})", arg, [&] {
            std::string s;
            for (size_t k = 0; k < cmd.subcommands.size(); ++k)
              s += (k ? ", " : "") + ("'" + cmd.subcommands[k].name + "'");
            return s;
          }()));
        }
        if (!unknown.empty()) fail("unrecognized arguments: " + join(unknown));
        a.forge_cmd = sub->name;
        parse_command(*sub, prog + " " + sub->name, argv, i + 1, width, a);
        return;
      }
      continue;
    }
    if (arg == "-h" || arg == "--help" ||
        (arg.size() > 2 && arg.rfind("--", 0) == 0 && std::string("--help").rfind(arg, 0) == 0 && [&] {
          for (const auto& o : cmd.options)
            if (o.long_name.rfind(arg, 0) == 0) return false;
          return true;
        }())) {
      throw HelpRequest{command_help(prog, cmd, width)};
    }
    std::string name = arg;
    std::optional<std::string> attached;
    const Option* opt = nullptr;
    if (arg.rfind("--", 0) == 0) {
      auto eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        attached = arg.substr(eq + 1);
      }
      std::vector<const Option*> matches;
      for (const auto& o : cmd.options) {
        if (o.long_name == name) {
          matches = {&o};
          break;
        }
        if (o.long_name.rfind(name, 0) == 0) matches.push_back(&o);
      }
      if (matches.size() > 1) {
        std::string names;
        for (size_t k = 0; k < matches.size(); ++k) names += (k ? ", " : "") + matches[k]->long_name;
        fail(fmt::format("ambiguous option: {} could match {}", name, names));
      }
      if (!matches.empty()) opt = matches[0];
    } else {
      for (const auto& o : cmd.options) {
        if (o.short_name.empty()) continue;
        if (arg == o.short_name) {
          opt = &o;
        } else if (arg.rfind(o.short_name, 0) == 0 && o.kind != Kind::Flag) {
          opt = &o;
          attached = arg.substr(o.short_name.size());
        }
        if (opt) break;
      }
    }
    if (!opt) {
      unknown.push_back(arg);
      continue;
    }
    std::string shown = opt->short_name.empty() ? opt->long_name : opt->short_name + "/" + opt->long_name;
    if (opt->kind == Kind::Flag) {
      if (attached) fail(fmt::format("argument {}: ignored explicit argument '{}'", shown, *attached));
      if (opt->dest == "foreground") a.foreground = true;
      if (opt->dest == "json") a.json = true;
      continue;
    }
    std::string value;
    if (attached) {
      value = *attached;
    } else {
      if (i + 1 >= argv.size() || looks_like_option(argv[i + 1]) || argv[i + 1] == "--")
        fail(fmt::format("argument {}: expected one argument", shown));
      value = argv[++i];
    }
    assign(a, opt->dest, opt->kind, value, where);
  }

  // Hand the positional words to the declared positionals in order.
  size_t next = 0;
  std::vector<std::string> missing;
  for (const auto& p : cmd.positionals) {
    size_t left = positionals.size() - next;
    if (p.count == Count::Optional) {
      if (left > 0) assign(a, p.dest, positional_kind(p), positionals[next++], where);
    } else if (p.count == Count::One) {
      if (left == 0) {
        missing.push_back(p.dest);
        continue;
      }
      assign(a, p.dest, positional_kind(p), positionals[next++], where);
    } else {
      if (left == 0) {
        missing.push_back(p.dest);
        continue;
      }
      std::vector<std::string> words(positionals.begin() + static_cast<long>(next), positionals.end());
      next = positionals.size();
      (p.dest == "message" ? a.message : a.content) = join(words);
    }
  }
  if (!missing.empty()) {
    std::string names;
    for (size_t k = 0; k < missing.size(); ++k) names += (k ? ", " : "") + missing[k];
    fail("the following arguments are required: " + names);
  }
  for (size_t k = next; k < positionals.size(); ++k) unknown.push_back(positionals[k]);
  if (!unknown.empty()) fail("unrecognized arguments: " + join(unknown));
}

}  // namespace

std::string main_help(int width) {
  std::string s = usage_of("zelvo", nullptr, width) + "\n" + DESCRIPTION + "\n\n";
  s += subcommand_section("子命令", command_table(), width) + "\n";
  s += options_section(nullptr, width);
  s += epilog();
  return s;
}

std::string forge_help(int width) {
  return command_help("zelvo forge", *find_command(command_table(), "forge"), width);
}

ParseOutcome parse_arguments(const std::vector<std::string>& argv, int width) {
  ParseOutcome out;
  try {
    Args& a = out.args;
    for (size_t i = 0; i < argv.size(); ++i) {
      const std::string& arg = argv[i];
      if (arg == "-h" || arg == "--help" || (arg.size() > 2 && std::string("--help").rfind(arg, 0) == 0)) {
        out.kind = ParseOutcome::Kind::Help;
        out.text = main_help(width);
        return out;
      }
      if (arg == "--version" || (arg.size() > 2 && std::string("--version").rfind(arg, 0) == 0)) {
        out.kind = ParseOutcome::Kind::Version;
        out.text = "zelvo-cli " ZELVO_VERSION "\n";
        return out;
      }
      if (arg == "--") continue;
      if (looks_like_option(arg))
        throw ParseError{usage_of("zelvo", nullptr, width), "zelvo", "unrecognized arguments: " + arg};
      const Command* cmd = find_command(command_table(), arg);
      if (!cmd) {
        std::string names;
        for (size_t k = 0; k < command_table().size(); ++k)
          names += (k ? ", " : "") + ("'" + command_table()[k].name + "'");
        throw ParseError{usage_of("zelvo", nullptr, width), "zelvo",
                         fmt::format("argument command: invalid choice: '{}' (choose from {})", arg, names)};
      }
      a.command = cmd->name;
      parse_command(*cmd, "zelvo " + cmd->name, argv, i + 1, width, a);
      if (a.command == "forge" && !a.forge_cmd) {
        out.kind = ParseOutcome::Kind::Help;
        out.text = forge_help(width);
      }
      return out;
    }
    out.kind = ParseOutcome::Kind::Help;
    out.text = main_help(width);
  } catch (const ParseError& e) {
    out.kind = ParseOutcome::Kind::Error;
    out.text = e.usage + e.prog + ": error: " + e.message + "\n";
  } catch (const HelpRequest& h) {
    out.kind = ParseOutcome::Kind::Help;
    out.text = h.text;
  }
  return out;
}

Args parse_command_line(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  ParseOutcome out = parse_arguments(words, console::out().width());
  switch (out.kind) {
    case ParseOutcome::Kind::Run:
      return out.args;
    case ParseOutcome::Kind::Error:
      std::fflush(stdout);
      std::fputs(out.text.c_str(), stderr);
      throw ExitStatus{2};
    default:
      std::fputs(out.text.c_str(), stdout);
      std::fflush(stdout);
      throw ExitStatus{0};
  }
}

}  // namespace zelvo::cli
