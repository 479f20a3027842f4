// Metadata attributes of a message file, written for the rebuild tool so that searches and other
// applications see a message's tags.
//
// The metadata service is represented by the file itself: an item exists for every existing file;
// its attributes are stored as extended attributes named "com.apple.metadata:" + the attribute's
// name (in Linux's "user." namespace), each holding a binary property list of the value.
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/PropertyList.h"
#include "src/database/DisembodiedMessage.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

// The attributes' names as stored: Linux's user namespace, then the metadata prefix.
constexpr std::string_view kStoredPrefix = "user.com.apple.metadata:";
constexpr const char* kTimeStampAttribute = "kMDItemCorvaneTimeStamp";
// The date every "distant future" stands for: 4001-01-01 00:00:00 UTC.
constexpr double kDistantFuture = 63113904000.0;
constexpr const char* kTimeStampPattern = "yyyy-MM-dd HH:mm:ss Z";

// The file's attributes, through its open descriptor when there is one (no path lookup), else by
// its path.
struct AttributeFile {
    const std::string& path;
    int fd;

    ssize_t list(char* buffer, std::size_t size) const {
        return fd >= 0 ? ::flistxattr(fd, buffer, size) : ::listxattr(path.c_str(), buffer, size);
    }
    ssize_t get(const char* name, char* buffer, std::size_t size) const {
        return fd >= 0 ? ::fgetxattr(fd, name, buffer, size) : ::getxattr(path.c_str(), name, buffer, size);
    }
    int set(const char* name, const ns::Data& bytes) const {
        return fd >= 0 ? ::fsetxattr(fd, name, bytes.data(), bytes.size(), 0)
                       : ::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0);
    }
};

// Calls a sized read of an attribute or of the name list: a first try into this many bytes costs
// one call, only a longer value asks for its size. Empty on failure (errno tells).
template <typename Read>
std::optional<std::string> readSized(Read read) {
    char first[4096];
    ssize_t got = read(first, sizeof first);
    if (got >= 0) return std::string(first, static_cast<std::size_t>(got));
    while (errno == ERANGE) {
        const ssize_t size = read(nullptr, 0);
        if (size < 0) break;
        std::string value(static_cast<std::size_t>(size), '\0');
        got = read(value.data(), value.size());
        if (got < 0) continue;  // ERANGE: grew between the two calls
        value.resize(static_cast<std::size_t>(got));
        return value;
    }
    return std::nullopt;
}

// ---- The metadata item of a file ----------------------------------------------------------------

struct CurrentAttributes {
    ns::Dictionary values;  // of the attributes looked for
    bool stamped = false;   // the file carries a time stamp
};

// A stored attribute name: the prefix, then the metadata name. Names are short constants.
class StoredName {
public:
    explicit StoredName(std::string_view name) {
        const std::size_t length = std::min(name.size(), sizeof text_ - kStoredPrefix.size() - 1);
        std::memcpy(text_, kStoredPrefix.data(), kStoredPrefix.size());
        std::memcpy(text_ + kStoredPrefix.size(), name.data(), length);
        text_[kStoredPrefix.size() + length] = '\0';
    }
    const char* c_str() const { return text_; }

private:
    char text_[128];
};

// The attributes a tag write compares with; none when the file is gone (no item). Only those
// looked for are read.
template <std::size_t N>
std::optional<CurrentAttributes> metadataAttributes(const AttributeFile& file,
                                                    const std::array<std::string_view, N>& wanted) {
    const auto list = readSized([&](char* buffer, std::size_t size) { return file.list(buffer, size); });
    // Any other failure leaves the writes to report theirs.
    if (!list && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    CurrentAttributes current;
    if (!list) return current;
    for (std::size_t start = 0; start < list->size();) {
        std::size_t stop = list->find('\0', start);
        if (stop == std::string::npos) stop = list->size();
        const std::string_view stored(list->data() + start, stop - start);
        start = stop + 1;
        if (stored.substr(0, kStoredPrefix.size()) != kStoredPrefix) continue;
        const std::string_view name = stored.substr(kStoredPrefix.size());
        if (name == kTimeStampAttribute) current.stamped = true;
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
        const std::string key(stored);
        const auto bytes =
            readSized([&](char* buffer, std::size_t size) { return file.get(key.c_str(), buffer, size); });
        if (!bytes) continue;
        if (auto value = ns::propertyListFromData(std::string_view(*bytes)))
            current.values[std::string(name)] = *std::move(value);
    }
    return current;
}

// The file-tag library's metadata setter; false when the value cannot be stored (logged).
bool setMetadataAttribute(const AttributeFile& file, const char* name, const ns::Data& bytes) {
    if (bytes.empty() || file.set(StoredName(name).c_str(), bytes) != 0) {
        CVLogAlways("could not write metadata attribute %s of %s: %s", name, file.path.c_str(),
                    bytes.empty() ? "no property-list form" : std::strerror(errno));
        return false;
    }
    return true;
}

// A time stamp as stored: the date's description ("2026-03-01 09:30:00 +0000") as a binary property
// list. A thread stamping many files within one second encodes it once.
const ns::Data& timeStampBytes(ns::Date date) {
    thread_local double second = -1;
    thread_local ns::Data bytes;
    const double whole = std::floor(date.seconds);
    if (whole != second || bytes.empty()) {
        bytes = ns::dataFromPropertyList(
            ns::Value(ns::formatDateToTheSecond(date, kTimeStampPattern, "en_US_POSIX", "UTC")),
            ns::PlistFormat::Binary);
        second = whole;
    }
    return bytes;
}

// Equal and of the same kinds throughout (4 and 4.0 are equal values but encode apart).
bool sameValue(const ns::Value& a, const ns::Value& b) {
    if (a.kind() != b.kind()) return false;
    if (a.isArray()) {
        const ns::Array &x = a.asArray(), &y = b.asArray();
        return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), sameValue);
    }
    if (a.isDictionary()) {
        const ns::Dictionary &x = a.asDictionary(), &y = b.asDictionary();
        return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin(), [](const auto& p, const auto& q) {
                   return p.first == q.first && sameValue(p.second, q.second);
               });
    }
    return a == b;
}

// A value as stored: a binary property list, written into a buffer the thread keeps (a rebuild
// writes a few attributes on each of a million files). Valid until the thread's next call.
const ns::Data& encodedValue(const ns::Value& value) {
    auto encode = [&](ns::Data& bytes) {
        bytes.clear();
        if (!ns::appendBinaryPropertyList(value, bytes))
            bytes = ns::dataFromPropertyList(value, ns::PlistFormat::Binary);
    };
    // Projects, ratings, notes and single keywords take a few values across many files: the forms of
    // the last few are kept. Keyword lists and dates vary too much to be worth comparing.
    const bool few = value.isString() || value.isNumber() ||
                     (value.isArray() && value.asArray().size() == 1 && value.asArray().front().isString());
    if (!few) {
        thread_local ns::Data bytes;
        encode(bytes);
        return bytes;
    }
    struct Encoded {
        ns::Value value;
        ns::Data bytes;
    };
    constexpr std::size_t kKept = 8;
    thread_local std::array<Encoded, kKept> kept;
    thread_local std::size_t next = 0;
    for (const Encoded& known : kept)
        if (!known.bytes.empty() && sameValue(known.value, value)) return known.bytes;
    Encoded& slot = kept[next];
    next = (next + 1) % kKept;
    slot.value = value;
    encode(slot.bytes);
    return slot.bytes;
}

const ns::Value& current(const ns::Dictionary& values, std::string_view name) {
    static const ns::Value kNone;
    // Looked for one by one: tag and attribute dictionaries hold a few entries, and a look-up by key
    // would make a string of the name for each.
    for (const auto& [key, value] : values)
        if (key == name) return value;
    return kNone;
}

}  // namespace

void DisembodiedMessage::updateSpotlightWithTagData(const ns::Dictionary& tags) const {
    SpotlightChanges changes = spotlightChangesForTagData(tags);
    if (!changes.empty()) writeSpotlightChanges(changes);
}

DisembodiedMessage::SpotlightChanges DisembodiedMessage::spotlightChangesForTagData(const ns::Dictionary& tags,
                                                                                    int fd) const {
    auto tag = [&](const char* key) -> const ns::Value& { return current(tags, key); };
    const ns::Value& keywords = tag(kCVKeywordDataKey);
    const bool hasKeywords = keywords.isArray() && !keywords.asArray().empty();
    const ns::Value& project = tag(kCVProjectDataKey);
    ns::Value projects = project.isString() ? ns::Value(ns::Array{project}) : project;
    const ns::Value& priority = tag(kCVPriorityDataKey);
    const ns::Value& note = tag(kCVNoteDataKey);
    const ns::Value& due = tag(kCVTickleDateDataKey);
    SpotlightChanges changes;
    // Most messages carry no tags: their files are not touched at all.
    if (!hasKeywords && projects.isNull() && priority.isNull() && note.isNull() && due.isNull()) return changes;
    static constexpr std::array<std::string_view, 5> kCompared{
        "kMDItemKeywords", "kMDItemProjects", "kMDItemStarRating", "kMDItemComment", "corvaneItemDueDate"};
    const auto found = metadataAttributes(AttributeFile{path_, fd}, kCompared);
    if (!found) return changes;
    const ns::Dictionary& attributes = found->values;
    changes.stamped = found->stamped;

    auto& values = changes.values;
    values.reserve(5);
    using Change = SpotlightChanges::Change;
    if (hasKeywords && !(current(attributes, "kMDItemKeywords") == keywords))
        values.push_back(Change{{"kMDItemKeywords", "kMDItemOMUserTags", "kOMUserTags"}, keywords});
    if (!projects.isNull() && !(current(attributes, "kMDItemProjects") == projects))
        values.push_back(Change{{"kMDItemProjects"}, std::move(projects)});
    if (!priority.isNull() && !(current(attributes, "kMDItemStarRating") == priority))
        values.push_back(Change{{"kMDItemStarRating"}, priority});
    if (!note.isNull() && !(current(attributes, "kMDItemComment") == note))
        values.push_back(Change{{"kMDItemComment"}, note});
    if (!due.isNull()) {
        ns::Value list(ns::Array{due});
        if (!(current(attributes, "corvaneItemDueDate") == list))
            values.push_back(Change{{"corvaneItemDueDate"}, std::move(list)});
    }
    return changes;
}

void DisembodiedMessage::writeSpotlightChanges(const SpotlightChanges& changes, int fd) const {
    static const ns::Data distantFuture = timeStampBytes(ns::Date{kDistantFuture});
    const ns::Date now = ns::Clock::now();
    const AttributeFile file{path_, fd};
    ns::FileWriteTurn turn(path_);  // one turn for the whole set, not one per attribute
    // A reader that finds the stamp in the distant future knows the attributes are being written;
    // one that finds no stamp takes the file as not stamped yet. So only a file stamped before needs
    // that mark ahead of the writes; every file gets the time after them.
    if (changes.stamped) setMetadataAttribute(file, kTimeStampAttribute, distantFuture);
    // A value under several names (the keywords) is encoded once.
    for (const auto& [names, value] : changes.values) {
        const ns::Data& bytes = encodedValue(value);
        for (const char* name : names)
            if (name) setMetadataAttribute(file, name, bytes);
    }
    setMetadataAttribute(file, kTimeStampAttribute, timeStampBytes(now));
}
