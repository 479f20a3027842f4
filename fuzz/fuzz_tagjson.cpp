// Tag JSON: the strict, the tolerant and the rebuild tool's readers, and writing what they read.
#include "fuzz/FuzzSupport.h"
#include <string_view>

#include "src/tagdata/CVTagJSON.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto strict = CVDictionaryWithJsonString(text)) {
        (void)jsonStringWithCVDictionary(*strict);
        (void)corvaneJSON(*strict);
    }
    if (auto tolerant = dictionaryWithTagJson(text)) (void)CVjsonStringValue(*tolerant);
    (void)corvaneJSON(dictionaryWithCorvaneJSON(text));
    return 0;
}
