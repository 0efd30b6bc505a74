#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "device/hwid.h"
#include "fake_tools.h"
#include "support/e2e.h"

namespace zelvo::device {
namespace {

using test::FakeTools;
using test::TempDir;

// A fake machine: a /sys/class/net-like directory and two machine-id files.
struct Machine {
  TempDir root;
  std::filesystem::path net = root / "net";

  Machine() { std::filesystem::create_directories(net); }

  void interface(const std::string& name, std::optional<std::string> address) {
    std::filesystem::create_directories(net / name);
    if (address) FakeTools::write(net / name / "address", *address);
  }
  void machine_id(const std::string& content) { FakeTools::write(root / "machine-id", content); }
  void dbus_machine_id(const std::string& content) { FakeTools::write(root / "dbus-machine-id", content); }

  HwidSources sources(std::optional<std::uint64_t> primary = std::nullopt) const {
    HwidSources s;
    s.primary_address = [primary] { return primary; };
    s.net_dir = net;
    s.machine_id = root / "machine-id";
    s.dbus_machine_id = root / "dbus-machine-id";
    return s;
  }
};

TEST(DeviceHwid, SourcesAreTriedInOrder) {
  struct Case {
    const char* label;
    std::optional<std::uint64_t> primary;
    void (*setup)(Machine&);
    std::string expected;
  };
  const Case cases[] = {
      {"primary address in 12 lowercase digits", 0xA4BB6DDEADBEULL, [](Machine&) {}, "mac:a4bb6ddeadbe"},
      {"primary address below 2^40 keeps its leading zeros", 0x12345678ULL,
       [](Machine& m) { m.interface("eth0", "aa:bb:cc:dd:ee:ff\n"); }, "mac:000012345678"},
      {"a zero primary address moves on", 0, [](Machine& m) { m.interface("eth0", "AA:bb:cc:00:11:22\n"); },
       "mac:AAbbcc001122"},
      {"zero and blank interface addresses are skipped", std::nullopt,
       [](Machine& m) {
         m.interface("eth0", "00:00:00:00:00:00\n");
         m.interface("enp3s0", " \n");
         m.interface("ens1", "52:54:00:12:34:56\n");
       },
       "mac:525400123456"},
      {"only en* and et* interfaces are read", std::nullopt,
       [](Machine& m) {
         m.interface("lo", "11:22:33:44:55:66\n");
         m.interface("wlan0", "11:22:33:44:55:77\n");
         m.interface("e", "11:22:33:44:55:88\n");
         m.interface("eX0", "11:22:33:44:55:99\n");
         m.machine_id("0123456789abcdef0123456789abcdef\n");
       },
       "mid:0123456789ab"},
      {"an interface without address ends the scan", std::nullopt,
       [](Machine& m) {
         m.interface("eth0", std::nullopt);
         m.machine_id("fedcba9876543210\n");
       },
       "mid:fedcba987654"},
      {"an empty machine id stands; the dbus copy is not read", std::nullopt,
       [](Machine& m) {
         m.machine_id("");
         m.dbus_machine_id("0123456789abcdef");
       },
       "mid:"},
      {"a short machine id is taken whole", std::nullopt, [](Machine& m) { m.machine_id("  abc \n"); },
       "mid:abc"},
      {"the dbus copy when /etc has none", std::nullopt,
       [](Machine& m) { m.dbus_machine_id("99999999aaaaaaaabbbbbbbb\n"); }, "mid:99999999aaaa"},
      {"nothing at all", std::nullopt, [](Machine&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Machine m;
    c.setup(m);
    EXPECT_EQ(get_device_hwid(m.sources(c.primary)), c.expected);
  }
}

TEST(DeviceHwid, FailingSourcesOnlyMoveOn) {
  Machine m;
  m.machine_id("abcdef0123456789");
  HwidSources s = m.sources();
  s.primary_address = []() -> std::optional<std::uint64_t> { throw std::runtime_error("no netlink"); };
  s.net_dir = m.root / "no-such-dir";
  EXPECT_EQ(get_device_hwid(s), "mid:abcdef012345");
}

TEST(DeviceHwid, PrimaryAddressOfThisMachineIsA48BitNumber) {
  auto address = primary_hardware_address();
  if (!address) GTEST_SKIP() << "no interface with a hardware address here";
  EXPECT_NE(*address, 0u);
  EXPECT_LT(*address, 1ULL << 48);
  std::string id = get_device_hwid();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.rfind("mac:", 0), 0u);
}

}  // namespace
}  // namespace zelvo::device
