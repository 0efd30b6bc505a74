// forge points, forge buy.
#include <cmath>

#include "base/exit_status.h"
#include "forge/commands.h"
#include "forge/portal.h"

namespace zelvo::forge {

using console::markup;
using console::out;

namespace {

void show_points() {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  const api::Points answer = api::points(session);
  std::string points = figure(answer.points, 2);
  std::string used = figure(answer.used, 2);
  std::string earned = figure(answer.earned, 2);
  console::Panel panel(markup(
      "\n   💰 当前积分:  [bold green]{}[/]\n   📊 累计消耗:  [yellow]{}[/]\n   📈 累计获得:  [cyan]{}[/]\n",
      points, used, earned));
  panel.title("💎 超算工坊 · 积分概览").border_style("green").padding(0, 2);
  out().print(panel);
}

void buy(double amount) {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  if (amount <= 0) {
    out().print("[red]❌ 充值金额必须大于0[/]");
    throw ExitStatus{1};
  }
  const std::string shown = float_repr(amount);
  // Infinity and NaN have no JSON form; nothing sensible can be ordered with them.
  if (!std::isfinite(amount)) {
    out().print("[red]❌ 充值金额无效: {}[/]", shown);
    throw ExitStatus{1};
  }
  out().print("[bold]💳 正在充值 [cyan]{}[/] 积分...[/]", shown);
  const api::Purchase answer = api::buy_points(session, amount);
  if (truthy(answer.balance)) {
    out().print("\n[bold green]✅ 充值成功！[/]");
    out().print("   充值: [yellow]{}[/] 积分", shown);
    out().print("   当前余额: [bold green]{}[/] 积分", figure(answer.balance, 2));
    return;
  }
  if (truthy(answer.pay_url)) {
    out().print("\n[bold yellow]⏳ 请完成支付:[/]");
    console::Panel panel{console::Text(text_form(answer.pay_url))};
    panel.title("🔗 支付链接").border_style("yellow");
    out().print(panel);
    return;
  }
  out().print("[green]✅ 充值请求已提交[/]");
  out().print("[dim]{}[/]", dump_line(answer.whole, false));
}

}  // namespace

void cmd_forge_points() {
  telling_failures([] { show_points(); });
}

void cmd_forge_buy(double amount) {
  telling_failures([&] { buy(amount); });
}

}  // namespace zelvo::forge
