/*
 * Turns RTF into an attributed string in one pass over the bytes. A stack holds the formatting of
 * each open group, and control words change its top entry. Text goes through emit, which gathers
 * characters of equal formatting in a pending run, and flush appends each finished run to the
 * result.
 */
#include "platform/appkit/RTFText.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace appkit {

namespace {

// The settings in force inside one brace group, with the size in points.
struct State {
    bool bold = false;
    bool italic = false;
    double size = 12;
    bool skip = false;  // inside a destination group
};

// Appends the code point as one to four UTF-8 bytes: U+00E9 becomes C3 A9.
void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Windows-1252's 0x80…0x9F; the rest of the upper half is Latin-1.
uint32_t fromCP1252(unsigned char c) {
    // Indexed by the byte less 0x80, so 0x93 gives entry 19, U+201C. Bytes without an assigned
    // character, such as 0x81, stand for themselves.
    static const uint16_t high[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                      0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    return c >= 0x80 && c < 0xA0 ? high[c - 0x80] : c;
}

}  // namespace

AttributedString attributedStringFromRTF(const std::string& rtf) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (rtf.rfind("{\\rtf", 0) != 0) return AttributedString(rtf);
    AttributedString result;
    // The bottom state is never popped, so stack.back() stays valid even with surplus closing
    // braces.
    std::vector<State> stack{State{}};
    std::string pending;
    // The formatting of the text in pending, which can lag behind the top of the stack until more
    // text arrives.
    State runState;
    auto flush = [&] {
        if (pending.empty()) return;
        TextAttributes attributes;
        Font font = Font::systemFontOfSize(runState.size);
        font.bold = runState.bold;
        font.italic = runState.italic;
        attributes.font = font;
        result.append(AttributedString(pending, attributes));
        pending.clear();
    };
    // A run ends only when text with different formatting arrives, so formatting words with no
    // text between them create no empty runs. Text in a skipped group is dropped before it can
    // affect the run.
    auto emit = [&](const std::string& text) {
        const State& s = stack.back();
        if (s.skip) return;
        if (!pending.empty() && (s.bold != runState.bold || s.italic != runState.italic || s.size != runState.size))
            flush();
        if (pending.empty()) runState = s;
        pending += text;
    };
    size_t i = 0;
    const size_t n = rtf.size();
    while (i < n) {
        const char c = rtf[i];
        if (c == '{') {
            // The copy lets a group inherit its parent's settings, skip included, so groups nested
            // in a skipped table stay silent. Popping it at the closing brace undoes the group's
            // changes.
            stack.push_back(stack.back());
            ++i;
            // "{\*" starts a destination a reader may skip.
            if (i + 1 < n && rtf[i] == '\\' && rtf[i + 1] == '*') stack.back().skip = true;
            continue;
        }
        if (c == '}') {
            if (stack.size() > 1) stack.pop_back();
            ++i;
            continue;
        }
        // Line breaks in the source are only layout; real ones come from \par and \line.
        if (c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c != '\\') {
            emit(std::string(1, c));
            ++i;
            continue;
        }
        // A control word or symbol.
        ++i;
        if (i >= n) break;
        const char s = rtf[i];
        if (s == '\\' || s == '{' || s == '}') {
            emit(std::string(1, s));
            ++i;
            continue;
        }
        if (s == '\'') {
            // Here i is at the quote and both digits must exist. For \'e9 the three characters are
            // consumed and é is emitted; otherwise only the quote is dropped and what follows is
            // read as text.
            if (i + 2 < n + 0 && std::isxdigit(static_cast<unsigned char>(rtf[i + 1])) &&
                std::isxdigit(static_cast<unsigned char>(rtf[i + 2]))) {
                std::string out;
                appendUTF8(
                    out,
                    fromCP1252(static_cast<unsigned char>(std::strtoul(rtf.substr(i + 1, 2).c_str(), nullptr, 16))));
                emit(out);
                i += 3;
            } else {
                ++i;
            }
            continue;
        }
        // A control symbol is a single character with no number.
        if (!std::isalpha(static_cast<unsigned char>(s))) {
            if (s == '~') emit("\u00A0");
            ++i;
            continue;
        }
        size_t start = i;
        while (i < n && std::isalpha(static_cast<unsigned char>(rtf[i]))) ++i;
        const std::string word = rtf.substr(start, i - start);
        bool hasNumber = false;
        long number = 0;
        size_t numberStart = i;
        // The number follows the word directly: \b0 gives "b" with 0 and turns bold off, and \fs28
        // gives 14 points.
        if (i < n && (rtf[i] == '-' || std::isdigit(static_cast<unsigned char>(rtf[i])))) {
            ++i;
            while (i < n && std::isdigit(static_cast<unsigned char>(rtf[i]))) ++i;
            number = std::strtol(rtf.substr(numberStart, i - numberStart).c_str(), nullptr, 10);
            hasNumber = true;
        }
        // One space after a control word ends it and is not text; a second space would be.
        if (i < n && rtf[i] == ' ') ++i;
        State& state = stack.back();
        // The skip is set on the current group only, so its closing brace brings text back.
        if (word == "fonttbl" || word == "colortbl" || word == "stylesheet" || word == "info" || word == "pict" ||
            word == "expandedcolortbl")
            state.skip = true;
        else if (word == "par" || word == "line")
            emit("\n");
        else if (word == "tab")
            emit("\t");
        else if (word == "b")
            state.bold = !hasNumber || number != 0;
        else if (word == "i")
            state.italic = !hasNumber || number != 0;
        else if (word == "fs" && hasNumber && number > 0)
            state.size = static_cast<double>(number) / 2.0;
        else if (word == "plain") {
            // The skip flag is left alone, so \plain inside a table does not make its text appear.
            state.bold = state.italic = false;
            state.size = 12;
        } else if (word == "u" && hasNumber) {
            std::string out;
            appendUTF8(out, static_cast<uint32_t>(number < 0 ? number + 65536 : number));
            emit(out);
            // The fallback character that follows.
            if (i < n && rtf[i] != '\\' && rtf[i] != '{' && rtf[i] != '}') ++i;
        }
    }
    // The last run has no later text to end it.
    flush();
    return result;
}

}  // namespace appkit
