// forge list, forge new, forge chat.
#include <memory>

#include "base/exit_status.h"
#include "forge/commands.h"
#include "forge/messages.h"
#include "forge/portal.h"

namespace zelvo::forge {

using console::Column;
using console::Justify;
using console::Keep;
using console::markup;
using console::out;

namespace {

void list_conversations() {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  const api::Rows<api::Conversation> list = api::conversations(session);
  if (list.empty()) {
    out().print("[yellow]📭 暂无对话[/]");
    return;
  }

  console::Table table;
  table.title(markup("📋 超算工坊 · 对话列表 [dim](共 {} 条)[/]", list.size()))
      .box(console::Box::Rounded)
      .header_style("bold cyan")
      .border_style("blue")
      .add_column(Column{"ID", "dim", Justify::Left, 6, {}})
      .add_column(Column{"场景", "", Justify::Left, 14, {}, false, Keep::Word})
      .add_column(Column{"标题", "", Justify::Left, {}, 20})
      .add_column(Column{"最后消息", "", Justify::Left, {}, 30})
      .add_column(Column{"消息数", "", Justify::Right, 8, {}, false, Keep::Number})
      .add_column(Column{"更新时间", "", Justify::Left, 16, {}});
  table.add_rows(list.size(), [&](size_t i) { return list.with(i, conversation_row); });
  out().print(table);
}

void new_conversation(const std::string& scenario) {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  const Scenario* s = find_scenario(scenario);
  if (!s) {
    out().print("[red]❌ 无效场景: '{}'[/]", scenario);
    out().print("   可用场景: {}", scenario_keys());
    throw ExitStatus{1};
  }
  auto scenario_line = [&] { out().print("   场景: {} {}", s->icon, s->label); };
  out().print("[bold]🚀 创建新对话...[/]");
  scenario_line();

  const Json id = api::new_conversation(session, s->key).id;
  if (!truthy(id)) {
    out().print("[red]❌ 创建失败，服务器未返回对话ID[/]");
    throw ExitStatus{1};
  }
  const std::string id_text = text_form(id);
  out().print("\n[bold green]✅ 对话已创建！[/]");
  out().print("   ID: [cyan]{}[/]", id_text);
  scenario_line();
  out().print("   💡 发送消息: [bold]zelvo forge chat {} \"你的消息\"[/]", id_text);
}

void chat(const std::string& conv_id, const std::string& message) {
  const api::Session session = api::require_login(WORKSHOP_LOGIN);
  if (conv_id.empty() || conv_id == "." || conv_id == "..") {
    out().print(msg::INVALID_CONVERSATION_ID, conv_id);
    throw ExitStatus{1};
  }
  out().print("[bold]💬 发送消息到对话 [cyan]{}[/]...[/]", conv_id);
  const api::ChatReply answer = api::chat(session, conv_id, message);
  if (!truthy(answer.reply)) {
    out().print("[yellow]⚠️ 未收到回复[/]");
    out().print("[dim]原始响应: {}[/]", dump_line(answer.whole, false));
    throw ExitStatus{1};
  }
  console::Panel panel(console::Text(text_form(answer.reply), "white"));
  panel.title(markup("🤖 回复 [dim]| 消耗: [bold yellow]{}[/] 积分[/]", figure(answer.cost, 2)))
      .border_style(chat_border_style(answer.cost))
      .padding(1, 2);
  out().print(panel);
}

}  // namespace

void cmd_forge_list() {
  telling_failures([] { list_conversations(); });
}

void cmd_forge_new(const std::string& scenario) {
  telling_failures([&] { new_conversation(scenario); });
}

void cmd_forge_chat(const std::string& conv_id, const std::string& message) {
  telling_failures([&] { chat(conv_id, message); });
}

}  // namespace zelvo::forge
