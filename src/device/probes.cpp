#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sys/utsname.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "device/device.h"
#include "device/metrics.h"
#include "base/text.h"

namespace zelvo::device {

using namespace std::chrono_literals;

namespace {

constexpr long long MIB = 1048576;

// A tool whose absence or time-out only means "no answer". A tool that exists but cannot
// be started, or that writes something that is not text, is a real failure and throws.
std::optional<ToolRun> run_checked(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ToolRun run = run_tool(argv, limit);
  switch (run.outcome) {
    case ToolRun::Outcome::Missing:
    case ToolRun::Outcome::TimedOut:
      return std::nullopt;
    case ToolRun::Outcome::StartFailed:
      throw std::runtime_error(run.error);
    case ToolRun::Outcome::Finished:
      break;
  }
  if (!is_valid_utf8(run.output)) throw std::runtime_error("'" + argv[0] + "' 的输出不是 UTF-8 文本");
  return run;
}

// A tool whose every failure only means "no answer".
std::optional<ToolRun> run_quiet(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ToolRun run = run_tool(argv, limit);
  if (!run.finished() || !is_valid_utf8(run.output)) return std::nullopt;
  return run;
}

// The text between the first ":" and the next one (or the end); nullopt without a ":".
std::optional<std::string> second_colon_field(std::string_view line) {
  auto first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(first + 1);
  return trim(rest.substr(0, rest.find(':')));
}

// A decimal number such as "8192", " 81.5" or "-3"; nullopt for anything else,
// for infinities and NaN, and for values beyond a whole number's range.
std::optional<long long> truncated_decimal(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  if (std::fabs(value) >= 9.2e18) return std::nullopt;
  return static_cast<long long>(value);
}

std::optional<long long> whole_number(std::string_view digits) {
  long long value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The first run of digits in `line` that is followed, after any blanks, by one of `units`
// (in any letter case when `any_case`): the digits and the unit as written.
std::optional<std::pair<std::string_view, std::string_view>> find_amount(
    std::string_view line, std::initializer_list<std::string_view> units, bool any_case) {
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto same = [any_case](char a, char b) {
    return a == b || (any_case && std::tolower(static_cast<unsigned char>(a)) ==
                                      std::tolower(static_cast<unsigned char>(b)));
  };
  for (size_t i = 0; i < line.size();) {
    if (!is_digit(line[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < line.size() && is_digit(line[i])) ++i;
    size_t at = i;
    while (at < line.size() && is_blank(line[at])) ++at;
    for (std::string_view unit : units) {
      std::string_view written = line.substr(at, unit.size());
      if (std::equal(written.begin(), written.end(), unit.begin(), unit.end(), same))
        return std::pair(line.substr(start, i - start), written);
    }
  }
  return std::nullopt;
}

// Returns true when the NVIDIA tool answered; the record is then complete.
bool probe_nvidia(GpuInfo& gpu) {
  auto run = run_checked(
      {"nvidia-smi", "--query-gpu=name,memory.total,compute_cap", "--format=csv,noheader,nounits"}, 5s);
  if (!run || run->exit_status != 0) return false;
  return read_nvidia_smi(run->output, gpu);
}

// Returns true when the ROCm tool named a model.
bool probe_rocm(GpuInfo& gpu) {
  auto run = run_checked({"rocm-smi", "--showproductname", "--showmeminfo", "vram"}, 5s);
  if (!run || run->exit_status != 0) return false;
  return read_rocm_smi(run->output, gpu);
}

void probe_macos(GpuInfo& gpu) {
  auto run = run_quiet({"system_profiler", "SPDisplaysDataType"}, 10s);
  if (!run) return;
  if (!read_system_profiler(run->output, gpu)) return;
  if (auto hw = run_quiet({"sysctl", "-n", "hw.model"}, 2s)) {
    std::string model = trim(hw->output);
    if (model.rfind("Mac", 0) == 0 && gpu.model.empty()) gpu.model = "Apple " + model;
  }
}

void probe_lspci(GpuInfo& gpu) {
  auto run = run_quiet({"lspci", "-vnn"}, 5s);
  if (!run) return;
  read_lspci(run->output, gpu);
}

}  // namespace

bool read_nvidia_smi(std::string_view output, GpuInfo& gpu) {
  std::string out = trim(output);
  if (out.empty()) return false;
  auto fields = split(split_lines(out).front(), ',');
  gpu.model = trim(fields[0]);
  if (fields.size() >= 2) {
    if (auto mib = truncated_decimal(trim(fields[1]))) gpu.vram_mb = *mib;
  }
  return true;
}

bool read_rocm_smi(std::string_view output, GpuInfo& gpu) {
  for (const auto& line : split_lines(output)) {
    if (contains(line, "GPU") && contains(line, ":")) gpu.model = trim(line);
    if (!contains(line, "VRAM Total")) continue;
    if (auto amount = find_amount(line, {"MB"}, false))
      if (auto mib = whole_number(amount->first)) gpu.vram_mb = *mib;
  }
  return !gpu.model.empty();
}

bool read_system_profiler(std::string_view output, GpuInfo& gpu) {
  for (const auto& line : split_lines(output)) {
    if (contains(line, "Chipset Model")) {
      auto model = second_colon_field(line);
      if (!model) return false;  // a line the probe cannot read ends it with what it has
      gpu.model = *model;
    }
    if (!contains(line, "VRAM") && !contains(line, "vram")) continue;
    if (auto found = find_amount(line, {"MB", "GB"}, true)) {
      bool gib = found->second[0] == 'G' || found->second[0] == 'g';
      auto amount = whole_number(found->first);
      // An amount whose MiB do not fit a whole number is as unreadable as one that does not.
      if (!amount || (gib && *amount > std::numeric_limits<long long>::max() / 1024)) return false;
      gpu.vram_mb = gib ? *amount * 1024 : *amount;
    }
  }
  return true;
}

void read_lspci(std::string_view output, GpuInfo& gpu) {
  for (const auto& line : split_lines(output)) {
    bool display = contains(line, "VGA") || contains(line, "3D") || contains(line, "Display");
    if (display && contains(line, ":")) {
      gpu.model = trim(std::string_view(line).substr(line.rfind(':') + 1));
      return;
    }
  }
}

std::string read_lsblk(std::string_view output) {
  for (const auto& line : split_lines(output)) {
    auto parts = split_blanks(line);
    if (parts.size() < 2 || parts[0] == "NAME") continue;
    if (contains(parts[1], "nvme")) return "nvme";
    if (parts.size() >= 3 && is_digits(parts[2]))
      return parts[2].find_first_not_of('0') == std::string::npos ? "ssd" : "hdd";
  }
  return "unknown";
}

Json GpuInfo::to_json() const {
  Json j = Json::object();
  j["model"] = model;
  j["vram_mb"] = vram_mb;
  j["compute_units"] = compute_units;
  return j;
}

Json DeviceInfo::to_json() const {
  Json j = Json::object();
  j["device_type"] = device_type;
  j["gpu_model"] = gpu_model;
  j["gpu_vram_mb"] = gpu_vram_mb;
  j["gpu_compute_units"] = gpu_compute_units;
  j["cpu_model"] = cpu_model;
  j["cpu_cores"] = cpu_cores;
  j["ram_mb"] = ram_mb;
  j["disk_total_mb"] = disk_total_mb;
  j["disk_free_mb"] = disk_free_mb;
  j["disk_type"] = disk_type;
  j["os_info"] = os_info;
  j["network_type"] = network_type;
  return j;
}

OsIdentity os_identity() {
  OsIdentity os;
  utsname u{};
  if (::uname(&u) != 0) return os;
  os.system = u.sysname;
  os.release = u.release;
  // Linux has no processor description of its own; elsewhere the machine type stands in.
  if (os.system != "Linux") os.processor = u.machine;
  return os;
}

int os_cpu_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 4;
}

std::string get_cpu_model() {
  return get_cpu_model(os_identity(), "/proc/cpuinfo");
}

std::string get_cpu_model(const OsIdentity& os, const std::filesystem::path& cpuinfo) {
  if (os.system == "Linux") {
    try {
      std::string text = read_file(cpuinfo);
      if (is_valid_utf8(text)) {
        for (const auto& line : split_lines(normalise_newlines(text))) {
          if (!contains(line, "model name")) continue;
          if (auto model = second_colon_field(line)) return *model;
          break;
        }
      }
    } catch (const FileError&) {
    }
  } else if (os.system == "Darwin") {
    auto run = run_quiet({"sysctl", "-n", "machdep.cpu.brand_string"}, 2s);
    if (run && run->exit_status == 0) return trim(run->output);
  } else if (os.system == "Windows") {
    if (auto run = run_quiet({"wmic", "cpu", "get", "name"}, 2s)) {
      auto lines = split_lines(trim(run->output));
      if (lines.size() >= 2) return trim(lines[1]);
    }
  }
  return os.processor.empty() ? "Unknown" : os.processor;
}

GpuInfo detect_gpu() {
  return detect_gpu(os_identity().system);
}

GpuInfo detect_gpu(const std::string& system) {
  GpuInfo gpu;
  if (probe_nvidia(gpu)) return gpu;
  if (probe_rocm(gpu)) return gpu;
  if (system == "Darwin") {
    probe_macos(gpu);
  } else if (system == "Linux") {
    probe_lspci(gpu);
  }
  return gpu;
}

std::string detect_disk_type() {
  return detect_disk_type(os_identity().system);
}

std::string detect_disk_type(const std::string& system) {
  if (system == "Linux") {
    auto run = run_quiet({"lsblk", "-d", "-o", "name,tran,rota"}, 3s);
    return run ? read_lsblk(run->output) : "unknown";
  }
  if (system == "Darwin") {
    auto run = run_quiet({"diskutil", "info", "/"}, 5s);
    return run && contains(run->output, "Solid State") ? "ssd" : "unknown";
  }
  return "unknown";
}

DeviceInfo detect_device(const ProbePaths& paths) {
  return detect_device(paths, os_identity());
}

DeviceInfo detect_device(const ProbePaths& paths, const OsIdentity& os) {
  DeviceInfo info;
  info.os_info = os.system + " " + os.release;
  if (metrics::available(paths.meminfo)) {
    int cores = metrics::logical_cpu_count();
    info.cpu_cores = cores > 0 ? cores : os_cpu_count();
    info.cpu_model = get_cpu_model(os, paths.cpuinfo);
    info.ram_mb = static_cast<long long>(metrics::total_memory(paths.meminfo) / MIB);
    auto disk = metrics::disk_usage(paths.root);
    info.disk_total_mb = static_cast<long long>(disk.total / MIB);
    info.disk_free_mb = static_cast<long long>(disk.free / MIB);
    info.disk_type = detect_disk_type(os.system);
  } else {
    info.cpu_cores = os_cpu_count();
    info.cpu_model = get_cpu_model(os, paths.cpuinfo);
  }
  GpuInfo gpu = detect_gpu(os.system);
  info.gpu_model = gpu.model;
  info.gpu_vram_mb = gpu.vram_mb;
  info.gpu_compute_units = gpu.compute_units;
  return info;
}

}  // namespace zelvo::device
