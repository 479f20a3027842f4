#pragma once
// Immutable sets of UTF-16 code units, as the platform's character sets are used by scanners.
// Membership is tested per 16-bit code unit, so a character outside the Basic Multilingual Plane
// is seen as its two surrogate units (neither of which is a letter, digit or mark).
#include <bitset>
#include <memory>
#include <string>
#include <string_view>

namespace ns {

class CharacterSet {
public:
    CharacterSet();  // the empty set

    // U+first … U+last, both included.
    static CharacterSet range(char16_t first, char16_t last);
    // Every code unit of the text.
    static CharacterSet characters(std::u16string_view text);
    static CharacterSet characters(std::string_view ascii);

    // Space, tab and the other space separators (general category Zs).
    static const CharacterSet& whitespace();
    // whitespace() plus U+000A–U+000D, U+0085, U+2028 and U+2029.
    static const CharacterSet& whitespaceAndNewlines();
    // Letters, marks and digits of every script (general categories L, M and N).
    static const CharacterSet& alphanumerics();

    bool contains(char16_t unit) const { return bits_->test(unit); }
    bool isEmpty() const { return bits_->none(); }

    CharacterSet unionWith(const CharacterSet& other) const;
    CharacterSet subtracting(const CharacterSet& other) const;
    CharacterSet inverted() const;

    friend bool operator==(const CharacterSet& a, const CharacterSet& b) { return *a.bits_ == *b.bits_; }

private:
    using Bits = std::bitset<0x10000>;
    explicit CharacterSet(std::shared_ptr<const Bits> bits) : bits_(std::move(bits)) {}
    // Shared and never changed after construction, so copies are cheap and thread safe.
    std::shared_ptr<const Bits> bits_;
};

// The text without the members of the set at either end.
std::u16string trimmingCharacters(std::u16string_view text, const CharacterSet& set);

}  // namespace ns
