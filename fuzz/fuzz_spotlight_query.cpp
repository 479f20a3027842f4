// Query texts for the message index, and message files as the index reads them: any bytes give a
// query or a refusal that says where and why (never a crash, never unbounded recursion); a query
// that reads evaluates on an item with every kind of value, and its negation answers the opposite.
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/spotlight/MDQueryText.h"
#include "platform/spotlight/MessageIndex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto query = spotlight::parseQueryText(bytes, &error);
    if (!query) {
        if (error.rfind("at ", 0) != 0) std::abort();
    } else {
        static const ns::Dictionary attributes{
            {"kMDItemSubject", ns::Value("Quarterly plan für Zürich")},
            {"kMDItemKeywords", ns::Value(ns::Array{ns::Value("Work"), ns::Value("it's")})},
            {"kMDItemIsJunk", ns::Value(int64_t{0})},
            {"kMDItemFSSize", ns::Value(1.5)},
        };
        const std::string body(bytes.substr(0, 64));
        spotlight::ItemValues item;
        item.value = [&](const std::string& name) {
            if (name == "kMDItemTextContent") return ns::Value(body);
            auto it = attributes.find(name);
            return it == attributes.end() ? ns::Value() : it->second;
        };
        item.anyText = [&](const std::function<bool(std::string_view)>& test) { return test(body); };
        const bool answer = spotlight::evaluateQuery(query, item);
        auto negated = spotlight::parseQueryText("!(" + std::string(bytes) + ")", &error);
        if (negated && spotlight::evaluateQuery(negated, item) == answer) std::abort();
    }
    const auto text = spotlight::messageTextOfEmlx(bytes);
    if (text.subject.size() > size || text.from.size() > size) std::abort();
    return 0;
}
