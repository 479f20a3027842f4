#pragma once
// One mailbox of an address header: an optional comment (the display name as written), a user
// name and a domain; or, for a mailbox that could not be read, the text it came from. Parses
// whole header values, writes RFC 2822 forms (encoded words for non-ASCII names), compares,
// hashes and digests. Fields are read and written whole under the value's own lock, so a value
// may be read on several threads while one sets a field.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class MKEmailAddress {
public:
    using Field = std::optional<std::string>;

    MKEmailAddress() = default;
    MKEmailAddress(Field addressComment, Field userName, Field domain);  // initWithAddressComment:userName:domain:
    static std::shared_ptr<MKEmailAddress> withInvalidHeaderString(Field invalidHeaderString);
    // Reads one mailbox; the comment is kept as written (encoded words not decoded). An unreadable
    // or absent text gives a value with every field empty.
    static std::shared_ptr<MKEmailAddress> withCommentedAddress(const std::optional<std::string>& text);
    static std::shared_ptr<MKEmailAddress> addressWithComment(Field comment, Field userName, Field domain);

    // The mailboxes of a header value, display names decoded; nullopt for an absent value. An
    // unreadable mailbox becomes an invalid value and reading goes on after the next comma; a
    // mailbox with stray text after its address is added from what was read and ends the list.
    static std::optional<std::vector<std::shared_ptr<MKEmailAddress>>> emailAddressesFromHeaderValue(
        const std::optional<std::string>& headerValue);

    Field addressComment() const;
    Field userName() const;
    Field domain() const;
    Field invalidHeaderString() const;
    void setAddressComment(Field value);
    void setUserName(Field value);
    void setDomain(Field value);
    void setInvalidHeaderString(Field value);

    // "user@domain"; nullopt unless both are set.
    Field userAtDomain() const;
    // "comment <user@domain>", or user@domain without a comment; nullopt without user@domain.
    Field commentedAddress() const;
    // The comment decoded, else user@domain.
    Field displayName() const;
    // "\"comment\" <user@domain>" with the comment's "\" and "\"" escaped, or with the comment as a
    // Q encoded word (ISO 8859-1 preferred) when it is not ASCII; "\"comment\"" alone without an
    // address; user@domain without a comment.
    Field rfc2822Representation() const;
    // The forms of the list joined by "," (no space); nullopt when none has one.
    static Field rfc2822RepresentationForAddresses(const std::vector<std::shared_ptr<MKEmailAddress>>& addresses);
    // 12 characters of path-safe Base64 from the SHA-256 of the first present of the RFC 2822 form,
    // the commented address and the invalid text.
    Field digest() const;
    std::string description() const;
    bool isValid() const { return true; }

    // Equal when both have a commented address and those are equal; a value without one equals
    // nothing, itself included.
    bool isEqual(const MKEmailAddress& other) const;
    bool isEqualTo(const MKEmailAddress& other) const { return isEqual(other); }
    std::size_t hash() const;
    // A new value with the comment, user name and domain (the invalid text is not copied).
    std::shared_ptr<MKEmailAddress> copy() const;

private:
    mutable std::mutex mutex_;
    Field addressComment_;
    Field userName_;
    Field domain_;
    Field invalidHeaderString_;
};

// The first 12 characters of the path-safe Base64 of the SHA-256 of the text's UTF-8 bytes (up
// to the first zero byte).
std::string MKEshortSHAHashString(const std::string& text);
