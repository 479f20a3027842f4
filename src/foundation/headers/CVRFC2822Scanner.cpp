/*
 * Reads the tokens of mail header values from a cursor over UTF-16 text. The methods build on one
 * another: folding white space and comments feed words and dot-atoms, and words feed phrases. For
 * many of them success means only that the location moved, so a caller that needs content has to
 * look at the out string as well. Several put the location back where it began when they give up
 * on a half-read token, which lets the caller try another reading. The character sets decide where
 * each run stops.
 */
#include "src/foundation/headers/CVRFC2822Scanner.h"

#include <algorithm>

using ns::CharacterSet;

// --- Character classes ---

const CharacterSet& CVRFC2822Sets::rfc2822TextSet() {
    // Decides what a backslash may escape in scanQuotedPairIntoString; an escaped CR or a
    // non-ASCII unit is refused.
    static const CharacterSet set = CharacterSet::range(0x01, 0x0C).unionWith(CharacterSet::range(0x0E, 0x7F));
    return set;
}

const CharacterSet& CVRFC2822Sets::rfc2822CTextSet() {
    // The gaps between the ranges are 0x0A, 0x0D, 0x20, 0x28, 0x29 and 0x5C.
    // scanRFC2822CommentIntoString deals with these in its other branches, as folding, nesting,
    // closing or a quoted pair.
    static const CharacterSet set = CharacterSet::range(0x01, 0x09)
                                        .unionWith(CharacterSet::range(0x0B, 0x0C))
                                        .unionWith(CharacterSet::range(0x0E, 0x1F))
                                        .unionWith(CharacterSet::range(0x21, 0x27))
                                        .unionWith(CharacterSet::range(0x2A, 0x5B))
                                        .unionWith(CharacterSet::range(0x5D, 0x7F));
    return set;
}

const CharacterSet& CVRFC2822Sets::rfc2822QTextSet() {
    // The gaps are 0x22 and 0x5C, the closing quote and the start of a quoted pair, so a run stops
    // where the quoted-string loop has a decision to make.
    static const CharacterSet set = CharacterSet::range(0x01, 0x21)
                                        .unionWith(CharacterSet::range(0x23, 0x5B))
                                        .unionWith(CharacterSet::range(0x5D, 0x7F));
    return set;
}

const CharacterSet& CVRFC2822Sets::rfc2822ExtendedQTextSet() {
    // U+00FF and everything above stay outside, and such a unit stalls the quoted-string loop.
    static const CharacterSet set = rfc2822QTextSet().unionWith(CharacterSet::range(0x80, 0xFE));
    return set;
}

const CharacterSet& CVRFC2822Sets::rfc2822atomTextSet() {
    static const CharacterSet set =
        CharacterSet::alphanumerics().unionWith(CharacterSet::characters("!#$%&'*+-/=?^_`{|}~"));
    return set;
}

const CharacterSet& CVRFC2822Sets::rfc2822dotAtomTextSet() {
    static const CharacterSet set = rfc2822atomTextSet().unionWith(CharacterSet::characters("."));
    return set;
}

const CharacterSet& CVRFC2822Sets::rfc2822DomainDotAtomTextSet() {
    static const CharacterSet set = rfc2822atomTextSet().unionWith(CharacterSet::characters(".@"));
    return set;
}

// A code outside the enumeration still reaches setError, with an empty message. The token scanners
// ignore the result and return false themselves.
bool CVSetEmailParserError(ns::Error* error, long code) {
    const char* message = "";
    switch (code) {
        case kCVCommentNotClosed:
            message = "Comment was not closed";
            break;
        case kCVUnclosedAngularBracket:
            message = "Unclosed Angular Bracket Error";
            break;
        case kCVQuotedStringNotClosed:
            message = "QuotedString was not closed";
            break;
        case kCVMalformedAddrSpec:
            message = "Malformed Email Address Spec";
            break;
        case kCVMalformedMimeData:
            message = "Malformed Mime Data";
            break;
        case kCVMalformedGroup:
            message = "Malformed Group Data";
            break;
        case kCVExtraneousText:
            message = "Found email address has extraneous text following valid address";
            break;
        case kCVUnenclosedAt:
            message = "Found @ unenclosed in angular brackets when display name found";
            break;
        case kCVQuotedStringNonASCII:
            message = "QuotedString included non ASCII character";
            break;
    }
    return ns::setError(error, kCVEmailParserErrorDomain, code, message);
}

// --- Cursor operations ---

char16_t CVRFC2822Scanner::unit() const { return atEnd() ? 0 : string()[scanLocation()]; }

std::u16string CVRFC2822Scanner::remainder() const { return string().substr(scanLocation()); }

char16_t CVRFC2822Scanner::currentCharacter() const { return isAtEnd() ? 0 : string()[scanLocation()]; }

char16_t CVRFC2822Scanner::characterAtOffset(long offset) const {
    // Signed arithmetic lets a negative offset reach before the start and be caught below, where
    // an unsigned index would wrap.
    const long index = static_cast<long>(scanLocation()) + offset;
    if (index < 0 || index >= static_cast<long>(string().size())) return 0;
    return string()[static_cast<std::size_t>(index)];
}

std::size_t CVRFC2822Scanner::advance(std::size_t count) {
    if (isAtEnd()) return 0;
    const std::size_t from = scanLocation();
    // Compares with the distance left instead of adding first, so a huge count cannot overflow. At
    // location 7 of 10 units, a count of 5 stops at 10 and the answer is 3.
    const std::size_t to = count > string().size() - from ? string().size() : from + count;
    setScanLocation(to);
    return to - from;
}

std::size_t CVRFC2822Scanner::rewind(std::size_t count) {
    // Never before the start, whatever the caller asks.
    const std::size_t moved = std::min(count, scanLocation());
    setScanLocation(scanLocation() - moved);
    return moved;
}

bool CVRFC2822Scanner::scanWhiteSpace() { return scanCharactersFromSet(CharacterSet::whitespace()); }

bool CVRFC2822Scanner::scanStringOfSize(long count, std::u16string* out) {
    // The sign is tested before the cast, which would turn a negative count into a huge one. A
    // count of 0 succeeds with an empty string and without moving.
    if (count < 0 || static_cast<std::size_t>(count) > string().size() - scanLocation()) return false;
    if (out) *out = string().substr(scanLocation(), static_cast<std::size_t>(count));
    setScanLocation(scanLocation() + static_cast<std::size_t>(count));
    return true;
}

bool CVRFC2822Scanner::scanStringFromArray(const std::vector<std::u16string>& literals, std::u16string* out) {
    // Order matters: a literal that begins another one must come after it, or the longer one is
    // never reached.
    for (const auto& literal : literals) {
        if (scanString(literal, out)) return true;
    }
    return false;
}

// --- Tokens ---

bool CVRFC2822Scanner::scanCRLF() {
    const std::size_t at = scanLocation();
    if (at + 1 >= string().size()) return false;
    if (string()[at] == u'\r' && string()[at + 1] == u'\n') {
        setScanLocation(at + 2);
        return true;
    }
    if (string()[at] == u'\n') {
        setScanLocation(at + 1);
        return true;
    }
    return false;
}

// Each part may be absent, so the answer comes from the location and not from the three calls. One
// call passes one line break at most; scanCommentFoldingWhiteSpace repeats it for more.
bool CVRFC2822Scanner::scanFoldingWhiteSpace() {
    const std::size_t start = scanLocation();
    scanWhiteSpace();
    scanCRLF();
    scanWhiteSpace();
    return scanLocation() != start;
}

bool CVRFC2822Scanner::scanCommentFoldingWhiteSpace() {
    const std::size_t start = scanLocation();
    while (!atEnd()) {
        if (scanFoldingWhiteSpace()) continue;
        // An unclosed comment puts the location back on its "(", so the loop ends there. Both
        // calls answer true only after moving, which bounds the loop.
        if (scanRFC2822CommentIntoString(nullptr, nullptr)) continue;
        break;
    }
    return scanLocation() != start;
}

bool CVRFC2822Scanner::scanQuotedPairIntoString(std::u16string* out) {
    const std::size_t at = scanLocation();
    if (at + 1 >= string().size() || string()[at] != u'\\') return false;
    const char16_t escaped = string()[at + 1];
    if (!CVRFC2822Sets::rfc2822TextSet().contains(escaped)) return false;
    // Replaces what out held with the unit alone, without its backslash; callers that collect text
    // append it themselves.
    if (out) out->assign(1, escaped);
    setScanLocation(at + 2);
    return true;
}

bool CVRFC2822Scanner::scanRFC2822AtomIntoString(std::u16string* out) {
    const std::size_t start = scanLocation();
    scanFoldingWhiteSpace();
    scanCharactersFromSet(CVRFC2822Sets::rfc2822atomTextSet(), out);
    return scanLocation() != start;
}

namespace {

// The first character must be of the atom class, so the run is taken in two parts: "john.doe"
// gives "john" and ".doe". With ".doe" alone the head is empty; the tail is still consumed and the
// answer is true, but out is not written.
bool scanDotAtomWith(CVRFC2822Scanner& s, const CharacterSet& tailSet, std::u16string* out) {
    const std::size_t start = s.scanLocation();
    s.scanCommentFoldingWhiteSpace();
    std::u16string head, tail;
    const bool hasHead = s.scanCharactersFromSet(CVRFC2822Sets::rfc2822atomTextSet(), &head);
    const bool hasTail = s.scanCharactersFromSet(tailSet, &tail);
    if (out && hasHead) *out = hasTail ? head + tail : head;
    s.scanCommentFoldingWhiteSpace();
    return s.scanLocation() != start;
}

}  // namespace

bool CVRFC2822Scanner::scanDotAtomIntoString(std::u16string* out) {
    return scanDotAtomWith(*this, CVRFC2822Sets::rfc2822dotAtomTextSet(), out);
}

bool CVRFC2822Scanner::scanDomainDotAtomIntoString(std::u16string* out) {
    return scanDotAtomWith(*this, CVRFC2822Sets::rfc2822DomainDotAtomTextSet(), out);
}

bool CVRFC2822Scanner::scanWordIntoString(std::u16string* out) {
    const std::size_t start = scanLocation();
    scanCommentFoldingWhiteSpace();
    if (unit() == u'"') {
        std::u16string content;
        // Without an error slot an unclosed string is accepted to the end of the text. On a unit
        // it cannot hold, the call fails with the location already past the opening quote, so the
        // word answers true and out stays unwritten.
        if (scanQuotedStringIntoString(&content, nullptr) && out) *out = u"\"" + content + u"\"";
    } else {
        scanRFC2822AtomIntoString(out);
    }
    return scanLocation() != start;
}

bool CVRFC2822Scanner::scanPhraseIntoString(std::u16string* out) {
    const std::size_t start = scanLocation();
    std::u16string phrase;

    // Folding white space and comments after a word or a dot add at most one space.
    auto gapAfterToken = [&] {
        bool spaced = false;
        if (scanFoldingWhiteSpace()) {
            phrase += u' ';
            spaced = true;
        }
        while (scanRFC2822CommentIntoString(nullptr, nullptr)) {
            scanFoldingWhiteSpace();
            // In "John (x) Q. Public" the space before the comment is added and the one behind it
            // is not, so the phrase reads "John Q. Public".
            if (!spaced) {
                phrase += u' ';
                spaced = true;
            }
        }
    };

    while (true) {
        // A fresh holder each pass: a pass that consumes input without giving a word (a quoted
        // string stuck on a character it cannot hold) must not repeat the previous word.
        std::u16string word;
        const std::size_t before = scanLocation();
        scanWordIntoString(&word);
        // A dot is taken only in a pass whose word scan moved, so "a..b" gives "a." and stops on
        // the second dot. A "<" or "," ends the phrase here too.
        if (scanLocation() == before) break;
        if (!word.empty()) {
            phrase += word;
            gapAfterToken();
        }
        if (unit() == u'.') {
            phrase += u'.';
            advance(1);
            gapAfterToken();
        }
        if (atEnd()) break;
    }

    // Written even when nothing was read, so out is then emptied. Trimming removes the space added
    // before whatever ends the phrase, as in "John <".
    if (out) *out = ns::trimmingCharacters(phrase, CharacterSet::whitespaceAndNewlines());
    return scanLocation() != start;
}

bool CVRFC2822Scanner::scanQuotedStringIntoString(std::u16string* out, ns::Error* error) {
    if (unit() != u'"') return false;
    const std::size_t start = scanLocation();
    advance(1);
    std::u16string content;
    bool closed = false;
    long last = -1;
    while (!atEnd()) {
        // With "ał" between the quotes, the first pass takes "a", the second takes nothing, and
        // the third finds the location unchanged and stops.
        if (!movedPast(last)) {
            // Stuck on a unit outside the extended quoted-text class that is no quoted pair.
            if (error) {
                CVSetEmailParserError(error, kCVQuotedStringNonASCII);
                setScanLocation(start);
            }
            return false;
        }
        std::u16string run;
        if (scanCharactersFromSet(CVRFC2822Sets::rfc2822ExtendedQTextSet(), &run)) content += run;
        if (unit() == u'"') {
            closed = true;
            advance(1);
            break;
        }
        std::u16string pair;
        // Gets past the backslash that stopped the run. Both units are consumed together, so an
        // escaped quote does not close the string.
        if (scanQuotedPairIntoString(&pair)) content += pair;
    }
    if (!closed && error) {
        CVSetEmailParserError(error, kCVQuotedStringNotClosed);
        setScanLocation(start);
        return false;
    }
    if (out) *out = content;
    return scanLocation() != start;
}

bool CVRFC2822Scanner::scanRFC2822CommentIntoString(std::u16string* out, ns::Error* error) {
    if (unit() != u'(') return false;
    const std::size_t start = scanLocation();
    advance(1);
    std::u16string content;
    bool closed = false;
    long last = -1;
    while (!atEnd()) {
        // A unit that no branch accepts, such as a non-ASCII letter, leaves the location unmoved;
        // the whole comment is then given back from its "(".
        if (!movedPast(last)) {
            setScanLocation(start);
            return false;
        }
        std::u16string piece;
        // Comes before the text class, which contains the tab, so a tab turns into a space too.
        if (scanFoldingWhiteSpace()) {
            content += u' ';
        } else if (scanCharactersFromSet(CVRFC2822Sets::rfc2822CTextSet(), &piece)) {
            content += piece;
        } else if (scanQuotedPairIntoString(&piece)) {
            content += piece;
        } else if (unit() == u'(') {
            // Recursion keeps the parentheses balanced: "(a (b) c)" gives "a (b) c". An inner
            // comment that fails returns to its own "(", the next pass sees no movement, and the
            // outer comment fails as well.
            if (scanRFC2822CommentIntoString(&piece, nullptr)) content += u"(" + piece + u")";
        } else if (unit() == u')') {
            closed = true;
            advance(1);
            break;
        }
    }
    if (!closed) {
        CVSetEmailParserError(error, kCVCommentNotClosed);
        setScanLocation(start);
        return false;
    }
    if (out) *out = content;
    return true;
}

bool CVRFC2822Scanner::scanLocalPartIntoString(std::u16string* out) {
    const std::size_t start = scanLocation();
    scanDotAtomIntoString(out);
    // The test is on movement, so the quoted form is tried only when nothing at all was consumed.
    // A quoted local part has to start at the location itself, since white space before it would
    // count as a dot-atom's progress.
    if (scanLocation() == start) {
        std::u16string content;
        if (scanQuotedStringIntoString(&content, nullptr) && out) *out = u"\"" + content + u"\"";
    }
    return scanLocation() != start;
}

bool CVRFC2822Scanner::scanDomainIntoString(std::u16string* out) {
    const std::size_t start = scanLocation();
    scanDotAtomIntoString(out);
    return scanLocation() != start;
}

bool CVRFC2822Scanner::scanMessageIdIntoString(std::u16string* out) {
    const std::size_t start = scanLocation();
    // The answer is ignored because the "<" may already stand at the location. In "x <a@b> y"
    // taken becomes "<a@b", the closing bracket is added at the end, and the location stops behind
    // it.
    scanUpToString(u"<");
    if (unit() != u'<') {
        setScanLocation(start);
        return false;
    }
    std::u16string taken;
    scanUpToString(u">", &taken);
    if (!scanString(u">")) {
        setScanLocation(start);
        return false;
    }
    if (out) *out = taken + u">";
    return true;
}

bool CVRFC2822Scanner::scanMimeEncodedWordIntoString(std::u16string* out, ns::Error* error) {
    const std::size_t start = scanLocation();
    // Checks only the second unit; the "=" at the location is the caller's to ensure.
    if (characterAtOffset(1) != u'?') return false;
    advance(2);
    scanUpToString(u"?");  // the charset, checked by the decoder
    advance(1);
    std::u16string letter;
    scanUpToString(u"?", &letter);
    // Text that ends before the letter fails here as well: advance moves nothing at the end, so
    // letter stays empty.
    if (letter != u"Q" && letter != u"q" && letter != u"B" && letter != u"b") {
        CVSetEmailParserError(error, kCVMalformedMimeData);
        setScanLocation(start);
        return false;
    }
    // Steps over the question mark after the letter before looking for the end. In
    // "=?utf-8?Q?=E9?=" a search starting on it would take the "?=" in front of "E9" for the
    // closing mark.
    advance(1);
    scanUpToString(u"?=");
    if (!scanString(u"?=")) {
        CVSetEmailParserError(error, kCVMalformedMimeData);
        setScanLocation(start);
        return false;
    }
    // The token is cut out with both its marks, the form that dataForMimeEncodedWord and
    // stringWithMimeEncodedWord accept.
    if (out) *out = string().substr(start, scanLocation() - start);
    return true;
}
