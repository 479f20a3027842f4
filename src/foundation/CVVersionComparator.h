#pragma once
// Orders version texts part by part: digits and non-digits form runs and every period is a part of
// its own ("4.2b3" → 4 . 2 b 3). At one position a text part < a period < a number; numbers
// compare by value, texts literally. When the shorter version runs out, a text part next in the
// longer one makes it the smaller (1.0b1 < 1.0), anything else the greater (1.0 < 1.0.1).
#include <string>
#include <vector>

class CVVersionComparator {
public:
    enum CharacterType { Number = 0, String = 1, Period = 2 };

    static CVVersionComparator& defaultComparator();

    CharacterType typeOfCharacter(const std::string& character) const;
    std::vector<std::string> splitVersionString(const std::string& version) const;
    // −1 when a comes before b, 0 when equal, 1 when a comes after b.
    int compareVersion(const std::string& a, const std::string& b) const;
};
