// The records of the earnings report: the user's nodes, the recent transactions and the
// account. The report shows its figures as numbers, so a figure that is no JSON number
// (a number in a string is none to the platform either) makes the record unreadable:
// read() fails with JsonError saying which member it was.
#pragma once

#include <optional>

#include "base/json.h"

namespace zelvo::api {

// A row of the user's nodes; a view into the element it was read from, as the workshop's
// rows are. read() also fails on an element that is no object or has no id.
struct EarnedNode {
  const Json& id;
  const Json& gpu_name;   // "-" when missing or null
  const Json& status;     // "unknown" when missing or null
  double total_earnings;  // the three figures are 0 when missing or null
  // nullopt when null: the platform gives no rate until a node has been online for a
  // while, and that is no rate of 0.
  std::optional<double> hourly_rate;
  double online_seconds;

  static EarnedNode read(const Json& node);
  static EarnedNode read(Json&&) = delete;
};

// A row of the recent transactions. read() also fails on an element that is no object.
struct Transaction {
  const Json& created_at;   // the first non-empty one; "" when none is
  const Json& type;         // "-" when missing or null
  double amount;            // 0 when missing or null
  const Json& description;  // "-" when missing or empty

  static Transaction read(const Json& entry);
  static Transaction read(Json&&) = delete;
};

// The user's account. read() fails on an answer that is no object; the balance is looked
// at only when it is shown, so a balance that cannot be read fails then.
struct Account {
  Json credit_balance;  // null when missing

  // The balance, 0 when missing or null.
  double balance() const;

  static Account read(const Json& answer);
};

}  // namespace zelvo::api
