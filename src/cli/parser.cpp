#include "cli/parser.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/console.h"
#include "base/exit_status.h"
#include "base/text.h"
#include "base/version.h"

namespace zelvo::cli {

Param flag(std::string short_name, std::string long_name, std::string help) {
  return option(std::move(short_name), std::move(long_name), Param::Kind::Flag, std::move(help), false);
}

Param option(std::string short_name, std::string long_name, Param::Kind kind, std::string help,
             std::optional<Value> fallback) {
  std::string name = long_name.substr(2);
  for (char& c : name)
    if (c == '-') c = '_';
  return {kind,
          std::move(short_name),
          std::move(long_name),
          std::move(name),
          std::move(help),
          std::move(fallback)};
}

Param positional(std::string name, Param::Kind kind, std::string help, std::optional<Value> fallback) {
  return {kind, "", "", std::move(name), std::move(help), std::move(fallback)};
}

std::optional<std::string> Values::optional_text(std::string_view name) const {
  if (values_.find(name) == values_.end()) return std::nullopt;
  return text(name);
}

namespace {

using Kind = Param::Kind;

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string join(const std::vector<std::string>& words, std::string_view between = " ") {
  std::string s;
  for (size_t i = 0; i < words.size(); ++i) s += (i ? std::string(between) : "") + words[i];
  return s;
}

std::vector<std::string> names_of(const std::vector<Command>& cmds, std::string_view quote = "") {
  std::vector<std::string> names;
  for (const auto& c : cmds) names.push_back(std::string(quote) + c.name + std::string(quote));
  return names;
}

std::string choices(const std::vector<Command>& cmds) {
  std::string s = "{";
  s += join(names_of(cmds), ",");
  return s + "}";
}

bool is_program(const Command& cmd) {
  return &cmd == &zelvo_command();
}

// Blanks inside one item of a usage line: the line breaks between items, not inside one.
constexpr std::string_view TIGHT_BLANK = "\u00a0";  // a no-break space, one cell wide

std::string usage_item(const Param& p) {
  const std::string tight(TIGHT_BLANK);
  if (p.positional()) {
    if (p.kind == Kind::Words) return p.name + tight + "[" + p.name + tight + "...]";
    return p.fallback ? "[" + p.name + "]" : p.name;
  }
  std::string shown = p.short_name.empty() ? p.long_name : p.short_name;
  if (p.kind == Kind::Flag) return "[" + shown + "]";
  return "[" + shown + tight + upper(p.name) + "]";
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

std::string usage_of(const std::string& prog, const Command& cmd, int width) {
  std::string items = "[-h]";
  if (is_program(cmd)) items += " [--version]";
  for (const auto& p : cmd.params)
    if (!p.positional()) items += " " + usage_item(p);
  for (const auto& p : cmd.params)
    if (p.positional()) items += " " + usage_item(p);
  if (!cmd.subcommands.empty()) items += " " + choices(cmd.subcommands) + " ...";
  std::string lead = "usage: " + prog + " ";
  // A lead that takes half the line leaves the items too little room: they go below it.
  std::string u = 2 * console::cell_width(lead) <= width || console::cell_width(lead + items) <= width
                      ? flow(lead, items, width)
                      : "usage: " + prog + "\n" + flow("  ", items, width);
  for (size_t at; (at = u.find(TIGHT_BLANK)) != std::string::npos;) u.replace(at, TIGHT_BLANK.size(), 1, ' ');
  return u;
}

std::string command_help(const std::string& prog, const Command& cmd, int width) {
  std::string s = usage_of(prog, cmd, width) + "\n";
  if (is_program(cmd)) s += cmd.help + "\n\n";
  std::string positionals;
  for (const auto& p : cmd.params)
    if (p.positional()) positionals += help_line(p.name, p.help, width);
  if (!positionals.empty()) s += "positional arguments:\n" + positionals + "\n";
  if (!cmd.subcommands.empty()) {
    s += cmd.group_title + ":\n" + flow("  ", choices(cmd.subcommands), width);
    for (const auto& c : cmd.subcommands) s += help_line(c.name, c.help, width, 4);
    s += "\n";
  }
  s += "options:\n";
  s += help_line("-h, --help", "show this help message and exit", width);
  if (is_program(cmd)) s += help_line("--version", "show program's version number and exit", width);
  for (const auto& p : cmd.params) {
    if (p.positional()) continue;
    std::string meta = p.kind == Kind::Flag ? "" : " " + upper(p.name);
    std::string invocation = p.short_name.empty() ? "" : p.short_name + meta + ", ";
    s += help_line(invocation + p.long_name + meta, p.help, width);
  }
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

// "--h", "--he", ... for "--help", as an abbreviation of a long option.
bool abbreviates(const std::string& arg, std::string_view long_name) {
  return arg.size() > 2 && long_name.substr(0, arg.size()) == arg;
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
  std::string text;  // usage lines and the error line
};

struct HelpRequest {
  std::string text;
};

// Reads the arguments of one command: options anywhere, "--" ending them, "--name=value",
// unique prefixes of long names, "-sVALUE". A command with sub-commands hands the rest of
// the line to the chosen one. Returns the command to run.
class CommandReader {
 public:
  CommandReader(const Command& cmd, std::string prog, int width, Values& values)
      : cmd_(cmd), prog_(std::move(prog)), width_(width), values_(values) {}

  const Command& read(const std::vector<std::string>& argv, size_t start) {
    for (const auto& p : cmd_.params)
      if (p.fallback) values_.set(p.name, *p.fallback);
    bool only_positionals = false;
    for (size_t i = start; i < argv.size(); ++i) {
      const std::string& arg = argv[i];
      if (!only_positionals && arg == "--") {
        only_positionals = true;
      } else if (only_positionals || !looks_like_option(arg)) {
        if (!cmd_.subcommands.empty()) return read_subcommand(arg, argv, i + 1);
        words_.push_back(arg);
      } else if (arg == "-h" || arg == "--help" ||
                 (abbreviates(arg, "--help") && !abbreviates_an_option(arg))) {
        throw HelpRequest{command_help(prog_, cmd_, width_)};
      } else {
        i = read_option(argv, i);
      }
    }
    take_positionals();
    if (!unknown_.empty()) fail("unrecognized arguments: " + join(unknown_));
    if (!cmd_.subcommands.empty()) throw HelpRequest{command_help(prog_, cmd_, width_)};
    return cmd_;
  }

 private:
  [[noreturn]] void fail(const std::string& message) const {
    throw ParseError{usage_of(prog_, cmd_, width_) + prog_ + ": error: " + message + "\n"};
  }

  bool abbreviates_an_option(const std::string& arg) const {
    for (const auto& p : cmd_.params)
      if (!p.positional() && abbreviates(arg, p.long_name)) return true;
    return false;
  }

  const Command& read_subcommand(const std::string& name, const std::vector<std::string>& argv, size_t next) {
    const Command* sub = find_command(cmd_.subcommands, name);
    if (!sub)
      fail(fmt::format("argument {}: invalid choice: '{}' (choose from {})", cmd_.group_name, name,
                       join(names_of(cmd_.subcommands, "'"), ", ")));
    if (!unknown_.empty()) fail("unrecognized arguments: " + join(unknown_));
    return CommandReader(*sub, prog_ + " " + sub->name, width_, values_).read(argv, next);
  }

  // The option at argv[i] and its value; returns the index of the last word it took.
  size_t read_option(const std::vector<std::string>& argv, size_t i) {
    const std::string& arg = argv[i];
    std::optional<std::string> attached;
    const Param* opt = arg.rfind("--", 0) == 0 ? long_option(arg, attached) : short_option(arg, attached);
    if (!opt) {
      unknown_.push_back(arg);
      return i;
    }
    std::string shown = opt->short_name.empty() ? opt->long_name : opt->short_name + "/" + opt->long_name;
    if (opt->kind == Kind::Flag) {
      if (attached) fail(fmt::format("argument {}: ignored explicit argument '{}'", shown, *attached));
      values_.set(opt->name, true);
      return i;
    }
    if (!attached) {
      if (i + 1 >= argv.size() || looks_like_option(argv[i + 1]) || argv[i + 1] == "--")
        fail(fmt::format("argument {}: expected one argument", shown));
      attached = argv[++i];
    }
    store(*opt, *attached);
    return i;
  }

  // "--name" or "--name=value", where the name may be any unique prefix of a long name.
  const Param* long_option(const std::string& arg, std::optional<std::string>& attached) const {
    std::string name = arg;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      attached = arg.substr(eq + 1);
    }
    std::vector<const Param*> matches;
    for (const auto& p : cmd_.params) {
      if (p.positional()) continue;
      if (p.long_name == name) return &p;
      if (p.long_name.rfind(name, 0) == 0) matches.push_back(&p);
    }
    if (matches.size() > 1) {
      std::vector<std::string> names;
      for (const Param* p : matches) names.push_back(p->long_name);
      fail(fmt::format("ambiguous option: {} could match {}", name, join(names, ", ")));
    }
    return matches.empty() ? nullptr : matches[0];
  }

  // "-s", or "-sVALUE" for an option that takes a value.
  const Param* short_option(const std::string& arg, std::optional<std::string>& attached) const {
    for (const auto& p : cmd_.params) {
      if (p.short_name.empty()) continue;
      if (arg == p.short_name) return &p;
      if (arg.rfind(p.short_name, 0) == 0 && p.kind != Kind::Flag) {
        attached = arg.substr(p.short_name.size());
        return &p;
      }
    }
    return nullptr;
  }

  void store(const Param& p, const std::string& raw) {
    auto bad = [&](const char* what) {
      fail(fmt::format("argument {}: invalid {} value: '{}'", p.name, what, raw));
    };
    if (p.kind == Kind::Whole) {
      auto v = to_whole(raw);
      if (!v) bad("int");
      values_.set(p.name, *v);
    } else if (p.kind == Kind::Number) {
      auto v = to_decimal(raw);
      if (!v) bad("float");
      values_.set(p.name, *v);
    } else {
      values_.set(p.name, raw);
    }
  }

  // Hands the positional words to the declared positionals in order; what is left over
  // joins the unknown arguments.
  void take_positionals() {
    size_t next = 0;
    std::vector<std::string> missing;
    for (const auto& p : cmd_.params) {
      if (!p.positional()) continue;
      if (next == words_.size()) {
        if (!p.fallback) missing.push_back(p.name);
      } else if (p.kind == Kind::Words) {
        values_.set(p.name,
                    join(std::vector<std::string>(words_.begin() + static_cast<long>(next), words_.end())));
        next = words_.size();
      } else {
        store(p, words_[next++]);
      }
    }
    if (!missing.empty()) fail("the following arguments are required: " + join(missing, ", "));
    unknown_.insert(unknown_.end(), words_.begin() + static_cast<long>(next), words_.end());
  }

  const Command& cmd_;
  const std::string prog_;
  const int width_;
  Values& values_;
  std::vector<std::string> words_;    // positional words in order
  std::vector<std::string> unknown_;  // options this command does not have
};

}  // namespace

std::string listing_lines(const Command& program) {
  struct Line {
    std::string heading, synopsis, summary;
    bool one_cell_left;
  };
  std::vector<Line> lines;
  auto collect = [&](auto& self, const Command& cmd, const std::string& path) -> void {
    const Listing& l = cmd.listing;
    if (!l.heading.empty())
      lines.push_back({l.heading, path + (l.placeholders.empty() ? "" : " " + l.placeholders), l.summary,
                       l.one_cell_left});
    for (const auto& sub : cmd.subcommands) self(self, sub, path + " " + sub.name);
  };
  collect(collect, program, program.name);

  constexpr int GAP = 6;  // blanks after the longest command
  int column = 0;
  for (const auto& l : lines) column = std::max(column, console::cell_width(l.synopsis) + GAP);
  std::vector<std::string> headings;
  for (const auto& l : lines)
    if (std::find(headings.begin(), headings.end(), l.heading) == headings.end())
      headings.push_back(l.heading);
  std::string s;
  for (const auto& heading : headings) {
    s += "\n" + heading + "\n";
    for (const auto& l : lines) {
      if (l.heading != heading) continue;
      const int blanks = column - console::cell_width(l.synopsis) - (l.one_cell_left ? 1 : 0);
      s += "  " + l.synopsis + std::string(static_cast<size_t>(blanks), ' ') + l.summary + "\n";
    }
  }
  return s;
}

std::string main_help(int width) {
  return command_help("zelvo", zelvo_command(), width) + main_epilog();
}

std::string forge_help(int width) {
  return command_help("zelvo forge", *find_command(zelvo_command().subcommands, "forge"), width);
}

ParseOutcome parse_arguments(const std::vector<std::string>& argv, int width) {
  const Command& program = zelvo_command();
  ParseOutcome out;
  try {
    for (size_t i = 0; i < argv.size(); ++i) {
      const std::string& arg = argv[i];
      if (arg == "-h" || abbreviates(arg, "--help")) throw HelpRequest{main_help(width)};
      if (abbreviates(arg, "--version")) {
        out.kind = ParseOutcome::Kind::Version;
        out.text = "zelvo-cli " ZELVO_VERSION "\n";
        return out;
      }
      if (arg == "--") continue;
      // Unlike a command's, the program's own unknown options are refused at once.
      if (looks_like_option(arg))
        throw ParseError{usage_of("zelvo", program, width) + "zelvo: error: unrecognized arguments: " + arg +
                         "\n"};
      out.command = &CommandReader(program, "zelvo", width, out.args).read(argv, i);
      return out;
    }
    throw HelpRequest{main_help(width)};
  } catch (const ParseError& e) {
    out.kind = ParseOutcome::Kind::Error;
    out.text = e.text;
  } catch (const HelpRequest& h) {
    out.kind = ParseOutcome::Kind::Help;
    out.text = h.text;
  }
  return out;
}

ParseOutcome parse_command_line(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  ParseOutcome out = parse_arguments(words, console::out().width());
  switch (out.kind) {
    case ParseOutcome::Kind::Run:
      return out;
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
