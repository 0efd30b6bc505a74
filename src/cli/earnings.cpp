// earnings: the user's nodes, balance and recent transactions from the platform.
#include <chrono>
#include <cmath>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "api/answer.h"
#include "api/earnings.h"
#include "api/paths.h"
#include "api/rows.h"
#include "api/session.h"
#include "base/console.h"
#include "base/http.h"
#include "base/json.h"
#include "base/exit_status.h"
#include "base/text.h"
#include "cli/commands.h"

namespace zelvo::cli {

namespace {

constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
constexpr size_t MAX_TRANSACTIONS = 10;

// A failure inside the report, with the steps it passed through, outermost first, and the
// kind of error where it arose.
class ReportFailure : public std::runtime_error {
 public:
  ReportFailure(const std::exception& cause, std::string step)
      : std::runtime_error(cause.what()), kind(type_name(cause)), steps{std::move(step)} {}

  std::string kind;
  std::vector<std::string> steps;

 private:
  static std::string type_name(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
  }
};

// Runs one step of the report; a failure in it carries the step's description outwards.
// A refused connection passes through untouched: it has its own message. `what` is the
// description, or what makes it when a failure needs it (a step taken for each of a
// million rows should not write a million descriptions).
template <typename What, typename F>
auto step(const What& what, F&& body) -> decltype(body()) {
  auto described = [&]() -> std::string {
    if constexpr (std::is_invocable_v<const What&>)
      return what();
    else
      return what;
  };
  try {
    return body();
  } catch (ReportFailure& failure) {
    failure.steps.insert(failure.steps.begin(), described());
    throw;
  } catch (const http::ConnectError&) {
    throw;
  } catch (const std::exception& e) {
    throw ReportFailure(e, described());
  }
}

// The answer by the report's rule: only 200 answers, and any other status is told apart by
// the report itself.
api::Reading traced_get(const api::Session& session, const std::string& path) {
  return step("请求 GET " + session.server + path, [&] {
    return api::read_answer(
        api::exchange(session, {.path = path, .timeout = REQUEST_TIMEOUT, .json_body = false}),
        api::REPORT_ANSWERS);
  });
}

Json parse_answer(const api::Reading& answer, const std::string& path) {
  return step("将 " + path + " 的应答读作 JSON", [&] { return parse_json(answer.text); });
}

// An answer that is a list, kept as its text: its rows are read one at a time.
template <typename Record>
api::Rows<Record> list_answer(api::Reading& answer, const std::string& path) {
  return step("将 " + path + " 的应答读作 JSON",
              [&] { return api::Rows<Record>(read_json_list(std::move(answer.text))); });
}

// Whole hours and minutes, rounded down (floor also below zero).
std::string online_time(double seconds) {
  double hours = std::floor(seconds / 3600);
  double minutes = std::floor((seconds - hours * 3600) / 60);
  return fmt::format(FMT_COMPILE("{:.0f}h{:.0f}m"), hours + 0.0, minutes + 0.0);
}

// A node without a rate yet is shown so, not as a rate of 0.
std::string hourly_rate(const api::EarnedNode& node) {
  if (!node.hourly_rate) return "—";
  return fmt::format(FMT_COMPILE("{:.2f}"), *node.hourly_rate);
}

template <typename Record>
void require_array(const api::Rows<Record>& answer, const std::string& what) {
  if (std::string_view(answer.whole_type()) != "array")
    throw JsonError(fmt::format("{}不是 JSON 数组，而是 {}", what, answer.whole_type()));
}

// An unstyled column whose cells stay whole while other columns can give room.
console::Column kept(std::string header, console::Keep keep) {
  console::Column c;
  c.header = std::move(header);
  c.keep = keep;
  return c;
}

// One node's row; fails on a node the report cannot show.
std::vector<console::Text> node_row(const api::Rows<api::EarnedNode>& nodes, size_t i) {
  auto what = [i] { return fmt::format("读取 {} 的第 {} 个节点", api::path::MY_DEVICES, i + 1); };
  return step(what, [&] {
    return nodes.with(i, [](const api::EarnedNode& node) {
      std::string status = text_form(node.status);
      return std::vector<console::Text>{
          console::Text(text_form(node.id)),
          console::Text(text_form(node.gpu_name)),
          console::Text(status, status == "online" ? "green" : "red"),
          console::Text(hourly_rate(node)),
          console::Text(fmt::format(FMT_COMPILE("{:.4f}"), node.total_earnings)),
          console::Text(online_time(node.online_seconds)),
      };
    });
  });
}

// The node table. Its rows are made while it is printed, so that a long list costs no
// more than one row; a node that cannot be shown fails before the first line goes out.
console::Table node_table(const api::Rows<api::EarnedNode>& nodes) {
  console::Table table;
  table.title("💰 收益概览");
  table.add_column("节点", "cyan");
  table.add_column("GPU", "yellow");
  table.add_column(kept("状态", console::Keep::Word));
  table.add_column(kept("时薪(¥)", console::Keep::Number));
  table.add_column(kept("总收益(¥)", console::Keep::Number));
  table.add_column(kept("在线时长", console::Keep::Number));
  require_array(nodes, std::string(api::path::MY_DEVICES) + " 的应答");
  table.add_rows(nodes.size(), [&nodes](size_t i) { return node_row(nodes, i); });
  return table;
}

console::Table transaction_table(const api::Rows<api::Transaction>& transactions) {
  console::Table table;
  table.title("📋 最近交易记录");
  table.add_column("时间");
  table.add_column(kept("类型", console::Keep::Word));
  table.add_column(kept("金额(¥)", console::Keep::Number));
  table.add_column("说明");
  for (size_t i = 0; i < transactions.size() && i < MAX_TRANSACTIONS; ++i) {
    step(fmt::format("读取 {} 的第 {} 条交易", api::path::MY_EARNINGS, i + 1), [&] {
      transactions.with(i, [&table](const api::Transaction& tx) {
        std::string type = text_form(tx.type);
        table.add_row({
            console::Text(take_code_points(text_form(tx.created_at), 19)),
            console::Text(type),
            console::Text(fmt::format("{:.4f}", tx.amount), type == "earning" ? "green" : "red"),
            console::Text(take_code_points(text_form(tx.description), 30)),
        });
      });
    });
  }
  return table;
}

// The whole report; false when a part of it could not be read and the command is to end
// with exit status 1 after what it could show.
bool report(const api::Session& session) {
  auto& con = console::out();

  api::Reading devices = traced_get(session, api::path::MY_DEVICES);
  if (!devices.answered()) {
    con.print("[red]获取节点信息失败: {}[/]", devices.text);
    return false;
  }
  auto nodes = list_answer<api::EarnedNode>(devices, api::path::MY_DEVICES);

  const api::Reading me = traced_get(session, api::path::ME);
  const std::string reading_user = fmt::format("从 {} 读取用户", api::path::ME);
  api::Account account;
  if (me.answered()) {
    const Json user = parse_answer(me, api::path::ME);
    account = step(reading_user, [&] { return api::Account::read(user); });
  }

  print_logo();
  step("生成节点表格", [&] { con.print(node_table(nodes)); });
  // Every node has been shown, so each one's earnings read as a number.
  double total = 0;
  for (size_t i = 0; i < nodes.size(); ++i)
    total += nodes.with(i, [](const api::EarnedNode& node) { return node.total_earnings; });
  // A long list of nodes is let go before the transactions, which may be as long, arrive.
  nodes = api::Rows<api::EarnedNode>(JsonList());
  // A balance that could not be read is said so, never shown as a made-up zero.
  const bool balance_read = me.answered();
  if (balance_read) {
    double balance = step(reading_user, [&] { return account.balance(); });
    con.print("\n📊 账户余额: [bold green]¥{:.4f}[/]", balance);
  } else {
    con.print("\n[yellow]⚠️ 无法读取账户余额 (HTTP {})[/]", me.status);
  }
  con.print("📊 节点总收益: [bold green]¥{:.4f}[/]", total);

  api::Reading earnings = traced_get(session, api::path::MY_EARNINGS);
  if (!earnings.answered()) return balance_read;
  auto transactions = list_answer<api::Transaction>(earnings, api::path::MY_EARNINGS);
  if (!transactions.whole_truthy()) return balance_read;
  console::Table tx_view = step("生成交易表格", [&] {
    require_array(transactions, std::string(api::path::MY_EARNINGS) + " 的应答");
    return transaction_table(transactions);
  });
  con.print(tx_view);
  return balance_read;
}

void print_failure(const ReportFailure& failure) {
  auto& con = console::out();
  con.print("[red]❌ 错误: {}[/]", failure.what());
  con.print(console::Text("故障追踪 (由外到内):", "dim"));
  con.print(console::Text("  in cmd_earnings", "dim"));
  for (const auto& s : failure.steps) con.print(console::Text("  步骤: " + s, "dim"));
  con.print(console::Text(fmt::format("  {}: {}", failure.kind, failure.what()), "dim"));
}

}  // namespace

void cmd_earnings() {
  auto& con = console::out();
  const api::Session session = api::require_login();
  try {
    if (report(session)) return;
  } catch (const http::ConnectError& e) {
    con.print("[red]❌ 无法连接服务器: {}[/]", session.server);
    con.print("[dim]   原因: {}[/]", e.what());
  } catch (const ReportFailure& failure) {
    print_failure(failure);
  } catch (const std::exception& e) {
    print_failure(ReportFailure(e, "显示报告"));
  }
  throw ExitStatus{1};
}

}  // namespace zelvo::cli
