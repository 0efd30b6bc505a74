#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "device/report.h"
#include "fake_tools.h"
#include "support/e2e.h"

namespace zelvo::device {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Rows = std::vector<std::pair<std::string, std::string>>;

TEST(DetectTableRows, ShowUnknownsAndWholeGigabytes) {
  DeviceInfo none;
  EXPECT_EQ(detect_table_rows(none), (Rows{{"设备类型", "pc"},
                                           {"操作系统", ""},
                                           {"CPU", ""},
                                           {"CPU核心", "0"},
                                           {"GPU", "未检测到"},
                                           {"GPU显存", "未知"},
                                           {"内存", "未知"},
                                           {"硬盘总量", "未知"},
                                           {"硬盘类型", "unknown"}}));

  struct Case {
    long long mb;
    const char* shown;
  };
  const Case sizes[] = {{0, "未知"}, {512, "0GB"}, {1023, "0GB"}, {1024, "1GB"}, {16314, "15GB"}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.mb);
    DeviceInfo info;
    info.ram_mb = c.mb;
    info.disk_total_mb = c.mb;
    info.gpu_vram_mb = c.mb;
    auto rows = detect_table_rows(info);
    EXPECT_EQ(rows[6].second, c.shown);
    EXPECT_EQ(rows[7].second, c.shown);
    EXPECT_EQ(rows[5].second, c.mb == 0 ? std::string("未知") : std::to_string(c.mb) + "MB");
  }
}

TEST(AgentReport, MembersInOrderWithWholeGigabytes) {
  DeviceInfo info;
  info.cpu_model = "Intel® Core";
  info.cpu_cores = 8;
  info.gpu_model = "RTX";
  info.gpu_vram_mb = 8192;
  info.ram_mb = 1023;
  info.disk_total_mb = 476940;
  info.disk_type = "nvme";
  info.os_info = "Linux 6.1";
  Json report = build_agent_report(info, {"Linux", "6.1", ""}, "2026-01-02T03:04:05");
  EXPECT_EQ(
      dump_line(report, false),
      R"({"agent_version": "2.0.0", "timestamp": "2026-01-02T03:04:05", )"
      R"("os": {"system": "Linux", "release": "6.1", "name": "Linux 6.1"}, )"
      R"("cpu": {"model": "Intel® Core", "cores": 8, "threads": 8}, )"
      R"("gpu": {"name": "RTX", "vram_mb": 8192}, "ram": {"total_gb": 0, "type": "unknown"}, )"
      R"("storage": {"total_gb": 465, "type": "nvme"}, )"
      R"("summary": {"cpu_model": "Intel® Core", "cpu_cores": 8, "cpu_threads": 8, "cpu_gen": 0, )"
      R"("cpu_gen_name": "unknown", "gpu_name": "RTX", "gpu_vram_mb": 8192, "ram_total_gb": 0, )"
      R"("ram_type": "unknown", "storage_type": "nvme", "storage_total_gb": 465, "os_name": "Linux 6.1"}})");
}

// The detect command run as a user would, with fake tools and a throw-away home.
struct DetectRun {
  test::FakeTools tools;
  test::TempDir home;

  test::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "detect");
    test::RunOptions options;
    options.home = home.path();
    options.env = {{"PATH", tools.dir().string()}};
    return test::run_zelvo(args, options);
  }
};

TEST(DetectCommand, MachineWithoutGpuShowsTheUnknowns) {
  DetectRun d;
  d.tools.add("lsblk", "NAME TRAN ROTA\nsda sata 1\n");
  auto r = d.run({});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Z E L V O   C L I   v2.0.0"));
  EXPECT_THAT(r.out, HasSubstr("🔍 检测本机硬件...\n\n"));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("GPU +未检测到")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("GPU显存 +未知")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("硬盘类型 +hdd")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("内存 +[0-9]+GB")));
  EXPECT_THAT(r.out, Not(HasSubstr("JSON:")));
  EXPECT_THAT(r.out, Not(HasSubstr("[bold")));
}

TEST(DetectCommand, JsonFollowsTheTableUnescaped) {
  DetectRun d;
  d.tools.add("nvidia-smi", "显卡 [Pro], 512, 8.6\n");
  auto r = d.run({"--json"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("GPU +显卡 \\[Pro\\]")));
  EXPECT_TRUE(std::regex_search(r.out, std::regex("GPU显存 +512MB")));
  auto at = r.out.find("\n\nJSON:\n{\n");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string json_text = r.out.substr(at + 8);
  EXPECT_THAT(json_text, HasSubstr("  \"gpu_model\": \"显卡 [Pro]\",\n"));
  Json parsed = parse_json(json_text);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("device_type", "gpu_model", "gpu_vram_mb", "gpu_compute_units", "cpu_model",
                                "cpu_cores", "ram_mb", "disk_total_mb", "disk_free_mb", "disk_type",
                                "os_info", "network_type"));
  EXPECT_EQ(parsed["gpu_vram_mb"], 512);
  EXPECT_EQ(parsed["disk_type"], "unknown");
}

TEST(DetectCommand, AGpuToolThatCannotRunEndsWithStatusOne) {
  DetectRun d;
  d.tools.add_unrunnable("nvidia-smi");
  auto r = d.run({});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("nvidia-smi"));
}

}  // namespace
}  // namespace zelvo::device
