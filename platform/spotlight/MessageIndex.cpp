#include "platform/spotlight/MessageIndex.h"

#include <sqlite3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/foundation/Thread.h"

namespace spotlight {

namespace {

constexpr uint32_t kDirectoryEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                      IN_CREATE | IN_DONT_FOLLOW | IN_ONLYDIR;
constexpr int kMaxMimeDepth = 8;
// How long a followed index lets file events gather before it takes them in: until this long has
// passed without a new one, and at most kFollowLongestGatherMs after the first of a burst. A file
// rewritten and then given its attributes (a message file and its tags) is then read once, not
// once for each step that a shorter wait would have caught apart.
constexpr int kFollowLatencyMs = 50;
constexpr int kFollowLongestGatherMs = 500;
// The attributes an entry holds and where (a message's text apart from its entry, so walking the
// entries reads no text); a database written in another layout is indexed again.
constexpr int64_t kIndexVersion = 3;
// A visit asks whether to go on once per this many entries: often enough that a stopped query
// ends within a fraction of a millisecond, rarely enough to cost nothing.
constexpr size_t kEntriesBetweenStopChecks = 64;

void logIndex(const std::string& message) { ns::SystemLog::log("spotlight", "index", message); }

bool isMessageFileName(std::string_view name) {
    return name.size() > 5 && name.substr(name.size() - 5) == ".emlx" && name.front() != '.';
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

// ---- Message text ----------------------------------------------------------------------------

// The header fields the index reads of a message or of a part, each the first of its name (the
// others are passed over, not kept), and the body after them.
struct Headers {
    enum Field { kSubject, kFrom, kMessageID, kContentType, kTransferEncoding, kFieldCount };
    std::string fields[kFieldCount];
    std::string_view body;
    const std::string& operator[](Field field) const { return fields[field]; }
};

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i]) return false;
    return true;
}

int headerFieldNamed(std::string_view name) {
    static constexpr std::string_view kNames[Headers::kFieldCount] = {"subject", "from", "message-id", "content-type",
                                                                      "content-transfer-encoding"};
    for (int i = 0; i < Headers::kFieldCount; ++i)
        if (equalsIgnoringCase(name, kNames[i])) return i;
    return -1;
}

Headers splitHeaders(std::string_view part) {
    Headers out;
    bool seen[Headers::kFieldCount] = {};
    bool inField = false;          // a folded line continues the field before it
    std::string* value = nullptr;  // that field's value, when it is one read
    size_t pos = 0;
    while (pos < part.size()) {
        size_t end = part.find('\n', pos);
        if (end == std::string_view::npos) end = part.size();
        std::string_view line = part.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = std::min(end + 1, part.size());
        if (line.empty()) {
            out.body = part.substr(pos);
            return out;
        }
        if ((line.front() == ' ' || line.front() == '\t') && inField) {
            if (value) {
                *value += ' ';
                // A folded line of blanks only adds nothing.
                if (const size_t text = line.find_first_not_of(" \t"); text != std::string_view::npos)
                    value->append(line.substr(text));
            }
            continue;
        }
        const size_t colon = line.find(':');
        inField = colon != std::string_view::npos && colon > 0;
        value = nullptr;
        if (!inField) continue;
        const int field = headerFieldNamed(line.substr(0, colon));
        if (field < 0 || seen[field]) continue;
        seen[field] = true;
        value = &out.fields[field];
        if (const size_t start = line.find_first_not_of(" \t", colon + 1); start != std::string_view::npos)
            value->assign(line.substr(start));
    }
    return out;
}

// A parameter of a header value ("boundary" of a Content-Type), quotes removed.
std::string parameter(const std::string& value, const std::string& name) {
    const std::string lower = lowered(value);
    size_t at = 0;
    while ((at = lower.find(name + "=", at)) != std::string::npos) {
        if (at > 0 && lower[at - 1] != ';' && lower[at - 1] != ' ' && lower[at - 1] != '\t') {
            ++at;
            continue;
        }
        size_t start = at + name.size() + 1;
        if (start < value.size() && value[start] == '"') {
            const size_t close = value.find('"', start + 1);
            return value.substr(start + 1, close == std::string::npos ? std::string::npos : close - start - 1);
        }
        const size_t stop = value.find_first_of("; \t", start);
        return value.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    }
    return "";
}

std::string quotedPrintableDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
            i += (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n') ? 2 : 1;
            continue;
        }
        if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
            continue;
        }
        out += '=';
    }
    return out;
}

std::string withoutMarkup(std::string_view html) {
    std::string out;
    bool inTag = false;
    for (char ch : html) {
        if (ch == '<') {
            inTag = true;
            out += ' ';
        } else if (ch == '>') {
            inTag = false;
        } else if (!inTag) {
            out += ch;
        }
    }
    return out;
}

void appendText(std::string_view part, int depth, std::string& out);

// The text of a part whose header fields are read.
void appendTextOf(const Headers& h, int depth, std::string& out) {
    const std::string& type = h[Headers::kContentType];
    const std::string lowerType = lowered(type);
    if (lowerType.rfind("multipart/", 0) == 0) {
        const std::string boundary = parameter(type, "boundary");
        if (boundary.empty()) return;
        const std::string marker = "--" + boundary;
        size_t at = h.body.find(marker);
        while (at != std::string_view::npos) {
            size_t start = h.body.find('\n', at);
            if (start == std::string_view::npos) return;
            if (h.body.substr(at + marker.size(), 2) == "--") return;
            ++start;
            const size_t next = h.body.find(marker, start);
            appendText(h.body.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start),
                       depth + 1, out);
            at = next;
        }
        return;
    }
    if (!lowerType.empty() && lowerType.rfind("text/", 0) != 0) return;
    const std::string encoding = lowered(h[Headers::kTransferEncoding]);
    std::string text;
    if (encoding == "quoted-printable") {
        text = quotedPrintableDecoded(h.body);
    } else if (encoding == "base64") {
        std::string compact;
        for (char ch : h.body)
            if (!std::isspace(static_cast<unsigned char>(ch))) compact += ch;
        text = ns::base64Decode(compact).value_or("");
    } else {
        text = std::string(h.body);
    }
    if (lowerType.rfind("text/html", 0) == 0) text = withoutMarkup(text);
    if (!out.empty()) out += "\n";
    out += text;
}

void appendText(std::string_view part, int depth, std::string& out) {
    if (depth > kMaxMimeDepth) return;
    appendTextOf(splitHeaders(part), depth, out);
}

// ---- Entries --------------------------------------------------------------------------------

struct Signature {
    int64_t size = -1, mtime = 0, ctime = 0, inode = 0;
    bool operator==(const Signature&) const = default;
};

Signature signatureOfStat(const struct stat& st) {
    return Signature{static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                     st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec, static_cast<int64_t>(st.st_ino)};
}

std::optional<Signature> signatureOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return signatureOfStat(st);
}

// The header fields an entry took from its message, the others being left to the file's own
// attributes; with kHeaderFieldsKnown once an update of this process read the message.
enum HeaderFields : uint8_t { kHasSubject = 1, kHasFrom = 2, kHasMessageID = 4, kHeaderFieldsKnown = 0x80 };

struct Prepared {
    std::string path;
    std::optional<Signature> signature;  // none: remove the entry
    ns::Dictionary attributes;
    std::string text;
    ns::Data storedAttributes;  // the attributes as the index database keeps them
    uint8_t headerFields = 0;
    // Only the file's attributes changed: its message is as the entry has it, so the entry's header
    // fields (in `attributes` until prepared) stand and its text is neither read nor written.
    bool attributesOnly = false;
    // Its signature is taken from the descriptor its bytes are read through, not looked up first.
    bool signatureWhenRead = false;
    int64_t entryID = 0;  // the entry it changes, when the index holds one
};

// The mailbox folder nearest to the file ("Junk" of ".../Junk.mbox/…/Messages/1.emlx").
std::string_view mailboxNameOf(std::string_view relative) {
    std::string_view name;
    size_t start = 0;
    while (start < relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string_view::npos) break;
        const std::string_view component = relative.substr(start, end - start);
        if (component.size() > 5 && component.substr(component.size() - 5) == ".mbox")
            name = component.substr(0, component.size() - 5);
        start = end + 1;
    }
    return name;
}

// The account folder: the first folder below the version folder ("V5") of the mail folder.
std::string_view accountFolderOf(std::string_view relative) {
    const size_t firstEnd = relative.find('/');
    if (firstEnd == std::string_view::npos) return {};
    const std::string_view first = relative.substr(0, firstEnd);
    const bool versioned =
        first.size() > 1 && first[0] == 'V' &&
        std::all_of(first.begin() + 1, first.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!versioned) return first;
    // The second folder, when a third follows it.
    const size_t secondEnd = relative.find('/', firstEnd + 1);
    if (secondEnd == std::string_view::npos || relative.find('/', secondEnd + 1) == std::string_view::npos) return {};
    return relative.substr(firstEnd + 1, secondEnd - firstEnd - 1);
}

// The attributes an entry takes from the file's own and from its place in the mail folder; false
// when the file was not there to read its own.
// With read, the file's own attributes are those already read (see prepare).
bool addFileAttributes(const std::string& mailFolder, const std::string& path, const Signature& signature,
                       ns::Dictionary& attributes, std::optional<filetags::MetadataItem> read = std::nullopt) {
    // The names, made once: each entry of every update sets them.
    static const std::string kFSName = "kMDItemFSName", kPath = "kMDItemPath", kFSSize = "kMDItemFSSize",
                             kContentType = "kMDItemContentType", kAccount = "kMDItemAccountIdentifier",
                             kJunk = "kMDItemIsJunk", kTrash = "kMDItemIsInTrash";
    auto item = read ? std::move(read) : filetags::metadataItemForPath(path);
    if (item) attributes = std::move(item->attributes);
    const std::string_view relative = std::string_view(path).substr(mailFolder.size() + 1);
    attributes.insert_or_assign(kFSName, ns::Value(path.substr(path.rfind('/') + 1)));
    attributes.insert_or_assign(kPath, ns::Value(path));
    attributes.insert_or_assign(kFSSize, ns::Value(signature.size));
    attributes.insert_or_assign(kContentType, ns::Value("com.apple.mail.emlx"));
    if (const std::string_view account = accountFolderOf(relative); !account.empty())
        attributes.insert_or_assign(kAccount, ns::Value(std::string(account)));
    const std::string_view mailbox = mailboxNameOf(relative);
    attributes.insert_or_assign(kJunk, ns::Value(int64_t{mailbox == "Junk" || mailbox == "Junk E-mail"}));
    attributes.insert_or_assign(
        kTrash, ns::Value(int64_t{mailbox == "Trash" || mailbox == "Deleted Messages" || mailbox == "Deleted Items"}));
    return item.has_value();
}

// The attributes the message's header fields give (over the file's own of the same names).
const std::vector<std::string>& headerAttributeNames() {
    static const std::vector<std::string> names{"kMDItemSubject", "kMDItemAuthors", "com_apple_mail_messageID"};
    return names;
}

uint8_t addHeaderAttributes(ns::Value subject, ns::Value authors, ns::Value messageID, ns::Dictionary& attributes) {
    uint8_t fields = kHeaderFieldsKnown;
    if (!subject.isNull()) {
        attributes["kMDItemDisplayName"] = subject;
        attributes["kMDItemSubject"] = std::move(subject);
        fields |= kHasSubject;
    }
    if (!authors.isNull()) {
        attributes["kMDItemAuthors"] = std::move(authors);
        fields |= kHasFrom;
    }
    if (!messageID.isNull()) {
        attributes["com_apple_mail_messageID"] = std::move(messageID);
        fields |= kHasMessageID;
    }
    return fields;
}

// The attributes' stored form, written from them where they are: they move into the value the
// writer takes and back, not copied for it.
ns::Data storedFormOf(ns::Dictionary& attributes) {
    ns::Value held(std::move(attributes));
    ns::Data data = ns::dataFromPropertyList(held, ns::PlistFormat::Binary);
    attributes = std::move(*held.mutableDictionary());
    return data;
}

// Without a signature, the file's is taken from the descriptor its bytes are read through.
Prepared prepare(const std::string& mailFolder, const std::string& path, std::optional<Signature> signature) {
    Prepared out;
    out.path = path;
    ns::Error error;
    // The file's attributes are read through the descriptor its bytes were read from: the file is
    // looked up and opened once.
    std::optional<filetags::MetadataItem> item;
    auto bytes =
        ns::readRegularFile(path, {ns::ReadLimit::kMessageFile, false}, &error, [&](int fd, const struct stat& st) {
            if (!signature) signature = signatureOfStat(st);
            item = filetags::metadataItemOfOpenFile(fd, path, st);
        });
    if (!bytes || !signature) return out;  // gone or refused: no entry
    out.signature = signature;
    addFileAttributes(mailFolder, path, *signature, out.attributes, std::move(item));
    MessageText text = messageTextOfEmlx(*bytes);
    out.headerFields = addHeaderAttributes(
        text.subject.empty() ? ns::Value() : ns::Value(std::move(text.subject)),
        text.from.empty() ? ns::Value() : ns::Value(ns::Array{ns::Value(std::move(text.from))}),
        text.messageID.empty() ? ns::Value() : ns::Value(std::move(text.messageID)), out.attributes);
    out.text = std::move(text.body);
    out.storedAttributes = storedFormOf(out.attributes);
    return out;
}

// A file whose attributes alone changed (tags given to a message): the entry's header fields, in
// `change.attributes`, stand; the message is not read again.
Prepared prepareAttributesOnly(const std::string& mailFolder, Prepared change) {
    Prepared out;
    out.path = std::move(change.path);
    if (!addFileAttributes(mailFolder, out.path, *change.signature, out.attributes)) return out;  // gone: no entry
    out.signature = change.signature;
    out.attributesOnly = true;
    auto kept = [&](const char* name) {
        auto it = change.attributes.find(name);
        return it == change.attributes.end() ? ns::Value() : std::move(it->second);
    };
    out.headerFields = addHeaderAttributes(kept("kMDItemSubject"), kept("kMDItemAuthors"),
                                           kept("com_apple_mail_messageID"), out.attributes);
    out.storedAttributes = storedFormOf(out.attributes);
    return out;
}

// The changed files, read and parsed: a large set from a few threads at once (a batch of renamed
// message files arrives together, and each file is read, its attributes parsed and its text taken
// on its own). Slots without a signature are removals and stay as they are.
constexpr size_t kMostFilesPerPart = 512;

void prepareAll(const std::string& mailFolder, std::vector<Prepared>& changes) {
    constexpr size_t kFilesPerPart = 64;
    constexpr size_t kMostParts = 4;
    const size_t parts = std::min(kMostParts, changes.size() / kFilesPerPart);
    auto preparePart = [&](size_t part) {
        for (size_t i = part; i < changes.size(); i += std::max<size_t>(parts, 1)) {
            if (!changes[i].signature && !changes[i].signatureWhenRead) continue;
            const int64_t entryID = changes[i].entryID;
            changes[i] = changes[i].attributesOnly ? prepareAttributesOnly(mailFolder, std::move(changes[i]))
                                                   : prepare(mailFolder, changes[i].path, changes[i].signature);
            changes[i].entryID = entryID;
        }
    };
    if (parts <= 1)
        preparePart(0);
    else
        ns::dispatchApply(parts, ns::DispatchQueue::global(), preparePart);
}

struct Statement {
    sqlite3_stmt* s = nullptr;
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Statement() { sqlite3_finalize(s); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
};

// An entry as a query reads it from the index database: the index holds no attributes in memory
// (ten thousand messages' worth would sit in the mail program's memory for good, as they do not in
// the system's own indexer), only each file's entry number and signature.
struct Row {
    int64_t id = 0;
    std::string path;
    ns::Dictionary attributes;  // when read whole
    // When read for some attributes only: their names, and their values in the same order (null
    // where the entry has none). Kept from entry to entry, so a walk makes no dictionary per entry.
    const std::vector<std::string>* names = nullptr;
    std::vector<ns::Value> values;

    // The value of an attribute as read (null when the entry has none, or it was not read).
    const ns::Value* find(const std::string& name) const {
        if (names) {
            for (size_t i = 0; i < names->size(); ++i)
                if ((*names)[i] == name) return values[i].isNull() ? nullptr : &values[i];
            return nullptr;
        }
        auto it = attributes.find(name);
        return it == attributes.end() ? nullptr : &it->second;
    }

    IndexedItem item() const {
        IndexedItem out{id, path, attributes};
        out.attributes["kMDItemPath"] = ns::Value(path);
        return out;
    }
};

std::string_view columnView(sqlite3_stmt* s, int i) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return text ? std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string_view();
}

}  // namespace

MessageText messageTextOfEmlx(std::string_view bytes) {
    // "<count>\n" then the message; the property list after it is the host's, not the message's.
    std::string_view message = bytes;
    const size_t newline = bytes.find('\n');
    if (newline != std::string_view::npos && newline > 0 && newline <= 20) {
        const std::string_view count = bytes.substr(0, newline);
        if (std::all_of(count.begin(), count.end(),
                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == ' '; })) {
            const size_t n = std::strtoull(std::string(count).c_str(), nullptr, 10);
            message = bytes.substr(newline + 1);
            if (n <= message.size()) message = message.substr(0, n);
        }
    }
    MessageText out;
    Headers h = splitHeaders(message);
    appendTextOf(h, 0, out.body);
    out.subject = std::move(h.fields[Headers::kSubject]);
    out.from = std::move(h.fields[Headers::kFrom]);
    out.messageID = std::move(h.fields[Headers::kMessageID]);
    return out;
}

struct MessageIndex::State {
    std::string mailFolder;
    std::string databasePath;
    sqlite3* db = nullptr;  // written under updateLock
    int inotifyFD = -1;
    std::unordered_map<int, std::string> watched;  // watch → folder
    bool polling = false;                          // no file events: every update looks at every file
    bool crawled = false;

    // The paths that may have changed, each with whether its bytes may have (not its attributes only).
    using Dirty = std::map<std::string, bool>;
    static void noteChanged(Dirty& dirty, std::string path, bool content) {
        auto [it, added] = dirty.try_emplace(std::move(path), content);
        if (!added && content) it->second = true;
    }

    std::recursive_mutex wholeUpdateLock;  // an observer may query (and so update) again
    std::mutex updateLock;
    // What the crawl of the current update found of each message file (under updateLock): the
    // update takes these rather than looking at every file a second time.
    std::unordered_map<std::string, Signature> crawledSignatures;

    // The entries the index holds, by path: each one's signature and number (its attributes are in
    // the database). Changed together with the database under updateLock and the write lock of
    // entriesLock, so the updating thread reads them under updateLock, a query under the read lock.
    struct Held {
        Signature signature;
        int64_t id = 0;
        uint32_t crawl = 0;        // the last crawl that found its file (under updateLock)
        uint8_t headerFields = 0;  // HeaderFields, as the entry took them in
    };
    std::shared_mutex entriesLock;
    std::map<std::string, Held> files;

    // Read-only connections for queries, kept for the next one (queries run side by side).
    std::mutex readersLock;
    std::vector<sqlite3*> readers;

    sqlite3* takeReader() {
        {
            std::lock_guard guard(readersLock);
            if (!readers.empty()) {
                sqlite3* reader = readers.back();
                readers.pop_back();
                return reader;
            }
        }
        sqlite3* reader = nullptr;
        if (databasePath.empty() || sqlite3_open_v2(databasePath.c_str(), &reader,
                                                    SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close(reader);
            return nullptr;
        }
        sqlite3_busy_timeout(reader, 10000);
        // A reader walks the entries in order, each page once per query, and an index larger than
        // any cache gets no page from it again: a small cache keeps the tree's upper pages, which
        // the look-ups of single entries use, and not megabytes of entries already read.
        sqlite3_exec(reader, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
        return reader;
    }

    void giveBack(sqlite3* reader) {
        if (!reader) return;
        std::lock_guard guard(readersLock);
        readers.push_back(reader);
    }

    std::mutex observerLock;
    uint64_t nextObserver = 1;
    std::map<uint64_t, ChangeObserver> observers;

    // Each follower thread has its own stop signal: a follower still finishing an update when the
    // last token goes must not look at the signal of the one started after it, or it never ends.
    struct StopSignal {
        int fd;
        explicit StopSignal(int eventFD) : fd(eventFD) {}
        ~StopSignal() { ::close(fd); }
        StopSignal(const StopSignal&) = delete;
        StopSignal& operator=(const StopSignal&) = delete;
        void raise() const {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
        }
    };

    std::mutex followLock;
    int followers = 0;                 // under followLock
    std::shared_ptr<StopSignal> stop;  // the running follower's, under followLock
    std::thread follower;

    void followFiles(const std::shared_ptr<StopSignal>& signal) {
        const int stopFD = signal->fd;
        for (;;) {
            struct pollfd fds[2] = {{stopFD, POLLIN, 0}, {inotifyFD, POLLIN, 0}};
            // Without file events every update looks at every file: then once a second.
            const int ready = ::poll(fds, inotifyFD >= 0 ? 2 : 1, inotifyFD >= 0 && !polling ? -1 : 1000);
            if (ready < 0 && errno != EINTR) return;
            if (fds[0].revents & POLLIN) return;
            // As the system's file events do, a change is taken in after a short latency: a burst
            // of them (a batch of message files rewritten one after another) then makes one update,
            // read side by side and written in one transaction, not one update per file. The
            // events are taken off the queue while they gather (so a long burst cannot overflow
            // it), each file once however many of them name it.
            if (inotifyFD >= 0 && !polling) {
                const auto first = std::chrono::steady_clock::now();
                for (;;) {
                    struct pollfd stopped = {stopFD, POLLIN, 0};
                    if (::poll(&stopped, 1, kFollowLatencyMs) > 0) return;
                    bool more = false;
                    {
                        std::lock_guard guard(updateLock);
                        more = takeEvents(gathered, gatheredRescan);
                    }
                    if (!more ||
                        std::chrono::steady_clock::now() - first >= std::chrono::milliseconds(kFollowLongestGatherMs))
                        break;
                }
            }
            update();
        }
    }

    void startFollowing() {
        std::lock_guard guard(followLock);
        if (followers++ > 0 || !db) return;
        const int eventFD = ::eventfd(0, EFD_CLOEXEC);
        if (eventFD < 0) return;
        stop = std::make_shared<StopSignal>(eventFD);
        follower = ns::Thread::startJoinable("index follower", [this, signal = stop] {
            ns::Thread::nameCurrentThread("index-follower");
            followFiles(signal);
        });
        if (!follower.joinable()) {
            // No thread to spare (the process's limit): the index takes file changes in when it is
            // next asked for an update, as without file events.
            ns::SystemLog::log("spotlight", "index", "no thread to follow file changes");
            stop.reset();
        }
    }

    void stopFollowing() {
        std::thread ended;
        {
            std::lock_guard guard(followLock);
            if (--followers > 0 || !stop) return;
            stop->raise();
            stop.reset();  // the follower holds its own reference until it ends
            ended = std::move(follower);
        }
        // The last token may go inside an observer, on the follower itself.
        if (ended.get_id() == std::this_thread::get_id())
            ended.detach();
        else if (ended.joinable())
            ended.join();
    }

    std::mutex watchLock;  // a crawl's threads watch folders at once
    void watch(const std::string& folder) {
        if (inotifyFD < 0) {
            polling = true;
            return;
        }
        const int wd = inotify_add_watch(inotifyFD, folder.c_str(), kDirectoryEvents);
        if (wd < 0) {
            polling = true;  // out of watches: fall back to looking at every file
            return;
        }
        watched[wd] = folder;
    }

    // Looks at every message file below folder (watching each folder on the way; links are not
    // followed) and adds to `changed` those new or changed since the index took them in; the
    // entries whose files it found are marked with crawlCount. The first update of a run crawls
    // the whole mail folder, and the first query waits for it: folders are listed from several
    // threads at once, each file is looked at through its folder's descriptor rather than by a
    // lookup of its whole path, and a file found as the index holds it costs no more.
    uint32_t crawlCount = 0;
    void crawl(const std::string& folder, Dirty& changed) {
        if (auto found = listMessageFiles(folder)) takeCrawled(*found, changed);
    }

    // One listed folder's message files, by name (a message file's name is short enough to need no
    // allocation of its own), with their signatures.
    struct ListedFolder {
        std::string prefix;  // the folder's path and "/"
        std::vector<std::pair<std::string, Signature>> files;
    };
    using Listing = std::vector<ListedFolder>;

    // The message files below folder with their signatures, each folder watched on the way;
    // nothing when folder is no folder.
    std::optional<Listing> listMessageFiles(const std::string& folder) {
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
        Crawl work;
        work.folders.push_back(folder);
        std::vector<std::thread> helpers;
        crawlFolders(work, &helpers);
        for (auto& helper : helpers) helper.join();
        return std::move(work.files);
    }

    // Marks the entries whose files a crawl found and adds to `changed` the files new or changed.
    void takeCrawled(const Listing& found, Dirty& changed) {
        ++crawlCount;
        std::string path;  // each file's path in turn, in one buffer
        for (const ListedFolder& folder : found)
            for (const auto& [name, signature] : folder.files) {
                path.assign(folder.prefix).append(name);
                if (auto known = files.find(path); known != files.end()) {
                    known->second.crawl = crawlCount;
                    if (known->second.signature == signature) continue;
                }
                crawledSignatures[path] = signature;
                noteChanged(changed, path, true);
            }
    }

    struct Crawl {
        std::mutex m;
        std::condition_variable changed;   // a folder to list was added, or the last lister ended
        std::vector<std::string> folders;  // to list
        int listing = 0;                   // threads listing a folder now
        Listing files;
    };
    static constexpr size_t kCrawlHelpers = 3;

    // Lists folders until none is left and none is being listed; starts helpers (into `helpers`,
    // for the caller to join) while folders wait.
    void crawlFolders(Crawl& work, std::vector<std::thread>* helpers) {
        Listing files;
        std::vector<std::string> subfolders;
        std::unique_lock lock(work.m);
        while (true) {
            work.changed.wait(lock, [&] { return !work.folders.empty() || work.listing == 0; });
            if (work.folders.empty()) break;
            std::string folder = std::move(work.folders.back());
            work.folders.pop_back();
            ++work.listing;
            if (helpers && !work.folders.empty() && helpers->size() < kCrawlHelpers &&
                helpers->size() + 1 < std::thread::hardware_concurrency()) {
                // No thread to be had (logged): the threads there list the rest.
                std::thread helper =
                    ns::Thread::startJoinable("index crawl", [this, &work] { crawlFolders(work, nullptr); });
                if (helper.joinable()) helpers->push_back(std::move(helper));
            }
            lock.unlock();
            listFolder(folder, files, subfolders);
            lock.lock();
            --work.listing;
            for (auto& subfolder : subfolders) work.folders.push_back(std::move(subfolder));
            subfolders.clear();
            work.changed.notify_all();
        }
        work.files.insert(work.files.end(), std::make_move_iterator(files.begin()),
                          std::make_move_iterator(files.end()));
    }

    // Watches one folder and lists it: its message files with their signatures, its folders.
    void listFolder(const std::string& folder, Listing& files, std::vector<std::string>& subfolders) {
        {
            std::lock_guard guard(watchLock);
            watch(folder);
        }
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;  // gone, or not ours to read: passed over
        DIR* listing = ::fdopendir(fd);
        if (!listing) {
            ::close(fd);
            return;
        }
        const std::string prefix = folder.back() == '/' ? folder : folder + "/";
        ListedFolder listed{prefix, {}};
        while (const struct dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            struct stat st {};
            if (type == DT_UNKNOWN || (type == DT_REG && isMessageFileName(name))) {
                // A file gone since it was listed is passed over, not the end of the crawl.
                if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (type == DT_DIR) {
                if (name.rfind(".Spotlight-V100", 0) != 0) subfolders.push_back(prefix + entry->d_name);
            } else if (type == DT_REG && isMessageFileName(name)) {
                listed.files.emplace_back(name, signatureOfStat(st));
            }
        }
        ::closedir(listing);
        if (!listed.files.empty()) files.push_back(std::move(listed));
    }

    // What a following thread took off the event queue for the next update (under updateLock).
    Dirty gathered;
    bool gatheredRescan = false;

    // Takes the waiting file events off the queue into `dirty` (the files they name; with
    // `rescan` when the queue overflowed); true when there were any.
    bool takeEvents(Dirty& dirty, bool& rescan) {
        if (inotifyFD < 0) return false;
        bool any = false;
        alignas(struct inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(inotifyFD, buffer, sizeof buffer);
            if (n <= 0) break;
            any = true;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                if (event->mask & IN_Q_OVERFLOW) {
                    rescan = true;
                    continue;
                }
                auto folder = watched.find(event->wd);
                if (event->mask & IN_IGNORED) {
                    if (folder != watched.end()) watched.erase(folder);
                    continue;
                }
                if (folder == watched.end() || event->len == 0) continue;
                if (event->mask & IN_ISDIR) {
                    const std::string path = folder->second + "/" + event->name;
                    if (event->mask & (IN_CREATE | IN_MOVED_TO)) crawl(path, dirty);
                    if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                        for (auto it = files.lower_bound(path + "/");
                             it != files.end() && it->first.rfind(path + "/", 0) == 0; ++it)
                            noteChanged(dirty, it->first, true);
                } else if (isMessageFileName(event->name)) {
                    noteChanged(dirty, folder->second + "/" + event->name, (event->mask & ~IN_ATTRIB) != 0);
                }
            }
            // A read that left room for one more event of any size emptied the queue: another
            // read now would only fail. Events that come meanwhile are the next call's.
            if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buffer) break;
        }
        return any;
    }

    // The paths whose files may have changed since the last update.
    Dirty changedPaths() {
        crawledSignatures.clear();
        Dirty dirty = std::exchange(gathered, {});
        bool rescan = polling || !crawled || std::exchange(gatheredRescan, false);
        takeEvents(dirty, rescan);
        if (rescan) {
            std::error_code ec;
            if (!std::filesystem::is_directory(mailFolder, ec)) return dirty;
            if (!crawled) crawled = true;
            crawl(mailFolder, dirty);
            for (const auto& [path, held] : files)
                if (held.crawl != crawlCount) noteChanged(dirty, path, true);
        }
        return dirty;
    }

    bool writeEntries(std::vector<Prepared>& changes) {
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        Statement upsert(db,
                         "INSERT INTO items (path, size, mtime, ctime, inode, attributes) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(path) DO UPDATE SET size = excluded.size, "
                         "mtime = excluded.mtime, ctime = excluded.ctime, inode = excluded.inode, "
                         "attributes = excluded.attributes RETURNING id");
        // An entry the index holds is changed through its number, not looked for by its path.
        Statement change(
            db, "UPDATE items SET size = ?2, mtime = ?3, ctime = ?4, inode = ?5, attributes = ?6 WHERE id = ?1");
        Statement text(db, "INSERT OR REPLACE INTO texts (id, text) VALUES (?1, ?2)");
        // A message file rewritten for its tags mostly holds the text it held: that is not written
        // again (nor its page logged).
        Statement sameText(db, "SELECT 1 FROM texts WHERE id = ?1 AND text = ?2");
        // The entry's text goes with it (a trigger of the database).
        Statement remove(db, "DELETE FROM items WHERE path = ?1");
        bool ok = upsert.s && change.s && text.s && sameText.s && remove.s;
        std::vector<std::pair<size_t, int64_t>> ids;
        for (size_t i = 0; ok && i < changes.size(); ++i) {
            const Prepared& p = changes[i];
            if (!p.signature) {
                sqlite3_bind_text(remove.s, 1, p.path.c_str(), -1, SQLITE_TRANSIENT);
                ok = sqlite3_step(remove.s) == SQLITE_DONE;
                sqlite3_reset(remove.s);
                continue;
            }
            const ns::Data& plist = p.storedAttributes;
            // The values outlive the statements (finalised below), so they are bound, not copied.
            auto bindEntry = [&](sqlite3_stmt* s) {
                sqlite3_bind_int64(s, 2, p.signature->size);
                sqlite3_bind_int64(s, 3, p.signature->mtime);
                sqlite3_bind_int64(s, 4, p.signature->ctime);
                sqlite3_bind_int64(s, 5, p.signature->inode);
                sqlite3_bind_blob(s, 6, plist.data(), static_cast<int>(plist.size()), SQLITE_STATIC);
            };
            int64_t id = 0;
            if (p.entryID != 0) {
                sqlite3_bind_int64(change.s, 1, p.entryID);
                bindEntry(change.s);
                ok = sqlite3_step(change.s) == SQLITE_DONE;
                sqlite3_reset(change.s);
                if (ok && sqlite3_changes(db) == 1) id = p.entryID;
            }
            if (ok && id == 0) {
                sqlite3_bind_text(upsert.s, 1, p.path.c_str(), -1, SQLITE_STATIC);
                bindEntry(upsert.s);
                ok = sqlite3_step(upsert.s) == SQLITE_ROW;
                id = ok ? sqlite3_column_int64(upsert.s, 0) : 0;
                ok = ok && sqlite3_step(upsert.s) == SQLITE_DONE;
                sqlite3_reset(upsert.s);
            }
            if (!ok) break;
            ids.emplace_back(i, id);
            if (p.attributesOnly) continue;
            sqlite3_bind_int64(sameText.s, 1, id);
            sqlite3_bind_text(sameText.s, 2, p.text.data(), static_cast<int>(p.text.size()), SQLITE_STATIC);
            const int same = sqlite3_step(sameText.s);
            sqlite3_reset(sameText.s);
            if (same == SQLITE_ROW) continue;
            sqlite3_bind_int64(text.s, 1, id);
            sqlite3_bind_text(text.s, 2, p.text.data(), static_cast<int>(p.text.size()), SQLITE_STATIC);
            ok = sqlite3_step(text.s) == SQLITE_DONE;
            sqlite3_reset(text.s);
        }
        if (!ok) {
            logIndex(std::string("the index database could not be written: ") + sqlite3_errmsg(db));
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        for (auto& [i, id] : ids) changes[i].attributes["_itemID"] = ns::Value(id);
        return true;
    }

    void applyToEntries(std::vector<Prepared>& changes) {
        for (auto& p : changes) {
            if (!p.signature) {
                files.erase(p.path);
                continue;
            }
            files[p.path] = Held{*p.signature, p.attributes["_itemID"].integerValue(), 0, p.headerFields};
        }
    }

    // A file read for a change its entry already holds (its signature as read is the entry's), or
    // gone without an entry: nothing to write. Under updateLock.
    bool unchangedAsRead(const Prepared& p) const {
        auto known = files.find(p.path);
        if (!p.signature) return known == files.end();
        return known != files.end() && known->second.signature == *p.signature;
    }

    // Whether a file that only had its attributes changed still holds the message its entry took in
    // (the same file, size and content time, and the header fields of this process's reading of
    // it); when so, `kept` gets the entry's header fields. Under updateLock.
    bool keepsItsMessage(const Held& held, const Signature& now, ns::Dictionary& kept) {
        if (!(held.headerFields & kHeaderFieldsKnown) || held.signature.inode != now.inode ||
            held.signature.size != now.size || held.signature.mtime != now.mtime)
            return false;
        if (!readAttributes) readAttributes.emplace(db, "SELECT attributes FROM items WHERE id = ?1");
        sqlite3_stmt* s = readAttributes->s;
        if (!s) return false;
        sqlite3_bind_int64(s, 1, held.id);
        const std::vector<std::string>& names = headerAttributeNames();
        std::vector<ns::Value> values;
        bool read = false;
        if (sqlite3_step(s) == SQLITE_ROW) {
            const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 0));
            const std::string_view bytes(blob ? blob : "", static_cast<size_t>(sqlite3_column_bytes(s, 0)));
            read = ns::dictionaryValuesFromData(bytes, names, values) && values.size() == names.size();
        }
        sqlite3_reset(s);
        if (!read) return false;
        const uint8_t has[] = {kHasSubject, kHasFrom, kHasMessageID};
        for (size_t i = 0; i < names.size(); ++i) {
            if (!(held.headerFields & has[i])) continue;
            if (values[i].isNull()) return false;
            kept[names[i]] = std::move(values[i]);
        }
        return true;
    }
    std::optional<Statement> readAttributes;  // of the writing connection, under updateLock

    // The stored attributes of the entries the last update wrote, by entry number, for the
    // observers it calls: each live query looks again at the files an update changed, and reads
    // them here rather than from the database, which a moment ago got these very bytes. Only the
    // updating thread reads them, while it calls the observers, and only while no later update has
    // written (an observer may update again): `written` counts the writing updates.
    struct Written {
        std::unordered_map<int64_t, ns::Data> attributes;
        uint64_t update = 0;  // the value of `written` they belong to
    };
    uint64_t written = 0;  // under updateLock and the write lock of entriesLock
    Written justWritten;   // under the same
    // Beyond this many entries an update keeps none for its observers: its queries read the
    // database, as a burst of any size costs the memory of one part.
    static constexpr size_t kMostKeptForObservers = 2 * kMostFilesPerPart;

    void update() {
        // Whole updates, observers included, one after the other: an update that finds nothing
        // new returns only once the observers heard of what another thread took in before it.
        std::lock_guard whole(wholeUpdateLock);
        std::vector<std::string> changedForObservers;
        uint64_t observedUpdate = 0;
        {
            std::lock_guard guard(updateLock);
            if (!db) return;
            std::vector<Prepared> changes;
            for (const auto& [path, content] : changedPaths()) {
                auto crawled = crawledSignatures.find(path);
                // A file whose bytes may have changed is looked at through the descriptor they are
                // read from (see unchangedAsRead), not by its path first as well.
                const bool whenRead = content && crawled == crawledSignatures.end();
                const auto signature = crawled != crawledSignatures.end() ? std::optional(crawled->second)
                                       : whenRead                         ? std::nullopt
                                                                          : signatureOf(path);
                auto known = files.find(path);
                if (!whenRead) {
                    if (signature && known != files.end() && known->second.signature == *signature) continue;
                    if (!signature && known == files.end()) continue;
                }
                Prepared change{path, signature, {}, {}, {}};
                change.signatureWhenRead = whenRead;
                if (known != files.end()) change.entryID = known->second.id;
                if (!content && signature && known != files.end())
                    change.attributesOnly = keepsItsMessage(known->second, *signature, change.attributes);
                changes.push_back(std::move(change));
            }
            crawledSignatures.clear();
            if (changes.empty()) return;
            const bool keepForObservers = changes.size() <= kMostKeptForObservers;
            bool firstWrite = true;
            // A large burst is read and written a part at a time: what a part's files hold (their
            // text above all) is let go before the next part is read, so a burst of any size costs
            // the memory of one part.
            for (size_t from = 0; from < changes.size(); from += kMostFilesPerPart) {
                const size_t to = std::min(changes.size(), from + kMostFilesPerPart);
                std::vector<Prepared> part(std::make_move_iterator(changes.begin() + static_cast<ptrdiff_t>(from)),
                                           std::make_move_iterator(changes.begin() + static_cast<ptrdiff_t>(to)));
                prepareAll(mailFolder, part);
                part.erase(
                    std::remove_if(part.begin(), part.end(), [&](const Prepared& p) { return unchangedAsRead(p); }),
                    part.end());
                if (part.empty()) continue;
                {
                    std::unique_lock entriesGuard(entriesLock);
                    if (std::exchange(firstWrite, false)) {
                        ++written;
                        justWritten.attributes.clear();
                        justWritten.update = written;
                    }
                    if (!writeEntries(part)) break;
                    applyToEntries(part);
                    if (keepForObservers)
                        for (auto& p : part)
                            if (p.signature && !p.storedAttributes.empty())
                                justWritten.attributes.insert_or_assign(p.attributes["_itemID"].integerValue(),
                                                                        std::move(p.storedAttributes));
                }
                for (const auto& p : part) changedForObservers.push_back(p.path);
            }
            if (changedForObservers.empty()) return;
            observedUpdate = written;
        }
        std::vector<ChangeObserver> observers_;
        {
            std::lock_guard guard(observerLock);
            for (const auto& [token, observer] : observers) observers_.push_back(observer);
        }
        // The observers run on this thread: what they read of the entries just written comes
        // from justWritten (see entryWritten).
        struct Observing {
            const State* previous;
            uint64_t update;
            explicit Observing(const State* state, uint64_t written) : previous(tObserving), update(tObservedUpdate) {
                tObserving = state;
                tObservedUpdate = written;
            }
            ~Observing() {
                tObserving = previous;
                tObservedUpdate = update;
            }
        } observing(this, observedUpdate);
        for (const auto& observer : observers_) observer(changedForObservers);
        std::unique_lock entriesGuard(entriesLock);
        if (justWritten.update == observedUpdate) justWritten.attributes.clear();
    }

    // The stored attributes of an entry as the update whose observers run on this thread wrote
    // them; null elsewhere, for entries it did not write, and once a later update wrote. Under a
    // lock of entriesLock.
    const ns::Data* entryWritten(int64_t id) const {
        if (tObserving != this || tObservedUpdate != written || justWritten.update != written) return nullptr;
        auto it = justWritten.attributes.find(id);
        return it == justWritten.attributes.end() ? nullptr : &it->second;
    }
    static thread_local const State* tObserving;
    static thread_local uint64_t tObservedUpdate;

    bool open() {
        const std::string folder = ns::homeDirectory() + "/.Spotlight-V100";
        ns::Error error;
        if (!ns::createDirectory(folder, true, &error)) {
            logIndex("no index folder " + folder + ": " + error.message);
            return false;
        }
        databasePath = folder + "/MessageIndex.sqlite";
        if (sqlite3_open_v2(databasePath.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            logIndex("the index " + databasePath + " does not open: " + sqlite3_errmsg(db));
            sqlite3_close(db);
            db = nullptr;
            return false;
        }
        sqlite3_busy_timeout(db, 10000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // The index is made from the files and checks each entry against its file's size, times and
        // inode, so a commit lost to a power cut only means that file is read again: the log is
        // flushed at checkpoints, not at every commit, and the follower never waits on a disk
        // busy with the mail's own writes.
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
        // Entries made by an index that kept other attributes are made again from their files.
        {
            Statement version(db, "PRAGMA user_version");
            const int64_t stored =
                version.s && sqlite3_step(version.s) == SQLITE_ROW ? sqlite3_column_int64(version.s, 0) : 0;
            if (stored != kIndexVersion) {
                sqlite3_exec(db, "DROP TABLE IF EXISTS items; DROP TABLE IF EXISTS texts", nullptr, nullptr, nullptr);
                sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(kIndexVersion)).c_str(), nullptr, nullptr,
                             nullptr);
            }
        }
        if (sqlite3_exec(db,
                         "CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL, "
                         "size INTEGER, mtime INTEGER, ctime INTEGER, inode INTEGER, attributes BLOB);"
                         "CREATE TABLE IF NOT EXISTS texts (id INTEGER PRIMARY KEY, text TEXT);"
                         "CREATE TRIGGER IF NOT EXISTS items_removed AFTER DELETE ON items "
                         "BEGIN DELETE FROM texts WHERE id = old.id; END;"
                         // What the index is opened with, read without the entries' attributes.
                         "CREATE INDEX IF NOT EXISTS items_signatures ON items (path, size, mtime, ctime, inode)",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            logIndex("the index " + databasePath + " cannot be used: " + sqlite3_errmsg(db));
            return false;
        }
        // What an earlier process indexed stands until its file is found changed.
        // In the order of the paths, as the entries are kept: each goes in at the end.
        {
            Statement rows(db, "SELECT id, path, size, mtime, ctime, inode FROM items ORDER BY path");
            const std::string inFolder = mailFolder + "/";
            while (rows.s && sqlite3_step(rows.s) == SQLITE_ROW) {
                const std::string_view path = columnView(rows.s, 1);
                if (path.substr(0, inFolder.size()) != inFolder) continue;
                files.emplace_hint(files.end(), std::string(path),
                                   Held{Signature{sqlite3_column_int64(rows.s, 2), sqlite3_column_int64(rows.s, 3),
                                                  sqlite3_column_int64(rows.s, 4), sqlite3_column_int64(rows.s, 5)},
                                        sqlite3_column_int64(rows.s, 0)});
            }
        }
        // The walk filled the page cache with the whole signature index, read once: the entries
        // now live in `files`, and the writes to come read the few pages they change.
        sqlite3_db_release_memory(db);
        inotifyFD = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        return true;
    }

    void checkpoint() {
        std::unique_lock guard(updateLock, std::try_to_lock);
        if (!guard.owns_lock() || !db) return;
        // Never waits: a quit is not held up by a query still reading.
        sqlite3_busy_timeout(db, 0);
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        sqlite3_busy_timeout(db, 10000);
    }

    ~State() {
        if (follower.joinable()) {
            if (stop) stop->raise();
            follower.join();
        }
        readAttributes.reset();  // a statement left unfinalised keeps the connection open
        if (inotifyFD >= 0) ::close(inotifyFD);
        for (sqlite3* reader : readers) sqlite3_close(reader);
        if (db) sqlite3_close(db);
    }
};

thread_local const MessageIndex::State* MessageIndex::State::tObserving = nullptr;
thread_local uint64_t MessageIndex::State::tObservedUpdate = 0;

MessageIndex::MessageIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
MessageIndex::~MessageIndex() = default;

namespace {
std::mutex gCurrentLock;
std::shared_ptr<MessageIndex>& currentIndex() {
    static auto* index = new std::shared_ptr<MessageIndex>();
    return *index;
}
}  // namespace

void MessageIndex::updateFollowedIndex() {
    std::shared_ptr<MessageIndex> index;
    {
        std::lock_guard guard(gCurrentLock);
        index = currentIndex();
    }
    if (!index) return;
    {
        std::lock_guard guard(index->state_->followLock);
        if (index->state_->followers == 0) return;
    }
    index->update();
}

void MessageIndex::checkpointCurrentIndex() {
    std::shared_ptr<MessageIndex> index;
    {
        std::lock_guard guard(gCurrentLock);
        index = currentIndex();
    }
    if (index) index->state_->checkpoint();
}

std::string MessageIndex::currentMailFolder() { return ns::homeDirectory() + "/Library/Mail"; }

std::shared_ptr<MessageIndex> MessageIndex::current() { return forMailFolder(currentMailFolder()); }

std::shared_ptr<MessageIndex> MessageIndex::forMailFolder(const std::string& mailFolder) {
    auto* index = &currentIndex();
    std::lock_guard guard(gCurrentLock);
    if (*index && (*index)->mailFolder() == mailFolder) return *index;
    auto state = std::make_unique<State>();
    state->mailFolder = mailFolder;
    state->open();
    index->reset(new MessageIndex(std::move(state)));
    return *index;
}

void MessageIndex::update() { state_->update(); }

const std::string& MessageIndex::mailFolder() const { return state_->mailFolder; }

std::vector<IndexedItem> MessageIndex::search(const QueryNodeRef& query) {
    update();
    return searchAsHeld(query);
}

namespace {

// A read-only connection of the index for one reader, given back when done.
struct IndexReader {
    MessageIndex::State& state;
    sqlite3* db;
    explicit IndexReader(MessageIndex::State& s) : state(s), db(s.takeReader()) {}
    ~IndexReader() { state.giveBack(db); }
    IndexReader(const IndexReader&) = delete;
    IndexReader& operator=(const IndexReader&) = delete;
};

std::string_view blobView(sqlite3_stmt* s, int i) {
    const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, i));
    return std::string_view(blob ? blob : "", static_cast<size_t>(sqlite3_column_bytes(s, i)));
}

// An entry's attributes from their stored form (with `only`, just those); false when they do not read.
bool readAttributes(std::string_view stored, Row& row, const std::vector<std::string>* only) {
    row.names = only;
    if (only) return ns::dictionaryValuesFromData(stored, *only, row.values);
    auto attributes = ns::propertyListFromData(stored);
    if (!attributes || !attributes->isDictionary()) return false;
    row.attributes = std::move(*attributes->mutableDictionary());
    return true;
}

// The row a statement stands on (path, attributes and, when asked for, text from `first` on);
// false when its attributes do not read. With `only`, just those attributes are read.
bool readRow(sqlite3_stmt* s, int first, Row& row, const std::vector<std::string>* only = nullptr) {
    row.path.assign(columnView(s, first));  // in the room the entry before left
    return readAttributes(blobView(s, first + 1), row, only);
}

// Hands every entry the query matches (among onlyPaths, when given) to `visit`, in the order of
// the entries' numbers, under the index's read lock. The entries are read from the database one
// by one: only the matches' fetched attributes outlive the search.
void forEachMatch(MessageIndex::State& state, const QueryNodeRef& query, const std::set<std::string>* onlyPaths,
                  const std::vector<std::string>* reads,
                  const std::function<void(const Row& entry, const MessageIndex::AttributeReader& attribute)>& visit,
                  const std::function<bool()>& goOn = {}) {
    if (!query) return;
    const auto attributes = attributesOfQuery(query);
    const bool needsText = std::find(attributes.begin(), attributes.end(), "**") != attributes.end() ||
                           std::find(attributes.begin(), attributes.end(), "kMDItemTextContent") != attributes.end();
    // Most entries do not match: they are tested on the query's attributes alone, and a match is
    // read whole for its visitor unless the visitor said what it reads. A query over any text reads
    // every entry whole.
    const bool testOnQueried = std::find(attributes.begin(), attributes.end(), "**") == attributes.end();
    std::vector<std::string> wanted = attributes;
    if (reads)
        for (const auto& name : *reads)
            if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) wanted.push_back(name);
    const bool readWholeMatches = testOnQueried && !reads;
    std::shared_lock guard(state.entriesLock);
    if (state.files.empty()) return;
    IndexReader reader(state);
    if (!reader.db) return;
    // One set of answers for every entry, pointed at the entry under test.
    Row row;
    std::string_view text;
    const MessageIndex::AttributeReader attribute = [&](const std::string& name) {
        if (name == "_kMDQueryScope") return ns::Value(row.path);
        if (const ns::Value* value = row.find(name)) return *value;
        return name == "kMDItemPath" ? ns::Value(row.path) : ns::Value();
    };
    ItemValues values;
    values.value = attribute;
    ns::Value pathValue;  // the entry's path where an attribute answers with it
    values.find = [&](const std::string& name) -> const ns::Value* {
        if (name != "_kMDQueryScope")
            if (const ns::Value* value = row.find(name)) return value;
        if (name != "_kMDQueryScope" && name != "kMDItemPath") return nullptr;
        pathValue = ns::Value(row.path);
        return &pathValue;
    };
    values.anyText = [&](const std::function<bool(std::string_view)>& test) {
        if (!text.empty() && test(text)) return true;
        auto holds = [&](const std::string& name, const ns::Value& value) {
            if (name.rfind("kMDItemFS", 0) == 0 || name == "kMDItemPath" || name == "kMDItemContentType") return false;
            if (value.isString() && test(value.asString())) return true;
            for (const auto& element : value.asArray())
                if (element.isString() && test(element.asString())) return true;
            return false;
        };
        if (row.names) {
            for (size_t i = 0; i < row.names->size(); ++i)
                if (holds((*row.names)[i], row.values[i])) return true;
            return false;
        }
        for (const auto& [name, value] : row.attributes)
            if (holds(name, value)) return true;
        return false;
    };
    // The attributes column of the statement the row stands on, read whole for a match tested on
    // the query's attributes alone.
    auto evaluate = [&](std::string_view entryText, std::string_view storedAttributes) {
        if (onlyPaths && !onlyPaths->count(row.path)) return;
        text = entryText;
        values.textContent = entryText;
        if (!evaluateQuery(query, values)) return;
        if (readWholeMatches && !readAttributes(storedAttributes, row, nullptr)) return;
        visit(row, attribute);
    };
    const std::vector<std::string>* only = testOnQueried ? &wanted : nullptr;
    const char* columns =
        needsText ? "path, attributes, (SELECT text FROM texts WHERE texts.id = items.id)" : "path, attributes";
    if (onlyPaths) {
        std::vector<std::pair<int64_t, const std::string*>> ids;
        for (const auto& path : *onlyPaths)
            if (auto it = state.files.find(path); it != state.files.end()) ids.emplace_back(it->second.id, &it->first);
        std::sort(ids.begin(), ids.end());
        std::optional<Statement> one;
        size_t read = 0;
        for (const auto& [id, path] : ids) {
            if (goOn && ++read % kEntriesBetweenStopChecks == 0 && !goOn()) return;
            // An entry the update now calling its observers wrote is read as it wrote it, without
            // its text (a query over text reads the database).
            if (const ns::Data* written = needsText ? nullptr : state.entryWritten(id)) {
                const std::string_view stored(reinterpret_cast<const char*>(written->data()), written->size());
                row.path.assign(*path);
                if (readAttributes(stored, row, only)) {
                    row.id = id;
                    evaluate(std::string_view(), stored);
                }
                continue;
            }
            if (!one) one.emplace(reader.db, (std::string("SELECT ") + columns + " FROM items WHERE id = ?1").c_str());
            sqlite3_bind_int64(one->s, 1, id);
            if (one->s && sqlite3_step(one->s) == SQLITE_ROW && readRow(one->s, 0, row, only)) {
                row.id = id;
                evaluate(needsText ? columnView(one->s, 2) : std::string_view(), blobView(one->s, 1));
            }
            sqlite3_reset(one->s);
        }
        return;
    }
    const std::string folder = state.mailFolder + "/";
    Statement rows(reader.db, (std::string("SELECT id, ") + columns + " FROM items ORDER BY id").c_str());
    size_t read = 0;
    while (rows.s && sqlite3_step(rows.s) == SQLITE_ROW) {
        if (goOn && ++read % kEntriesBetweenStopChecks == 0 && !goOn()) return;
        row.id = sqlite3_column_int64(rows.s, 0);
        // Rows of another mail folder's files (a home moved) are not entries; every other row is
        // one, the database and the entries being changed together.
        if (columnView(rows.s, 1).substr(0, folder.size()) != folder || !readRow(rows.s, 1, row, only)) continue;
        evaluate(needsText ? columnView(rows.s, 3) : std::string_view(), blobView(rows.s, 2));
    }
}

}  // namespace

std::vector<IndexedItem> MessageIndex::searchAsHeld(const QueryNodeRef& query, const std::set<std::string>* onlyPaths) {
    std::vector<IndexedItem> out;
    forEachMatch(*state_, query, onlyPaths, nullptr,
                 [&](const Row& entry, const AttributeReader&) { out.push_back(entry.item()); });
    return out;
}

void MessageIndex::visitAsHeld(
    const QueryNodeRef& query, const std::set<std::string>* onlyPaths, const std::vector<std::string>& reads,
    const std::function<void(const std::string& path, const AttributeReader& attribute)>& visit,
    const std::function<bool()>& goOn) {
    forEachMatch(
        *state_, query, onlyPaths, &reads,
        [&](const Row& entry, const AttributeReader& attribute) { visit(entry.path, attribute); }, goOn);
}

std::optional<IndexedItem> MessageIndex::itemAtPath(const std::string& path) {
    update();
    std::shared_lock guard(state_->entriesLock);
    auto it = state_->files.find(path);
    if (it == state_->files.end()) return std::nullopt;
    IndexReader reader(*state_);
    if (!reader.db) return std::nullopt;
    Statement one(reader.db, "SELECT path, attributes FROM items WHERE id = ?1");
    sqlite3_bind_int64(one.s, 1, it->second.id);
    Row row;
    if (!one.s || sqlite3_step(one.s) != SQLITE_ROW || !readRow(one.s, 0, row)) return std::nullopt;
    row.id = it->second.id;
    return row.item();
}

size_t MessageIndex::itemCount() {
    update();
    std::shared_lock guard(state_->entriesLock);
    return state_->files.size();
}

uint64_t MessageIndex::writeCount() {
    std::shared_lock guard(state_->entriesLock);
    return state_->written;
}

uint64_t MessageIndex::addChangeObserver(ChangeObserver observer) {
    std::lock_guard guard(state_->observerLock);
    const uint64_t token = state_->nextObserver++;
    state_->observers[token] = std::move(observer);
    return token;
}

void MessageIndex::removeChangeObserver(uint64_t token) {
    std::lock_guard guard(state_->observerLock);
    state_->observers.erase(token);
}

std::shared_ptr<void> MessageIndex::follow() {
    state_->startFollowing();
    // Holders keep the index too (a live query holds both), so the state outlives the token.
    return std::shared_ptr<void>(new int(0), [this](int* p) {
        delete p;
        state_->stopFollowing();
    });
}

}  // namespace spotlight
