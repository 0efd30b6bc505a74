// stats, leaderboard, ticket, tickets.
#include <algorithm>
#include <cstdint>
#include <memory>

#include <fmt/format.h>

#include "forge/commands.h"
#include "forge/portal.h"

namespace zelvo::forge {

using console::Column;
using console::Justify;
using console::Keep;
using console::markup;
using console::out;

namespace {

std::shared_ptr<console::Panel> stat_panel(console::Text body, const char* title, const char* border) {
  auto panel = std::make_shared<console::Panel>(std::move(body));
  panel->title(title).border_style(border).width(22).padding(0, 2);
  return panel;
}

}  // namespace

namespace {

void stats() {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  const api::Dashboard answer = api::dashboard(session);
  const Json& tasks = answer.tasks;
  const Json& online = answer.online_hours;

  out().print("\n[bold]📊 ZELVO 数据看板[/]");
  console::Columns panels;
  panels.add(stat_panel(markup("[bold green]{}[/]", figure(answer.balance, 2, "¥")), "💰 余额", "green"))
      .add(stat_panel(markup("[bold cyan]{}[/]", figure(answer.earnings, 2, "¥")), "📈 总收益", "cyan"))
      .add(stat_panel(markup("[bold blue]{}[/]", text_form(answer.nodes)), "🖥️ 节点", "blue"))
      .add(stat_panel(markup("[bold magenta]{}[/]", text_form(answer.conversations)), "💬 对话", "magenta"));
  out().print(panels);

  console::Table table;
  table.show_header(false)
      .box(console::Box::Simple)
      .border_style("dim")
      .add_column("指标", "bold cyan")
      .add_column("值")
      .add_row({"总任务数", truthy(tasks) ? text_form(tasks) : "-"})
      .add_row({"在线时长", truthy(online) ? figure(online, 1, "", "h") : "-"});
  out().print(table);
}

void leaderboard(long long limit) {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  const api::Rows<api::Ranking> entries = api::leaderboard(session, limit);
  if (entries.empty()) {
    out().print("[yellow]📭 暂无排行榜数据[/]");
    return;
  }
  // A platform that ignores the limit (or works against it) could send millions of rows:
  // a positive limit shows at most that many, the first ones received.
  const size_t shown =
      limit > 0 ? std::min(entries.size(), static_cast<size_t>(std::min<long long>(limit, SIZE_MAX >> 1)))
                : entries.size();

  console::Table table = leaderboard_table(shown);
  table.add_rows(shown, [&](size_t i) {
    return entries.with(i, [i](const api::Ranking& e) { return leaderboard_row(e, i + 1); });
  });
  out().print(table);
}

void open_ticket(const std::string& subject, const std::string& content) {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  out().print("[bold]📮 正在提交工单...[/]");
  const Json id = api::open_ticket(session, subject, content).id;
  if (!truthy(id)) {
    out().print("[green]✅ 工单已提交[/]");
    return;
  }
  out().print("\n[bold green]✅ 工单已提交！[/]");
  out().print("   工单号: [cyan]#{}[/]", text_form(id));
  out().print("   主题: {}", subject);
}

void list_tickets() {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  const api::Rows<api::Ticket> tickets = api::tickets(session);
  if (tickets.empty()) {
    out().print("[yellow]📭 暂无工单[/]");
    return;
  }

  console::Table table;
  table.title("📮 我的工单")
      .box(console::Box::Rounded)
      .header_style("bold cyan")
      .add_column(Column{"ID", "dim", Justify::Left, 6, {}})
      .add_column(Column{"主题", "", Justify::Left, {}, 20})
      .add_column(Column{"状态", "", Justify::Left, {}, {}, false, Keep::Word})
      .add_column(Column{"创建时间", "", Justify::Left, 16, {}})
      .add_column(Column{"最后回复", "", Justify::Left, 16, {}});
  table.add_rows(tickets.size(), [&](size_t i) { return tickets.with(i, ticket_row); });
  out().print(table);
}

}  // namespace

void cmd_stats() {
  telling_failures([] { stats(); });
}

void cmd_leaderboard(long long limit) {
  telling_failures([&] { leaderboard(limit); });
}

void cmd_ticket(const std::string& subject, const std::string& content) {
  telling_failures([&] { open_ticket(subject, content); });
}

void cmd_tickets() {
  telling_failures([] { list_tickets(); });
}

}  // namespace zelvo::forge
