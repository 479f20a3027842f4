// Header blocks: any bytes give a header dictionary, and from it a tag id.
#include "fuzz/FuzzSupport.h"
#include <string_view>

#include "src/database/DisembodiedMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto headers =
        DisembodiedMessage::headerDictionaryFromData(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)DisembodiedMessage::shaIDFromHeaderDictionary(headers);
    (void)firstHeaderInDictionaryForKey(headers, "subject");
    return 0;
}
