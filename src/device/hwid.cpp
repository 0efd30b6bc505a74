#include "device/hwid.h"

#include <exception>

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"

namespace zelvo::device {

namespace {

std::optional<std::string> from_interfaces(const std::filesystem::path& net_dir) {
  // The first interface that cannot be read ends the scan: later ones are not tried.
  try {
    for (const auto& entry : std::filesystem::directory_iterator(net_dir)) {
      std::string name = entry.path().filename().string();
      if (name.size() < 2 || name[0] != 'e' || (name[1] != 'n' && name[1] != 't')) continue;
      std::string text = read_file(entry.path() / "address");
      if (!is_valid_utf8(text)) return std::nullopt;
      std::string address = trim(text);
      if (address.empty() || address == "00:00:00:00:00:00") continue;
      std::string hex;
      for (char c : address)
        if (c != ':') hex += c;
      return "mac:" + hex;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<std::string> from_machine_id(const std::filesystem::path& file) {
  try {
    std::string text = read_file(file);
    if (!is_valid_utf8(text)) return std::nullopt;
    return "mid:" + take_code_points(trim(text), 12);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::uint64_t> primary_hardware_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::uint64_t> found;
  for (ifaddrs* p = list; p && !found; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_PACKET) continue;
    if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(p->ifa_addr);
    if (ll->sll_halen != 6) continue;
    std::uint64_t value = 0;
    for (int i = 0; i < 6; ++i) value = (value << 8) | ll->sll_addr[i];
    if (value != 0) found = value;
  }
  ::freeifaddrs(list);
  return found;
}

std::string get_device_hwid(const HwidSources& sources) {
  try {
    if (sources.primary_address) {
      auto address = sources.primary_address();
      if (address && *address != 0) return fmt::format("mac:{:012x}", *address);
    }
  } catch (const std::exception&) {
  }
  if (auto id = from_interfaces(sources.net_dir)) return *id;
  if (auto id = from_machine_id(sources.machine_id)) return *id;
  if (auto id = from_machine_id(sources.dbus_machine_id)) return *id;
  return "";
}

}  // namespace zelvo::device
