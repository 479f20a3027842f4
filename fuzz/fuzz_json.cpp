// ns::parseJSON and its writer: any bytes give a value or none, and a value written and read again
// is the same value.
#include "fuzz/FuzzSupport.h"
#include "fuzz/SameValue.h"
#include <cstdlib>
#include <string_view>

#include "platform/foundation/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto value = ns::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    auto again = ns::parseJSON(ns::toJSON(*value));
    if (!again || !cvfuzz::sameValue(*value, *again, 0)) std::abort();
    return 0;
}
