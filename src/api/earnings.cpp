#include "api/earnings.h"

#include <string_view>

#include <fmt/format.h>

#include "api/messages.h"

namespace zelvo::api {

namespace {

// The fallbacks of the rows, made once: a list may hold millions of rows.
const Json NO_TEXT = "";
const Json DASH = "-";
const Json UNKNOWN = "unknown";

// A figure: absent or null reads as 0, anything but a JSON number fails.
double figure(const Json* value, std::string_view key) {
  if (!value || value->is_null()) return 0;
  if (!value->is_number())
    throw JsonError(fmt::format(fmt::runtime(msg::MEMBER_NOT_NUMBER), key, dump_line(*value, false)));
  return value->get<double>();
}

double figure(const Json& obj, std::string_view key) {
  return figure(member(obj, key), key);
}

// The member when it is present and not null, else `fallback`.
const Json& shown(const Json& obj, std::string_view key, const Json& fallback) {
  const Json* v = member(obj, key);
  return v && !v->is_null() ? *v : fallback;
}

void require_object(const Json& value, const char* what) {
  if (!value.is_object())
    throw JsonError(fmt::format(fmt::runtime(msg::NOT_AN_OBJECT), what, value.type_name()));
}

}  // namespace

EarnedNode EarnedNode::read(const Json& node) {
  require_object(node, msg::NODE);
  const Json* id = member(node, "id");
  if (!id) throw JsonError(msg::NODE_WITHOUT_ID);
  // The figures are checked in the order the row shows them, so that a node with several
  // bad ones names the same one each time.
  const double earned = figure(node, "total_earnings");
  const Json* rate = member(node, "hourly_rate");
  std::optional<double> hourly;
  if (!rate || !rate->is_null()) hourly = figure(rate, "hourly_rate");
  return {.id = *id,
          .gpu_name = shown(node, "gpu_name", DASH),
          .status = shown(node, "status", UNKNOWN),
          .total_earnings = earned,
          .hourly_rate = hourly,
          .online_seconds = figure(node, "online_seconds")};
}

Transaction Transaction::read(const Json& entry) {
  require_object(entry, msg::TRANSACTION);
  return {.created_at = first_nonempty(entry, {"created_at"}, NO_TEXT),
          .type = shown(entry, "type", DASH),
          .amount = figure(entry, "amount"),
          .description = first_nonempty(entry, {"description"}, DASH)};
}

double Account::balance() const {
  return figure(&credit_balance, "credit_balance");
}

Account Account::read(const Json& answer) {
  require_object(answer, msg::ANSWER);
  return {.credit_balance = first_present(answer, {"credit_balance"}, nullptr)};
}

}  // namespace zelvo::api
