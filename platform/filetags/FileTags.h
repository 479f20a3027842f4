#pragma once
// filetags — the file-tag library: tags and metadata attributes of a file kept in its extended
// attributes, as other applications that share the convention read them.
//
// Every attribute lives in Linux's "user." namespace (ns::setXattr adds it) under its full name
// ("com.apple.metadata:kMDItemKeywords"), holding a binary property list of its value: the same
// encoding the tag database's rebuild writes, so either side reads what the other wrote.
//
// The metadata item of a file is read back from those attributes: every "com.apple.metadata:<name>"
// attribute becomes the entry <name>. "kMDItemCorvaneTimeStamp" is kept as UTC text
// ("yyyy-MM-dd HH:mm:ss +0000"); timeStampFromValue also accepts a date.
//
// A file system refuses an attribute that is too large (about 4 KB per file on ext4): the refusal is
// answered as false with *error, and the caller logs it and goes on with the other attributes.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/Value.h"

namespace filetags {

// The prefix of every metadata attribute.
inline constexpr const char* kMetadataPrefix = "com.apple.metadata:";
// The system's Finder tags of a file (an array of tag names).
inline constexpr const char* kFinderTagsAttribute = "com.apple.metadata:_kMDItemUserTags";
// The convention's user tags and the time they were set (metadata names, without the prefix).
inline constexpr const char* kUserTagsName = "kMDItemOMUserTags";
inline constexpr const char* kUserTagTimeName = "kMDItemOMUserTagTime";
// The tag-change stamp of a message file (metadata name).
inline constexpr const char* kCorvaneTimeStampName = "kMDItemCorvaneTimeStamp";

using Tags = std::optional<std::vector<std::string>>;

// Set user tags: writes the user-tag attribute and its time stamp (now); nullopt removes both.
bool setUserTags(const Tags& tags, const std::string& path, ns::Error* error = nullptr);
// Set user tags and Finder tags: as setUserTags, and the Finder tags to finderTags. nullopt for
// tags removes the user tags and the Finder tags.
bool setUserTagsAndFinderTags(const Tags& tags, const Tags& finderTags, const std::string& path,
                              ns::Error* error = nullptr);
// Set an extended attribute: value as a property list under the full name; nullopt removes it
// (removing an attribute the file does not have succeeds).
bool setExtendedAttribute(const std::optional<ns::Value>& value, const std::string& name, const std::string& path,
                          ns::Error* error = nullptr);
// Set a metadata attribute: the same under kMetadataPrefix + name.
bool setMetadataAttribute(const ns::Value& value, const std::string& name, const std::string& path,
                          ns::Error* error = nullptr);

// The metadata item of a file: nullopt when no file is there. Its attributes are the file-system
// ones ("kMDItemFSName", "kMDItemFSSize", "kMDItemFSContentChangeDate") and every readable
// metadata attribute; an attribute whose bytes are no property list is left out.
struct MetadataItem {
    std::string path;
    ns::Dictionary attributes;
};
std::optional<MetadataItem> metadataItemForPath(const std::string& path);
// The same for the regular file open as fd at path, which st shows (a reader that has the file open
// already reads its attributes through that descriptor).
MetadataItem metadataItemOfOpenFile(int fd, const std::string& path, const struct stat& st);
// The metadata entries among a file's attributes as read (ns::FileAttributes), the same way.
ns::Dictionary metadataOf(const ns::FileAttributes& attributes);

// Several attribute writes to one file (a message file's tags and stamp) in a row on this thread:
// while this lives, the functions above write path's attributes through one descriptor, opened at
// the first write and held under one turn of the file (ns::FileWriteTurn) to the end, instead of
// looking its path up and taking its turn for each. Anything but a regular file, or one that does
// not open, is written as without it. Its thread takes no other turn of that file meanwhile.
//
// With planned, the writes change planned instead (the attributes a replacement gives its new file,
// ns::ReplaceOptions::finalAttributes): nothing on disk changes and no turn is taken.
class AttributeWrites {
public:
    explicit AttributeWrites(const std::string& path);
    AttributeWrites(const std::string& path, ns::FileAttributes& planned);
    ~AttributeWrites();
    AttributeWrites(const AttributeWrites&) = delete;
    AttributeWrites& operator=(const AttributeWrites&) = delete;

private:
    friend struct WriteTarget;
    void open();
    std::string path_;  // empty: an outer one writes this file
    ns::FileAttributes* planned_ = nullptr;
    bool opened_ = false;
    int fd_ = -1;
    std::unique_ptr<ns::FileWriteTurn> turn_;
    AttributeWrites* outer_ = nullptr;
};

// The stamp's one text form, and its reading from text or a date (nullopt for anything else).
std::string timeStampText(ns::Date date);
// Stamps the file with the current time (kCorvaneTimeStampName, in that text form).
bool setTimeStamp(const std::string& path, ns::Error* error = nullptr);
std::optional<ns::Date> timeStampFromValue(const ns::Value& value);

}  // namespace filetags
