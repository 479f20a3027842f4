// Property lists in both forms: any bytes give a value or none; a value read either way can be
// written in both forms (or is refused), and what is written reads back as the same value (dates
// to the microsecond in the binary form, to the second in XML, which keeps no fraction).
#include "fuzz/FuzzSupport.h"
#include "fuzz/SameValue.h"
#include <cstdlib>
#include <string_view>

#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto value = ns::propertyListFromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    const bool writable = ns::isPropertyList(*value);
    for (auto format : {ns::PlistFormat::XML, ns::PlistFormat::Binary}) {
        ns::Data bytes = ns::dataFromPropertyList(*value, format);
        if (bytes.empty() != !writable) std::abort();
        if (!writable) continue;
        auto again = ns::propertyListFromData(bytes);
        const double dateResolution = format == ns::PlistFormat::XML ? 1.0 : 2e-6;
        if (!again || !cvfuzz::sameValue(*value, *again, dateResolution)) std::abort();
    }
    return 0;
}
