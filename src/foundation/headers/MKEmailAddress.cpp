/*
 * Reads mailboxes from header text, writes them in display and header forms, and compares and
 * digests them. CVRFC2822Scanner fills UTF-16 slots, and those that are not empty become the
 * fields. The composed forms build on each other: userAtDomain joins two fields, commentedAddress
 * and rfc2822Representation add the comment, and equality and hash rest on commentedAddress. Each
 * getter and setter takes the mutex for one field only, so a composed form reads its fields one
 * after the other and must not hold the mutex itself, as it is not recursive.
 */
#include "src/foundation/headers/MKEmailAddress.h"

#include <cstdio>
#include <functional>

#include "platform/foundation/Charset.h"
#include "platform/foundation/Digest.h"
#include "platform/foundation/StringCompare.h"
#include "src/foundation/headers/CVHeaderDates.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/headers/CVMimeWords.h"
#include "src/foundation/headers/CVRFC2822Scanner.h"
#include "src/foundation/headers/CVHeaderDates.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/headers/CVMimeWords.h"
#include "src/foundation/headers/CVRFC2822Scanner.h"

namespace {

// Turns a slot the scanner left empty into an absent field. The composed forms test for presence
// only, so an empty user name that was kept would give "@domain".
MKEmailAddress::Field nonEmpty(const std::u16string& text) {
    if (text.empty()) return std::nullopt;
    return ns::utf16ToUtf8(text);
}

bool isASCII(const std::string& text) {
    // The loop variable is unsigned because a plain char may be signed, and then no byte would
    // ever reach 0x80. Every byte of a multi-byte UTF-8 character does.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// Escapes what would end the quoted string early: the double quote, and the backslash, which
// would otherwise escape the character after it (a name ending in "\" would swallow the closing
// quote and let the rest of the name reach outside the quotes).
std::string quotedContent(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

MKEmailAddress::MKEmailAddress(Field addressComment, Field userName, Field domain)
    : addressComment_(std::move(addressComment)), userName_(std::move(userName)), domain_(std::move(domain)) {}

// The other three fields stay absent, so such a value has no address form and its digest comes
// from the invalid text.
std::shared_ptr<MKEmailAddress> MKEmailAddress::withInvalidHeaderString(Field invalidHeaderString) {
    auto value = std::make_shared<MKEmailAddress>();
    value->setInvalidHeaderString(std::move(invalidHeaderString));
    return value;
}

std::shared_ptr<MKEmailAddress> MKEmailAddress::withCommentedAddress(const std::optional<std::string>& text) {
    auto value = std::make_shared<MKEmailAddress>();
    // An absent text still gives an object, so the result is never a null pointer.
    if (!text) return value;
    CVRFC2822Scanner scanner(*text);
    std::u16string display, local, domain;
    ns::Error ignored;  // the outcome is read from the slots alone
    scanner.scanRFC2822EmailAddressIntoDisplayName(&display, &local, &domain, &ignored);
    value->setAddressComment(nonEmpty(display));
    value->setUserName(nonEmpty(local));
    value->setDomain(nonEmpty(domain));
    return value;
}

std::shared_ptr<MKEmailAddress> MKEmailAddress::addressWithComment(Field comment, Field userName, Field domain) {
    return std::make_shared<MKEmailAddress>(std::move(comment), std::move(userName), std::move(domain));
}

std::optional<std::vector<std::shared_ptr<MKEmailAddress>>> MKEmailAddress::emailAddressesFromHeaderValue(
    const std::optional<std::string>& headerValue) {
    if (!headerValue) return std::nullopt;
    // The first end test still skips white space and line breaks (a blank value gives no
    // mailboxes); the mailbox scanner empties the skip set from then on.
    CVRFC2822Scanner scanner(*headerValue);
    // Stays empty for a blank header, which callers can tell from the nullopt of an absent one.
    std::vector<std::shared_ptr<MKEmailAddress>> list;
    bool hadError = false;
    while (!scanner.isAtEnd() && !hadError) {
        std::u16string display, local, domain, invalid;
        ns::Error error;
        // A false return gives up the whole header, including the mailboxes already collected,
        // whereas an error reported along with a true return only ends the list.
        if (!scanner.scanRFC2822EmailAddressIntoDisplayName(&display, &local, &domain, &invalid, &error)) {
            // The header text goes in as an argument of "%s", so percent signs in it are not read
            // as conversions.
            CVLogAlways("%s", ("\n\t\t" + *headerValue + "\n\t\t\t\tERROR: Error Domain=" + error.domain +
                               " Code=" + std::to_string(error.code) + " \"" + error.message + "\"")
                                  .c_str());
            return std::nullopt;
        }
        // Noted before the mailbox is stored but tested only at the top of the loop, so the
        // mailbox that carries the error is still added.
        hadError = CVHasError(error);
        // A display name is enough by itself; without one, both the user name and the domain are
        // needed. A pass that yields neither these nor an invalid text adds nothing.
        if (!display.empty() || (!local.empty() && !domain.empty())) {
            Field comment;
            if (!display.empty()) comment = decodedMimeEncodedString(ns::utf16ToUtf8(display));
            list.push_back(std::make_shared<MKEmailAddress>(comment, nonEmpty(local), nonEmpty(domain)));
        } else if (!invalid.empty()) {
            list.push_back(withInvalidHeaderString(ns::utf16ToUtf8(invalid)));
        }
    }
    return list;
}

// The copy to return is made before the lock is released, so the caller's text is unaffected by a
// later set. The other getters work the same way.
MKEmailAddress::Field MKEmailAddress::addressComment() const {
    std::lock_guard lock(mutex_);
    return addressComment_;
}
MKEmailAddress::Field MKEmailAddress::userName() const {
    std::lock_guard lock(mutex_);
    return userName_;
}
MKEmailAddress::Field MKEmailAddress::domain() const {
    std::lock_guard lock(mutex_);
    return domain_;
}
MKEmailAddress::Field MKEmailAddress::invalidHeaderString() const {
    std::lock_guard lock(mutex_);
    return invalidHeaderString_;
}
void MKEmailAddress::setAddressComment(Field value) {
    std::lock_guard lock(mutex_);
    addressComment_ = std::move(value);
}
void MKEmailAddress::setUserName(Field value) {
    std::lock_guard lock(mutex_);
    userName_ = std::move(value);
}
void MKEmailAddress::setDomain(Field value) {
    std::lock_guard lock(mutex_);
    domain_ = std::move(value);
}
void MKEmailAddress::setInvalidHeaderString(Field value) {
    std::lock_guard lock(mutex_);
    invalidHeaderString_ = std::move(value);
}

MKEmailAddress::Field MKEmailAddress::userAtDomain() const {
    const Field user = userName(), host = domain();
    if (!user || !host) return std::nullopt;
    return *user + "@" + *host;
}

MKEmailAddress::Field MKEmailAddress::commentedAddress() const {
    const Field comment = addressComment();
    const Field address = userAtDomain();
    if (!comment) return address;
    // A comment without an address gives nothing here, though rfc2822Representation still writes
    // the quoted name.
    if (!address) return std::nullopt;
    // The comment goes in unquoted and unescaped, so this form serves for reading and comparing,
    // not for a header.
    return *comment + " <" + *address + ">";
}

MKEmailAddress::Field MKEmailAddress::displayName() const {
    // A comment that is present decides the result; the address is not tried after it.
    if (const Field comment = addressComment()) return decodedMimeEncodedString(*comment);
    return userAtDomain();
}

// The comment a"b with user u at host h becomes "a\"b" <u@h>.
MKEmailAddress::Field MKEmailAddress::rfc2822Representation() const {
    const Field comment = addressComment();
    const Field address = userAtDomain();
    if (!comment) return address;
    std::string name;
    if (isASCII(*comment)) {
        name = quotedContent(*comment);
    } else {
        auto word = mimeWordWithString(*comment, ns::kISOLatin1StringEncoding);
        // No form is given when the comment cannot be encoded; digest then falls back to the
        // commented address.
        if (!word) return std::nullopt;
        // Q-encoding leaves '"' and '\' as they are; inside the quotes they must be escaped too.
        name = quotedContent(*word);
    }
    if (!address) return "\"" + name + "\"";
    return "\"" + name + "\" <" + *address + ">";
}

MKEmailAddress::Field MKEmailAddress::rfc2822RepresentationForAddresses(
    const std::vector<std::shared_ptr<MKEmailAddress>>& addresses) {
    Field joined;
    for (const auto& address : addresses) {
        // Null entries and addresses without a form are passed over and leave no stray comma.
        if (!address) continue;
        const Field form = address->rfc2822Representation();
        if (!form) continue;
        joined = joined ? *joined + "," + *form : *form;
    }
    return joined;
}

MKEmailAddress::Field MKEmailAddress::digest() const {
    Field source = rfc2822Representation();
    // Matters only when a non-ASCII comment could not be encoded: without a comment both forms are
    // the same address, and an ASCII comment always has an RFC 2822 form.
    if (!source) source = commentedAddress();
    if (!source) source = invalidHeaderString();
    if (!source) return std::nullopt;
    return MKEshortSHAHashString(*source);
}

std::string MKEmailAddress::description() const {
    char identity[32];
    std::snprintf(identity, sizeof identity, "%p", static_cast<const void*>(this));
    if (const Field address = commentedAddress()) return std::string("<MKEmailAddress: ") + identity + "> " + *address;
    return std::string("<MKEmailAddress: ") + identity + "> (INVALID) " + invalidHeaderString().value_or("(null)");
}

// Compares the exact bytes, so a difference in case in the name or the address makes two values
// unequal.
bool MKEmailAddress::isEqual(const MKEmailAddress& other) const {
    const Field mine = commentedAddress();
    if (!mine) return false;
    const Field theirs = other.commentedAddress();
    return theirs && *mine == *theirs;
}

// Must use the same text as isEqual so that equal values hash alike. Setting the comment, user
// name or domain changes the result, so a value must not be altered while it is a key in a hashed
// container.
std::size_t MKEmailAddress::hash() const {
    const Field address = commentedAddress();
    return address ? std::hash<std::string>{}(*address) : 0;
}

// The mutex member rules out the implicit copy constructor, so the new value is built from the
// fields.
std::shared_ptr<MKEmailAddress> MKEmailAddress::copy() const {
    return std::make_shared<MKEmailAddress>(addressComment(), userName(), domain());
}

std::string MKEshortSHAHashString(const std::string& text) {
    const std::string_view bytes(text.c_str());  // up to the first zero byte
    // Twelve Base64 characters carry 72 bits, which is the first 9 of the 32 digest bytes.
    return pathSafeBase64EncodedString(ns::bytesOf(ns::sha256(bytes))).substr(0, 12);
}
