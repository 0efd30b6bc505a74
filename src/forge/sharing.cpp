// forge search, forge share, forge summary.
#include "base/exit_status.h"
#include "forge/commands.h"
#include "forge/portal.h"

namespace zelvo::forge {

using console::markup;
using console::out;

namespace {

void search(const std::string& keyword) {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  out().print("[bold]🔍 搜索: [cyan]{}[/][/]\n", keyword);
  const api::Rows<api::SearchHit> results = api::search(session, keyword);
  if (results.empty()) {
    out().print("[yellow]未找到包含 '[/][cyan]{}[/][yellow]' 的对话[/]", keyword);
    return;
  }

  console::Table table;
  table.title(markup("🔍 搜索结果 [dim]({}条)[/]", results.size()))
      .box(console::Box::Simple)
      .header_style("bold cyan")
      .add_column("ID", "dim")
      .add_column(console::Column{"场景", "", console::Justify::Left, {}, {}, false, console::Keep::Word})
      .add_column("标题")
      .add_column("匹配内容");
  table.add_rows(results.size(), [&](size_t i) { return results.with(i, search_row); });
  out().print(table);
}

void share(const std::string& conv_id) {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  out().print("[bold]🔗 正在分享对话 [cyan]{}[/]...[/]", conv_id);
  const api::Shared answer = api::share(session, conv_id);
  std::string link = share_link(answer, session.server);
  if (link.empty()) {
    out().print("[yellow]⚠️ 分享失败[/]");
    out().print("[dim]{}[/]", dump_line(answer.whole, false));
    throw ExitStatus{1};
  }
  out().print("\n[bold green]✅ 已生成分享链接！[/]");
  console::Panel panel{console::Text(link)};
  panel.title("🔗 分享链接").border_style("cyan");
  out().print(panel);
}

void summary(const std::string& conv_id) {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  out().print("[bold]📝 正在生成对话 [cyan]{}[/] 的总结...[/]", conv_id);
  const api::Summary answer = api::summary(session, conv_id);
  if (!truthy(answer.summary)) {
    out().print("[yellow]⚠️ 未能生成总结[/]");
    throw ExitStatus{1};
  }
  console::Panel panel(console::Text(text_form(answer.summary), "white"));
  panel.title("📝 对话总结").border_style("blue").padding(1, 2);
  out().print(panel);
  if (truthy(answer.cost)) out().print("[dim]消耗积分: [yellow]{}[/][/]", figure(answer.cost, 2));
}

}  // namespace

void cmd_forge_search(const std::string& keyword) {
  telling_failures([&] { search(keyword); });
}

void cmd_forge_share(const std::string& conv_id) {
  telling_failures([&] { share(conv_id); });
}

void cmd_forge_summary(const std::string& conv_id) {
  telling_failures([&] { summary(conv_id); });
}

}  // namespace zelvo::forge
