#include "device/report.h"

#include "base/json.h"

namespace zelvo::device {

namespace {

// Whole GiB of a MiB figure, rounded down.
long long whole_gb(long long mb) {
  return mb / 1024;
}

std::string gb_or_unknown(long long mb) {
  return mb != 0 ? std::to_string(whole_gb(mb)) + "GB" : "未知";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> detect_table_rows(const DeviceInfo& info) {
  return {
      {"设备类型", info.device_type},
      {"操作系统", info.os_info},
      {"CPU", info.cpu_model},
      {"CPU核心", std::to_string(info.cpu_cores)},
      {"GPU", info.gpu_model.empty() ? "未检测到" : info.gpu_model},
      {"GPU显存", info.gpu_vram_mb != 0 ? std::to_string(info.gpu_vram_mb) + "MB" : "未知"},
      {"内存", gb_or_unknown(info.ram_mb)},
      {"硬盘总量", gb_or_unknown(info.disk_total_mb)},
      {"硬盘类型", info.disk_type},
  };
}

Json build_agent_report(const DeviceInfo& info, const OsIdentity& os, const std::string& timestamp) {
  long long ram_gb = whole_gb(info.ram_mb);
  long long storage_gb = whole_gb(info.disk_total_mb);
  Json report = Json::object();
  report["agent_version"] = AGENT_VERSION;
  report["timestamp"] = timestamp;
  report["os"] = Json{{"system", os.system}, {"release", os.release}, {"name", info.os_info}};
  report["cpu"] = Json{{"model", info.cpu_model}, {"cores", info.cpu_cores}, {"threads", info.cpu_cores}};
  report["gpu"] = Json{{"name", info.gpu_model}, {"vram_mb", info.gpu_vram_mb}};
  report["ram"] = Json{{"total_gb", ram_gb}, {"type", "unknown"}};
  report["storage"] = Json{{"total_gb", storage_gb}, {"type", info.disk_type}};
  report["summary"] = Json{
      {"cpu_model", info.cpu_model},     {"cpu_cores", info.cpu_cores},
      {"cpu_threads", info.cpu_cores},   {"cpu_gen", 0},
      {"cpu_gen_name", "unknown"},       {"gpu_name", info.gpu_model},
      {"gpu_vram_mb", info.gpu_vram_mb}, {"ram_total_gb", ram_gb},
      {"ram_type", "unknown"},           {"storage_type", info.disk_type},
      {"storage_total_gb", storage_gb},  {"os_name", info.os_info},
  };
  return report;
}

}  // namespace zelvo::device
