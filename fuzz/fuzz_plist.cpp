// Property lists in both forms: any bytes give a value or none; a value read either way can be
// written in both forms (or is refused), and what is written reads back.
#include "fuzz/FuzzSupport.h"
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
        if (writable && !ns::propertyListFromData(bytes)) std::abort();
    }
    return 0;
}
