#include "store/outbox.h"

#include <algorithm>
#include <system_error>

#include "base/http.h"

namespace zelvo::store {

namespace {

constexpr mode_t DIR_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;
constexpr std::string_view PREFIX = "task-";
constexpr std::string_view SUFFIX = ".json";

// The id percent-encoded: no "/", and never "." or "..", whatever the platform sent.
std::filesystem::path report_path(const Json& task_id) {
  return OUTBOX_DIR.path() /
         (std::string(PREFIX) + http::percent_encode(text_form(task_id)) + std::string(SUFFIX));
}

bool is_record_name(const std::string& name) {
  return name.size() > PREFIX.size() + SUFFIX.size() && name.starts_with(PREFIX) && name.ends_with(SUFFIX);
}

std::optional<PendingReport> read_report(const std::filesystem::path& path) {
  std::optional<std::string> text = read_file_if_exists(path);
  if (!text) return std::nullopt;
  std::optional<Json> j = try_parse_json(*text);
  if (!j || !j->is_object()) throw FileFormatError(path.string());
  const Json* id = member(*j, "task_id");
  const Json* cost = member(*j, "actual_cost");
  const Json* duration = member(*j, "duration_seconds");
  const Json* node = member(*j, "node_id");
  if (!id || !(id->is_primitive() && !id->is_null()) || !cost || !cost->is_number() || !duration ||
      !duration->is_number() || !node || report_path(*id).filename() != path.filename())
    throw FileFormatError(path.string());
  PendingReport r;
  r.task_id = *id;
  r.node = NodeId(*node);
  r.actual_cost = cost->get<double>();
  r.duration_seconds = duration->get<double>();
  if (const Json* result = member(*j, "result")) r.result = *result;
  return r;
}

}  // namespace

void save_report(const PendingReport& report) {
  ensure_dir(CONFIG_DIR.path(), DIR_MODE);
  ensure_dir(OUTBOX_DIR.path(), DIR_MODE);
  Json j{{"task_id", report.task_id},
         {"node_id", report.node.json()},
         {"actual_cost", report.actual_cost},
         {"result", report.result},
         {"duration_seconds", report.duration_seconds}};
  write_file_atomic(report_path(report.task_id), dump_line(j, true), FILE_MODE);
}

std::vector<PendingReport> load_reports(std::vector<std::filesystem::path>* damaged) {
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(OUTBOX_DIR.path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!is_record_name(it->path().filename().string())) continue;
    std::error_code time_ec;
    found.emplace_back(it->last_write_time(time_ec), it->path());
  }
  std::sort(found.begin(), found.end());
  std::vector<PendingReport> reports;
  for (const auto& [when, path] : found) {
    try {
      if (std::optional<PendingReport> r = read_report(path)) reports.push_back(std::move(*r));
    } catch (const std::exception&) {
      if (damaged) damaged->push_back(path);
    }
  }
  return reports;
}

void remove_report(const Json& task_id) {
  remove_file(report_path(task_id));
}

size_t count_reports() {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(OUTBOX_DIR.path(), ec), end; !ec && it != end; it.increment(ec))
    if (is_record_name(it->path().filename().string())) ++n;
  return n;
}

}  // namespace zelvo::store
