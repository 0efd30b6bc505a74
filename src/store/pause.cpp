#include "store/pause.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "store/messages.h"

namespace zelvo::store {

namespace {

// A whole number and its unit at the front of `text`, which it then drops.
std::optional<long long> take_part(std::string_view& text, char unit) {
  long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != unit || n < 0 ||
      n > MAX_PAUSE.count() * 60)
    return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  return n;
}

bool time_value(const Json& v) {
  return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() >= 0;
}

}  // namespace

std::optional<std::chrono::minutes> parse_pause_duration(std::string_view text) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  long long minutes = 0;
  if (text.find('h') != std::string_view::npos) {
    auto hours = take_part(text, 'h');
    if (!hours) return std::nullopt;
    minutes += *hours * 60;
  }
  if (!text.empty()) {
    if (text.front() == '+' || text.front() == '-') return std::nullopt;
    auto m = take_part(text, 'm');
    if (!m || !text.empty()) return std::nullopt;
    minutes += *m;
  }
  const std::chrono::minutes d(minutes);
  if (d < std::chrono::minutes(1) || d > MAX_PAUSE) return std::nullopt;
  return d;
}

std::string pause_end_text(double until, double now) {
  auto local = [](double t) {
    const auto secs = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    return tm;
  };
  const std::tm end = local(until), today = local(now);
  if (end.tm_year == today.tm_year && end.tm_yday == today.tm_yday)
    return fmt::format("{:02}:{:02}", end.tm_hour, end.tm_min);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}", end.tm_year + 1900, end.tm_mon + 1, end.tm_mday,
                     end.tm_hour, end.tm_min);
}

std::optional<PauseWish> load_pause() {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(PAUSE_FILE.path());
  } catch (const FileError& e) {
    throw FileFormatError(fmt::format(fmt::runtime(messages::DAMAGED), PAUSE_FILE.string(),
                                      fmt::format(fmt::runtime(messages::UNREADABLE), e.what()),
                                      messages::REMEDY_PAUSE));
  }
  if (!text) return std::nullopt;
  auto bad = [] {
    return FileFormatError(fmt::format(fmt::runtime(messages::DAMAGED), PAUSE_FILE.string(),
                                       messages::PAUSE_DAMAGED, messages::REMEDY_PAUSE));
  };
  std::optional<Json> record = try_parse_json(*text);
  if (!record || !record->is_object()) throw bad();
  const Json* since = member(*record, "since");
  const Json* until = member(*record, "until");
  if (!since || !time_value(*since) || !until || !(until->is_null() || time_value(*until))) throw bad();
  PauseWish wish{.since = since->get<double>(), .until = std::nullopt};
  if (!until->is_null()) wish.until = until->get<double>();
  return wish;
}

void save_pause(const PauseWish& wish) {
  ensure_dir(CONFIG_DIR.path(), 0700);
  const Json record{{"since", wish.since}, {"until", wish.until ? Json(*wish.until) : Json(nullptr)}};
  write_file_atomic(PAUSE_FILE.path(), dump_indented(record, /*ascii_only=*/true), 0600);
}

void remove_pause() {
  remove_file(PAUSE_FILE.path());
}

void remove_pause_if(const PauseWish& wish) {
  try {
    if (load_pause() == wish) remove_pause();
  } catch (const std::exception&) {
    // A file that cannot be read or deleted is not the wish that ended.
  }
}

}  // namespace zelvo::store
