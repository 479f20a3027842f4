/*
 * Builds tables with one bit for each 16-bit code unit and trims text by them. The factories fill
 * a fresh table and then hand it to a set that shares it as const, so changes must come before
 * that hand-over. The standard sets are built on first call and kept; whitespaceAndNewlines()
 * starts from a copy of whitespace()'s table.
 */
#include "platform/foundation/CharacterSet.h"

#include <unicode/uchar.h>

namespace ns {

CharacterSet::CharacterSet() : bits_(std::make_shared<const Bits>()) {}

CharacterSet CharacterSet::range(char16_t first, char16_t last) {
    auto bits = std::make_shared<Bits>();
    // The counter is wider than char16_t so that last = 0xFFFF can end the loop; with first above
    // last the set is empty.
    for (uint32_t u = first; u <= last; ++u) bits->set(u);
    return CharacterSet(std::move(bits));
}

CharacterSet CharacterSet::characters(std::u16string_view text) {
    auto bits = std::make_shared<Bits>();
    for (char16_t c : text) bits->set(c);
    return CharacterSet(std::move(bits));
}

CharacterSet CharacterSet::characters(std::string_view ascii) {
    auto bits = std::make_shared<Bits>();
    // Where char is signed, a byte such as 0xE9 is negative and would become a huge index, on
    // which set() throws.
    for (char c : ascii) bits->set(static_cast<unsigned char>(c));
    return CharacterSet(std::move(bits));
}

static std::shared_ptr<std::bitset<0x10000>> byCategory(uint32_t mask) {
    auto bits = std::make_shared<std::bitset<0x10000>>();
    for (uint32_t u = 0; u < 0x10000; ++u) {
        if (U_MASK(u_charType(static_cast<UChar32>(u))) & mask) bits->set(u);
    }
    return bits;
}

const CharacterSet& CharacterSet::whitespace() {
    static const CharacterSet set = [] {
        auto bits = byCategory(U_GC_ZS_MASK);
        // Tab is a control character (Cc), so the Zs mask does not bring it in.
        bits->set(u'\t');
        return CharacterSet(std::move(bits));
    }();
    return set;
}

const CharacterSet& CharacterSet::whitespaceAndNewlines() {
    static const CharacterSet set = [] {
        auto bits = std::make_shared<Bits>(*whitespace().bits_);
        for (char16_t u = 0x0A; u <= 0x0D; ++u) bits->set(u);
        bits->set(0x85);
        bits->set(0x2028);
        bits->set(0x2029);
        return CharacterSet(std::move(bits));
    }();
    return set;
}

const CharacterSet& CharacterSet::alphanumerics() {
    static const CharacterSet set(byCategory(U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK));
    return set;
}

CharacterSet CharacterSet::unionWith(const CharacterSet& other) const {
    return CharacterSet(std::make_shared<const Bits>(*bits_ | *other.bits_));
}

CharacterSet CharacterSet::subtracting(const CharacterSet& other) const {
    return CharacterSet(std::make_shared<const Bits>(*bits_ & ~*other.bits_));
}

CharacterSet CharacterSet::inverted() const { return CharacterSet(std::make_shared<const Bits>(~*bits_)); }

std::u16string trimmingCharacters(std::u16string_view text, const CharacterSet& set) {
    // Text made up of members alone leaves b == e, which gives an empty string.
    std::size_t b = 0, e = text.size();
    while (b < e && set.contains(text[b])) ++b;
    while (e > b && set.contains(text[e - 1])) --e;
    return std::u16string(text.substr(b, e - b));
}

}  // namespace ns
