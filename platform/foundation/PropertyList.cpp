#include "platform/foundation/PropertyList.h"

namespace ns {

std::optional<Value> readPropertyListFile(const std::string&, Error*) { return std::nullopt; }
bool writePropertyListFile(const std::string&, const Value&, PlistFormat, Error*) { return false; }
std::optional<Value> propertyListFromData(std::string_view, Error*) { return std::nullopt; }
std::optional<Value> propertyListFromData(const Data&, Error*) { return std::nullopt; }
Data dataFromPropertyList(const Value&, PlistFormat) { return {}; }
bool isPropertyList(const Value&) { return false; }

}  // namespace ns
