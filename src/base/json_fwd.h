// The JSON type's names without the JSON library: for headers that only pass values
// through (references, declarations). Files that read, build or write JSON include json.h.
#pragma once

#include <stdexcept>

#include <nlohmann/json_fwd.hpp>

namespace zelvo {

// Member order is kept: every record the program writes lists its members in a fixed order.
using Json = nlohmann::ordered_json;

// Raised for JSON text that does not parse, or a value of the wrong type where a
// particular type is needed. Never an uncaught nlohmann exception.
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonList;

}  // namespace zelvo
