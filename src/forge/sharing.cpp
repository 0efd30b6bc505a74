// forge search, forge share, forge summary.
#include "base/exit_status.h"
#include "forge/commands.h"
#include "forge/portal.h"

namespace zelvo::forge {

using console::markup;
using console::out;

namespace {

std::string conversation_path(const std::string& conv_id, std::string_view action) {
  return "/api/forge/conversations/" + http::percent_encode(conv_id) + "/" + std::string(action);
}

}  // namespace

void cmd_forge_search(const std::string& keyword) {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  out().print("[bold]🔍 搜索: [cyan]{}[/][/]\n", keyword);
  JsonList results =
      api::get_list(session, "/api/forge/conversations/search?q=" + http::percent_encode(keyword),
                    {"results", "conversations", "data"});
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
  table.add_rows(results.size(), [&](size_t i) { return search_row(results[i]); });
  out().print(table);
}

void cmd_forge_share(const std::string& conv_id) {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  out().print("[bold]🔗 正在分享对话 [cyan]{}[/]...[/]", conv_id);
  Json answer = api::post(session, conversation_path(conv_id, "share"), Json::object());
  std::string link = share_link(answer, session.server);
  if (link.empty()) {
    out().print("[yellow]⚠️ 分享失败[/]");
    out().print("[dim]{}[/]", dump_line(answer, false));
    throw ExitStatus{1};
  }
  out().print("\n[bold green]✅ 已生成分享链接！[/]");
  console::Panel panel{console::Text(link)};
  panel.title("🔗 分享链接").border_style("cyan");
  out().print(panel);
}

void cmd_forge_summary(const std::string& conv_id) {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  out().print("[bold]📝 正在生成对话 [cyan]{}[/] 的总结...[/]", conv_id);
  Json answer = api::get(session, conversation_path(conv_id, "summary"));
  Json summary = first_nonempty(answer, {"summary", "content", "result"}, "");
  if (!truthy(summary)) {
    out().print("[yellow]⚠️ 未能生成总结[/]");
    throw ExitStatus{1};
  }
  console::Panel panel(console::Text(text_form(summary), "white"));
  panel.title("📝 对话总结").border_style("blue").padding(1, 2);
  out().print(panel);
  Json cost = first_present(answer, {"cost"}, 0);
  if (truthy(cost)) out().print("[dim]消耗积分: [yellow]{}[/][/]", figure(cost, 2));
}

}  // namespace zelvo::forge
