/*
 * Orders version texts by cutting each into typed parts and comparing these pairwise. partsOf does
 * the cutting, compareVersions finds the first pair that differs or judges what is left over, and
 * isVersionText is a separate, stricter test of the text's form.
 */
#include "platform/softwareupdate/VersionComparator.h"

#include <vector>

namespace softwareupdate {

namespace {

enum class Kind { Number, Letters, Separator };

// The text is a view into the version being compared, so a part must not outlive that string.
struct Part {
    Kind kind;
    std::string_view text;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

Kind kindOf(char c) { return isDigit(c) ? Kind::Number : isLetter(c) ? Kind::Letters : Kind::Separator; }

// "6.0b101" gives five parts: "6", ".", "0", "b", "101". Separators are never joined, so ".."
// gives two.
std::vector<Part> partsOf(std::string_view version) {
    std::vector<Part> parts;
    size_t i = 0;
    while (i < version.size()) {
        const Kind kind = kindOf(version[i]);
        size_t end = i + 1;
        if (kind != Kind::Separator)
            while (end < version.size() && kindOf(version[end]) == kind) ++end;
        parts.push_back({kind, version.substr(i, end - i)});
        i = end;
    }
    return parts;
}

int sign(int value) { return value < 0 ? -1 : value > 0 ? 1 : 0; }

// Digits of any length, without converting (no overflow): fewer significant digits is smaller.
int compareNumbers(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // Leading zeros are gone, so more digits means a larger number, and at equal length text order
    // is numeric order: "007" against "10" compares "7" with "10" and gives -1.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return sign(a.compare(b));
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    const std::vector<Part> left = partsOf(a), right = partsOf(b);
    const size_t common = std::min(left.size(), right.size());
    for (size_t i = 0; i < common; ++i) {
        const Part& l = left[i];
        const Part& r = right[i];
        if (l.kind == r.kind) {
            int order = 0;
            if (l.kind == Kind::Number) order = compareNumbers(l.text, r.text);
            if (l.kind == Kind::Letters) order = sign(l.text.compare(r.text));
            // Two separators leave order at 0, so "6-0" equals "6.0".
            if (order != 0) return order;
            continue;
        }
        if (l.kind == Kind::Letters) return -1;
        if (r.kind == Kind::Letters) return 1;
        return l.kind == Kind::Number ? 1 : -1;
    }
    if (left.size() == right.size()) return 0;
    const bool leftLonger = left.size() > right.size();
    // The sizes differ, so index common exists in the longer list and is its first unmatched part.
    const Part& next = leftLonger ? left[common] : right[common];
    const bool longerIsNewer = next.kind != Kind::Letters;
    // "6.0" against "6.0b100": the left is shorter and the next part is letters, so both flags are
    // false and the result is 1.
    return leftLonger == longerIsNewer ? 1 : -1;
}

bool isVersionText(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    bool digit = false;
    for (char c : text) {
        if (!isDigit(c) && !isLetter(c) && c != '.' && c != '-' && c != '_') return false;
        digit = digit || isDigit(c);
    }
    return digit;
}

}  // namespace softwareupdate
