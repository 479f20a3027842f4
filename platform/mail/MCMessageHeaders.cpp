/*
 * Cuts a mail header block into fields, decodes their values when asked, edits them and writes the
 * block out again. Parsing stores, for each field, its place in the raw bytes; a field that was
 * never edited is written back from those bytes, while an edited or added one has a raw length of
 * 0 and is encoded anew. Fields, raw bytes and line ends belong together and are guarded by one
 * lock. The runtime classes registered at the end wrap this under the names of older and newer
 * releases, and the emulated release decides which pair is used.
 */
#include "platform/mail/MCMessageHeaders.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Charset.h"
#include "platform/foundation/DataBytes.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/Value.h"
#include "platform/mail/HostOS.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

constexpr size_t kMaxLine = 78;        // octets of an encoded line, LF not counted
constexpr size_t kMaxWord = 75;        // characters of one encoded word
constexpr size_t kMaxPlainLine = 998;  // octets of a line written as it is
constexpr const char* kWordStart = "=?UTF-8?B?";
constexpr size_t kWordFrame = 12;  // "=?UTF-8?B?" and "?="

// Compares header names without regard to ASCII case. The casts are needed because tolower is
// undefined for negative char values.
bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Space and tab only. Line ends are left out on purpose: parsing takes a line that starts with a
// blank as the continuation of the line before.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Tells whether a value survives a plain "name: value" line and reads back the same. Text holding
// "=?" could be taken for an encoded word, and blanks at either end would be trimmed by
// decodeHeaderValue, so both need encoding.
bool writableAsIs(const std::string& name, const std::string& value) {
    // The 2 counts the ": " between them: with "Subject" (7 octets) a value of up to 989 is
    // written plainly, since 7 + 2 + 989 = 998.
    if (name.size() + 2 + value.size() > kMaxPlainLine) return false;
    if (value.find("=?") != std::string::npos) return false;
    if (!value.empty() && (isBlank(value.front()) || isBlank(value.back()))) return false;
    // This also turns away CR and LF, so a value with a line break is encoded and cannot start a
    // header line of its own.
    for (unsigned char c : value)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Length of the UTF-8 sequence that starts with b (1 for a stray byte, so nothing is lost).
size_t sequenceLength(unsigned char b) {
    // 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4. Continuation bytes (0x80 to 0xBF) and 0xF8
    // upwards count as 1.
    if (b >= 0xF0 && b <= 0xF7) return 4;
    if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
    if (b >= 0xC0) return 2;
    return 1;
}

// Decodes one "=?charset?enc?text?=" word to raw bytes and its charset; nullopt when malformed.
std::optional<std::pair<std::string, std::string>> wordBytes(std::string_view word) {
    // The shortest word has 8 characters: "=?", a charset of one, "?", the encoding letter, "?"
    // and "?=", with no text at all.
    if (word.size() < 8 || word.substr(0, 2) != "=?" || word.substr(word.size() - 2) != "?=") return std::nullopt;
    const std::string_view inner = word.substr(2, word.size() - 4);
    const size_t q1 = inner.find('?');
    // In "utf-8?Q?caf" the first "?" is at 5, the encoding letter at 6, the second "?" at 7, and
    // the text starts at 8. An empty charset or an encoding of more than one letter is malformed.
    if (q1 == std::string_view::npos || q1 == 0 || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') return std::nullopt;
    std::string charset(inner.substr(0, q1));
    if (const size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);  // RFC 2231 language
    const char encoding = static_cast<char>(std::toupper(static_cast<unsigned char>(inner[q1 + 1])));
    const std::string_view text = inner.substr(q1 + 3);
    std::string bytes;
    if (encoding == 'B') {
        auto decoded = ns::base64Decode(text);
        if (!decoded) return std::nullopt;
        bytes = std::move(*decoded);
    } else if (encoding == 'Q') {
        for (size_t i = 0; i < text.size(); ++i) {
            // In the Q encoding an underscore stands for a space, since a word may not hold a real
            // one.
            if (text[i] == '_') {
                bytes += ' ';
            } else if (text[i] == '=') {
                // An "=" needs two hex digits after it; without them the whole word counts as
                // malformed and the caller keeps it as plain text. The digit checks also ensure
                // that stoi below has a number to read: "C3" gives 195.
                if (i + 2 >= text.size()) return std::nullopt;
                const char h[3] = {text[i + 1], text[i + 2], 0};
                if (!std::isxdigit(static_cast<unsigned char>(h[0])) ||
                    !std::isxdigit(static_cast<unsigned char>(h[1])))
                    return std::nullopt;
                bytes += static_cast<char>(std::stoi(h, nullptr, 16));
                i += 2;
            } else {
                bytes += text[i];
            }
        }
    } else {
        return std::nullopt;
    }
    // The bytes are handed back unconverted because a character may be split between two words;
    // the caller joins them before it converts.
    return std::make_pair(charset, bytes);
}

std::optional<std::string> toUTF8(const std::string& bytes, const std::string& charset) {
    const ns::StringEncoding encoding = ns::encodingForCharsetName(charset);
    if (encoding == ns::kInvalidStringEncoding) return std::nullopt;
    return ns::decodeBytes(bytes, encoding);
}

// Bytes of no known charset, each read as the Latin-1 character of its value: never lost, and UTF-8.
std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            // Two bytes for values from 0x80: 0xE9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9,
            // which is "é" in UTF-8.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// The charset a Content-Type value names ("text/plain; charset=gb2312" → "gb2312"), or "".
std::string charsetParameter(std::string_view contentType) {
    // Only the search runs on the lower-case copy. Lowering byte by byte keeps every offset, so
    // the name is cut from the original text and keeps its case.
    std::string lower(contentType);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("charset=");
    if (at == std::string::npos) return "";
    at += 8;
    size_t end = at;
    // A quoted name runs to the closing quote and may hold blanks or semicolons; without a closing
    // quote there is no charset.
    if (end < lower.size() && lower[end] == '"') {
        ++at;
        end = lower.find('"', at);
        if (end == std::string::npos) return "";
    } else {
        // Line ends stop the name too, since valueLocked passes a field's raw bytes with their
        // line end.
        while (end < lower.size() && lower[end] != ';' && !isBlank(lower[end]) && lower[end] != '\r' &&
               lower[end] != '\n')
            ++end;
    }
    return std::string(contentType.substr(at, end - at));
}

}  // namespace

// Tries in order: valid UTF-8 is kept whatever charset is named, then the named charset, then
// Latin-1. The second check rejects a conversion whose result is not valid UTF-8.
std::string headerTextAsUTF8(std::string_view bytes, const std::string& charset) {
    if (ns::isValidUTF8(bytes)) return std::string(bytes);
    if (!charset.empty())
        if (auto text = toUTF8(std::string(bytes), charset); text && ns::isValidUTF8(*text)) return *text;
    return latin1ToUTF8(bytes);
}

// True when an empty line made of two CRs comes before the first LF. "A: 1\r\rbody\n" has the pair
// at 4 and the LF at 10, so its header lines end in CR even though the body uses LF.
bool crOnlyLineEnds(std::string_view bytes) {
    const size_t lineFeed = bytes.find('\n');
    const size_t pair = bytes.find("\r\r");
    if (pair != std::string_view::npos) return lineFeed == std::string_view::npos || lineFeed > pair;
    // A block of CR lines without its empty line (a message of headers only).
    return lineFeed == std::string_view::npos && bytes.find('\r') != std::string_view::npos;
}

// Converts stray 8-bit bytes before any encoded word is looked at. The fallback charset plays no
// part when the bytes are already valid UTF-8.
std::string decodeHeaderValue(std::string_view rawValue, const std::string& fallbackCharset) {
    if (ns::isValidUTF8(rawValue)) return decodeHeaderValue(rawValue);
    return decodeHeaderValue(headerTextAsUTF8(rawValue, fallbackCharset));
}

// Unfolds and trims the value, then replaces its encoded words by their text. Anything that looks
// like a word but does not decode stays as it was written.
std::string decodeHeaderValue(std::string_view rawValue) {
    // Unfold: a line end followed by a blank is removed, the blank kept. A value on one line (most
    // are) is trimmed where it lies and copied once, not character by character.
    std::string value;
    if (rawValue.find_first_of("\r\n") == std::string_view::npos) {
        std::string_view line = rawValue;
        while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
        while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
        value.assign(line);
    } else {
        value.reserve(rawValue.size());
        for (const char c : rawValue)
            if (c != '\r' && c != '\n') value += c;
        size_t begin = 0, end = value.size();
        while (begin < end && isBlank(value[begin])) ++begin;
        while (end > begin && isBlank(value[end - 1])) --end;
        // The tail is cut first: erasing the front would shift the text and make `end` point at
        // the wrong place.
        value.erase(end);
        value.erase(0, begin);
    }
    if (value.find("=?") == std::string::npos) return value;

    std::string out;
    std::string pendingBlank;          // blanks after an encoded word, dropped when another word follows
    std::string runCharset, runBytes;  // consecutive words of one charset, joined as bytes
    bool lastWasWord = false;
    // Converts the joined bytes of the current run and empties it. Converting once per run lets a
    // character split over two words come out whole: a word with C3 followed by one with A9, both
    // UTF-8, gives "é".
    auto flush = [&] {
        if (runBytes.empty() && runCharset.empty()) return;
        auto text = toUTF8(runBytes, runCharset);
        out += text ? *text : runBytes;
        runCharset.clear();
        runBytes.clear();
    };
    size_t i = 0;
    while (i < value.size()) {
        if (value.compare(i, 2, "=?") == 0) {
            // A word ends at the first "?=" after its charset and encoding parts; it holds no blank.
            size_t q1 = value.find('?', i + 2);
            size_t q2 = q1 == std::string::npos ? q1 : value.find('?', q1 + 1);
            // Searched from after the second "?", not at it: in "=?UTF-8?Q?=C3?=" that "?" and the
            // "=" of "=C3" already look like the end of the word.
            size_t close = q2 == std::string::npos ? q2 : value.find("?=", q2 + 1);
            if (close != std::string::npos) {
                std::string_view word(value.data() + i, close + 2 - i);
                bool hasBlank = word.find(' ') != std::string_view::npos || word.find('\t') != std::string_view::npos;
                auto decoded = hasBlank ? std::nullopt : wordBytes(word);
                if (decoded) {
                    if (!lastWasWord) out += pendingBlank;
                    // Blanks between two encoded words only separate them and are not part of the
                    // text.
                    pendingBlank.clear();
                    // A change of charset ends the run, since bytes of two charsets cannot be
                    // converted together. Before the first word the run is empty and flush does
                    // nothing.
                    if (decoded->first != runCharset) flush();
                    runCharset = decoded->first;
                    runBytes += decoded->second;
                    lastWasWord = true;
                    i = close + 2;
                    continue;
                }
            }
        }
        // Held back until it is known what follows: another word drops these blanks, plain text
        // keeps them.
        if (isBlank(value[i]) && lastWasWord) {
            pendingBlank += value[i++];
            continue;
        }
        // Plain text ends the run. The order counts: the decoded words go out first, then the
        // blanks after them, then this character.
        flush();
        out += pendingBlank;
        pendingBlank.clear();
        lastWasWord = false;
        out += value[i++];
    }
    flush();
    out += pendingBlank;
    return out;
}

// Writes one whole field with its line end, plainly when possible, else as Base64 words labelled
// UTF-8, so the value has to be UTF-8. Each added line starts with a blank, which makes it a
// continuation of the field.
std::string encodeHeaderField(const std::string& name, const std::string& value, std::string_view lineEnd) {
    if (writableAsIs(name, value)) {
        std::string out;
        out.reserve(name.size() + value.size() + 2 + lineEnd.size());
        out.append(name).append(": ").append(value).append(lineEnd);
        return out;
    }
    std::string out = name + ":";
    size_t lineLength = out.size();
    size_t at = 0;
    bool first = true;
    do {
        // Room for this word on the current line (after its leading blank), else a new line.
        size_t room = std::min(kMaxWord, kMaxLine - std::min(kMaxLine, lineLength + 1));
        // A word needs its frame of 12 and at least one Base64 group of 4. A name so long that
        // less than 16 is left moves the first word to the next line.
        if (room < kWordFrame + 4) {
            out += lineEnd;
            lineLength = 0;
            room = std::min(kMaxWord, kMaxLine - 1);
        }
        // Base64 turns 3 bytes into 4 characters, so only whole groups count. After "Subject:" the
        // room is 78 - 9 = 69, which gives 57 / 4 = 14 groups or 42 bytes: a word of 68, and a
        // line of 77 with the blank.
        const size_t maxBytes = (room - kWordFrame) / 4 * 3;
        size_t take = 0;
        while (at + take < value.size()) {
            const size_t n =
                std::min(sequenceLength(static_cast<unsigned char>(value[at + take])), value.size() - at - take);
            // A character that does not fit whole goes to the next word, so that each word can be
            // decoded by itself.
            if (take + n > maxBytes) break;
            take += n;
        }
        const std::string word = kWordStart + ns::base64Encode(std::string_view(value).substr(at, take)) + "?=";
        // From the second word on, each starts a new line, even if there were room left; the
        // length check avoids a second line end when one was just written.
        if (!first && lineLength > 0) {
            out += lineEnd;
            lineLength = 0;
        }
        out += " " + word;
        lineLength += 1 + word.size();
        at += take;
        first = false;
    } while (at < value.size());
    return out.append(lineEnd);
}

// Length of the header block with its empty line, or nullopt when the bytes have no empty line.
// Data that starts with an empty line has a block of just that line.
std::optional<size_t> headerBlockLength(std::string_view bytes) {
    if (crOnlyLineEnds(bytes)) {
        if (!bytes.empty() && bytes.front() == '\r') return 1;
        const size_t pair = bytes.find("\r\r");
        if (pair == std::string_view::npos) return std::nullopt;
        // The pair is the end of the last field and the empty line: "A: 1\r\rbody" has it at 4, so
        // the block is 6 bytes long.
        return pair + 2;
    }
    size_t line = 0;
    while (line < bytes.size()) {
        // `line` stands at the start of a line here, so a line end at this place means the line is
        // empty. In "A: 1\n\nbody" the second line starts at 5, and the answer is 6.
        if (bytes[line] == '\n') return line + 1;
        if (bytes.substr(line, 2) == "\r\n") return line + 2;
        const size_t end = bytes.find('\n', line);
        if (end == std::string_view::npos) break;
        line = end + 1;
    }
    return std::nullopt;
}

// Replaces everything the object held: fields, raw bytes and line ends, including earlier edits.
// Values are not decoded here, only names and positions are taken.
void MCMessageHeaders::parse(std::string bytes) {
    std::vector<Field> fields;
    LineEnds ends;
    {
        // At most a field a line of the block (up to its empty line, not the body after it). New
        // lines end as most of its lines do: a CR LF message keeps CR LF.
        size_t lines = 0, crlf = 0;
        for (size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) {
            ++lines;
            if (at > 0 && bytes[at - 1] == '\r') ++crlf;
            // The next line is empty: stop, so that the line ends of a body do not count.
            if (at + 1 < bytes.size() && (bytes[at + 1] == '\n' || bytes[at + 1] == '\r')) break;
        }
        fields.reserve(lines + 1);
        // More than half is needed: 3 CR LF ends out of 5 lines choose CR LF (6 > 5), while 2 out
        // of 4 keep the default.
        if (crlf * 2 > lines) ends.lineEnd = "\r\n";
    }
    // A message whose lines end in a bare CR (old Mac files) keeps that: its lines are cut there.
    const bool crOnly = crOnlyLineEnds(bytes);
    const char eol = crOnly ? '\r' : '\n';
    if (crOnly) ends.lineEnd = "\r";
    size_t i = 0;
    while (i < bytes.size()) {
        size_t end = bytes.find(eol, i);
        end = end == std::string::npos ? bytes.size() : end + 1;
        // Continuation lines belong to the field.
        while (end < bytes.size() && isBlank(bytes[end])) {
            // The field's span grows over its folded lines, so an unedited field is written back
            // with the same folds.
            size_t next = bytes.find(eol, end);
            end = next == std::string::npos ? bytes.size() : next + 1;
        }
        const size_t at = i;
        const std::string_view raw = std::string_view(bytes).substr(at, end - at);
        i = end;
        if (raw == "\n" || raw == "\r\n" || (crOnly && raw == "\r")) {  // the empty line that ends the block
            // Kept as it was read, for encode to write again. Bytes after it stay in the raw data
            // but are not cut into fields.
            ends.emptyLine = raw;
            break;
        }
        const size_t colon = raw.find(':');
        if (colon == std::string::npos || isBlank(raw[0])) {
            fields.push_back({"", at, raw.size(), ""});  // kept for the bytes, never matched by name
            continue;
        }
        std::string_view name = raw.substr(0, colon);
        while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
        // Marked as not decoded: the value stays empty until valueLocked first needs it.
        fields.push_back({std::string(name), at, raw.size(), std::string(), false});
    }
    // Fields hold offsets, not views, so they stay right when the string moves into the object; a
    // view into a short string could be left dangling.
    setFields(std::move(fields), std::move(bytes), std::move(ends));
}

bool MCMessageHeaders::sameNameAs(const std::string& a, const std::string& b) { return sameName(a, b); }

// Decodes a field's value at the first request and keeps it in the field. The caller must hold
// lock_, because this reads raw_ and fields_ and writes to the field.
const std::string& MCMessageHeaders::valueLocked(Field& field) const {
    if (!field.decoded) {
        const std::string_view raw = std::string_view(raw_).substr(field.rawAt, field.rawLength);
        const std::string_view value = raw.substr(raw.find(':') + 1);
        // Bytes of no stated charset (8-bit text outside encoded words) are read in the charset the
        // block names for the body, else as Latin-1: a value handed out is always UTF-8.
        if (ns::isValidUTF8(value)) {
            field.value = decodeHeaderValue(value);
        } else {
            // The first Content-Type field decides. It is looked up only for a value that is not
            // valid UTF-8, so ordinary fields do not pay for the search.
            std::string charset;
            for (const Field& other : fields_)
                if (sameName(other.name, "Content-Type")) {
                    charset = charsetParameter(std::string_view(raw_).substr(other.rawAt, other.rawLength));
                    break;
                }
            field.value = decodeHeaderValue(value, charset);
        }
        field.decoded = true;
    }
    return field.value;
}

// Writes the block in field order: unedited fields byte for byte, the others through
// encodeHeaderField with the block's own line end. The result ends with an empty line even when
// the parsed bytes had none.
std::string MCMessageHeaders::encode() const {
    std::lock_guard guard(lock_);
    const std::string& lineEnd = ends_.lineEnd;
    // Sized for the fields kept as read and those written anew as they are; a long value written
    // in encoded words grows it once more.
    size_t size = 2 * lineEnd.size();
    for (const Field& field : fields_)
        size += field.rawLength == 0 ? field.name.size() + field.value.size() + 2 + lineEnd.size() : field.rawLength;
    std::string out;
    out.reserve(size);
    // A line read without its end (the last of a block without a final line end) gets one before
    // what follows: never a header glued to the one before. A lone CR there is a cut CR LF.
    auto endLine = [&] {
        if (out.empty() || out.back() == '\n') return;
        // In a block cut off after "A: 1\r" the LF alone completes the pair; a whole CR LF would
        // leave two CRs in a row. Where lines end in a bare CR, the line is complete already.
        if (out.back() == '\r') {
            if (lineEnd != "\r") out += "\n";
            return;
        }
        out += lineEnd;
    };
    for (const Field& field : fields_) {
        endLine();
        // A raw length of 0 marks a field set by replace, which has no bytes in raw_ to copy.
        if (field.rawLength == 0)
            out += encodeHeaderField(field.name, field.value, lineEnd);
        else
            out.append(raw_, field.rawAt, field.rawLength);
    }
    endLine();
    out += ends_.emptyLine.empty() ? lineEnd : ends_.emptyLine;
    return out;
}

// The bytes as they were parsed, with any body that came along. Edits made by replace do not show
// here, only in encode.
std::string MCMessageHeaders::rawData() const {
    std::lock_guard guard(lock_);
    return raw_;
}

std::vector<MCMessageHeaders::Field> MCMessageHeaders::fields() const {
    std::lock_guard guard(lock_);
    std::vector<Field> fields = fields_;
    // Decodes the copies, not the object's own fields, and does so under the lock because
    // valueLocked reads raw_.
    for (Field& field : fields) valueLocked(field);
    return fields;
}

MCMessageHeaders::LineEnds MCMessageHeaders::lineEnds() const {
    std::lock_guard guard(lock_);
    return ends_;
}

// The fields' offsets must refer to this same `raw`; all three are swapped under one lock so that
// no reader sees a mixture.
void MCMessageHeaders::setFields(std::vector<Field> fields, std::string raw, LineEnds ends) {
    std::lock_guard guard(lock_);
    fields_ = std::move(fields);
    raw_ = std::move(raw);
    ends_ = std::move(ends);
}

// Sets or removes a header by name, without regard to case. With a value, the first match takes
// it, later matches are erased, and a missing header is added at the end; without a value, all
// matches go.
void MCMessageHeaders::replace(const std::string& key, const std::optional<std::string>& value) {
    std::lock_guard guard(lock_);
    bool placed = false;
    for (auto it = fields_.begin(); it != fields_.end();) {
        if (!sameName(it->name, key)) {
            ++it;
            continue;
        }
        if (value && !placed) {
            // The first occurrence keeps its place; its bytes are written anew.
            if (valueLocked(*it) != *value || it->rawLength != 0) {
                // The comparison above has already marked the field as decoded. That must happen
                // before the raw length becomes 0, or the next read would decode an empty span
                // over the new value. The field's name keeps its old spelling.
                it->value = *value;
                it->rawLength = 0;
            }
            placed = true;
            ++it;
        } else {
            it = fields_.erase(it);
        }
    }
    // Offset and length of 0 make encode write it anew, after the existing fields and with the
    // caller's spelling of the name.
    if (value && !placed) fields_.push_back({key, 0, 0, *value});
}

// Goes through the selector of the emulated release rather than calling encode, so that a
// replacement installed by a plug-in is used.
std::string MCMessageHeaders::encoded() {
    if (hostOSMinorVersion() >= 13) return objc::send<std::string>(this, "encodedHeaders");
    return objc::send<std::string>(this, "encodedHeadersIncludingFromSpace:", false);
}

namespace {

// Builds a read-only header class under the given name; the older and newer names get the same
// methods.
objc::Class makeHeaders(const char* name) {
    using H = MCMessageHeaders;
    return objc::ClassBuilder(name, "NSObject")
        .instancesAre<H>()
        .method("initWithHeaderData:encodingHint:",
                [](H* self, std::string bytes, uint32_t) {
                    // The encoding number is not used: charsets come from the header bytes
                    // themselves.
                    self->parse(std::move(bytes));
                    return true;
                })
        .method("initWithHeaderData:encoding:",
                [](H* self, std::string bytes, uint32_t) {
                    self->parse(std::move(bytes));
                    return true;
                })
        .method("firstHeaderForKey:",
                [](H* self, std::string key) {
                    std::string found;
                    // Answering false ends the walk at the first value; without a match the text
                    // stays empty.
                    self->forEachValueOf(key, [&](const std::string& value) {
                        found = value;
                        return false;
                    });
                    return found;
                })
        .method("headersForKey:",
                [](H* self, std::string key) {
                    std::vector<std::string> out;
                    self->forEachValueOf(key, [&](const std::string& value) {
                        out.push_back(value);
                        return true;
                    });
                    return out;
                })
        .method("allHeaderKeys",
                [](H* self) {
                    std::vector<std::string> out;
                    self->forEachName([&](const std::string& name) {
                        // Names differing only in case count once, in the spelling met first.
                        bool seen = false;
                        for (const auto& k : out) seen = seen || sameName(k, name);
                        if (!seen) out.push_back(name);
                    });
                    return out;
                })
        .method("headerData", [](H* self) { return self->rawData(); })
        .method("mutableCopy",
                [](H* self) {
                    auto copy = objc::createInstance<MCMessageHeaders>(MCMessageHeaders::mutableHeadersClass());
                    // The raw bytes and line ends go along with the fields, so what is not edited
                    // in the copy is still written back unchanged.
                    copy->setFields(self->fields(), self->rawData(), self->lineEnds());
                    return copy;
                })
        .method("encodedHeadersIncludingFromSpace:",
                [](H* self, bool) {
                    requireHostOS("encodedHeadersIncludingFromSpace:", 8, 12);
                    return self->encode();
                })
        .method("encodedHeaders",
                [](H* self) {
                    requireHostOS("encodedHeaders", 13);
                    return self->encode();
                })
        .method("valueForKey:",
                [](H* self, std::string key) -> ns::Value {
                    // The raw bytes' instance variable was renamed in 10.11.
                    const bool old = hostOSMinorVersion() < 11;
                    if (key == (old ? "_data" : "_headerData")) {
                        const std::string raw = self->rawData();
                        return ns::Value(ns::Data(raw.begin(), raw.end()));
                    }
                    throw objc::UnrecognizedSelector(
                        "valueForKey: this class is not key value coding-compliant for the key " + key);
                })
        .method("setValue:forKey:",
                [](H* self, ns::Value value, std::string key) {
                    const bool old = hostOSMinorVersion() < 11;
                    // A value that is not data is refused with the same error as an unknown key.
                    if (key != (old ? "_data" : "_headerData") || !value.isData())
                        throw objc::UnrecognizedSelector(
                            "setValue:forKey: this class is not key value coding-compliant for the key " + key);
                    const ns::Data& bytes = value.asData();
                    // New bytes are parsed at once, so the fields match them and earlier edits are
                    // gone.
                    self->parse(std::string(ns::textOf(bytes)));
                })
        .registerClass();
}

// Adds the two editing selectors to a class built by makeHeaders; everything else is inherited
// from `super`.
objc::Class makeMutable(const char* name, objc::Class super) {
    using H = MCMessageHeaders;
    return objc::ClassBuilder(name, super)
        .instancesAre<H>()
        .method("setHeader:forKey:", [](H* self, std::string value, std::string key) { self->replace(key, value); })
        .method("removeHeaderForKey:", [](H* self, std::string key) { self->replace(key, std::nullopt); })
        .registerClass();
}

struct Classes {
    objc::Class headers, mutableHeaders, legacyHeaders, legacyMutable;
};

const Classes& classes() {
    // Both pairs are registered together, once, whatever the emulated release. Each read-only
    // class has to exist before the mutable one that names it as its parent.
    static const Classes c = [] {
        Classes k;
        k.headers = makeHeaders("MCMessageHeaders");
        k.mutableHeaders = makeMutable("MCMutableMessageHeaders", k.headers);
        k.legacyHeaders = makeHeaders("MessageHeaders");
        k.legacyMutable = makeMutable("MutableMessageHeaders", k.legacyHeaders);
        return k;
    }();
    return c;
}

}  // namespace

void MCMessageHeaders::registerClasses() { classes(); }

// The release is asked at each call, not remembered: up to 8 the older names are used, from 9 the
// newer ones.
objc::Class MCMessageHeaders::headersClass() {
    return hostOSMinorVersion() <= 8 ? classes().legacyHeaders : classes().headers;
}

objc::Class MCMessageHeaders::mutableHeadersClass() {
    return hostOSMinorVersion() <= 8 ? classes().legacyMutable : classes().mutableHeaders;
}

std::shared_ptr<MCMessageHeaders> MCMessageHeaders::withHeaderData(std::string bytes, bool isMutable) {
    auto headers = objc::createInstance<MCMessageHeaders>(isMutable ? mutableHeadersClass() : headersClass());
    // Sent as a message, so a replaced initialiser also runs for headers made from C++. The
    // default one ignores the number passed as the hint.
    objc::send<bool>(headers.get(), "initWithHeaderData:encodingHint:", std::move(bytes), uint32_t{4});
    return headers;
}

}  // namespace mail
