// forge points, forge buy.
#include <cmath>

#include "base/args.h"
#include "forge/commands.h"
#include "forge/portal.h"

namespace zelvo::forge {

using console::markup;
using console::out;

void cmd_forge_points(const Args&) {
  Json config = require_auth();
  Json answer = api_get(config, "/api/forge/points");
  std::string points = figure(first_present(answer, {"points", "balance", "credit"}, 0), 2);
  std::string used = figure(first_present(answer, {"total_used", "used"}, 0), 2);
  std::string earned = figure(first_present(answer, {"total_earned", "earned"}, 0), 2);
  console::Panel panel(markup(
      "\n   💰 当前积分:  [bold green]{}[/]\n   📊 累计消耗:  [yellow]{}[/]\n   📈 累计获得:  [cyan]{}[/]\n",
      points, used, earned));
  panel.title("💎 超算工坊 · 积分概览").border_style("green").padding(0, 2);
  out().print(panel);
}

void cmd_forge_buy(const Args& args) {
  Json config = require_auth();
  if (args.amount <= 0) {
    say("[red]❌ 充值金额必须大于0[/]");
    return;
  }
  const std::string amount = float_repr(args.amount);
  // Infinity and NaN have no JSON form; nothing sensible can be ordered with them.
  if (!std::isfinite(args.amount)) {
    say("[red]❌ 充值金额无效: {}[/]", amount);
    return;
  }
  say("[bold]💳 正在充值 [cyan]{}[/] 积分...[/]", amount);
  Json answer = api_post(config, "/api/forge/points/buy", {{"amount", args.amount}});

  Json balance = first_present(answer, {"balance", "points", "new_balance"}, 0);
  if (truthy(balance)) {
    say("\n[bold green]✅ 充值成功！[/]");
    say("   充值: [yellow]{}[/] 积分", amount);
    say("   当前余额: [bold green]{}[/] 积分", figure(balance, 2));
    return;
  }
  Json pay_url = first_present(answer, {"pay_url", "url"}, "");
  if (truthy(pay_url)) {
    say("\n[bold yellow]⏳ 请完成支付:[/]");
    console::Panel panel{console::Text(text_form(pay_url))};
    panel.title("🔗 支付链接").border_style("yellow");
    out().print(panel);
    return;
  }
  say("[green]✅ 充值请求已提交[/]");
  say("[dim]{}[/]", dump_line(answer, false));
}

}  // namespace zelvo::forge
