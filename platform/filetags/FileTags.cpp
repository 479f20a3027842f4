#include "platform/filetags/FileTags.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <optional>
#include <utility>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"

namespace filetags {

namespace {

constexpr const char* kTimeStampPattern = "yyyy-MM-dd HH:mm:ss Z";

std::string metadataName(const std::string& name) { return kMetadataPrefix + name; }

ns::Value arrayValue(const std::vector<std::string>& strings) {
    ns::Array array;
    array.reserve(strings.size());
    for (const auto& s : strings) array.emplace_back(s);
    return ns::Value(std::move(array));
}

// Texts, dates and lists of texts: values that equal only values of the same form (numbers of
// different kinds compare equal but are written differently).
bool sameValueSameForm(const ns::Value& value) {
    if (value.isString() || value.isDate()) return true;
    if (!value.isArray()) return false;
    const auto& array = value.asArray();
    return std::all_of(array.begin(), array.end(), [](const ns::Value& item) { return item.isString(); });
}

// The binary property-list form of value. A writer of many files writes the same few values to each
// (a keyword list, the second's time stamp): the last few forms made on this thread are kept.
ns::Data binaryForm(const ns::Value& value) {
    constexpr size_t kKept = 4;
    thread_local std::array<std::pair<ns::Value, ns::Data>, kKept> kept;
    thread_local size_t next = 0;
    const bool keep = sameValueSameForm(value);
    if (keep)
        for (const auto& [known, bytes] : kept)
            if (!bytes.empty() && known == value) return bytes;
    ns::Data bytes = ns::dataFromPropertyList(value, ns::PlistFormat::Binary);
    if (keep && !bytes.empty()) {
        kept[next] = {value, bytes};
        next = (next + 1) % kKept;
    }
    return bytes;
}

thread_local AttributeWrites* tWrites = nullptr;

}  // namespace

// The descriptor this thread's writes to path go through, or -1: the file is opened at its first
// write (a run that writes nothing opens nothing).
struct WriteTarget {
    static ns::FileAttributes* planFor(const std::string& path) {
        AttributeWrites* writes = tWrites;
        while (writes && writes->path_ != path) writes = writes->outer_;
        return writes ? writes->planned_ : nullptr;
    }
    static int descriptorFor(const std::string& path) {
        AttributeWrites* writes = tWrites;
        while (writes && writes->path_ != path) writes = writes->outer_;
        if (!writes) return -1;
        if (!writes->opened_) {
            writes->opened_ = true;
            writes->open();
        }
        return writes->fd_;
    }
};

namespace {

bool writeValue(const std::string& path, const std::string& name, const ns::Value& value, ns::Error* error) {
    const ns::Data bytes = binaryForm(value);
    if (bytes.empty()) return ns::setError(error, "filetags", EINVAL, "No property-list form for attribute " + name);
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (ns::FileAttributes* planned = WriteTarget::planFor(path)) {
        (*planned)[name].assign(text);
        return true;
    }
    if (const int fd = WriteTarget::descriptorFor(path); fd >= 0)
        return ns::setXattrOfOpenFile(fd, path, name, text, error);
    return ns::setXattr(path, name, text, error);
}

// Removing what is not there is no failure.
bool removeValue(const std::string& path, const std::string& name, ns::Error* error) {
    if (ns::FileAttributes* planned = WriteTarget::planFor(path)) {
        planned->erase(name);
        return true;
    }
    ns::Error own;
    const int fd = WriteTarget::descriptorFor(path);
    if ((fd >= 0 ? ns::removeXattrOfOpenFile(fd, path, name, &own) : ns::removeXattr(path, name, &own)) ||
        own.code == ENODATA)
        return true;
    if (error) *error = own;
    return false;
}

// Every step runs, so one refused attribute does not keep the others from being written; the first
// failure is the one reported.
struct Steps {
    bool ok = true;
    ns::Error* error;
    void add(bool stepOK, const ns::Error& stepError) {
        if (!stepOK && ok) {
            ok = false;
            if (error) *error = stepError;
        }
    }
};

void writeUserTags(Steps& steps, const Tags& tags, const std::string& path) {
    ns::Error e1, e2;
    if (!tags) {
        steps.add(removeValue(path, metadataName(kUserTagsName), &e1), e1);
        steps.add(removeValue(path, metadataName(kUserTagTimeName), &e2), e2);
        return;
    }
    steps.add(writeValue(path, metadataName(kUserTagsName), arrayValue(*tags), &e1), e1);
    steps.add(writeValue(path, metadataName(kUserTagTimeName), ns::Value(ns::Clock::now()), &e2), e2);
}

}  // namespace

bool setUserTags(const Tags& tags, const std::string& path, ns::Error* error) {
    Steps steps{true, error};
    writeUserTags(steps, tags, path);
    return steps.ok;
}

bool setUserTagsAndFinderTags(const Tags& tags, const Tags& finderTags, const std::string& path, ns::Error* error) {
    Steps steps{true, error};
    writeUserTags(steps, tags, path);
    ns::Error e;
    if (tags && finderTags)
        steps.add(writeValue(path, kFinderTagsAttribute, arrayValue(*finderTags), &e), e);
    else
        steps.add(removeValue(path, kFinderTagsAttribute, &e), e);
    return steps.ok;
}

bool setExtendedAttribute(const std::optional<ns::Value>& value, const std::string& name, const std::string& path,
                          ns::Error* error) {
    if (!value || value->isNull()) return removeValue(path, name, error);
    return writeValue(path, name, *value, error);
}

bool setMetadataAttribute(const ns::Value& value, const std::string& name, const std::string& path, ns::Error* error) {
    return setExtendedAttribute(value, metadataName(name), path, error);
}

namespace {

bool isMetadataName(const std::string& name) {
    const size_t prefix = std::char_traits<char>::length(kMetadataPrefix);
    return name.size() > prefix && name.compare(0, prefix, kMetadataPrefix) == 0;
}

// The entry of a metadata attribute's bytes; bytes that are no property list give none.
void addMetadata(ns::Dictionary& metadata, const std::string& name, std::string_view bytes) {
    auto value = ns::propertyListFromData(bytes);
    if (value)
        metadata.insert_or_assign(name.substr(std::char_traits<char>::length(kMetadataPrefix)), std::move(*value));
}

}  // namespace

ns::Dictionary metadataOf(const ns::FileAttributes& attributes) {
    ns::Dictionary metadata;
    for (const auto& [name, bytes] : attributes)
        if (isMetadataName(name)) addMetadata(metadata, name, bytes);
    return metadata;
}

namespace {

// The file-system entries of an item from what the file showed of itself.
MetadataItem itemOfFile(const std::string& path, const struct stat& st) {
    MetadataItem item;
    item.path = path;
    item.attributes["kMDItemFSName"] = ns::Value(ns::lastPathComponent(path));
    item.attributes["kMDItemFSSize"] = ns::Value(static_cast<int64_t>(st.st_size));
    item.attributes["kMDItemFSContentChangeDate"] = ns::Value(ns::Date::fromUnix(static_cast<double>(st.st_mtime)));
    return item;
}

}  // namespace

std::optional<MetadataItem> metadataItemForPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    // A regular file's attributes are read through one descriptor: its path is looked up once, not
    // once for the list and once more for each attribute. Only the file just looked at is read so
    // (one put in its place meanwhile, or anything but a file, is read by its path).
    int fd = S_ISREG(st.st_mode) ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd >= 0) {
        struct stat opened {};
        if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) {
        MetadataItem item = metadataItemOfOpenFile(fd, path, st);
        ::close(fd);
        return item;
    }
    MetadataItem item = itemOfFile(path, st);
    for (const auto& name : ns::listXattr(path)) {
        if (!isMetadataName(name)) continue;
        if (auto bytes = ns::getXattr(path, name)) addMetadata(item.attributes, name, *bytes);
    }
    return item;
}

MetadataItem metadataItemOfOpenFile(int fd, const std::string& path, const struct stat& st) {
    MetadataItem item = itemOfFile(path, st);
    for (const auto& name : ns::listXattrOfOpenFile(fd)) {
        if (!isMetadataName(name)) continue;
        if (auto bytes = ns::getXattrOfOpenFile(fd, name)) addMetadata(item.attributes, name, *bytes);
    }
    return item;
}

AttributeWrites::AttributeWrites(const std::string& path, ns::FileAttributes& planned)
    : path_(path), planned_(&planned), opened_(true), outer_(tWrites) {
    tWrites = this;
}

AttributeWrites::AttributeWrites(const std::string& path) : path_(path), outer_(tWrites) {
    // Inside one for the same file, this one is that one.
    for (AttributeWrites* outer = outer_; outer; outer = outer->outer_)
        if (outer->path_ == path) path_.clear();
    tWrites = this;
}

void AttributeWrites::open() {
    struct stat st {};
    if (path_.empty() || ::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // The turn comes first: the file opened is then the one at the path until the last write.
    turn_ = std::make_unique<ns::FileWriteTurn>(path_);
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (fd_ >= 0 && (::fstat(fd_, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        ::close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) turn_.reset();
}

AttributeWrites::~AttributeWrites() {
    if (fd_ >= 0) ::close(fd_);
    tWrites = outer_;
}

std::string timeStampText(ns::Date date) {
    // A writer stamping many files in one second formats the text once.
    return ns::formatDateToTheSecond(date, kTimeStampPattern, "en_US_POSIX", "UTC");
}

bool setTimeStamp(const std::string& path, ns::Error* error) {
    return setMetadataAttribute(ns::Value(timeStampText(ns::Clock::now())), kCorvaneTimeStampName, path, error);
}

std::optional<ns::Date> timeStampFromValue(const ns::Value& value) {
    if (value.isDate()) return value.asDate();
    if (value.isString()) return ns::parseDate(value.asString(), kTimeStampPattern, "en_US_POSIX", "UTC");
    return std::nullopt;
}

}  // namespace filetags
