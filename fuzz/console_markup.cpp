// The console's markup: templates (the program's own, but any text must be safe to read)
// and inserted values, which must come out as they went in, but for control characters,
// which are shown as U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/console.h"
#include "base/text.h"

using namespace zelvo::console;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Before the first NUL: a template; after it: a value.
  auto nul = input.find('\0');
  std::string_view tmpl = input.substr(0, nul);
  std::string value(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));

  static Console console(stdout, 60, true);
  Text parsed = parse_markup(tmpl);
  (void)console.to_ansi(parsed);
  (void)parsed.cell_width();

  Text shown = markup("[bold]👤 {}[/] [red]{}[/]", value, value);
  // What the console shows of outside text: printable(), bidirectional controls as U+FFFD
  // too, and a tab as one blank (a table measured its cells without tab stops).
  const std::string expected =
      zelvo::rewrite_text(zelvo::printable(value), [](const zelvo::TextChar& c, std::string& out) {
        if (c.kind == zelvo::CharKind::format)
          out += zelvo::REPLACEMENT_CHARACTER;
        else if (c.kind == zelvo::CharKind::c0 && c.code == '\t')
          out += ' ';
        else
          out += c.bytes;
      });
  if (shown.plain() != "👤 " + expected + " " + expected) std::abort();  // a value is never markup
  (void)console.to_ansi(shown);

  Table table;
  table.title(markup("[bold]{}[/]", value)).add_column("名称").add_column(value, "cyan");
  table.add_row({Text(value), markup("[green]{}[/]", value)});
  (void)table.render(size % 90 + 10);
  Panel panel(markup("{}", value));
  panel.title(Text(value));
  (void)panel.render(size % 70 + 4);
  (void)zelvo::take_code_points(value, size % 20);
  (void)zelvo::code_point_count(value);
  return 0;
}
