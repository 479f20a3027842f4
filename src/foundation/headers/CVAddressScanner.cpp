// The address-level operations of CVRFC2822Scanner: addr-spec, angle address, group and one
// mailbox of an address list.
#include <optional>

#include "src/foundation/headers/CVMimeWords.h"
#include "src/foundation/headers/CVRFC2822Scanner.h"
#include "platform/foundation/StringCompare.h"
#include "src/foundation/headers/CVMimeWords.h"
#include "src/foundation/headers/CVRFC2822Scanner.h"

using ns::CharacterSet;

namespace {

void clear(std::u16string* slot) {
    if (slot) slot->clear();
}

}  // namespace

bool CVRFC2822Scanner::scanAddrSpecIntoLocalName(std::u16string* localName, std::u16string* domain, ns::Error* error) {
    const std::size_t start = scanLocation();
    if (!scanLocalPartIntoString(localName)) return false;
    if (unit() != u'@') {
        clear(localName);
        CVSetEmailParserError(error, kCVMalformedAddrSpec);
        setScanLocation(start);
        return false;
    }
    advance(1);
    if (!scanDomainIntoString(domain)) {
        clear(localName);
        CVSetEmailParserError(error, kCVMalformedAddrSpec);
        setScanLocation(start);
        return false;
    }
    return true;
}

bool CVRFC2822Scanner::scanAngularAddrSpecIntoLocalName(std::u16string* localName, std::u16string* domain,
                                                        ns::Error* error) {
    if (error) *error = ns::Error{};
    if (unit() != u'<') return false;
    const std::size_t start = scanLocation();
    advance(1);
    bool closed = false;
    long last = -1;
    while (!atEnd()) {
        if (!movedPast(last)) {
            setScanLocation(start);
            return false;
        }
        ns::Error inner;
        if (!scanAddrSpecIntoLocalName(localName, domain, &inner)) {
            // Words before the address are passed over; an angle address may nest.
            if (scanLocalPartIntoString(nullptr)) {
                scanFoldingWhiteSpace();
                scanAngularAddrSpecIntoLocalName(localName, domain, &inner);
            }
            if (CVHasError(inner)) {
                if (error) *error = inner;
                setScanLocation(start);
                return false;
            }
        }
        if (unit() == u'>') {
            closed = true;
            advance(1);
            break;
        }
    }
    if (closed) return true;
    setScanLocation(start);
    return CVSetEmailParserError(error, kCVUnclosedAngularBracket);
}

bool CVRFC2822Scanner::scanGroupIntoGroupName(std::u16string* groupName, std::u16string* addresses, ns::Error* error) {
    const std::size_t start = scanLocation();
    std::u16string name;
    if (!scanPhraseIntoString(&name)) return false;
    if (unit() != u':') {
        setScanLocation(start);
        return false;
    }
    advance(1);
    if (groupName) *groupName = name;
    scanUpToString(u";", addresses);
    if (unit() != u';') {
        setScanLocation(start);
        return CVSetEmailParserError(error, kCVMalformedGroup);
    }
    advance(1);
    return true;
}

// Where the location stands afterwards: past the comma that ended the mailbox; on the next comma
// (or at the end) after a reported error; past the next comma (or at the end) when the mailbox
// could not be read, which then is handed back as `invalid` text without an error.
bool CVRFC2822Scanner::scanRFC2822EmailAddressIntoDisplayName(std::u16string* displayName, std::u16string* localName,
                                                              std::u16string* domain, std::u16string* invalid,
                                                              ns::Error* error) {
    setCharactersToBeSkipped(std::nullopt);
    clear(displayName);
    clear(localName);
    clear(domain);
    if (error) *error = ns::Error{};

    const std::size_t start = scanLocation();
    const std::u16string& text = string();
    ns::Error working;
    bool comma = false;
    bool afterEncodedWord = false;
    long last = -1;

    // The unreadable text from the start to the next plain "," searched from `from` (quotes and
    // comments are not looked at), or to the end.
    auto invalidUpToComma = [&](std::size_t from, bool pastComma) {
        const std::size_t found = text.find(u',', from);
        const std::size_t end = found == std::u16string::npos ? text.size() : found;
        if (invalid) *invalid = text.substr(start, end - start);
        setScanLocation(found == std::u16string::npos ? text.size() : (pastComma ? found + 1 : found));
    };

    while (!atEnd() && !CVHasError(working) && !comma) {
        if (!movedPast(last)) {
            // No progress: give up on this mailbox.
            clear(displayName);
            clear(localName);
            clear(domain);
            invalidUpToComma(scanLocation(), true);
            return true;
        }
        scanFoldingWhiteSpace();

        // A bare address first.
        if (localName && domain && localName->empty() && domain->empty() &&
            scanAddrSpecIntoLocalName(localName, domain, nullptr)) {
            scanCommentFoldingWhiteSpace();
            if (atEnd() || unit() == u',') continue;
            if (unit() == u'<') {
                // What looked like an address was a display name.
                if (displayName) *displayName = *localName + u"@" + *domain;
                scanAngularAddrSpecIntoLocalName(localName, domain, &working);
                continue;
            }
            CVSetEmailParserError(&working, kCVExtraneousText);
            continue;
        }

        bool skipGap = false;
        switch (unit()) {
            case u'"': {
                std::u16string content;
                ns::Error e;
                if (scanQuotedStringIntoString(&content, &e)) {
                    if (displayName) *displayName = content;
                } else if (CVHasError(e)) {
                    working = e;
                }
                break;
            }
            case u'(': {
                ns::Error e;
                scanRFC2822CommentIntoString(nullptr, &e);
                if (CVHasError(e)) working = e;
                break;
            }
            case u',':
                comma = true;
                advance(1);
                break;
            case u'<': {
                const std::size_t angleAt = scanLocation();
                std::u16string local, dom;
                ns::Error e;
                // An unclosed bracket may leave parts in the fresh strings; only a whole address counts.
                if (scanAngularAddrSpecIntoLocalName(&local, &dom, &e) && !local.empty() && !dom.empty()) {
                    if (localName) *localName = local;
                    if (domain) *domain = dom;
                } else {
                    clear(displayName);
                    invalidUpToComma(angleAt, true);
                    return true;
                }
                break;
            }
            case u'=': {
                std::u16string word;
                ns::Error e;
                const bool read = scanMimeEncodedWordIntoString(&word, &e);
                if (CVHasError(e)) working = e;
                if (read) {
                    if (displayName) {
                        if (auto decoded = stringWithMimeEncodedWord(ns::utf16ToUtf8(word))) {
                            const std::u16string text16 = ns::utf8ToUtf16(*decoded);
                            if (displayName->empty())
                                *displayName = text16;
                            else if (afterEncodedWord)
                                *displayName += text16;  // adjacent words join without a space
                        }
                    }
                    afterEncodedWord = true;
                }
                // An "=" that starts no encoded word consumes nothing, and the next pass gives up.
                break;
            }
            case u'@':
                CVSetEmailParserError(&working, kCVUnenclosedAt);
                skipGap = true;
                break;
            default: {
                std::u16string groupName, members;
                ns::Error e;
                if (scanGroupIntoGroupName(&groupName, &members, &e)) {
                    skipGap = true;  // a group is passed over
                    break;
                }
                if (CVHasError(e)) working = e;
                std::u16string words;
                if (displayName && scanUpToCharactersFromSet(CharacterSet::characters("<,"), &words)) {
                    words = ns::trimmingCharacters(words, CharacterSet::whitespaceAndNewlines());
                    if (displayName->empty()) {
                        *displayName = words;
                    } else if (afterEncodedWord) {
                        *displayName = *displayName + u" " + words;
                        afterEncodedWord = false;
                    }
                }
                break;
            }
        }
        if (!skipGap) scanFoldingWhiteSpace();
    }

    if (CVHasError(working)) {
        if (error) *error = working;
        invalidUpToComma(scanLocation(), false);
    }
    return scanLocation() > start;
}
