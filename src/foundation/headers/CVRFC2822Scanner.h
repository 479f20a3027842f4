#pragma once
// A tolerant scanner for mail header values: the token grammar of RFC 2822 (with RFC 2047
// encoded-word tokens) and, on top of it, the reading of one mailbox of an address header at a
// time. It works on UTF-16 code units, as the platform scanner it extends does, and is run with
// an empty skip set (the mailbox scanner empties it on entry).
//
// Nothing here throws. Each operation answers true or false; out strings and the error are
// optional and written only where the operation says so. Unless said otherwise an operation
// answers true exactly when it moved the scan location, so consuming only white space or a
// comment counts as success. Every loop compares the location with the previous pass and stops
// when nothing was consumed, so no input makes a scanner spin.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/TextScanner.h"

// Error domain and codes of the header scanners.
inline constexpr const char* kCVEmailParserErrorDomain = "quenbry.emailParser";
enum CVEmailParserError : long {
    kCVCommentNotClosed = 1,        // "Comment was not closed"
    kCVUnclosedAngularBracket = 2,  // "Unclosed Angular Bracket Error"
    kCVQuotedStringNotClosed = 3,   // "QuotedString was not closed"
    kCVMalformedAddrSpec = 4,       // "Malformed Email Address Spec"
    kCVMalformedMimeData = 5,       // "Malformed Mime Data"
    kCVMalformedGroup = 6,          // "Malformed Group Data"
    kCVExtraneousText = 7,          // "Found email address has extraneous text following valid address"
    kCVUnenclosedAt = 8,            // "Found @ unenclosed in angular brackets when display name found"
    kCVQuotedStringNonASCII = 10,   // "QuotedString included non ASCII character"
};

// The character classes of the scanner. Each is made once, on first use, and never changes.
// Several are wider than the RFC productions of the same name (see each).
struct CVRFC2822Sets {
    // U+0001–U+000C and U+000E–U+007F: everything ASCII but NUL and carriage return.
    static const ns::CharacterSet& rfc2822TextSet();
    // Comment text: ASCII controls but NUL, CR and LF; printable ASCII but space, "(", ")", "\".
    static const ns::CharacterSet& rfc2822CTextSet();
    // Quoted text: ASCII but NUL, the double quote and "\" (controls and white space included).
    static const ns::CharacterSet& rfc2822QTextSet();
    // Quoted text plus U+0080–U+00FE.
    static const ns::CharacterSet& rfc2822ExtendedQTextSet();
    // Letters, marks and digits of every script and "!#$%&'*+-/=?^_`{|}~".
    static const ns::CharacterSet& rfc2822atomTextSet();
    // The atom class and ".".
    static const ns::CharacterSet& rfc2822dotAtomTextSet();
    // The atom class, "." and "@".
    static const ns::CharacterSet& rfc2822DomainDotAtomTextSet();
};

class CVRFC2822Scanner : public ns::TextScanner {
public:
    using ns::TextScanner::TextScanner;

    // --- Cursor operations ---
    std::u16string remainder() const;
    // The code unit at the location; 0 at the end.
    char16_t currentCharacter() const;
    // The code unit at location + offset; 0 outside the text.
    char16_t characterAtOffset(long offset) const;
    // Moves forward by up to count units; answers the distance moved (0 at the end).
    std::size_t advance(std::size_t count);
    // Moves back by count units, never before the start; answers the distance moved.
    std::size_t rewind(std::size_t count);
    bool scanWhiteSpace();
    // The next count units, when that many remain.
    bool scanStringOfSize(long count, std::u16string* out = nullptr);
    // The first of the literals that the text continues with (skip set and case flag apply).
    bool scanStringFromArray(const std::vector<std::u16string>& literals, std::u16string* out = nullptr);

    // --- Tokens ---
    // CR LF, or a lone LF; never the last unit of the text. A lone CR is no line break.
    bool scanCRLF();
    // White space, one line break, white space.
    bool scanFoldingWhiteSpace();
    // Folding white space and comments, repeated.
    bool scanCommentFoldingWhiteSpace();
    // "\" and a member of the text class: the escaped unit.
    bool scanQuotedPairIntoString(std::u16string* out = nullptr);
    // Folding white space, then a run of atom characters (written only when there is one).
    bool scanRFC2822AtomIntoString(std::u16string* out = nullptr);
    // CFWS, an atom run followed by any dot-atom run, CFWS. Written only when it starts with an atom
    // character, so it may hold consecutive dots or end with a dot.
    bool scanDotAtomIntoString(std::u16string* out = nullptr);
    // As scanDotAtomIntoString with "@" allowed after the first character.
    bool scanDomainDotAtomIntoString(std::u16string* out = nullptr);
    // CFWS, then a quoted string (written with its double quotes) or an atom.
    bool scanWordIntoString(std::u16string* out = nullptr);
    // Words and dots separated by single spaces, comments dropped, trimmed.
    bool scanPhraseIntoString(std::u16string* out = nullptr);
    // The content of a quoted string, quoted pairs resolved. With an error slot, an unclosed string
    // (error 3) or one stuck on a unit outside the extended quoted-text class (error 10) fails and
    // leaves the location on the opening quote. Without one, an unclosed string is accepted to the
    // end of the text, and a stuck one fails where it stopped.
    bool scanQuotedStringIntoString(std::u16string* out = nullptr, ns::Error* error = nullptr);
    // The content of a comment without its outer parentheses; nested comments are kept in
    // parentheses and each run of folding white space becomes one space. Unclosed: error 1 and the
    // location back on the "(".
    bool scanRFC2822CommentIntoString(std::u16string* out = nullptr, ns::Error* error = nullptr);
    // A dot-atom, or else a quoted string written with its double quotes.
    bool scanLocalPartIntoString(std::u16string* out = nullptr);
    // A dot-atom (domain literals in brackets are not recognised).
    bool scanDomainIntoString(std::u16string* out = nullptr);
    // Everything up to the next "<", then "<" … ">": the id with both angle brackets.
    bool scanMessageIdIntoString(std::u16string* out = nullptr);
    // One "=?charset?Q|B?text?=" token at the location (on its "="), not decoded. An encoding
    // letter other than Q or B, or a missing "?=": error 5, the location left on the "=".
    bool scanMimeEncodedWordIntoString(std::u16string* out = nullptr, ns::Error* error = nullptr);

    // --- Addresses ---
    // local-part "@" domain. A local part without "@" and domain: error 4, back to the start.
    bool scanAddrSpecIntoLocalName(std::u16string* localName, std::u16string* domain, ns::Error* error = nullptr);
    // "<" addr-spec ">", passing over words before the address and accepting a nested angle
    // address. No ">" before the end: error 2, back to the start.
    bool scanAngularAddrSpecIntoLocalName(std::u16string* localName, std::u16string* domain,
                                          ns::Error* error = nullptr);
    // phrase ":" member text ";" (the member text raw, not parsed). No ";": error 6.
    bool scanGroupIntoGroupName(std::u16string* groupName, std::u16string* addresses, ns::Error* error = nullptr);
    // One mailbox of an address list: a display name (words, a quoted string or encoded words,
    // the latter decoded) and an address in angle brackets, or a bare address. It recovers rather
    // than rejects: an unreadable mailbox becomes `invalid` text up to the next comma. Answers true
    // whenever the location moved; see the .cpp for where the location stands afterwards.
    bool scanRFC2822EmailAddressIntoDisplayName(std::u16string* displayName, std::u16string* localName,
                                                std::u16string* domain, std::u16string* invalid,
                                                ns::Error* error = nullptr);
    bool scanRFC2822EmailAddressIntoDisplayName(std::u16string* displayName, std::u16string* localName,
                                                std::u16string* domain, ns::Error* error = nullptr) {
        return scanRFC2822EmailAddressIntoDisplayName(displayName, localName, domain, nullptr, error);
    }

private:
    // The unit at the location, 0 past the end (the scanners run with an empty skip set).
    char16_t unit() const;
    bool atEnd() const { return scanLocation() >= string().size(); }
    // Guards the scanning loops against a pass that consumed nothing: false when the location has not
    // moved past `last` (a loop starts it at -1); otherwise records the location in it.
    bool movedPast(long& last) {
        if (static_cast<long>(scanLocation()) <= last) return false;
        last = static_cast<long>(scanLocation());
        return true;
    }
};

// True when the error slot holds an error.
inline bool CVHasError(const ns::Error& error) { return !error.domain.empty(); }
// Fills the slot (when given) with one of the scanner errors above.
bool CVSetEmailParserError(ns::Error* error, long code);
