// A short text that identifies this machine to the platform.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zelvo::device {

// The hardware address of the first interface that is up, not loopback, and has a
// non-zero 48-bit address; nullopt when there is none.
std::optional<std::uint64_t> primary_hardware_address();

// Where the identifier is looked for, in this order. Tests replace them.
struct HwidSources {
  std::function<std::optional<std::uint64_t>()> primary_address = primary_hardware_address;
  std::filesystem::path net_dir = "/sys/class/net";
  std::filesystem::path machine_id = "/etc/machine-id";
  std::filesystem::path dbus_machine_id = "/var/lib/dbus/machine-id";
};

// "mac:" and 12 hex digits, "mac:" and an interface's address without colons, "mid:" and
// up to 12 characters of the machine id, or "" when nothing was found. Never throws.
std::string get_device_hwid(const HwidSources& sources = {});

}  // namespace zelvo::device
