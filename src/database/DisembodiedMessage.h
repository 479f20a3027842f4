#pragma once
// DisembodiedMessage — one message file of the host's mail store (.emlx) read straight from disk,
// without any host object, and the tag id of a message.
//
// An .emlx file is
//   - a first line with the message's length in bytes as decimal digits, ended by LF within the
//     first 11 bytes of the file;
//   - the message itself (header block, empty line, body);
//   - a property list, from (position of that LF) + 1 + (message length) to the end of the file,
//     whose top level is a dictionary. Its key "corvane" holds the message's tags in property-list
//     form; "gmailMessageID" the Gmail message id.
//
// The reader touches only what it needs: the header block is read in 512-byte chunks up to the
// first empty line (never the body), the trailing property list with one seek, and that list is
// parsed only when its bytes contain "corvane", so a file without tags costs one byte search.
// A reader of a file the caller opened (initWithOpenFile) reads the first 16 KiB at once instead.
// A header block longer than 16 MB and a property list longer than 64 MB are not read (a log
// line each): the rest of the file still gives what it can. Header values are gathered in time
// linear in the block, however often a header repeats.
// Every failure of reading or parsing is a line in the plug-in log; nothing is thrown.
//
// The tag id (the tag record's digest id, column CorvaneID of the tag database) is 18 characters:
// a 4-digit checksum of the path-safe Base64 text of a SHA-256 digest, then the first 14
// characters of that text. The digest is taken over the decoded, trimmed To, Cc, Bcc, From,
// Subject, Message-ID and Date values (and the history header "X-Pellmar-IDs" when present),
// joined by "|" with fixed placeholders for absent headers. Stored ids are compared as text
// across imports, re-appends and rebuilds, so every step below is fixed.
//
// A reader is used by one thread at a time; different readers may run on different threads.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/Value.h"

// Read options of DisembodiedMessage::initWithPath (bit word).
inline constexpr int64_t kCVEmlxReadPlist = 1;
inline constexpr int64_t kCVEmlxReadHeaders = 2;
inline constexpr int64_t kCVEmlxReadAll = 3;

// Tag-dictionary options of corvaneDictionaryWithOptions (bit word): the property list's tags,
// then the "X-Corvane" header's tags replacing equal keys.
inline constexpr int64_t kCVEmlxTagsFromPlist = 1;
inline constexpr int64_t kCVEmlxTagsFromHeader = 2;

// The placeholders of absent headers in the tag id's joined text.
inline constexpr const char* kCVNoRecipients = "NO_RECIPIENTS";
inline constexpr const char* kCVNoCcRecipients = "NO_CC_RECIPIENTS";
inline constexpr const char* kCVNoBccRecipients = "NO_BCC_RECIPIENTS";
inline constexpr const char* kCVNoFrom = "NO_FROM";
inline constexpr const char* kCVNoSubject = "NO_SUBJECT";
inline constexpr const char* kCVNoMessageID = "NO_MESSAGE_ID";
inline constexpr const char* kCVNoDate = "NO_DATE";
// The history header, last in the joined text when present.
inline constexpr const char* kCVHistoryHeader = "X-PELLMAR-IDS";
inline constexpr const char* kCVTagHeader = "X-Corvane";
inline constexpr const char* kCVPlistTagsKey = "corvane";
inline constexpr const char* kCVPlistGmailMessageIDKey = "gmailMessageID";

class DisembodiedMessageFile;

class DisembodiedMessage {
public:
    // Reads the file at once with the given options. Null when nothing exists at the path or it
    // is a folder. An unreadable or short file, or one whose first line does not end within 11
    // bytes, gives a reader with path and library id only.
    static std::shared_ptr<DisembodiedMessage> initWithPath(const std::string& path,
                                                            int64_t readOptions = kCVEmlxReadAll);
    // Reads a message file the caller has opened (and closes afterwards) and found to be a
    // regular file of `size` bytes. Its first bytes are read at once, so that a small file costs one
    // read whatever the options; otherwise as initWithPath. A size below 0 is not known: a file that
    // ends within those first bytes is not looked at further, a longer one must be a regular file.
    static std::shared_ptr<DisembodiedMessage> initWithOpenFile(const std::string& path, int fd, int64_t size,
                                                                int64_t readOptions = kCVEmlxReadAll);

    const std::string& path() const { return path_; }
    // True when the file could be opened and its length line read, so that what it holds (header
    // block, property list) was looked at: a file without a header block is still readable.
    bool isReadable() const { return readable_; }
    // Why the file could not be opened for reading (errno: EACCES, EIO, …; EISDIR for something
    // other than a file); 0 when it was opened. Such a file's tags are not known.
    int openError() const { return openError_; }
    // Header name (as written, case kept) → array of value texts, one per occurrence, in file
    // order. None when the header block was not read or not found.
    // Made on first use: the tag id, tags and Message-ID are read without it.
    const std::optional<ns::Dictionary>& headerDictionary() const;
    // The file name without its last two extensions ("123.partial.emlx" and "123.emlx" → "123").
    const std::string& libraryID() const { return libraryID_; }
    // The trailing property list; none when not read or not parsed.
    const std::optional<ns::Dictionary>& plistDictionary() const { return plistDictionary_; }
    uint64_t gmailMessageID() const { return gmailMessageID_; }

    // The first "Message-ID" value as stored (brackets kept), or "".
    std::string messageID() const;
    // The tag id of the header dictionary, or "-" without one.
    std::string corvaneId() const;
    // corvaneDictionaryWithOptions(3).
    ns::Dictionary corvaneDictionary() const {
        return corvaneDictionaryWithOptions(kCVEmlxTagsFromPlist | kCVEmlxTagsFromHeader);
    }
    // With option 1 the property list's "corvane" entries, then with option 2 the "X-Corvane"
    // header's JSON entries (dates read back as dates) replacing equal keys. Never fails.
    ns::Dictionary corvaneDictionaryWithOptions(int64_t options) const;
    // The first value of the first name that equals `name` when both are upper-cased; as stored.
    std::optional<std::string> firstHeaderForKey(const std::string& name) const;

    // Writes the tag values as metadata attributes onto the file (keywords, projects, rating,
    // comment, follow-up date), only those that differ from the current ones; nothing is removed.
    // When anything changes, "kMDItemCorvaneTimeStamp" is set to the time of the call after the
    // writes, and on a file that carried a stamp already, to the distant future before them.
    void updateSpotlightWithTagData(const ns::Dictionary& tags) const;
    // The two halves of it: the attributes that differ (name, value), empty without a change; the
    // file is looked at only when the tags hold a value to write. Then their writes. With fd (the
    // file open for reading) both go through that descriptor instead of the path.
    struct SpotlightChanges {
        // A value and the names it goes under (constants; the keywords go under three).
        struct Change {
            std::array<const char*, 3> names{};
            ns::Value value;
        };
        std::vector<Change> values;
        bool stamped = false;  // the file carries a time stamp already
        bool empty() const { return values.empty(); }
    };
    SpotlightChanges spotlightChangesForTagData(const ns::Dictionary& tags, int fd = -1) const;
    void writeSpotlightChanges(const SpotlightChanges& changes, int fd = -1) const;

    // ---- Class operations -----------------------------------------------------------------
    // The header block of a message file including the LF LF that ends it; none on any failure
    // or when the message has no empty line.
    static std::optional<ns::Data> headerDataFromMessageAtPath(const std::string& path);
    // Parses a header block (none: an empty dictionary). Bytes that are not UTF-8 give an empty
    // dictionary. Folded lines join with LF; each value is MIME-decoded and trimmed of blanks, tabs,
    // CR and LF; a header without value is not recorded.
    static ns::Dictionary headerDictionaryFromData(const std::optional<ns::Data>& data);
    static ns::Dictionary headerDictionaryFromData(std::string_view bytes);
    // The tag id of a header dictionary (none or empty: the id of the placeholders).
    static std::string shaIDFromHeaderDictionary(const std::optional<ns::Dictionary>& headers);
    // The tag id of the given values; an absent value takes its placeholder, an empty text is used
    // as it is; an absent history leaves its place out.
    static std::string persistentIDFromSubject(
        const std::optional<std::string>& subject, const std::optional<std::string>& sentDate,
        const std::optional<std::string>& messageIdHeader, const std::optional<std::string>& persistenceHistory,
        const std::optional<std::string>& from, const std::optional<std::string>& recipients,
        const std::optional<std::string>& ccRecipients, const std::optional<std::string>& bccRecipients);
    // The joined text the tag id digests (the same arguments and placeholders).
    static std::string persistentIDSourceText(
        const std::optional<std::string>& subject, const std::optional<std::string>& sentDate,
        const std::optional<std::string>& messageIdHeader, const std::optional<std::string>& persistenceHistory,
        const std::optional<std::string>& from, const std::optional<std::string>& recipients,
        const std::optional<std::string>& ccRecipients, const std::optional<std::string>& bccRecipients);
    // The library id text of a message file's path.
    static std::string libraryIDFromPath(const std::string& path);

private:
    explicit DisembodiedMessage(std::string path);
    void scanEmlxFileWithReadOptions(int64_t readOptions);
    void scanEmlxFile(const DisembodiedMessageFile& file, int64_t readOptions);
    void parseTrailingPlist(std::string_view bytes);

    // The value of the header `name`, as firstHeaderForKey answers it, from the few headers kept;
    // null without one. By kind: the name's place among the kept names.
    const std::string* keptHeader(std::string_view name) const;
    const std::string* keptHeader(uint8_t kind) const;
    // The tag id of the digest's joined text.
    static std::string persistentIDOfSourceText(std::string text);

    std::string path_;
    std::string libraryID_;
    // The header block as read (none: not read or empty), the headers the tag id, the tags and the
    // Message-ID need (name as written, value as in the dictionary, in file order), and the
    // dictionary of all, once asked for.
    std::optional<std::string> headerBlock_;
    struct KeptHeader {
        std::string name;  // as written
        std::string value;
        uint8_t kind;  // which kept name it is, ignoring case
    };
    std::vector<KeptHeader> keptHeaders_;
    mutable std::optional<ns::Dictionary> headerDictionary_;
    mutable bool headerDictionaryMade_ = false;
    bool readable_ = false;
    int openError_ = 0;
    std::optional<ns::Dictionary> plistDictionary_;
    uint64_t gmailMessageID_ = 0;
};

// The tag id's checksum over the text's UTF-8 bytes (signed 8-bit each, signed 64-bit sums with
// wrap-around): every whole group of four bytes as a little-endian 32-bit sum, then the first
// eight bytes again with multipliers 1, 256, ... 2^56; the sum modulo 10000 (sign of the sum).
int64_t persistentIdHash(std::string_view text);

// Header look-up for the tag id: the first name equal to `name` ignoring case whose array is not
// empty gives its first value with every CR LF pair removed; none without a match.
std::optional<std::string> firstHeaderInDictionaryForKey(const ns::Dictionary& headers, const std::string& name);
