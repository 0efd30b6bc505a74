// What this machine is: the hardware probes and the device record built from them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json_fwd.h"

namespace zelvo::device {

// The operating system as the platform names it: "Linux", "Darwin", "Windows", ...
struct OsIdentity {
  std::string system;
  std::string release;
  std::string processor;  // the platform's processor description; empty on Linux
};
OsIdentity os_identity();

struct GpuInfo {
  std::string model;
  long long vram_mb = 0;
  long long compute_units = 0;  // no probe sets it

  Json to_json() const;
};

struct DeviceInfo {
  std::string device_type = "pc";
  std::string gpu_model;
  long long gpu_vram_mb = 0;
  long long gpu_compute_units = 0;
  std::string cpu_model;
  long long cpu_cores = 0;
  long long ram_mb = 0;
  long long disk_total_mb = 0;
  long long disk_free_mb = 0;
  std::string disk_type = "unknown";
  std::string os_info;
  std::string network_type = "unknown";

  // The twelve members in their fixed order.
  Json to_json() const;
};

// Where the probes read the system's files. Tests point these at fixtures.
struct ProbePaths {
  std::filesystem::path cpuinfo = "/proc/cpuinfo";
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path root = "/";  // the file system whose size is reported
};

// Probes everything afresh. Failures of the GPU tools other than a missing tool or a
// time-out, and a file system that cannot be queried, propagate.
DeviceInfo detect_device(const ProbePaths& paths = {});
DeviceInfo detect_device(const ProbePaths& paths, const OsIdentity& os);

// Logical processors; 4 when the system does not say.
int os_cpu_count();

// The processor's model text; falls back to the platform's description, then "Unknown".
std::string get_cpu_model();
std::string get_cpu_model(const OsIdentity& os, const std::filesystem::path& cpuinfo);

GpuInfo detect_gpu();
GpuInfo detect_gpu(const std::string& system);

// "nvme", "ssd", "hdd" or "unknown".
std::string detect_disk_type();
std::string detect_disk_type(const std::string& system);

// Readers of the tools' output, as the probes above use them.
// nvidia-smi's CSV answer; false when it is empty (the record is then untouched).
bool read_nvidia_smi(std::string_view output, GpuInfo& gpu);
// rocm-smi's product and memory lines; true when a model was named.
bool read_rocm_smi(std::string_view output, GpuInfo& gpu);
// system_profiler's display section; false when a line it cannot read ended it early.
bool read_system_profiler(std::string_view output, GpuInfo& gpu);
// lspci's first display controller, when there is one.
void read_lspci(std::string_view output, GpuInfo& gpu);
// lsblk's name/tran/rota table: "nvme", "ssd", "hdd" or "unknown".
std::string read_lsblk(std::string_view output);

}  // namespace zelvo::device
