// A list answer whose rows are read into records one at a time.
#pragma once

#include <cstddef>
#include <utility>

#include "base/json.h"

namespace zelvo::api {

// A list answer, kept as its text; a row's record is read from an element parsed for the
// one use, so a list of millions of rows costs about its text. Several threads may read
// rows at once.
template <typename Record>
class Rows {
 public:
  explicit Rows(JsonList list) : list_(std::move(list)) {}
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  // What the answer was as a whole, when it held no list: see JsonList.
  const char* whole_type() const { return list_.whole_type(); }
  bool whole_truthy() const { return list_.whole_truthy(); }
  // What `use` makes of row i's record, which lives only for the call.
  template <typename Use>
  auto with(size_t i, Use&& use) const {
    const Json entry = list_[i];
    return use(Record::read(entry));
  }

 private:
  JsonList list_;
};

}  // namespace zelvo::api
