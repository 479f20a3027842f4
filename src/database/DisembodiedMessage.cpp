#include "src/database/DisembodiedMessage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/foundation/StringCompare.h"
#include "platform/foundation/Value.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/CVHeaderBlock.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/headers/CVMimeWords.h"
#include "src/tagdata/CVTagJSON.h"

namespace {

// The first line (the message length and its LF) must end within this many bytes.
constexpr std::size_t kLengthLineBytes = 11;
// The header block is read in chunks of this size until its empty line.
constexpr std::size_t kHeaderChunk = 512;
// Bounds on what one message file may make the reader hold: no real header block or trailing
// property list comes near them, and a damaged or hostile file must not cost the whole memory.
constexpr std::size_t kMaxHeaderBlockBytes = 16u << 20;
constexpr int64_t kMaxTrailingPlistBytes = 64 << 20;
// What a reader of an already open file reads at once from its start.
constexpr std::size_t kReadAheadBytes = 16u << 10;

}  // namespace

// A message file being read: opened here (and closed on every way out) or borrowed from a caller
// that opened it. A borrowed file may be read ahead: its first bytes in one read, which for most
// message files is the whole file, so the length line, header block and property list below cost
// no further read.
class DisembodiedMessageFile {
public:
    // Only a regular file: O_NONBLOCK keeps a FIFO without a writer from holding the open.
    explicit DisembodiedMessageFile(const std::string& path)
        : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), owned_(true) {
        if (fd_ < 0) error_ = errno;
        struct stat info;
        if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fd_);
            fd_ = -1;
            error_ = EISDIR;
        }
        if (fd_ >= 0) size_ = static_cast<int64_t>(info.st_size);
    }
    // A size below 0 is not known yet: what the read ahead finds tells it, and only a file that
    // fills the whole read ahead is looked at (and must be a regular file).
    DisembodiedMessageFile(int fd, int64_t size, std::size_t readAhead) : fd_(fd), owned_(false), size_(size) {
        if (size_ < 0 && readAhead == 0) learnSize();
        if (readAhead == 0 || size_ == 0) return;
        // Kept per thread: a rebuild reads a million files, each into the same few pages.
        thread_local std::string buffer;
        buffer.resize(size_ < 0 ? readAhead : std::min<std::size_t>(readAhead, static_cast<std::size_t>(size_)));
        // Without a size, one read: a regular file's read stops short only at its end (asking once
        // more would only find that end).
        const std::size_t n =
            size_ < 0 ? readOnce(buffer.data(), buffer.size(), 0) : readFromFile(buffer.data(), buffer.size(), 0);
        ahead_ = std::string_view(buffer.data(), n);
        if (size_ < 0 && n < buffer.size()) size_ = static_cast<int64_t>(n);
        if (size_ < 0) learnSize();
    }
    ~DisembodiedMessageFile() {
        if (owned_ && fd_ >= 0) ::close(fd_);
    }
    DisembodiedMessageFile(const DisembodiedMessageFile&) = delete;
    DisembodiedMessageFile& operator=(const DisembodiedMessageFile&) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    int error() const { return error_; }  // why the open failed (an owned file only)
    // The size when the file was opened.
    int64_t size() const { return size_; }

    // Reads up to `count` bytes at `offset`, retrying interrupted and partial reads; answers the
    // number of bytes read (short only at the end of the file or on an error).
    std::size_t readAt(char* buffer, std::size_t count, off_t offset) const {
        std::size_t done = 0;
        if (offset >= 0 && static_cast<std::size_t>(offset) < ahead_.size()) {
            done = std::min(count, ahead_.size() - static_cast<std::size_t>(offset));
            std::memcpy(buffer, ahead_.data() + offset, done);
            // What was read ahead reached the end of the file as it was when opened.
            if (done == count || static_cast<int64_t>(ahead_.size()) >= size_) return done;
        }
        return done + readFromFile(buffer + done, count - done, offset + static_cast<off_t>(done));
    }
    // What was read ahead from offset on (empty when nothing), and whether it reaches the end of
    // the file as it was when opened.
    std::string_view aheadFrom(off_t offset) const {
        if (offset < 0 || static_cast<std::size_t>(offset) >= ahead_.size()) return {};
        return ahead_.substr(static_cast<std::size_t>(offset));
    }
    bool aheadReachesEnd() const { return !ahead_.empty() && static_cast<int64_t>(ahead_.size()) >= size_; }

private:
    void learnSize() {
        struct stat info;
        if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
            size_ = static_cast<int64_t>(info.st_size);
        } else {
            fd_ = -1;  // borrowed: the caller closes it
            size_ = 0;
            ahead_ = {};
        }
    }

    std::size_t readOnce(char* buffer, std::size_t count, off_t offset) const {
        ssize_t n;
        do n = ::pread(fd_, buffer, count, offset);
        while (n < 0 && errno == EINTR);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

    std::size_t readFromFile(char* buffer, std::size_t count, off_t offset) const {
        std::size_t done = 0;
        while (done < count) {
            ssize_t n = ::pread(fd_, buffer + done, count - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return done;
    }

    int fd_;
    bool owned_;
    int error_ = 0;
    int64_t size_ = 0;
    std::string_view ahead_;
};

namespace {

// The message length line: its LF's position within the first 11 bytes. None (with the log line)
// when the file is shorter than 11 bytes or no LF is there.
std::optional<std::size_t> lengthLineEnd(const DisembodiedMessageFile& file, const std::string& path,
                                         int64_t* messageLength) {
    char head[kLengthLineBytes];
    if (file.readAt(head, kLengthLineBytes, 0) < kLengthLineBytes) return std::nullopt;
    const void* lf = std::memchr(head, '\n', kLengthLineBytes);
    if (!lf) {
        CVLogAlways("can't find end of offset %s", path.c_str());
        return std::nullopt;
    }
    const std::size_t end = static_cast<const char*>(lf) - head;
    if (messageLength) *messageLength = ns::leadingInteger(std::string_view(head, end));
    return end;
}

// The header block starting at `start`: the header lines up to the first empty line, whether
// lines end in LF or CR LF (with the empty line when asked). Each search starts at the last line
// not yet complete, so an empty line that straddles two chunks is found. None when the file ends
// first, or (with a log line) when no empty line comes within the bound.
std::optional<std::string> readHeaderBlock(const DisembodiedMessageFile& file, const std::string& path, off_t start,
                                           bool withTerminator) {
    // Most blocks lie within what was read ahead: found there and copied once, at their size.
    if (const std::string_view ahead = file.aheadFrom(start); !ahead.empty()) {
        if (auto end = CVHeaderBlockEnd(ahead))
            return std::string(ahead.substr(0, withTerminator ? *end : CVHeaderLinesEnd(ahead, *end)));
        if (file.aheadReachesEnd()) return std::nullopt;
    }
    std::string buffer;
    char chunk[kHeaderChunk];
    off_t offset = start;
    std::size_t lineStart = 0;
    for (;;) {
        const std::size_t n = file.readAt(chunk, kHeaderChunk, offset);
        if (n == 0) return std::nullopt;
        const std::size_t chunkStart = buffer.size();
        buffer.append(chunk, n);
        offset += static_cast<off_t>(n);
        // Only a line feed ends a line: a chunk without one leaves the search as it was, which keeps
        // the reading linear in the block's size.
        const std::size_t lastLF = std::string_view(buffer).substr(chunkStart).rfind('\n');
        if (lastLF != std::string_view::npos) {
            if (auto end = CVHeaderBlockEnd(std::string_view(buffer).substr(lineStart))) {
                const std::size_t blockEnd = lineStart + *end;
                buffer.resize(withTerminator ? blockEnd : CVHeaderLinesEnd(buffer, blockEnd));
                return buffer;
            }
            lineStart = chunkStart + lastLF + 1;
        }
        if (n < kHeaderChunk) return std::nullopt;
        if (buffer.size() > kMaxHeaderBlockBytes) {
            CVLogAlways("Header block of %s is larger than %zu bytes: headers not read", path.c_str(),
                        kMaxHeaderBlockBytes);
            return std::nullopt;
        }
    }
}

// The header block of a message of headers only: when no empty line comes within the message's
// length (or the one found lies past it, in the property list), the message is all header lines.
// None when the message has a block of its own, or cannot be read.
std::optional<std::string> headersOnlyBlock(const DisembodiedMessageFile& file, off_t start, int64_t length,
                                            const std::optional<std::string>& found, bool withTerminator) {
    if (found && static_cast<int64_t>(found->size()) <= length) return found;
    if (length <= 0 || static_cast<std::size_t>(length) > kMaxHeaderBlockBytes) return found;
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (file.readAt(bytes.data(), bytes.size(), start) != bytes.size()) return found;
    if (CVHeaderBlockEnd(bytes)) return found;
    if (!withTerminator) bytes.resize(CVHeaderLinesEnd(bytes, bytes.size()));
    return bytes;
}

bool isHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string disembodiedMessageTrimmed(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isHeaderSpace(s[b])) ++b;
    while (e > b && isHeaderSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upperASCII(a[i]) != upperASCII(b[i])) return false;
    return true;
}

// A header value as recorded: MIME-decoded (without "=?" the decoder would answer the text
// unchanged) and trimmed.
std::string decodedHeaderValue(const std::string& value) {
    return disembodiedMessageTrimmed(value.find("=?") == std::string::npos ? value : decodedMimeEncodedString(value));
}

// Walks a header block: `header(name, value)` for each header with a value, in file order, the name
// as written and the value undecoded. Folded lines join with LF; a line without a colon names the
// header of the lines after it. Nothing for bytes that are not UTF-8 (7-bit ASCII is a subset, so
// one check covers both readings).
template <typename Header>
void forEachHeader(std::string_view bytes, Header&& header) {
    if (!ns::isValidUTF8(bytes)) return;
    // Kept across lines that have nothing before their colon; no value: the current header has none.
    // Both reuse their storage from header to header.
    std::string name, value;
    bool hasName = false, hasValue = false;
    auto endHeader = [&] {
        if (hasName && hasValue) header(name, value);
        hasValue = false;
    };
    // A block whose lines end in a bare CR (no LF in it at all) is cut at its CRs.
    const char eol =
        bytes.find('\n') == std::string_view::npos && bytes.find('\r') != std::string_view::npos ? '\r' : '\n';
    std::size_t pos = 0;
    while (pos <= bytes.size()) {
        std::size_t lf = bytes.find(eol, pos);
        const bool last = lf == std::string_view::npos;
        std::string_view line = bytes.substr(pos, last ? std::string_view::npos : lf - pos);
        pos = last ? bytes.size() + 1 : lf + 1;
        if (last && line.empty()) break;  // the text ended with LF: no further line

        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (hasValue) {
                value.push_back('\n');
                value.append(line);
            }
            continue;
        }
        endHeader();
        if (line.empty()) continue;

        std::size_t start = 0;
        while (start < line.size() && isHeaderSpace(line[start])) ++start;
        const std::size_t colon = line.find(':', start);
        if (colon == std::string_view::npos) {
            if (start < line.size()) {
                name.assign(line.substr(start));
                hasName = true;
            }
            continue;  // no colon: no value
        }
        if (colon > start) {
            name.assign(line.substr(start, colon - start));
            hasName = true;
        }
        std::size_t valueStart = colon + 1;
        while (valueStart < line.size() && isHeaderSpace(line[valueStart])) ++valueStart;
        if (valueStart < line.size()) {
            value.assign(line.substr(valueStart));
            hasValue = true;
        }
    }
    endHeader();
}

// The headers a reader keeps besides its block: those of the tag id, the tags and the Message-ID.
constexpr std::string_view kKeptHeaders[] = {"SUBJECT", "DATE", "MESSAGE-ID", kCVHistoryHeader, "FROM",
                                             "TO",      "CC",   "BCC",        kCVTagHeader};
// Their places, for the readers that know which one they want.
enum KeptKind : uint8_t { kSubject, kDate, kMessageID, kHistory, kFrom, kTo, kCc, kBcc, kTag };
static_assert(kKeptHeaders[kMessageID] == "MESSAGE-ID" && kKeptHeaders[kTo] == "TO" &&
              kKeptHeaders[kTag] == kCVTagHeader && std::size(kKeptHeaders) == kTag + 1);

// Which kept header a name is, ignoring case; none for any other name.
std::optional<uint8_t> keptHeaderKind(std::string_view name) {
    // Most headers of a message (Received, Content-Type, ...) differ in length from every kept one.
    constexpr uint32_t kKeptLengths = [] {
        uint32_t lengths = 0;
        for (std::string_view kept : kKeptHeaders) lengths |= 1u << kept.size();
        return lengths;
    }();
    if (name.size() >= 32 || !(kKeptLengths & (1u << name.size()))) return std::nullopt;
    // Length and first letter leave at most one kept name to compare letter by letter.
    const char first = upperASCII(name.front());
    for (std::size_t i = 0; i < std::size(kKeptHeaders); ++i) {
        const std::string_view kept = kKeptHeaders[i];
        if (kept.size() == name.size() && upperASCII(kept.front()) == first && equalsIgnoringCase(name, kept))
            return static_cast<uint8_t>(i);
    }
    return std::nullopt;
}

bool isKeptHeader(std::string_view name) { return keptHeaderKind(name).has_value(); }

// The value with every CR LF pair removed.
std::string withoutCRLF(const std::string& text) {
    // Folded lines join with LF, so most values hold no CR at all.
    if (text.find('\r') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

// ---- The reader ---------------------------------------------------------------------------------

DisembodiedMessage::DisembodiedMessage(std::string path) : path_(std::move(path)) {
    libraryID_ = libraryIDFromPath(path_);
}

std::shared_ptr<DisembodiedMessage> DisembodiedMessage::initWithPath(const std::string& path, int64_t readOptions) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
    std::shared_ptr<DisembodiedMessage> message(new DisembodiedMessage(path));
    message->scanEmlxFileWithReadOptions(readOptions);
    return message;
}

std::string DisembodiedMessage::libraryIDFromPath(const std::string& path) {
    std::string name = ns::lastPathComponent(path);
    for (int i = 0; i < 2; ++i) name = ns::deletingPathExtension(name);
    return name;
}

std::shared_ptr<DisembodiedMessage> DisembodiedMessage::initWithOpenFile(const std::string& path, int fd, int64_t size,
                                                                         int64_t readOptions) {
    std::shared_ptr<DisembodiedMessage> message(new DisembodiedMessage(path));
    DisembodiedMessageFile file(fd, size, kReadAheadBytes);
    message->scanEmlxFile(file, readOptions);
    return message;
}

void DisembodiedMessage::scanEmlxFileWithReadOptions(int64_t readOptions) {
    DisembodiedMessageFile file(path_);
    scanEmlxFile(file, readOptions);
}

void DisembodiedMessage::scanEmlxFile(const DisembodiedMessageFile& file, int64_t readOptions) {
    if (!file.ok()) {
        openError_ = file.error();
        return;
    }
    int64_t messageLength = 0;
    auto lineEnd = lengthLineEnd(file, path_, &messageLength);
    if (!lineEnd) return;
    readable_ = true;
    const off_t messageStart = static_cast<off_t>(*lineEnd + 1);
    const int64_t plistOffset = static_cast<int64_t>(messageStart) + messageLength;

    if (readOptions & kCVEmlxReadHeaders) {
        auto block = headersOnlyBlock(file, messageStart, messageLength,
                                      readHeaderBlock(file, path_, messageStart, false), false);
        if (block && !block->empty()) {
            headerBlock_ = std::move(block);
            // Room for the usual number of kept headers at once, not grown step by step; within the
            // size the allocator keeps per thread for reuse (about 1 KiB).
            keptHeaders_.reserve(12);
            forEachHeader(*headerBlock_, [&](const std::string& name, const std::string& value) {
                if (const auto kind = keptHeaderKind(name))
                    keptHeaders_.push_back(KeptHeader{name, decodedHeaderValue(value), *kind});
            });
        }
    }

    if (readOptions & kCVEmlxReadPlist) {
        const int64_t end = file.size();
        if (end < plistOffset) {
            CVLogAlways("File is smaller than  plist offset %s", path_.c_str());
            return;
        }
        if (plistOffset < 0) {
            CVLogAlways("offset mismatch  %s", path_.c_str());
            return;
        }
        if (end - plistOffset > kMaxTrailingPlistBytes) {
            CVLogAlways("Metadata of %s is larger than %lld bytes: not read", path_.c_str(),
                        static_cast<long long>(kMaxTrailingPlistBytes));
            return;
        }
        const auto size = static_cast<std::size_t>(end - plistOffset);
        // Most property lists lie within what was read ahead: read there, not copied.
        if (const std::string_view ahead = file.aheadFrom(static_cast<off_t>(plistOffset)); ahead.size() >= size) {
            parseTrailingPlist(ahead.substr(0, size));
            return;
        }
        std::string trailing(size, '\0');
        if (file.readAt(trailing.data(), trailing.size(), static_cast<off_t>(plistOffset)) != trailing.size()) return;
        parseTrailingPlist(trailing);
    }
}

void DisembodiedMessage::parseTrailingPlist(std::string_view bytes) {
    // Files without tags cost one byte search.
    if (bytes.find(kCVPlistTagsKey) == std::string_view::npos) return;
    ns::Error error;
    auto plist = ns::propertyListFromData(bytes, &error);
    if (!plist) {
        CVLogAlways("Error parsing metadata from file: %s\n Error: %s", path_.c_str(), error.message.c_str());
        return;
    }
    if (!plist->isDictionary()) {
        CVLogAlways("exception parsing metadata from file: %s\n\t: %s", path_.c_str(),
                    "the property list is not a dictionary");
        return;
    }
    ns::Dictionary& dictionary = *plist->mutableDictionary();
    auto gmail = dictionary.find(kCVPlistGmailMessageIDKey);
    gmailMessageID_ = gmail == dictionary.end() ? 0 : static_cast<uint64_t>(gmail->second.integerValue());
    plistDictionary_ = std::move(dictionary);
}

const std::optional<ns::Dictionary>& DisembodiedMessage::headerDictionary() const {
    if (!headerDictionaryMade_) {
        if (headerBlock_) headerDictionary_ = headerDictionaryFromData(std::string_view(*headerBlock_));
        headerDictionaryMade_ = true;
    }
    return headerDictionary_;
}

const std::string* DisembodiedMessage::keptHeader(std::string_view name) const {
    // As the dictionary answers: of the names equal ignoring case, the first in its (byte) order,
    // then that name's first value.
    // Only a kept name equals a kept header's name ignoring case: the kinds are compared.
    const auto kind = keptHeaderKind(name);
    return kind ? keptHeader(*kind) : nullptr;
}

const std::string* DisembodiedMessage::keptHeader(uint8_t kind) const {
    const KeptHeader* found = nullptr;
    for (const KeptHeader& header : keptHeaders_)
        if (header.kind == kind && (!found || header.name < found->name)) found = &header;
    return found ? &found->value : nullptr;
}

std::optional<std::string> DisembodiedMessage::firstHeaderForKey(const std::string& name) const {
    if (!headerBlock_) return std::nullopt;
    if (isKeptHeader(name)) {
        const std::string* kept = keptHeader(name);
        if (!kept) return std::nullopt;
        return *kept;
    }
    const std::optional<ns::Dictionary>& headers = headerDictionary();
    if (!headers) return std::nullopt;
    for (const auto& [key, values] : *headers) {
        if (!equalsIgnoringCase(key, name)) continue;
        const ns::Array& array = values.asArray();
        if (array.empty()) continue;
        return array.front().asString();
    }
    return std::nullopt;
}

std::string DisembodiedMessage::messageID() const { return firstHeaderForKey("message-id").value_or(std::string()); }

std::string DisembodiedMessage::corvaneId() const {
    if (!headerBlock_) return "-";
    // The joined text of persistentIDSourceText, made straight from the kept values (every CR LF
    // pair left out) without a copy of each: this runs for every message of a rebuild.
    std::string text;
    text.reserve(256);
    auto add = [&](KeptKind kind, const char* placeholder) {
        const std::string* value = keptHeader(kind);
        if (!value) {
            text.append(placeholder);
            return;
        }
        for (std::size_t i = 0; i < value->size();) {
            const std::size_t cr = value->find('\r', i);
            if (cr == std::string::npos) {
                text.append(*value, i);
                break;
            }
            text.append(*value, i, cr - i);
            if (cr + 1 < value->size() && (*value)[cr + 1] == '\n')
                i = cr + 2;
            else {
                text.push_back('\r');
                i = cr + 1;
            }
        }
    };
    add(kTo, kCVNoRecipients);
    text.push_back('|');
    add(kCc, kCVNoCcRecipients);
    text.push_back('|');
    add(kBcc, kCVNoBccRecipients);
    text.push_back('|');
    add(kFrom, kCVNoFrom);
    text.push_back('|');
    add(kSubject, kCVNoSubject);
    text.push_back('|');
    add(kMessageID, kCVNoMessageID);
    text.push_back('|');
    add(kDate, kCVNoDate);
    if (keptHeader(uint8_t{kHistory})) {
        text.push_back('|');
        add(kHistory, "");
    }
    return persistentIDOfSourceText(std::move(text));
}

ns::Dictionary DisembodiedMessage::corvaneDictionaryWithOptions(int64_t options) const {
    ns::Dictionary tags;
    if (options & kCVEmlxTagsFromPlist) {
        if (plistDictionary_) {
            auto it = plistDictionary_->find(kCVPlistTagsKey);
            if (it != plistDictionary_->end() && it->second.isDictionary())
                for (const auto& [key, value] : it->second.asDictionary()) tags[key] = value;
        }
    }
    if (options & kCVEmlxTagsFromHeader) {
        // A kept header: its value as firstHeaderForKey answers it, without a copy.
        const std::string* header = headerBlock_ ? keptHeader(uint8_t{kTag}) : nullptr;
        // A value that does not parse, or is not a JSON object, adds nothing; the property list's
        // tags are kept.
        if (header && !header->empty()) {
            ns::Error error;
            if (auto parsed = CVDictionaryWithJsonString(*header, &error))
                for (auto& [key, value] : *parsed) tags.insert_or_assign(key, std::move(value));
            else if (!error.message.empty())
                CVLogAlways("X-Corvane header of %s not read: %s", path_.c_str(), error.message.c_str());
        }
    }
    return tags;
}

// ---- Header blocks ------------------------------------------------------------------------------

std::optional<ns::Data> DisembodiedMessage::headerDataFromMessageAtPath(const std::string& path) {
    DisembodiedMessageFile file(path);
    if (!file.ok()) return std::nullopt;
    int64_t messageLength = 0;
    auto lineEnd = lengthLineEnd(file, path, &messageLength);
    if (!lineEnd) return std::nullopt;
    const auto start = static_cast<off_t>(*lineEnd + 1);
    auto block = headersOnlyBlock(file, start, messageLength, readHeaderBlock(file, path, start, true), true);
    if (!block) return std::nullopt;
    return ns::Data(block->begin(), block->end());
}

ns::Dictionary DisembodiedMessage::headerDictionaryFromData(const std::optional<ns::Data>& data) {
    if (!data) return {};
    return headerDictionaryFromData(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

ns::Dictionary DisembodiedMessage::headerDictionaryFromData(std::string_view bytes) {
    ns::Dictionary headers;
    forEachHeader(bytes, [&](const std::string& name, const std::string& value) {
        // Appended in place: copying the array for each occurrence made repeated headers quadratic.
        ns::Value& slot = headers[name];
        if (ns::Array* array = slot.mutableArray())
            array->emplace_back(decodedHeaderValue(value));
        else
            slot = ns::Value(ns::Array{ns::Value(decodedHeaderValue(value))});
    });
    return headers;
}

std::optional<std::string> firstHeaderInDictionaryForKey(const ns::Dictionary& headers, const std::string& name) {
    for (const auto& [key, values] : headers) {
        if (!equalsIgnoringCase(key, name)) continue;
        const ns::Array& array = values.asArray();
        if (array.empty()) continue;
        return withoutCRLF(array.front().asString());
    }
    return std::nullopt;
}
