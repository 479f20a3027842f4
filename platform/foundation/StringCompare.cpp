#include "platform/foundation/StringCompare.h"

namespace ns {

int compareNumeric(std::string_view a, std::string_view b) { return a.compare(b); }
int compareCaseInsensitive(std::string_view a, std::string_view b) { return a.compare(b); }
int localizedCompare(std::string_view a, std::string_view b, const std::string&) { return a.compare(b); }
std::string toUpper(std::string_view s, const std::string&) { return std::string(s); }
std::string toLower(std::string_view s, const std::string&) { return std::string(s); }
size_t utf16Length(std::string_view s) { return s.size(); }
std::u16string utf8ToUtf16(std::string_view) { return {}; }
std::string utf16ToUtf8(std::u16string_view) { return {}; }

}  // namespace ns
