#include "platform/foundation/Value.h"

namespace ns {

Value::Value(ns::Array a) : v_(Box<ns::Array>(std::move(a))) {}
Value::Value(ns::Dictionary d) : v_(Box<ns::Dictionary>(std::move(d))) {}

bool Value::asBool() const { return false; }
int64_t Value::asInteger() const { return 0; }
double Value::asReal() const { return 0; }
const std::string& Value::asString() const { static const std::string e; return e; }
ns::Date Value::asDate() const { return {}; }
const ns::Data& Value::asData() const { static const ns::Data e; return e; }
const ns::Array& Value::asArray() const { static const ns::Array e; return e; }
const ns::Dictionary& Value::asDictionary() const { static const ns::Dictionary e; return e; }
ns::Array* Value::mutableArray() { return nullptr; }
ns::Dictionary* Value::mutableDictionary() { return nullptr; }
bool Value::boolValue() const { return false; }
int64_t Value::integerValue() const { return 0; }
double Value::doubleValue() const { return 0; }
std::string Value::stringValue() const { return {}; }
const Value& Value::operator[](const std::string&) const { static const Value n; return n; }
size_t Value::count() const { return 0; }
bool operator==(const Value& a, const Value& b) { return a.kind() == b.kind(); }
std::string Value::description() const { return {}; }

}  // namespace ns
