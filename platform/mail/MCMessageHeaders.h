#pragma once
// The host's parsed header block as runtime classes: "MCMessageHeaders" and its mutable subclass
// "MCMutableMessageHeaders" (named "MessageHeaders" and "MutableMessageHeaders" on OS X 10.8;
// headersClass() answers the one of the emulated release). Methods, all through objc::send:
//   initWithHeaderData:encodingHint: / initWithHeaderData:encoding:  (std::string bytes, uint32)
//   firstHeaderForKey: (→ std::string, "" when absent), headersForKey: (→ std::vector<std::string>),
//   allHeaderKeys, headerData (the raw block), mutableCopy,
//   encodedHeadersIncludingFromSpace: (bool; before 10.13), encodedHeaders (from 10.13),
//   valueForKey: "_data" (before 10.11) or "_headerData" (from 10.11): the raw bytes as ns::Data,
//   setValue:forKey: (ns::Data, the same key): replaces the raw bytes and reads them again,
//   mutable: setHeader:forKey: (value, name; replaces every occurrence), removeHeaderForKey:.
//
// The encoder writes the block's own line ends: a header that was not changed is written with its
// original bytes, in its original place and folding, and so is the empty line that ended the block;
// a changed or new header ends in CR LF where most lines of the block do, else in LF (a new block
// is LF, as message files hold them; a block whose lines end in a bare CR keeps CR). A last line
// read without a line end gets one before anything
// follows it, and a block read without an empty line is written with one. A changed value that is
// printable ASCII without "=?", without blanks at its ends and fits one 998-octet line is written
// as it is; any other value becomes UTF-8 "B" encoded words of at most 75 characters on lines of
// at most 78, a character never split between two words. The parser unfolds, trims and decodes
// encoded words, so it returns exactly the value that was set.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

class MCMessageHeaders : public objc::Object {
public:
    // The class of the emulated release ("MessageHeaders" on 10.8).
    static objc::Class headersClass();
    static objc::Class mutableHeadersClass();
    // Both names' classes (registered together, once).
    static void registerClasses();
    explicit MCMessageHeaders(objc::Class cls) : Object(cls) {}

    // A new header object of the release's class, made from raw bytes.
    static std::shared_ptr<MCMessageHeaders> withHeaderData(std::string bytes, bool isMutable = false);

    std::string firstHeaderForKey(const std::string& key) {
        return objc::send<std::string>(this, "firstHeaderForKey:", key);
    }
    std::vector<std::string> headersForKey(const std::string& key) {
        return objc::send<std::vector<std::string>>(this, "headersForKey:", key);
    }
    void setHeader(const std::string& value, const std::string& key) {
        objc::send(this, "setHeader:forKey:", value, key);
    }
    // The release's encoder (encodedHeaders from 10.13, encodedHeadersIncludingFromSpace: NO before).
    std::string encoded();

    struct Field {
        std::string name;
        // The field's bytes as read, folding and line end included: where they lie in the raw
        // bytes the fields were read from (none once changed).
        size_t rawAt = 0;
        size_t rawLength = 0;
        std::string value;
        // A value read is decoded when first asked for: most fields are only written back as read.
        bool decoded = true;
    };
    // How the block read ends its lines: the line end of its new lines, and the empty line that
    // ended it ("" when it had none).
    struct LineEnds {
        std::string lineEnd = "\n";
        std::string emptyLine;
    };
    // The C++ side of the runtime methods.
    void parse(std::string bytes);
    std::string encode() const;
    std::string rawData() const;
    std::vector<Field> fields() const;
    LineEnds lineEnds() const;
    void setFields(std::vector<Field> fields, std::string raw, LineEnds ends);
    void replace(const std::string& key, const std::optional<std::string>& value);
    // Calls fn(name) for each named field in order, under the lock, without copying the fields.
    template <class Fn>
    void forEachName(Fn&& fn) const {
        std::lock_guard guard(lock_);
        for (const Field& field : fields_)
            if (!field.name.empty()) fn(field.name);
    }
    // Calls fn(value) for each field named key (in any case) in order, under the lock; fn answers
    // whether to go on.
    template <class Fn>
    void forEachValueOf(const std::string& key, Fn&& fn) {
        std::lock_guard guard(lock_);
        for (Field& field : fields_)
            if (sameNameAs(field.name, key) && !fn(valueLocked(field))) return;
    }

private:
    static bool sameNameAs(const std::string& a, const std::string& b);
    // The field's value, decoded now if it was not yet; under lock_.
    const std::string& valueLocked(Field& field) const;

    mutable std::mutex lock_;
    std::string raw_;
    std::vector<Field> fields_;
    LineEnds ends_;
};

// One header field as the encoder writes it (name, ": ", value, the line end; folded when encoded).
std::string encodeHeaderField(const std::string& name, const std::string& value, std::string_view lineEnd = "\n");
// The length of the header block at the start of message bytes, with the empty line that ends it
// (its first empty line, whether it ends in LF or CR LF); none when no empty line comes.
std::optional<size_t> headerBlockLength(std::string_view bytes);
// A header value with folding removed, blanks trimmed and RFC 2047 words decoded (any charset the
// platform knows; white space between two encoded words vanishes; a malformed word stays as text).
std::string decodeHeaderValue(std::string_view rawValue);
// The same for a value that may hold bytes of no stated charset: those are read in
// `fallbackCharset` (the charset the block names for the body) when it reads them, else as Latin-1.
std::string decodeHeaderValue(std::string_view rawValue, const std::string& fallbackCharset);
// Text as UTF-8: as it is when it is, else in `charset` when that reads it, else as Latin-1.
std::string headerTextAsUTF8(std::string_view bytes, const std::string& charset = "");
// Whether the bytes end their lines in a bare CR: no LF comes before the first CR CR (the empty line
// of such a block), or a block without one has CRs and no LF at all.
bool crOnlyLineEnds(std::string_view bytes);

}  // namespace mail
