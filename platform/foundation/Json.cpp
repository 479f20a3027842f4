#include "platform/foundation/Json.h"

namespace ns {

std::optional<Value> parseJSON(std::string_view, Error*) { return std::nullopt; }
std::string toJSON(const Value&, bool) { return {}; }

}  // namespace ns
