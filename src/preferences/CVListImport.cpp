/*
 * Turns the bytes of an imported file into project entries or keywords. Both readers try a
 * property-list array first and fall back to text lines only when the bytes are not one, so an
 * array of the wrong shape is never read as text.
 */
#include "src/preferences/CVListImport.h"

#include <string_view>

#include "platform/foundation/PropertyList.h"

namespace {

// The property-list array of the bytes, or nullopt when they are not one.
std::optional<ns::Array> plistArray(const std::string& bytes) {
    auto plist = ns::propertyListFromData(std::string_view(bytes));
    if (!plist || !plist->isArray()) return std::nullopt;
    return plist->asArray();
}

// Only the first element is judged, so a mixed array can pass; each reader then filters the
// remaining elements itself.
bool isEntryList(const ns::Array& array) {
    return !array.empty() && array.front().isDictionary() && !array.front()["title"].isNull();
}

}  // namespace

std::vector<std::string> CVImportLines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    // Start may equal the size, so "a\n" makes one more pass with an empty line, which is dropped;
    // the next start of 3 ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

CVListImport CVReadProjectImport(const std::string& bytes) {
    CVListImport out;
    if (auto array = plistArray(bytes)) {
        out.fromPropertyList = true;
        // The flag is already set, so a caller can tell an unsuitable property list from an empty
        // text.
        if (isEntryList(*array))
            for (const auto& e : *array)
                if (e.isDictionary()) out.entries.push_back(e);
        return out;
    }
    for (auto& line : CVImportLines(bytes)) out.entries.emplace_back(ns::Dictionary{{"title", ns::Value(line)}});
    return out;
}

CorvaneKeywordList CVReadKeywordImport(const std::string& bytes) {
    CorvaneKeywordList out;
    constexpr int32_t kSource = kCVKeywordSourcePreferred | kCVKeywordSourceLocal;
    if (auto array = plistArray(bytes)) {
        if (!isEntryList(*array)) return out;
        for (const auto& entry : *array)
            if (auto k = CorvaneKeyword::keywordWithDictionaryRepresentation(entry)) {
                k->setSource(kSource);
                out.push_back(k);
            }
        return out;
    }
    for (const auto& line : CVImportLines(bytes)) {
        auto k = CorvaneKeyword::make();
        k->setTitle(line);
        k->setSource(kSource);
        out.push_back(k);
    }
    return out;
}
