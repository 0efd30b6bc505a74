// The command line: one table of commands, each a row with its name, help text, typed
// parameters and handler; one parser reads a line against it and writes every help text.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::cli {

using Value = std::variant<bool, long long, double, std::string>;

// One option or positional argument of a command.
struct Param {
  enum class Kind {
    Flag,    // an option without a value, true when given
    Text,    // one word as typed
    Whole,   // a whole number
    Number,  // a decimal number
    Words,   // positional only: one or more words, joined with single blanks
  };
  Kind kind;
  std::string short_name;  // "-s", or empty
  std::string long_name;   // "--server"; empty for a positional
  std::string name;        // the value's name, also shown in errors: "upstream_url"
  std::string help;
  std::optional<Value> fallback;  // taken when the argument is absent; a positional with one may be left out

  bool positional() const { return long_name.empty(); }
};

// An option's value is named after its long name: "--upstream-url" gives upstream_url.
Param flag(std::string short_name, std::string long_name, std::string help);
Param option(std::string short_name, std::string long_name, Param::Kind kind, std::string help,
             std::optional<Value> fallback = std::nullopt);
Param positional(std::string name, Param::Kind kind, std::string help,
                 std::optional<Value> fallback = std::nullopt);

// The values of a parsed line by their names. Asking for a name the command does not
// have, or as the wrong kind, is a fault of the table and throws std::logic_error.
class Values {
 public:
  void set(const std::string& name, Value value) { values_[name] = std::move(value); }
  bool flag(std::string_view name) const { return get<bool>(name); }
  long long whole(std::string_view name) const { return get<long long>(name); }
  double number(std::string_view name) const { return get<double>(name); }
  const std::string& text(std::string_view name) const { return get<std::string>(name); }
  // An option without a fallback: its text, or nothing when it was not given.
  std::optional<std::string> optional_text(std::string_view name) const;

 private:
  template <typename T>
  const T& get(std::string_view name) const;
  std::map<std::string, Value, std::less<>> values_;
};

template <typename T>
const T& Values::get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<T>(it->second))
    throw std::logic_error("the command line has no value of that kind named " + std::string(name));
  return std::get<T>(it->second);
}

// A command's line in the overview at the end of the main help, under its heading:
// "zelvo forge buy <数量>" and, in one column with the others, "充值积分".
struct Listing {
  std::string heading{};       // empty: not listed
  std::string placeholders{};  // what follows the command's name: "<数量>"
  std::string summary{};
  bool one_cell_left = false;  // the summary stands one cell left of the column, as it always has
};

struct Command {
  std::string name{};
  std::string help{};  // the program's own row: the description under its usage line
  std::vector<Param> params{};
  void (*run)(const Values&) = nullptr;  // adapts the values to the command's function
  Listing listing{};
  // A command with sub-commands takes one of them in place of a handler.
  std::vector<Command> subcommands{};
  std::string group_title{};  // their heading in the help: "forge子命令"
  std::string group_name{};   // the name errors give the choice: "forge_cmd"
};

// The program's row, with every command below it.
const Command& zelvo_command();
// The text after the options in the main help.
std::string main_epilog();

// The outcome of reading a command line without side effects (for tests).
struct ParseOutcome {
  enum class Kind { Run, Help, Version, Error };
  Kind kind = Kind::Run;
  const Command* command = nullptr;  // Run: the command to run with `args`
  Values args;
  std::string text;  // help or version text (stdout), or usage + error lines (stderr)
};

// `width` is the console's width in cells, to which help and usage lines are wrapped.
ParseOutcome parse_arguments(const std::vector<std::string>& argv, int width);

// Parses the process's arguments; prints help, the version or a usage error and throws
// ExitStatus (0 or 2) when no command is to run.
ParseOutcome parse_command_line(int argc, char** argv);

// The whole main help and the forge help, as printed on a console `width` cells wide.
std::string main_help(int width);
std::string forge_help(int width);

// Lines "  zelvo forge buy <数量>   充值积分" under their headings, for every listed
// command: the summaries stand in one column, a few cells past the longest command.
std::string listing_lines(const Command& program);

// Runs a body with the process's failure policy: ExitStatus ends with its status, any
// other failure writes its description to standard error and ends with 1.
int run_guarded(int (*body)(int, char**), int argc, char** argv);

}  // namespace zelvo::cli
