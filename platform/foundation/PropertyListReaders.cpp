/*
 * Turns the bytes of a property list, binary or XML, into a Value tree and reports through a
 * ReadResult: a value or an error, plus how many inner values were dropped and why the first one
 * was. A value that cannot be represented is dropped and reading goes on; damage to the structure
 * or too much nesting sets fatal_, which each level of the recursion checks before it goes on. The
 * binary reader must read the trailer first, then follows object numbers through the offset table.
 * XML is tried first by a strict reader working on the raw bytes, then by one over a pugixml tree.
 * Both share the helpers for text, numbers and dates, so a rule changed there changes for both. A
 * reader object serves one read and only views the bytes.
 */
#include "platform/foundation/PropertyListReaders.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/StringCompare.h"

namespace ns::plist_detail {

namespace {

// Deeper nesting than this is refused, so a hostile document cannot exhaust the stack.
constexpr int kMaxDepth = 512;

// Why a text cannot be a string value, or nullptr when it can.
const char* stringProblem(std::string_view text) {
    // Tested apart from the encoding, because U+0000 is itself valid UTF-8 and would pass the next
    // check.
    if (text.find('\0') != std::string_view::npos) return "a string holds U+0000";
    if (!isValidUTF8(text)) return "a string is not valid UTF-8";
    return nullptr;
}

// Why a date cannot be kept, or nullptr when it can. The range test is negated as a whole so that
// NaN, for which both comparisons are false, is refused too.
const char* dateProblem(double seconds) {
    if (!(seconds >= kEarliestDate && seconds < kLatestDate)) return "a date is outside the years 1 to 9999";
    return nullptr;
}

// Collects the values left out of one document.
class Drops {
public:
    // Writes straight into the reader's result, so the count and the first reason are there for
    // the caller even when the read fails later.
    explicit Drops(ReadResult& result) : result_(result) {}
    void note(const std::string& why) {
        // The old count is compared, so the reason is stored for the first drop only; later drops
        // just raise the count.
        if (result_.dropped++ == 0) result_.firstDropped = why;
    }

private:
    ReadResult& result_;
};

// ---- Binary -------------------------------------------------------------------------------------

uint64_t bigEndian(const unsigned char* p, std::size_t n) {
    // Reads n bytes, the highest first: 01 00 gives 256. With n above 8 the leading bytes would be
    // shifted out, so callers keep to 8, and they check the bounds beforehand.
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The bits are copied with memcpy because reading an integer through a double pointer is undefined
// behaviour.
double bigEndianDouble(const unsigned char* p) {
    const uint64_t bits = bigEndian(p, 8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Reads one binary list. Objects refer to each other by number; offsetOf turns a number into a
// position, and object() decodes what stands there, calling itself through collection() for what
// is inside. Use one instance for one call of read() or readKeyValues(), since fatal_, expanded_
// and keyedTop_ are not reset.
class BinaryReader {
public:
    BinaryReader(std::string_view bytes, ReadResult& result)
        : data_(reinterpret_cast<const unsigned char*>(bytes.data())),
          size_(bytes.size()),
          result_(result),
          drops_(result) {}

    // Decodes the whole list from its top object. On failure result_.value stays empty and
    // result_.error says why.
    void read() {
        if (!readTrailer()) return;
        std::string why;
        auto value = object(top_, 0, &why);
        // Comes before the test of value: after a fatal stop the error is already set, and the
        // message below would replace it.
        if (fatal_) return;
        if (!value) {
            result_.error = "The property list's top value cannot be represented: " + why;
            return;
        }
        result_.value = std::move(value);
    }

    // The values under `keys` of the top dictionary, each in its key's slot of `values` (null where
    // it holds none): the other keys are compared where they stand, and their values are not read.
    // Where a key stands twice, its last value is kept.
    bool readKeyValues(const std::vector<std::string>& keys, std::vector<Value>& values) {
        // Slots that exist already keep what the previous call left in them, which overwriteText
        // relies on to reuse a string's storage.
        values.resize(keys.size());
        // The slots are kept from the call before: a text read into a slot that held one is written
        // over in place, and the slots not filled are emptied at the end. Beyond 64 keys the slots
        // are emptied first.
        const bool tracked = keys.size() <= 64;
        // Bit i is set once slot i has a value from this document: filling slot 3 sets the bit
        // worth 8. One 64-bit word holds the marks, hence the limit of 64 keys.
        uint64_t filled = 0;
        if (!tracked)
            for (Value& value : values)
                if (!value.isNull()) value = Value();
        // Runs on each way out, failures included, so that a value left from the previous document
        // is not taken for one of this document. Slots already filled when a failure comes keep
        // their new values.
        auto emptyUnfilled = [&] {
            if (!tracked) return;
            for (std::size_t slot = 0; slot < values.size(); ++slot)
                if (!(filled >> slot & 1) && !values[slot].isNull()) values[slot] = Value();
        };
        if (!readTrailer()) {
            emptyUnfilled();
            return false;
        }
        // The high half of the marker byte gives the kind of object, and 0xD is a dictionary.
        const auto start = offsetOf(top_);
        if (!start || (data_[*start] >> 4) != 0xD) {
            emptyUnfilled();
            return fail("The property list's top value is not a dictionary");
        }
        // The references follow the marker and count: first n to the keys, then n to the values.
        // That is why two references are needed for each entry here and the value of entry i is
        // ref(n + i).
        std::size_t pos = *start + 1;
        const auto n = count(data_[*start], &pos);
        if (!n || !fits(pos, *n, refSize_ * 2u)) {
            emptyUnfilled();
            return fail("The property list's top dictionary runs past its end");
        }
        keyedTop_ = top_;  // expanded here, and unmarked until a value is a collection
        // Does no bounds check of its own; the fits() test above covers i up to 2n - 1.
        auto ref = [&](uint64_t i) { return bigEndian(data_ + pos + i * refSize_, refSize_); };
        // Keys often share their length and a long prefix ("kMDItem…"): the last byte tells most
        // apart before the whole is compared.
        auto slotOf = [&](std::string_view key) {
            // Gives keys.size() for a key nobody asked for. If `keys` names the same key twice,
            // only the first of the two slots is filled.
            std::size_t i = 0;
            for (; i < keys.size(); ++i) {
                const std::string& k = keys[i];
                if (k.size() == key.size() && (k.empty() || k.back() == key.back()) && k == key) break;
            }
            return i;
        };
        // A one-byte-per-character text written into the text the slot holds; false when the value
        // is no such text or the slot holds none (the value is then read the ordinary way).
        auto overwriteText = [&](uint64_t valueRef, Value& slot) {
            // The slot is the caller's to change: the text it holds is written over where it stands.
            std::string* held = slot.isString() ? &const_cast<std::string&>(slot.asString()) : nullptr;
            // Only a slot that still holds a string can be written over; for others the offset is
            // not even looked up.
            const auto at = held ? offsetOf(valueRef) : std::nullopt;
            if (!at || (data_[*at] >> 4) != 0x5) return false;
            std::size_t textStart = *at + 1;
            const auto length = count(data_[*at], &textStart);
            // Each false here sends the value on to object(), which decodes it again and words the
            // reason if it has to be dropped. The held string is untouched until every check has
            // passed.
            if (!length || !fits(textStart, *length, 1)) return false;
            const std::string_view text(reinterpret_cast<const char*>(data_ + textStart), *length);
            if (stringProblem(text)) return false;
            held->assign(text);
            return true;
        };
        // Grows only when a slot gets its first value from this document, so a key that stands
        // twice is not counted twice. Once it reaches the number of keys asked for, the remaining
        // entries are not looked at.
        std::size_t found = 0;
        for (uint64_t i = 0; i < *n && found < keys.size(); ++i) {
            const uint64_t keyRef = ref(i);
            std::size_t slot = keys.size();
            // One-byte texts are compared in place without making a string. Keys of another kind,
            // such as UTF-16 ones, are decoded by object() below so that they can be compared as
            // UTF-8.
            if (const auto keyStart = offsetOf(keyRef); keyStart && (data_[*keyStart] >> 4) == 0x5) {
                std::size_t at = *keyStart + 1;
                const auto length = count(data_[*keyStart], &at);
                // A key running past the objects is passed over with its value, without being
                // noted as a drop.
                if (!length || !fits(at, *length, 1)) continue;
                slot = slotOf(std::string_view(reinterpret_cast<const char*>(data_ + at), *length));
            } else {
                std::string why;
                auto decoded = object(keyRef, 1, &why);
                // A key may itself refer to a nested collection, so decoding it can hit the depth
                // limit and stop the whole read.
                if (fatal_) {
                    emptyUnfilled();
                    return false;
                }
                if (decoded && decoded->isString()) slot = slotOf(decoded->asString());
            }
            if (slot == keys.size()) continue;
            // With marks, the bit decides, since the slot may still hold a value from the previous
            // call. Without marks the slots were emptied at the start, so a value there must come
            // from this document.
            const bool first = !(tracked ? (filled >> slot & 1) : !values[slot].isNull());
            // Tried only for the first value of a slot; a repeated key is decoded the ordinary way
            // and moved in.
            if (tracked && first && overwriteText(ref(*n + i), values[slot])) {
                filled |= uint64_t{1} << slot;
                ++found;
                continue;
            }
            std::string why;
            auto item = object(ref(*n + i), 1, &why);
            if (fatal_) {
                emptyUnfilled();
                return false;
            }
            // The slot is not marked, so unless this document filled it earlier, emptyUnfilled
            // clears whatever the previous call left there.
            if (!item) {
                drops_.note(why);
                continue;
            }
            if (first) ++found;
            if (tracked) filled |= uint64_t{1} << slot;
            values[slot] = std::move(*item);
        }
        emptyUnfilled();
        return true;
    }

private:
    // Returns false so that a caller can report and leave in one statement. Setting fatal_ is what
    // makes the enclosing levels of object() and collection() stop instead of noting a drop.
    bool fail(const std::string& why) {
        result_.error = why;
        fatal_ = true;
        return false;
    }

    // Checks the fixed 32-byte trailer and keeps its numbers in the fields. Nothing else may run
    // before it succeeds, because the later bounds checks rest on the limits established here.
    bool readTrailer() {
        constexpr std::size_t kHeader = 8, kTrailer = 32;
        if (size_ < kHeader + kTrailer + 1 || std::memcmp(data_, "bplist00", kHeader) != 0)
            return fail("The data is not a binary property list");
        const unsigned char* t = data_ + size_ - kTrailer;
        // Within the trailer, byte 6 is the width of an offset, byte 7 the width of a reference,
        // and three 8-byte numbers follow from byte 8: object count, top object and start of the
        // offset table.
        offsetSize_ = t[6];
        refSize_ = t[7];
        const uint64_t count = bigEndian(t + 8, 8);
        top_ = bigEndian(t + 16, 8);
        const uint64_t table = bigEndian(t + 24, 8);
        // Everything decoded later must lie before the trailer, so this is the limit that
        // offsetOf, count and fits compare with.
        end_ = size_ - kTrailer;
        // The order matters: the widths are checked before one is a divisor, and the table's start
        // before it is subtracted from end_. Dividing the space left, rather than multiplying
        // count by the width, keeps a huge count from overflowing. It also ties count to the size
        // of the data, which bounds the memory expanded_ can take.
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || count == 0 || top_ >= count ||
            table < kHeader || table > end_ || count > (end_ - table) / offsetSize_)
            return fail("The binary property list's trailer is damaged");
        count_ = count;
        table_ = table;
        return true;
    }

    // False when the collection was expanded before. The marks are made on the first collection
    // expanded: a read of a few top-level values makes none.
    bool markExpanded(uint64_t index) {
        // The top dictionary read by key is not in expanded_, so a value that refers back to it is
        // caught here.
        if (index == keyedTop_) return false;
        // One bit for each object, all clear. The index was checked against count_ by offsetOf
        // before the collection was reached.
        if (expanded_.empty()) expanded_.assign(count_, false);
        if (expanded_[index]) return false;
        expanded_[index] = true;
        return true;
    }

    // The object's start, or none when its offset points outside the objects.
    std::optional<std::size_t> offsetOf(uint64_t index) const {
        // With the index below count_, the table entry lies before the trailer, as readTrailer
        // made sure. An offset below 8 would point into the header.
        if (index >= count_) return std::nullopt;
        const uint64_t at = bigEndian(data_ + table_ + index * offsetSize_, offsetSize_);
        if (at < 8 || at >= end_) return std::nullopt;
        return static_cast<std::size_t>(at);
    }

    // A count from the marker's low nibble, or from the integer that follows when it is 0xF;
    // *pos moves past it. None when it runs past the objects.
    std::optional<uint64_t> count(unsigned char marker, std::size_t* pos) const {
        // A low half below 0xF is the count itself: marker 0x53 is a text of 3 bytes. For 0x5F
        // 0x10 0x14 the count is in the integer that follows: one byte wide, value 20, and *pos
        // moves on by 2.
        if ((marker & 0x0F) != 0x0F) return marker & 0x0F;
        if (*pos >= end_) return std::nullopt;
        const unsigned char m = data_[*pos];
        // The count must be an integer object of 1, 2, 4 or 8 bytes; a wider one would not fit the
        // result.
        if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return std::nullopt;
        const std::size_t n = std::size_t{1} << (m & 0x0F);
        // Written as a subtraction from end_, which cannot wrap because *pos is below end_ here,
        // where adding to the position might overflow.
        if (end_ - *pos - 1 < n) return std::nullopt;
        const uint64_t c = bigEndian(data_ + *pos + 1, n);
        *pos += 1 + n;
        // The number is returned as the data gives it, however large; callers must pass it through
        // fits() before using it.
        return c;
    }

    // Whether `units` items of unitSize bytes lie between pos and the trailer. Comparing by
    // division keeps a count near 2^64 from wrapping round to a small product; pos is compared
    // first so that the subtraction cannot wrap.
    bool fits(std::size_t pos, uint64_t units, std::size_t unitSize) const {
        return pos <= end_ && units <= (end_ - pos) / unitSize;
    }

    // None with *why when the value is dropped; fatal_ set when the whole read must stop.
    std::optional<Value> object(uint64_t index, int depth, std::string* why) {
        // Fatal rather than a drop, so the read ends here instead of trying the siblings at each
        // level.
        if (depth > kMaxDepth) {
            fail("The property list is nested too deeply");
            return std::nullopt;
        }
        auto start = offsetOf(index);
        if (!start) {
            *why = "a reference points outside the property list";
            return std::nullopt;
        }
        // The position just after the marker; count() moves it further when the length is stored
        // separately.
        std::size_t pos = *start + 1;
        const unsigned char marker = data_[*start];
        const unsigned char low = marker & 0x0F;
        // Cases that leave by break share the message after the switch, which is why a wrong width
        // is reported there together with an object that is cut short.
        switch (marker >> 4) {
            case 0x0:
                if (marker == 0x08 || marker == 0x09) return Value(marker == 0x09);
                *why = "a null or fill object has no value";
                return std::nullopt;
            case 0x1: {
                // The width is 2 to the power of the low half: 1, 2, 4, 8 or 16 bytes. So 0x10 FF
                // reads as 255, while 0x13 followed by eight FF bytes reads as -1.
                if (low > 4 || !fits(pos, std::size_t{1} << low, 1)) break;
                if (low == 4) {
                    // Sixteen bytes: what the format uses for unsigned values above INT64_MAX.
                    if (bigEndian(data_ + pos, 8) != 0) {
                        *why = "an integer is wider than 64 bits";
                        return std::nullopt;
                    }
                    return Value(bigEndian(data_ + pos + 8, 8));
                }
                // Bits kept as stored: eight bytes read back signed, shorter ones unsigned.
                return Value(static_cast<int64_t>(bigEndian(data_ + pos, std::size_t{1} << low)));
            }
            case 0x2: {
                if (low == 2 && fits(pos, 4, 1)) {
                    const auto bits = static_cast<uint32_t>(bigEndian(data_ + pos, 4));
                    float f;
                    std::memcpy(&f, &bits, sizeof f);
                    // Each float has an exact double, so widening loses nothing.
                    return Value(static_cast<double>(f));
                }
                if (low == 3 && fits(pos, 8, 1)) return Value(bigEndianDouble(data_ + pos));
                break;
            }
            case 0x3: {
                // Dates have one form only, marker 0x33 with an 8-byte double.
                if (marker != 0x33 || !fits(pos, 8, 1)) break;
                const double seconds = bigEndianDouble(data_ + pos);
                if (const char* problem = dateProblem(seconds)) {
                    *why = problem;
                    return std::nullopt;
                }
                return Value(Date{seconds});
            }
            case 0x4: {
                auto n = count(marker, &pos);
                if (!n || !fits(pos, *n, 1)) break;
                // Copies the bytes, so the value does not depend on the input staying alive.
                return Value(Data(data_ + pos, data_ + pos + *n));
            }
            case 0x5: {
                auto n = count(marker, &pos);
                if (!n || !fits(pos, *n, 1)) break;
                // Bytes above 0x7F are not refused as such: a text stored one byte at a time is
                // accepted when it is valid UTF-8.
                std::string_view text(reinterpret_cast<const char*>(data_ + pos), *n);
                if (const char* problem = stringProblem(text)) {
                    *why = problem;
                    return std::nullopt;
                }
                return Value(std::string(text));
            }
            case 0x6: {
                auto n = count(marker, &pos);
                // The count is of 16-bit units, so each needs two bytes.
                if (!n || !fits(pos, *n, 2)) break;
                return utf16(data_ + pos, *n, why);
            }
            case 0x8: {
                if (low > 7 || !fits(pos, low + 1u, 1)) break;
                // A keyed archive's object reference, in the form the platform's readers show it.
                return Value(Dictionary{{"CF$UID", Value(bigEndian(data_ + pos, low + 1u))}});
            }
            case 0xA:
            case 0xD:
                return collection(index, marker, pos, depth, why);
            default:
                *why = "an object of an unknown kind";
                return std::nullopt;
        }
        *why = "an object runs past the end of the property list";
        return std::nullopt;
    }

    // Converts big-endian UTF-16 to UTF-8. The caller has checked that all units lie in the data,
    // which also bounds the reserve below.
    std::optional<Value> utf16(const unsigned char* p, uint64_t units, std::string* why) const {
        std::string out;
        out.reserve(units);
        for (uint64_t i = 0; i < units; ++i) {
            uint32_t unit = static_cast<uint32_t>(bigEndian(p + 2 * i, 2));
            // A high surrogate is joined with the low one after it: D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600. The extra step of i passes over the second half.
            if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units) {
                const auto next = static_cast<uint32_t>(bigEndian(p + 2 * (i + 1), 2));
                if (next >= 0xDC00 && next < 0xE000) {
                    appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00));
                    ++i;
                    continue;
                }
            }
            // Reached by a low surrogate standing alone or a high one without its partner. Neither
            // has a UTF-8 form, so the whole string is dropped.
            if (unit >= 0xD800 && unit < 0xE000) {
                *why = "a string holds an unpaired surrogate";
                return std::nullopt;
            }
            if (unit == 0) {
                *why = "a string holds U+0000";
                return std::nullopt;
            }
            appendUtf8(out, unit);
        }
        return Value(std::move(out));
    }

    // Builds an array or a dictionary by decoding each reference one level deeper. Items that fail
    // are noted and left out, so an array can come out shorter than its stored count, with later
    // items moved up.
    std::optional<Value> collection(uint64_t index, unsigned char marker, std::size_t pos, int depth,
                                    std::string* why) {
        // A collection is expanded once: a second visit is a cycle or a document that would grow
        // exponentially while being read.
        if (!markExpanded(index)) {
            *why = "a collection is referenced twice";
            return std::nullopt;
        }
        const bool isDictionary = (marker >> 4) == 0xD;
        auto n = count(marker, &pos);
        // A dictionary stores two references for each entry, an array one.
        if (!n || !fits(pos, *n, refSize_ * (isDictionary ? 2u : 1u))) {
            *why = "a collection runs past the end of the property list";
            return std::nullopt;
        }
        // For a dictionary of 2 entries, ref(0) and ref(1) are the keys, ref(2) and ref(3) their
        // values.
        auto ref = [&](uint64_t i) { return bigEndian(data_ + pos + i * refSize_, refSize_); };
        if (!isDictionary) {
            Array array;
            for (uint64_t i = 0; i < *n; ++i) {
                std::string itemWhy;
                auto item = object(ref(i), depth + 1, &itemWhy);
                if (fatal_) return std::nullopt;
                if (item)
                    array.push_back(std::move(*item));
                else
                    drops_.note(itemWhy);
            }
            return Value(std::move(array));
        }
        Dictionary dictionary;
        for (uint64_t i = 0; i < *n; ++i) {
            std::string itemWhy;
            auto key = object(ref(i), depth + 1, &itemWhy);
            if (fatal_) return std::nullopt;
            if (key && !key->isString()) itemWhy = "a dictionary key is not a string";
            // The value of an unusable key is not decoded, so the pair counts as one drop.
            if (!key || !key->isString()) {
                drops_.note(itemWhy);
                continue;
            }
            // A value that is dropped leaves the dictionary without that key; if the key stood
            // earlier with a good value, that one stays.
            auto item = object(ref(*n + i), depth + 1, &itemWhy);
            if (fatal_) return std::nullopt;
            if (item)
                dictionary[key->asString()] = std::move(*item);
            else
                drops_.note(itemWhy);
        }
        return Value(std::move(dictionary));
    }

    // Views the caller's bytes, which must outlive the reader. The decoded values are copies and
    // do not point here.
    const unsigned char* data_;
    std::size_t size_;
    ReadResult& result_;
    Drops drops_;
    // Set by fail() and not cleared again; result_.error is filled whenever it is true.
    bool fatal_ = false;
    unsigned offsetSize_ = 0, refSize_ = 0;
    uint64_t count_ = 0, top_ = 0, table_ = 0, end_ = 0;
    std::vector<bool> expanded_;
    // The initial value matches no object, because a valid index is below count_ and count_ cannot
    // exceed the size of the data.
    uint64_t keyedTop_ = UINT64_MAX;  // the top dictionary whose values are read by key
};

// ---- XML ----------------------------------------------------------------------------------------

bool isXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the same bytes. Text made up only of spaces gives an empty view, which the
// number readers refuse.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isXMLSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isXMLSpace(s.back())) s.remove_suffix(1);
    return s;
}

// Appends the text with the five named entities and character references decoded; false with *why
// for anything else.
bool appendDecodedEntities(std::string_view in, std::string& out, std::string* why) {
    // Each round copies plain text up to the next '&' and decodes that one reference. On failure
    // `out` keeps what was appended so far, so callers must discard it.
    for (std::size_t i = 0; i < in.size();) {
        // The text up to the next reference goes over in one piece.
        const std::size_t amp = std::min(in.find('&', i), in.size());
        out.append(in.substr(i, amp - i));
        i = amp;
        if (i == in.size()) break;
        // The ';' may stand at most 12 bytes after the '&'. The longest reference without leading
        // zeros, &#x10FFFF;, has it at 9.
        const std::size_t semi = in.find(';', i);
        if (semi == std::string_view::npos || semi - i > 12) {
            *why = "a text holds a bare '&'";
            return false;
        }
        const std::string_view name = in.substr(i + 1, semi - i - 1);
        // Moves past the ';' before decoding, so decoded text is not scanned again: "&amp;lt;"
        // gives the four characters "&lt;".
        i = semi + 1;
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        bool named = false;
        for (const auto& [entity, c] : kNamed)
            if (name == entity) out += c, named = true;
        if (named) continue;
        // from_chars leaves this at 0 when it fails, which is why the message below also looks at
        // r.ec to tell a real "&#0;" from a malformed number.
        uint32_t code = 0;
        std::from_chars_result r{};
        if (name.size() > 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X'))
            r = std::from_chars(name.data() + 2, name.data() + name.size(), code, 16);
        else if (name.size() > 1 && name[0] == '#')
            r = std::from_chars(name.data() + 1, name.data() + name.size(), code, 10);
        else {
            *why = "a text holds an unknown entity";
            return false;
        }
        // The whole name must be digits, and the result a code point that UTF-8 can hold, so
        // surrogates are refused.
        if (r.ec != std::errc() || r.ptr != name.data() + name.size() || code == 0 || code > 0x10FFFF ||
            (code >= 0xD800 && code < 0xE000)) {
            *why =
                code == 0 && r.ec == std::errc() ? "a string holds U+0000" : "a text holds a bad character reference";
            return false;
        }
        appendUtf8(out, code);
    }
    return true;
}

// The element's text: its character data (entities decoded) and CDATA sections, in order.
std::optional<std::string> elementText(const pugi::xml_node& element, std::string* why) {
    // CDATA is taken as it stands, since references have no meaning inside it. Child nodes of
    // other types, such as comments and nested elements, add nothing.
    std::string text;
    for (const pugi::xml_node& child : element.children()) {
        if (child.type() == pugi::node_cdata) {
            text += child.value();
        } else if (child.type() == pugi::node_pcdata) {
            if (!appendDecodedEntities(child.value(), text, why)) return std::nullopt;
        }
    }
    // Checked on the joined text, not piece by piece, as the pieces make up one string.
    if (const char* problem = stringProblem(text)) {
        *why = problem;
        return std::nullopt;
    }
    return text;
}

// Takes decimal or 0x-prefixed hexadecimal with an optional sign: " -0x10 " gives -16. The sign
// and prefix are removed by hand because from_chars for an unsigned number accepts neither.
std::optional<Value> integerValue(std::string_view text, std::string* why) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t magnitude = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // For a number that is too large, from_chars still moves past all its digits, so such text
    // gets through here to the next test and its own message.
    if (text.empty() || r.ec == std::errc::invalid_argument || r.ptr != text.data() + text.size()) {
        *why = "an integer is not a number";
        return std::nullopt;
    }
    // A negative magnitude of exactly 2^63 is allowed, being INT64_MIN. The negation below is done
    // on the unsigned value, where it cannot overflow.
    if (r.ec == std::errc::result_out_of_range || (negative && magnitude > (uint64_t{1} << 63))) {
        *why = "an integer is wider than 64 bits";
        return std::nullopt;
    }
    // Values above INT64_MAX keep their bits, as the binary form stores them.
    return Value(negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude));
}

// Uses from_chars, which ignores the locale, so the decimal mark is a point on every system.
std::optional<Value> realValue(std::string_view text, std::string* why) {
    text = trimmed(text);
    // from_chars does not accept a leading '+', so it is removed first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // Text left over after the number is refused, and so is a number beyond the range of a double,
    // such as 1e999, instead of being turned into infinity.
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        *why = r.ec == std::errc::result_out_of_range ? "a real is out of range" : "a real is not a number";
        return std::nullopt;
    }
    return Value(d);
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts the year from March, so that a leap day falls at its end. For 2001-01-01 the year
    // becomes 2000, era 5, yoe 0 and doy 306, giving 5 * 146097 + 306 - 719468 = 11323 days.
    y -= m <= 2;
    // Rounds down for negative years, where plain division would round toward zero and make yoe
    // negative.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "yyyy-MM-ddTHH:mm:ssZ", the only form the format writes.
std::optional<Value> dateValue(std::string_view text, std::string* why) {
    text = trimmed(text);
    // Reads exactly n digits, without signs or spaces, which a general number parser might let
    // through.
    auto digits = [&](std::size_t at, std::size_t n, unsigned& out) {
        out = 0;
        if (at + n > text.size()) return false;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return true;
    };
    // Left unset here: each is written by digits() in the chain below, and they are read only when
    // the whole chain succeeded.
    unsigned y, mo, d, h, mi, s;
    // February has 29 here; the leap-year test below takes the day away in other years.
    static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool shaped = text.size() == 20 && digits(0, 4, y) && text[4] == '-' && digits(5, 2, mo) && text[7] == '-' &&
                        digits(8, 2, d) && text[10] == 'T' && digits(11, 2, h) && text[13] == ':' &&
                        digits(14, 2, mi) && text[16] == ':' && digits(17, 2, s) && text[19] == 'Z';
    // 2000 and 2004 are leap years, 1900 is not.
    const bool leap = shaped && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0));
    // The tests depend on their order: !shaped comes first because the numbers may be unset, and
    // the month's range comes before it is used as an index.
    if (!shaped || y == 0 || mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) ||
        h > 23 || mi > 59 || s > 59) {
        *why = "a date is not of the form yyyy-MM-ddTHH:mm:ssZ";
        return std::nullopt;
    }
    // Seconds from the reference date, negative before it: 2001-01-02T00:00:01Z gives 1 day and 1
    // second, 86401.
    const int64_t days = daysFromCivil(y, mo, d) - daysFromCivil(2001, 1, 1);
    return Value(Date{static_cast<double>(days * 86400 + h * 3600 + mi * 60 + s)});
}

// The XML that property-list writers write (the library's own and the host's): the declaration,
// the document type without an internal subset, <plist> with its attributes, then elements without
// attributes whose texts hold no CDATA, comment or carriage return. Such a document is read straight
// from its bytes, without a document tree and its nodes. Anything else, and any document in which a
// value would be dropped, is answered with none: the document reader then reads it, with the same
// rules, and tells what was wrong. So where this reader answers, it answers what that one would.
class PlainXMLReader {
public:
    explicit PlainXMLReader(std::string_view in) : in_(in) {}

    // Answers with the value or with none, and sets no error: none only means that the other
    // reader has to decide. Before returning a value it checks that the whole input was used.
    std::optional<Value> read() {
        if (in_.find('\r') != std::string_view::npos) return std::nullopt;  // line ends are normalised there
        if (skip("<?xml")) {
            const std::size_t end = in_.find("?>", at_);
            if (end == std::string_view::npos) return std::nullopt;
            at_ = end + 2;
        }
        skipSpace();
        if (skip("<!DOCTYPE")) {
            const std::size_t end = in_.find('>', at_);
            if (end == std::string_view::npos) return std::nullopt;
            // The first '>' is taken as the end of the declaration. An internal subset can hold
            // '>' itself, so '[' and '<' turn the document over to the other reader.
            const std::string_view declaration = in_.substr(at_, end - at_);
            if (declaration.find_first_of("[<'") != std::string_view::npos) return std::nullopt;
            at_ = end + 1;
        }
        skipSpace();
        const bool wrapped = skip("<plist");
        if (wrapped) {
            // Makes sure the name ends here, so that an element such as <plists> is not taken for
            // the wrapper.
            if (at_ < in_.size() && !isXMLSpace(in_[at_]) && in_[at_] != '>') return std::nullopt;
            const std::size_t end = in_.find('>', at_);
            if (end == std::string_view::npos) return std::nullopt;
            const std::string_view attributes = in_.substr(at_, end - at_);
            if (attributes.find_first_of("</'&") != std::string_view::npos) return std::nullopt;
            // An odd number of quotes means that the '>' found stands inside an attribute's value
            // and is not the end of the tag.
            if (std::count(attributes.begin(), attributes.end(), '"') % 2 != 0) return std::nullopt;
            at_ = end + 1;
            skipSpace();
        }
        // Without a <plist> wrapper the value element itself is the root, which the document
        // reader accepts as well.
        std::optional<Value> value = element(0);
        if (!value) return std::nullopt;
        skipSpace();
        if (wrapped && !skip("</plist>")) return std::nullopt;
        skipSpace();
        // Anything left over, even a comment, leaves the decision to the document reader.
        if (at_ != in_.size()) return std::nullopt;
        return value;
    }

private:
    // Moves at_ only on a match. at_ stays within the input, which substr needs, as it throws for
    // a start beyond the end.
    bool skip(std::string_view text) {
        if (in_.substr(at_, text.size()) != text) return false;
        at_ += text.size();
        return true;
    }
    void skipSpace() {
        while (at_ < in_.size() && isXMLSpace(in_[at_])) ++at_;
    }

    // An element's start tag: its name, and whether it closes itself. False for anything else.
    bool startTag(std::string_view& name, bool& empty) {
        if (at_ >= in_.size() || in_[at_] != '<') return false;
        const std::size_t from = at_ + 1;
        std::size_t end = from;
        // Stops at the first character that cannot belong to a plain name. At an end tag the name
        // comes out empty, and a tag with attributes or a space after its name fails the '>' test
        // below.
        while (end < in_.size() && in_[end] != '>' && in_[end] != '/' && !isXMLSpace(in_[end]) && in_[end] != '<' &&
               in_[end] != '!' && in_[end] != '?')
            ++end;
        name = in_.substr(from, end - from);
        if (name.empty() || end >= in_.size()) return false;
        empty = in_[end] == '/';
        if (empty && (end + 1 >= in_.size() || in_[end + 1] != '>')) return false;
        if (!empty && in_[end] != '>') return false;
        // Moves only once the tag is accepted, past ">" or "/>".
        at_ = end + (empty ? 2 : 1);
        return true;
    }

    // The decoded text of an element whose start tag was read, through its end tag.
    std::optional<std::string> text(std::string_view name, bool empty) {
        std::string out;
        if (empty) return out;
        // The next '<' must begin this element's own end tag. A nested element, a comment or CDATA
        // therefore fails the match below and gives none.
        const std::size_t end = in_.find('<', at_);
        if (end == std::string_view::npos) return std::nullopt;
        const std::string_view raw = in_.substr(at_, end - at_);
        at_ = end;
        if (!skip("</") || !skip(name) || !skip(">")) return std::nullopt;
        std::string why;
        if (!appendDecodedEntities(raw, out, &why) || stringProblem(out)) return std::nullopt;
        return out;
    }

    // The end tag of a collection, after the space before it.
    bool atEnd(std::string_view name) {
        skipSpace();
        const std::size_t from = at_;
        if (skip("</") && skip(name) && skip(">")) return true;
        // Goes back to the '<' so that a start tag can be read from there. At the end of the input
        // this is false too, and the startTag that follows then fails, which ends the caller's
        // loop.
        at_ = from;
        return false;
    }

    // Reads one element with all it contains. A failure at any depth makes the whole answer none;
    // nothing is dropped here, as only the document reader notes drops.
    std::optional<Value> element(int depth) {
        std::string_view name;
        bool empty = false;
        if (depth > kMaxDepth || !startTag(name, empty)) return std::nullopt;
        if (name == "dict") {
            Dictionary out;
            if (empty) return Value(std::move(out));
            while (!atEnd(name)) {
                std::string_view keyName;
                bool emptyKey = false;
                if (!startTag(keyName, emptyKey) || keyName != "key") return std::nullopt;
                std::optional<std::string> key = text(keyName, emptyKey);
                if (!key) return std::nullopt;
                skipSpace();
                std::optional<Value> value = element(depth + 1);
                if (!value) return std::nullopt;
                // Lists are written with their keys in order: each goes at the end, without a search.
                out.insert_or_assign(out.end(), *std::move(key), *std::move(value));
            }
            return Value(std::move(out));
        }
        if (name == "array") {
            Array out;
            if (empty) return Value(std::move(out));
            while (!atEnd(name)) {
                std::optional<Value> value = element(depth + 1);
                if (!value) return std::nullopt;
                out.push_back(*std::move(value));
            }
            return Value(std::move(out));
        }
        if (name == "true" || name == "false") {
            // An opened form, <true></true>, is left to the document reader, which goes by the
            // name alone.
            if (!empty) return std::nullopt;
            return Value(name == "true");
        }
        if (name != "string" && name != "integer" && name != "real" && name != "date" && name != "data")
            return std::nullopt;
        std::optional<std::string> content = text(name, empty);
        if (!content) return std::nullopt;
        // Filled by the helpers but not passed on: the document reader meets the same problem and
        // words it in the result.
        std::string why;
        if (name == "string") return Value(*std::move(content));
        if (name == "integer") return integerValue(*content, &why);
        if (name == "real") return realValue(*content, &why);
        if (name == "date") return dateValue(*content, &why);
        auto bytes = base64Decode(*content);
        if (!bytes) return std::nullopt;
        return Value(Data(bytes->begin(), bytes->end()));
    }

    std::string_view in_;
    std::size_t at_ = 0;
};

// Reads one XML list, by PlainXMLReader when plainFirst is set and it answers, otherwise through a
// pugixml tree walked by element() and dictionary().
class XMLReader {
public:
    XMLReader(ReadResult& result, bool plainFirst) : result_(result), drops_(result), plainFirst_(plainFirst) {}

    void read(std::string_view bytes) {
        // XML has no place for a NUL byte, and the parser would take it for the end of the text.
        if (bytes.find('\0') != std::string_view::npos) {
            result_.error = "The XML property list holds a NUL byte";
            return;
        }
        if (plainFirst_) {
            // The value is taken as it is with no drops noted, since the plain reader gives up
            // rather than leave a value out.
            if (std::optional<Value> value = PlainXMLReader(bytes).read()) {
                result_.value = std::move(value);
                return;
            }
        }
        // Owns the nodes and names that element() looks at, so it has to live until the walk below
        // is finished. The option parse_ws_pcdata_single keeps text made only of spaces when it is
        // an element's only child, so that <string> </string> reads as one space and not as empty.
        pugi::xml_document document;
        // Escapes are decoded here, so a reference to U+0000 is seen rather than cutting the text.
        const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_escapes;
        pugi::xml_parse_result parsed = document.load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8);
        if (!parsed) {
            result_.error = std::string("The data is not a property list: ") + parsed.description();
            return;
        }
        pugi::xml_node root = document.document_element();
        // Inside <plist> the first element is the value and further ones are not looked at. A root
        // of another name is taken as the value itself.
        if (std::strcmp(root.name(), "plist") == 0) root = firstElement(root);
        if (!root) {
            result_.error = "The property list is empty";
            return;
        }
        std::string why;
        auto value = element(root, 0, &why);
        if (fatal_) return;
        if (!value) {
            result_.error = "The property list's top value cannot be represented: " + why;
            return;
        }
        result_.value = std::move(value);
    }

private:
    // Skips text and comments; a null node, which tests false, means there is no element.
    static pugi::xml_node firstElement(const pugi::xml_node& node) {
        for (pugi::xml_node child : node.children())
            if (child.type() == pugi::node_element) return child;
        return {};
    }

    void fail(const std::string& why) {
        result_.error = why;
        fatal_ = true;
    }

    std::optional<Value> element(const pugi::xml_node& node, int depth, std::string* why) {
        if (depth > kMaxDepth) {
            fail("The property list is nested too deeply");
            return std::nullopt;
        }
        const std::string_view name = node.name();
        // Needs no `why`: dictionary() returns none only after a fatal error, which has already
        // been recorded.
        if (name == "dict") return dictionary(node, depth);
        if (name == "array") {
            Array array;
            for (pugi::xml_node child : node.children()) {
                // Text and comments between the items are passed over.
                if (child.type() != pugi::node_element) continue;
                std::string itemWhy;
                auto item = element(child, depth + 1, &itemWhy);
                if (fatal_) return std::nullopt;
                if (item)
                    array.push_back(std::move(*item));
                else
                    drops_.note(itemWhy);
            }
            return Value(std::move(array));
        }
        if (name == "true" || name == "false") return Value(name == "true");
        // Text is taken for unknown elements as well, so one with unusable text is reported for
        // its text rather than its kind.
        auto text = elementText(node, why);
        if (!text) return std::nullopt;
        if (name == "string") return Value(std::move(*text));
        if (name == "integer") return integerValue(*text, why);
        if (name == "real") return realValue(*text, why);
        if (name == "date") return dateValue(*text, why);
        if (name == "data") {
            auto bytes = base64Decode(*text);
            if (!bytes) {
                *why = "a data value is not Base64";
                return std::nullopt;
            }
            return Value(Data(bytes->begin(), bytes->end()));
        }
        *why = "an element of an unknown kind";
        return std::nullopt;
    }

    // Takes the child elements two at a time, a key and the element after it. Bad pairing is
    // fatal, because after a missing key or value the later ones can no longer be matched with
    // confidence.
    std::optional<Value> dictionary(const pugi::xml_node& node, int depth) {
        Dictionary out;
        pugi::xml_node child = firstElement(node);
        while (child) {
            pugi::xml_node item = child.next_sibling();
            while (item && item.type() != pugi::node_element) item = item.next_sibling();
            if (std::strcmp(child.name(), "key") != 0 || !item) {
                fail("A dictionary of the property list does not pair its keys and values");
                return std::nullopt;
            }
            std::string why;
            auto key = elementText(child, &why);
            std::optional<Value> value;
            // Skipped when the key's text is unusable; `why` then still holds the key's reason,
            // and the pair is noted as one drop.
            if (key) value = element(item, depth + 1, &why);
            if (fatal_) return std::nullopt;
            if (value)
                out[*key] = std::move(*value);
            else
                drops_.note(why);
            // Goes on from the value, not the key, to reach the next pair.
            child = item.next_sibling();
            while (child && child.type() != pugi::node_element) child = child.next_sibling();
        }
        return Value(std::move(out));
    }

    ReadResult& result_;
    Drops drops_;
    bool plainFirst_;
    bool fatal_ = false;
};

}  // namespace

// The result holds either a value or an error; dropped values are counted in both cases.
ReadResult readBinary(std::string_view bytes) {
    ReadResult result;
    BinaryReader(bytes, result).read();
    return result;
}

// The values go into the slots, while `result` gets only the error and the drops; its value is not
// set. It is not cleared here either, so drops add to a count already in it.
bool readBinaryKeyValues(std::string_view bytes, const std::vector<std::string>& keys, std::vector<Value>& values,
                         ReadResult& result) {
    return BinaryReader(bytes, result).readKeyValues(keys, values);
}

ReadResult readXML(std::string_view bytes) {
    ReadResult result;
    XMLReader(result, true).read(bytes);
    return result;
}

// Puts the document through pugixml even where the plain reader could answer, so its outcome can
// be set beside that of readXML.
ReadResult readXMLDocument(std::string_view bytes) {
    ReadResult result;
    XMLReader(result, false).read(bytes);
    return result;
}

}  // namespace ns::plist_detail
