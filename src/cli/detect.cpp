#include "base/console.h"
#include "base/json.h"
#include "cli/commands.h"
#include "device/device.h"
#include "device/report.h"

namespace zelvo::cli {

void cmd_detect(bool json) {
  auto& out = console::out();
  print_logo();
  out.print(console::markup("[bold]🔍 检测本机硬件...[/]\n"));

  device::DeviceInfo info = device::detect_device();

  console::Table table;
  table.show_header(false).box(console::Box::None);
  table.add_column("", "bold cyan");
  table.add_column("", "");
  for (auto& [item, value] : device::detect_table_rows(info))
    table.add_row({console::Text(item), console::Text(value)});
  out.print(table);

  if (json) {
    out.print(console::markup("\n[dim]JSON:[/]"));
    out.print(console::Text(dump_indented(info.to_json(), /*ascii_only=*/false)));
  }
}

}  // namespace zelvo::cli
