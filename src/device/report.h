// The two ways the device record is shown: the rows of the hardware table and the
// document the loopback agent serves.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "base/version.h"
#include "device/device.h"

namespace zelvo::device {

inline constexpr const char* AGENT_VERSION = ZELVO_VERSION;

// Item and value of each row of the hardware table, in display order.
std::vector<std::pair<std::string, std::string>> detect_table_rows(const DeviceInfo& info);

// The agent's report for one probe result, stamped with `timestamp`.
Json build_agent_report(const DeviceInfo& info, const OsIdentity& os, const std::string& timestamp);

}  // namespace zelvo::device
