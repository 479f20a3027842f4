#pragma once
#include <optional>
#include <string>

#include "platform/foundation/StringCompare.h"
#include "platform/foundation/TextScanner.h"
#include "src/foundation/headers/CVRFC2822Scanner.h"

// A header scanner over UTF-8 text with the empty skip set the header scanners run with.
inline CVRFC2822Scanner headerScanner(const std::string& text) {
    CVRFC2822Scanner s(text);
    s.setCharactersToBeSkipped(std::nullopt);
    return s;
}

inline std::string u8(const std::u16string& s) { return ns::utf16ToUtf8(s); }
