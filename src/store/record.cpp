#include "store/record.h"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "store/home.h"
#include "store/messages.h"

namespace zelvo::store::detail {

namespace {

// What a user can do about a damaged file, said after what is wrong with it.
std::string remedy(const std::filesystem::path& path) {
  if (path == CONFIG_FILE.path()) return messages::REMEDY_CONFIG;
  if (path == STATE_FILE.path()) return messages::REMEDY_STATE;
  return messages::REMEDY_OTHER;
}

// The parser's complaint in plain words: where the text stops being JSON.
std::string json_problem(std::string_view text, const JsonError& e) {
  if (trim(text).empty()) return messages::NOT_JSON_EMPTY;
  const std::string what = e.what();
  long line = 0, column = 0, levels = 0;
  const size_t at = what.find(" at line ");
  if (at == std::string::npos ||
      std::sscanf(what.c_str() + at, " at line %ld, column %ld", &line, &column) != 2)
    return messages::NOT_JSON;
  if (const size_t deep = what.find("nesting deeper than", at);
      deep != std::string::npos && std::sscanf(what.c_str() + deep, "nesting deeper than %ld", &levels) == 1)
    return fmt::format(fmt::runtime(messages::NOT_JSON_TOO_DEEP), line, column, levels);
  return fmt::format(fmt::runtime(messages::NOT_JSON_AT), line, column);
}

}  // namespace

void damaged(const std::filesystem::path& path, std::string_view problem) {
  throw FileFormatError(fmt::format(fmt::runtime(messages::DAMAGED), path.string(), problem, remedy(path)));
}

std::optional<Json> load_object(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(path);
  } catch (const FileError& e) {
    damaged(path, fmt::format(fmt::runtime(messages::UNREADABLE), e.what()));
  }
  if (!text) return std::nullopt;
  Json value;
  try {
    value = parse_json(*text);
  } catch (const JsonError& e) {
    damaged(path, json_problem(*text, e));
  }
  if (!value.is_object()) damaged(path, messages::NOT_OBJECT);
  return value;
}

}  // namespace zelvo::store::detail
