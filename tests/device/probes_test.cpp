#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "device/device.h"
#include "device/metrics.h"
#include "fake_tools.h"

namespace zelvo::device {
namespace {

using test::FakeTools;

const std::filesystem::path DATA = std::filesystem::path(ZELVO_TEST_DATA) / "device";

struct Tool {
  std::string name;
  std::string output;
  int status = 0;
};

struct GpuCase {
  const char* label;
  std::string system;
  std::vector<Tool> tools;
  std::string model;
  long long vram_mb;
};

const std::string LSPCI_NVIDIA =
    "00:02.0 Host bridge [0600]: Intel Corporation Device [8086:3e30]\n"
    "01:00.0 VGA compatible controller [0300]: NVIDIA Corporation GA102 [GeForce RTX 3080] [10de:2206] (rev "
    "a1)\n"
    "\tSubsystem: Device [1458:403b]\n";

const std::vector<GpuCase> GPU_CASES = {
    {"no tools at all", "Linux", {}, "", 0},
    {"nvidia: name, MiB and capability",
     "Linux",
     {{"nvidia-smi", "NVIDIA GeForce RTX 3080, 10240, 8.6\n"}},
     "NVIDIA GeForce RTX 3080",
     10240},
    {"nvidia: fields trimmed, fractional MiB truncated",
     "Linux",
     {{"nvidia-smi", "  Tesla T4 ,  15360.7 , 7.5  \n"}},
     "Tesla T4",
     15360},
    {"nvidia: only the first GPU counts",
     "Linux",
     {{"nvidia-smi", "A100-SXM4-40GB, 40960, 8.0\nA100-SXM4-80GB, 81920, 8.0\n"}},
     "A100-SXM4-40GB",
     40960},
    {"nvidia: memory not a number gives 0 and stops the detection",
     "Linux",
     {{"nvidia-smi", "Quadro X, [N/A], 7.5\n"}, {"lspci", LSPCI_NVIDIA}},
     "Quadro X",
     0},
    {"nvidia: an infinite memory figure counts as no number",
     "Linux",
     {{"nvidia-smi", "Odd GPU, inf, 7.5\n"}},
     "Odd GPU",
     0},
    {"nvidia: a name alone", "Linux", {{"nvidia-smi", "Lonely GPU\n"}}, "Lonely GPU", 0},
    {"nvidia: failing status lets the next probes run",
     "Linux",
     {{"nvidia-smi", "NVIDIA-SMI has failed\n", 9}, {"lspci", LSPCI_NVIDIA}},
     "2206] (rev a1)",
     0},
    {"nvidia: blank output lets the next probes run",
     "Linux",
     {{"nvidia-smi", " \n\t\n"}, {"lspci", LSPCI_NVIDIA}},
     "2206] (rev a1)",
     0},
    {"rocm: model line and VRAM line",
     "Linux",
     {{"rocm-smi",
       "======= ROCm System Management Interface =======\n"
       "GPU[0]\t\t: Card series: \t\tRadeon RX 7900 XTX\n"
       "VRAM Total: 24560 MB\n"
       "================ End of ROCm SMI Log ================\n"},
      {"lspci", LSPCI_NVIDIA}},
     "GPU[0]\t\t: Card series: \t\tRadeon RX 7900 XTX",
     24560},
    {"rocm: the last matching line wins for each key",
     "Linux",
     {{"rocm-smi", "GPU[0] : first\nVRAM Total: 100 MB\nGPU[1] : second\nVRAM Total 512MB, 1024 MB\n"}},
     "GPU[1] : second",
     512},
    {"rocm: a GPU line without a colon leaves the model to lspci, VRAM stays",
     "Linux",
     {{"rocm-smi", "GPU Radeon Pro\nVRAM Total 8192 MB\n"}, {"lspci", LSPCI_NVIDIA}},
     "2206] (rev a1)",
     8192},
    {"rocm: failing status is ignored",
     "Linux",
     {{"rocm-smi", "GPU[0] : Radeon\nVRAM Total: 100 MB\n", 2}},
     "",
     0},
    {"rocm: VRAM in bytes does not match",
     "Linux",
     {{"rocm-smi", "VRAM Total Memory (B): 25753026560\n"}},
     "",
     0},
    {"lspci: text after the last colon of the first display line",
     "Linux",
     {{"lspci",
       "00:02.0 VGA compatible controller: Intel Corporation UHD Graphics 620 (rev 07)\n"
       "01:00.0 3D controller: NVIDIA Corporation GP108M\n"}},
     "Intel Corporation UHD Graphics 620 (rev 07)",
     0},
    {"lspci: 3D and Display controllers count",
     "Linux",
     {{"lspci", "00:1f.3 Audio device: Intel\n03:00.0 Display controller: AMD Device\n"}},
     "AMD Device",
     0},
    {"lspci: no display line", "Linux", {{"lspci", "00:1f.3 Audio device: Intel\n"}}, "", 0},
    {"lspci is not asked on another system", "Darwin", {{"lspci", LSPCI_NVIDIA}}, "", 0},
    {"macOS: chipset model and VRAM",
     "Darwin",
     {{"system_profiler",
       "Graphics/Displays:\n\n    Intel Iris Plus Graphics 655:\n\n"
       "      Chipset Model: Intel Iris Plus Graphics 655\n      Type: GPU\n"
       "      VRAM (Dynamic, Max): 1536 MB\n"}},
     "Intel Iris Plus Graphics 655",
     1536},
    {"macOS: GB counts 1024 MiB, a later MB line replaces it",
     "Darwin",
     {{"system_profiler", "Chipset Model: Radeon Pro 560X\nVRAM (Total): 8 GB\nvram shared: 512 mb\n"}},
     "Radeon Pro 560X",
     512},
    {"macOS: lower-case gb", "Darwin", {{"system_profiler", "Chipset Model: X\nvram: 4 gb\n"}}, "X", 4096},
    {"macOS: no chipset, a Mac model names the GPU",
     "Darwin",
     {{"system_profiler", "VRAM: 8 GB\n"}, {"sysctl", "MacBookPro15,2\n"}},
     "Apple MacBookPro15,2",
     8192},
    {"macOS: a model that does not start with Mac",
     "Darwin",
     {{"system_profiler", "Graphics:\n"}, {"sysctl", "iMacPro1,1\n"}},
     "",
     0},
    {"macOS: the chipset keeps its name over the Mac model",
     "Darwin",
     {{"system_profiler", "Chipset Model: Apple M1\n"}, {"sysctl", "MacBookAir10,1\n"}},
     "Apple M1",
     0},
    {"macOS: a chipset line without colon ends the probe",
     "Darwin",
     {{"system_profiler", "VRAM: 2 GB\nChipset Model Unknown\nVRAM: 4 GB\n"}, {"sysctl", "MacBook\n"}},
     "",
     2048},
    {"macOS: GB beyond what MiB can hold ends the probe like an unreadable amount",
     "Darwin",
     {{"system_profiler", "Chipset Model: X\nVRAM: 512 MB\nVRAM: 9777777777877777 GB\n"},
      {"sysctl", "MacBook\n"}},
     "X",
     512},
    {"other systems stop after the first two probes", "Windows", {{"lspci", LSPCI_NVIDIA}}, "", 0},
};

TEST(DetectGpu, ParsesEachToolAsExpected) {
  for (const auto& c : GPU_CASES) {
    SCOPED_TRACE(c.label);
    FakeTools tools;
    for (const auto& t : c.tools) tools.add(t.name, t.output, t.status);
    GpuInfo gpu = detect_gpu(c.system);
    EXPECT_EQ(gpu.model, c.model);
    EXPECT_EQ(gpu.vram_mb, c.vram_mb);
    EXPECT_EQ(gpu.compute_units, 0);
  }
}

// The memory amount on a line is the first run of digits that a unit follows, blanks
// allowed between: MB for rocm-smi; MB or GB in any letter case for system_profiler.
TEST(ReadVram, TakesTheFirstNumberThatAUnitFollows) {
  struct Case {
    std::string line;
    long long rocm, mac;
    bool mac_readable = true;
  } cases[] = {
      {"VRAM Total: 24560 MB", 24560, 24560},
      {"VRAM Total 512MB, 1024 MB", 512, 512},
      {"VRAM Total GPU 2: 8\tMB", 8, 8},
      {"VRAM Total 12 34 MB", 34, 34},
      {"VRAM Total x1024MBytes", 1024, 1024},
      {"VRAM Total -5 MB", 5, 5},
      {"VRAM Total 1,024 MB", 24, 24},
      {"VRAM Total 8 GB", 0, 8192},
      {"VRAM Total 8 gB", 0, 8192},
      {"VRAM Total 8 mb", 0, 8},
      {"VRAM Total 8 M B", 0, 0},
      {"VRAM Total MB 7", 0, 0},
      {"VRAM Total Memory (B): 25753026560", 0, 0},
      {"VRAM Total 99999999999999999999 MB", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    GpuInfo rocm, mac;
    read_rocm_smi(c.line, rocm);
    EXPECT_EQ(rocm.vram_mb, c.rocm);
    EXPECT_EQ(read_system_profiler(c.line, mac), c.mac_readable);
    EXPECT_EQ(mac.vram_mb, c.mac);
  }
}

TEST(DetectGpu, ToolsThatExistButCannotRunOrWriteNonTextFail) {
  struct Case {
    const char* label;
    void (*setup)(FakeTools&);
  };
  const Case cases[] = {
      {"nvidia-smi not executable", [](FakeTools& t) { t.add_unrunnable("nvidia-smi"); }},
      {"nvidia-smi writes bytes that are not UTF-8",
       [](FakeTools& t) { t.add("nvidia-smi", "GPU \xff\xfe, 10\n"); }},
      {"rocm-smi not executable", [](FakeTools& t) { t.add_unrunnable("rocm-smi"); }},
      {"rocm-smi writes bytes that are not UTF-8, even with a failing status",
       [](FakeTools& t) { t.add("rocm-smi", "\xc3(\n", 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTools tools;
    c.setup(tools);
    EXPECT_THROW(detect_gpu("Linux"), std::exception);
    EXPECT_THROW(detect_device({.cpuinfo = DATA / "cpuinfo_intel", .meminfo = DATA / "meminfo"}),
                 std::exception);
  }
}

TEST(DetectGpu, LaterProbesAbsorbTheirFailures) {
  FakeTools tools;
  tools.add_unrunnable("lspci");
  EXPECT_EQ(detect_gpu("Linux").model, "");
  tools.add("lspci", "01:00.0 VGA compatible controller: \xff\n");
  EXPECT_EQ(detect_gpu("Linux").model, "");
  tools.add_unrunnable("system_profiler");
  tools.add("sysctl", "MacPro7,1\n");
  EXPECT_EQ(detect_gpu("Darwin").model, "");  // the first tool failed: the probe ends there
}

struct DiskCase {
  const char* label;
  std::string system;
  std::vector<Tool> tools;
  std::string expected;
};

const std::vector<DiskCase> DISK_CASES = {
    {"nvme transport", "Linux", {{"lsblk", "NAME    TRAN ROTA\nnvme0n1 nvme    0\n"}}, "nvme"},
    {"rotational flag 0", "Linux", {{"lsblk", "NAME TRAN ROTA\nsda  sata    0\n"}}, "ssd"},
    {"the first deciding disk wins over a later NVMe",
     "Linux",
     {{"lsblk", "NAME TRAN ROTA\nsda  sata    1\nnvme0n1 nvme 0\n"}},
     "hdd"},
    {"a line without transport is skipped",
     "Linux",
     {{"lsblk", "NAME TRAN ROTA\nloop0      1\nsdb usb 0\n"}},
     "ssd"},
    {"a flag that is not a whole number is skipped",
     "Linux",
     {{"lsblk", "NAME TRAN ROTA\nsda sata x\nsdb sata -1\nsr0 sata 2\n"}},
     "hdd"},
    {"the exit status is not looked at", "Linux", {{"lsblk", "sda sata 0\n", 32}}, "ssd"},
    {"only the header", "Linux", {{"lsblk", "NAME TRAN ROTA\n"}}, "unknown"},
    {"no tool", "Linux", {}, "unknown"},
    {"output that is not text", "Linux", {{"lsblk", "sda sata 0 \xff\n"}}, "unknown"},
    {"macOS solid state", "Darwin", {{"diskutil", "   Solid State:              Yes\n"}}, "ssd"},
    {"macOS other disk", "Darwin", {{"diskutil", "   Device Node: /dev/disk1\n"}}, "unknown"},
    {"another system", "Windows", {{"lsblk", "nvme0n1 nvme 0\n"}}, "unknown"},
};

TEST(DetectDiskType, ReadsTheFirstDecidingDisk) {
  for (const auto& c : DISK_CASES) {
    SCOPED_TRACE(c.label);
    FakeTools tools;
    for (const auto& t : c.tools) tools.add(t.name, t.output, t.status);
    EXPECT_EQ(detect_disk_type(c.system), c.expected);
  }
  FakeTools tools;
  tools.add_unrunnable("lsblk");
  EXPECT_EQ(detect_disk_type("Linux"), "unknown");
}

struct CpuCase {
  const char* label;
  OsIdentity os;
  std::filesystem::path cpuinfo;
  std::vector<Tool> tools;
  std::string expected;
};

TEST(GetCpuModel, FirstMatchingSourceElseProcessorElseUnknown) {
  const std::vector<CpuCase> cases = {
      {"first model name line",
       {"Linux", "6.1", ""},
       DATA / "cpuinfo_intel",
       {},
       "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz"},
      {"text up to the next colon", {"Linux", "6.1", ""}, DATA / "cpuinfo_extra_colon", {}, "AMD Ryzen"},
      {"no model name line: Unknown", {"Linux", "6.1", ""}, DATA / "cpuinfo_arm", {}, "Unknown"},
      {"no model name line: the processor description",
       {"Linux", "6.1", "aarch64"},
       DATA / "cpuinfo_arm",
       {},
       "aarch64"},
      {"a model name line without colon falls back",
       {"Linux", "6.1", ""},
       DATA / "cpuinfo_no_colon",
       {},
       "Unknown"},
      {"no file", {"Linux", "6.1", ""}, DATA / "no-such-file", {}, "Unknown"},
      {"macOS brand string", {"Darwin", "23.1", "arm"}, "", {{"sysctl", "  Apple M1 Pro\n"}}, "Apple M1 Pro"},
      {"macOS empty brand string stands", {"Darwin", "23.1", "arm"}, "", {{"sysctl", "\n"}}, ""},
      {"macOS failing sysctl", {"Darwin", "23.1", "arm"}, "", {{"sysctl", "Apple M1\n", 1}}, "arm"},
      {"Windows second line",
       {"Windows", "10", ""},
       "",
       {{"wmic", "Name  \r\nIntel(R) Xeon(R) CPU  \r\n\r\n"}},
       "Intel(R) Xeon(R) CPU"},
      {"Windows header only", {"Windows", "10", "x86"}, "", {{"wmic", "Name\r\n"}}, "x86"},
      {"another system", {"FreeBSD", "14", ""}, DATA / "cpuinfo_intel", {}, "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTools tools;
    for (const auto& t : c.tools) tools.add(t.name, t.output, t.status);
    EXPECT_EQ(get_cpu_model(c.os, c.cpuinfo), c.expected);
  }
}

TEST(DetectDevice, FillsEveryFieldFromTheMetricsFilesAndTools) {
  FakeTools tools;
  tools.add("nvidia-smi", "显卡 RTX 4090, 24564, 8.9\n");
  tools.add("lsblk", "NAME TRAN ROTA\nnvme0n1 nvme 0\n");
  OsIdentity os{"Linux", "6.1.0-test", ""};
  DeviceInfo info = detect_device({.cpuinfo = DATA / "cpuinfo_intel", .meminfo = DATA / "meminfo"}, os);
  auto disk = metrics::disk_usage("/");

  EXPECT_EQ(info.device_type, "pc");
  EXPECT_EQ(info.os_info, "Linux 6.1.0-test");
  EXPECT_EQ(info.cpu_model, "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
  EXPECT_GE(info.cpu_cores, 1);
  EXPECT_EQ(info.ram_mb, 16314672LL * 1024 / 1048576);
  EXPECT_EQ(info.disk_total_mb, static_cast<long long>(disk.total / 1048576));
  EXPECT_GT(info.disk_total_mb, 0);
  EXPECT_LE(info.disk_free_mb, info.disk_total_mb);
  EXPECT_EQ(info.disk_type, "nvme");
  EXPECT_EQ(info.gpu_model, "显卡 RTX 4090");
  EXPECT_EQ(info.gpu_vram_mb, 24564);
  EXPECT_EQ(info.network_type, "unknown");
}

TEST(DetectDevice, WithoutMetricsTheMemoryAndDiskFieldsKeepTheirDefaults) {
  FakeTools tools;
  tools.add("nvidia-smi", "RTX, 8192, 8.6\n");
  tools.add("lsblk", "NAME TRAN ROTA\nnvme0n1 nvme 0\n");
  OsIdentity os{"Linux", "6.1", ""};
  DeviceInfo info = detect_device({.cpuinfo = DATA / "cpuinfo_intel", .meminfo = DATA / "absent"}, os);
  EXPECT_EQ(info.ram_mb, 0);
  EXPECT_EQ(info.disk_total_mb, 0);
  EXPECT_EQ(info.disk_free_mb, 0);
  EXPECT_EQ(info.disk_type, "unknown");
  EXPECT_GE(info.cpu_cores, 1);
  EXPECT_EQ(info.cpu_model, "Intel(R) Core(TM) i7-8650U CPU @ 1.90GHz");
  EXPECT_EQ(info.gpu_model, "RTX");
  EXPECT_EQ(info.gpu_vram_mb, 8192);
}

TEST(DetectDevice, MetricsFailuresOtherThanAbsenceReachTheCaller) {
  FakeTools tools;
  OsIdentity os{"Linux", "6.1", ""};
  EXPECT_THROW(
      detect_device(
          {.cpuinfo = DATA / "cpuinfo_intel", .meminfo = DATA / "meminfo", .root = DATA / "no-such-dir"}, os),
      std::system_error);
  EXPECT_THROW(detect_device({.cpuinfo = DATA / "cpuinfo_intel", .meminfo = DATA / "meminfo_no_total"}, os),
               metrics::MetricsError);
}

TEST(DeviceInfo, JsonHasTheTwelveMembersInOrder) {
  DeviceInfo info;
  info.cpu_model = "Intel";
  info.ram_mb = 512;
  Json json = info.to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("device_type", "gpu_model", "gpu_vram_mb", "gpu_compute_units",
                                           "cpu_model", "cpu_cores", "ram_mb", "disk_total_mb",
                                           "disk_free_mb", "disk_type", "os_info", "network_type"));
  EXPECT_EQ(
      dump_line(info.to_json(), false),
      R"({"device_type": "pc", "gpu_model": "", "gpu_vram_mb": 0, "gpu_compute_units": 0, "cpu_model": "Intel", )"
      R"("cpu_cores": 0, "ram_mb": 512, "disk_total_mb": 0, "disk_free_mb": 0, "disk_type": "unknown", )"
      R"("os_info": "", "network_type": "unknown"})");
  EXPECT_EQ(dump_line(GpuInfo{"X", 8, 0}.to_json(), false),
            R"({"model": "X", "vram_mb": 8, "compute_units": 0})");
}

TEST(Metrics, ReadsMemoryAndCpuCounters) {
  EXPECT_EQ(metrics::total_memory(DATA / "meminfo"), 16314672ULL * 1024);
  EXPECT_THROW(metrics::total_memory(DATA / "meminfo_no_total"), metrics::MetricsError);
  EXPECT_THROW(metrics::total_memory(DATA / "absent"), metrics::MetricsError);
  EXPECT_TRUE(metrics::available(DATA / "meminfo"));
  EXPECT_FALSE(metrics::available(DATA / "absent"));

  // The "cpu" line sums every processor: 200 busy jiffies and 800 idle ones.
  metrics::CpuTimes cpu = metrics::read_cpu_times(DATA / "stat");
  EXPECT_DOUBLE_EQ(cpu.total, 1000.0);
  EXPECT_DOUBLE_EQ(cpu.idle, 800.0);
  EXPECT_THROW(metrics::read_cpu_times(DATA / "meminfo"), metrics::MetricsError);
  EXPECT_GT(metrics::read_cpu_times().total, 0.0);
  EXPECT_GE(os_cpu_count(), 1);
  EXPECT_GE(metrics::logical_cpu_count(), 1);
}

}  // namespace
}  // namespace zelvo::device
