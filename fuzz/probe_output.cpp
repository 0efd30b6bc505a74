// What the hardware probes read: the /proc tables and the output of the hardware tools.
// The first byte chooses the reader; the rest is the file or the tool's output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "base/process.h"
#include "base/text.h"
#include "device/device.h"
#include "device/metrics.h"

using namespace zelvo::device;

namespace {

// A file in memory that the readers open by name, rewritten for every input.
std::string write_file(const std::string& text) {
  static int fd = memfd_create("probe", 0);
  if (fd < 0 || ftruncate(fd, 0) != 0) std::abort();
  if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) std::abort();
  return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  GpuInfo gpu;
  switch (data[0] % 8) {
    case 0:
      (void)get_cpu_model(OsIdentity{"Linux", "6.1", ""}, write_file(text));
      break;
    case 1:
      try {
        (void)metrics::total_memory(write_file(text));
      } catch (const metrics::MetricsError&) {
      }
      break;
    case 2:
      try {
        (void)metrics::read_cpu_times(write_file(text));
      } catch (const metrics::MetricsError&) {
      }
      break;
    default:
      // The probes hand a tool's output on only when it is UTF-8 text.
      if (!zelvo::is_valid_utf8(text)) return 0;
      switch (data[0] % 8) {
        case 3:
          (void)read_nvidia_smi(text, gpu);
          break;
        case 4:
          (void)read_rocm_smi(text, gpu);
          break;
        case 5:
          (void)read_system_profiler(text, gpu);
          break;
        case 6:
          read_lspci(text, gpu);
          break;
        default:
          (void)read_lsblk(text);
          break;
      }
  }
  return 0;
}
