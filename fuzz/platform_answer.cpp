// Answers of the platform service as the worker, login and the commands read them: the
// worker client's JSON-first rule, then the lookups and table rows that the commands make
// of an answer, rendered as the console would show them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/console.h"
#include "base/http.h"
#include "base/json.h"
#include "forge/portal.h"
#include "api/client.h"
#include "api/earnings.h"
#include "api/login.h"

using namespace zelvo;

namespace {

// One table of the rows `make` builds from each entry of the answer's list, read as the
// record `Record`.
template <typename Record, typename Make>
void render_rows(const JsonList& list, Make make) {
  console::Table table;
  size_t columns = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const Json entry = list[i];
    std::vector<console::Text> row = make(Record::read(entry), i + 1);
    if (columns == 0) {
      columns = row.size();
      for (size_t i = 0; i < columns; ++i) table.add_column("c");
    }
    if (row.size() == columns) table.add_row(std::move(row));
  }
  if (columns != 0) (void)table.render(60);
}

void read_answer(const Json& answer, const std::string& body) {
  // The worker's records.
  Json tasks = first_present(answer, {"tasks"}, Json::array());
  if (tasks.is_array())
    for (const Json& entry : tasks)
      if (const Json* id = member(entry, "id")) (void)text_form(*id);
  const api::Task task = api::Task::read(answer);
  (void)api::kind_of(task);
  (void)text_form(task.paid);
  (void)text_form(api::Receipt::read(answer).earnings);
  (void)text_form(api::NodeRecord::read(answer).status);
  try {
    (void)api::Registration::read(answer).node_id.text();
  } catch (const api::MalformedResponseError&) {
  }

  // The portal commands' rows and figures.
  // The list as the commands read it: from the text, one element at a time.
  JsonList list = read_json_list(body, {"conversations", "results", "entries", "tickets", "data"});
  render_rows<api::Conversation>(list, [](const auto& e, size_t) { return forge::conversation_row(e); });
  render_rows<api::SearchHit>(list, [](const auto& e, size_t) { return forge::search_row(e); });
  render_rows<api::Ranking>(list, [](const auto& e, size_t i) { return forge::leaderboard_row(e, i); });
  render_rows<api::Ticket>(list, [](const auto& e, size_t) { return forge::ticket_row(e); });
  // The earnings report's rows, which refuse what they cannot show.
  for (size_t i = 0; i < list.size(); ++i) {
    const Json entry = list[i];
    try {
      (void)api::EarnedNode::read(entry).hourly_rate;
    } catch (const JsonError&) {
    }
    try {
      (void)api::Transaction::read(entry).amount;
    } catch (const JsonError&) {
    }
  }
  for (const char* key : {"points", "balance", "cost", "total_used"})
    (void)forge::figure(first_present(answer, {key}, 0), 2, "¥", " 积分");
  (void)forge::chat_border_style(first_present(answer, {"cost"}, 0));
  (void)forge::ticket_state_style(first_present(answer, {"status"}, ""));
  (void)forge::share_link(api::Shared::read(answer), "http://127.0.0.1:8787");
  (void)forge::find_scenario(first_present(answer, {"scenario"}, ""));
  (void)dump_line(answer, true);
  (void)dump_indented(answer, false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  http::Response response;
  response.status = data[0] < 128 ? 200 : 400 + data[0] % 128;
  response.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    (void)api::LoginAnswer::read(response, "http://127.0.0.1:8787");
  } catch (const api::MalformedResponseError&) {
  } catch (const api::PlatformError&) {
  }
  try {
    read_answer(api::interpret_response(response), response.body);
  } catch (const JsonError&) {
  } catch (const api::MalformedResponseError&) {
  } catch (const api::PlatformError&) {
  }
  return 0;
}
