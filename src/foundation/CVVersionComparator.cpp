/*
 * Compares two version texts by cutting them into parts and walking both lists in step until a
 * pair differs; if none does, the first surplus part of the longer list decides.
 */
#include "src/foundation/CVVersionComparator.h"

#include <cctype>

#include "platform/foundation/Value.h"

CVVersionComparator& CVVersionComparator::defaultComparator() {
    static CVVersionComparator* shared = new CVVersionComparator();
    return *shared;
}

// Looks at the first character only, which is enough for whole parts because splitVersionString
// never mixes types in one. The cast is needed since isdigit is undefined for negative char
// values.
CVVersionComparator::CharacterType CVVersionComparator::typeOfCharacter(const std::string& character) const {
    if (character == ".") return Period;
    if (!character.empty() && std::isdigit(static_cast<unsigned char>(character[0]))) return Number;
    return String;
}

std::vector<std::string> CVVersionComparator::splitVersionString(const std::string& version) const {
    std::vector<std::string> parts;
    if (version.empty()) return parts;
    std::string part(1, version[0]);
    CharacterType previous = typeOfCharacter(part);
    for (size_t i = 1; i < version.size(); ++i) {
        std::string character(1, version[i]);
        CharacterType type = typeOfCharacter(character);
        // The second test cuts after a period even when another follows, so "1..2" gives 1 . . 2.
        if (type != previous || previous == Period) {
            parts.push_back(part);
            part = character;
        } else {
            part += character;
        }
        previous = type;
    }
    parts.push_back(part);
    return parts;
}

int CVVersionComparator::compareVersion(const std::string& a, const std::string& b) const {
    auto partsA = splitVersionString(a), partsB = splitVersionString(b);
    // The rank of a type at one position: string < period < number.
    auto rank = [](CharacterType t) { return t == String ? 0 : t == Period ? 1 : 2; };
    size_t n = std::min(partsA.size(), partsB.size());
    for (size_t i = 0; i < n; ++i) {
        CharacterType ta = typeOfCharacter(partsA[i]), tb = typeOfCharacter(partsB[i]);
        if (ta != tb) return rank(ta) < rank(tb) ? -1 : 1;
        if (ta == Number) {
            // Compared as numbers of any length: without leading zeros, the longer is the greater.
            auto digits = [](const std::string& s) {
                // "007" becomes "7", and "000" becomes empty, which equals "0" and is shorter than
                // any other number.
                size_t first = s.find_first_not_of('0');
                return first == std::string::npos ? std::string() : s.substr(first);
            };
            std::string da = digits(partsA[i]), db = digits(partsB[i]);
            if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
            if (int c = da.compare(db)) return c < 0 ? -1 : 1;
        } else if (ta == String) {
            if (int c = partsA[i].compare(partsB[i])) return c < 0 ? -1 : 1;
        }
    }
    if (partsA.size() == partsB.size()) return 0;
    const auto& longer = partsA.size() > partsB.size() ? partsA : partsB;
    bool longerIsSmaller = typeOfCharacter(longer[n]) == String;
    bool aIsLonger = partsA.size() > partsB.size();
    // For 1.0b1 against 1.0, n is 3 and the surplus part is "b", so both flags are true and the
    // result is -1. For 1.0.1 against 1.0 the surplus is a period, only aIsLonger is true, and the
    // result is 1.
    return (aIsLonger != longerIsSmaller) ? 1 : -1;
}
