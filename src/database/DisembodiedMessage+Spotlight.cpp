// Metadata attributes of a message file, written for the rebuild tool so that searches and other
// applications see a message's tags.
//
// The metadata service is represented by the file itself: an item exists for every existing file;
// its attributes are the file-system ones (name, size, change date) and those stored as extended
// attributes named "com.apple.metadata:" + the attribute's name (in Linux's "user." namespace),
// each holding a binary property list of the value.
#include <sys/stat.h>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/database/DisembodiedMessage.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

constexpr const char* kMetadataPrefix = "com.apple.metadata:";
constexpr const char* kTimeStampAttribute = "kMDItemCorvaneTimeStamp";
// The date every "distant future" stands for: 4001-01-01 00:00:00 UTC.
constexpr double kDistantFuture = 63113904000.0;

// ---- The metadata item of a file ----------------------------------------------------------------

struct MetadataItem {
    std::string path;
    std::vector<std::string> names;
    ns::Dictionary attributes;
};

std::optional<MetadataItem> metadataItemForPath(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    MetadataItem item;
    item.path = path;
    item.names = {"kMDItemFSName", "kMDItemFSSize", "kMDItemFSContentChangeDate"};
    item.attributes["kMDItemFSName"] = ns::Value(ns::lastPathComponent(path));
    item.attributes["kMDItemFSSize"] = ns::Value(static_cast<int64_t>(st.st_size));
    item.attributes["kMDItemFSContentChangeDate"] = ns::Value(ns::Date::fromUnix(static_cast<double>(st.st_mtime)));
    const std::string prefix = kMetadataPrefix;
    for (const auto& xattr : ns::listXattr(path)) {
        if (xattr.rfind(prefix, 0) != 0) continue;
        const std::string name = xattr.substr(prefix.size());
        auto bytes = ns::getXattr(path, xattr);
        if (!bytes) continue;
        auto value = ns::propertyListFromData(std::string_view(*bytes));
        if (!value) continue;
        item.names.push_back(name);
        item.attributes[name] = *value;
    }
    return item;
}

// The file-tag library's metadata setter; false when the value cannot be stored (logged).
bool setMetadataAttribute(const std::string& path, const std::string& name, const ns::Value& value) {
    ns::Data bytes = ns::dataFromPropertyList(value, ns::PlistFormat::Binary);
    ns::Error error;
    if (bytes.empty() ||
        !ns::setXattr(path, kMetadataPrefix + name,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &error)) {
        CVLogAlways("could not write metadata attribute %s of %s: %s", name.c_str(), path.c_str(),
                    bytes.empty() ? "no property-list form" : error.message.c_str());
        return false;
    }
    return true;
}

// A date as its description ("2026-03-01 09:30:00 +0000"), the form time stamps are kept in.
std::string dateDescription(ns::Date date) {
    return ns::formatDate(date, "yyyy-MM-dd HH:mm:ss Z", "en_US_POSIX", "UTC");
}

ns::Value current(const MetadataItem& item, const char* name) {
    auto it = item.attributes.find(name);
    return it == item.attributes.end() ? ns::Value() : it->second;
}

}  // namespace

void DisembodiedMessage::updateSpotlightWithTagData(const ns::Dictionary& tags) const {
    auto item = metadataItemForPath(path_);
    if (!item || item->names.empty()) return;
    auto tag = [&](const char* key) {
        auto it = tags.find(key);
        return it == tags.end() ? ns::Value() : it->second;
    };

    std::vector<std::pair<std::string, ns::Value>> changes;
    const ns::Value keywords = tag(kCVKeywordDataKey);
    if (keywords.isArray() && !keywords.asArray().empty() && !(current(*item, "kMDItemKeywords") == keywords)) {
        changes.emplace_back("kMDItemKeywords", keywords);
        changes.emplace_back("kMDItemOMUserTags", keywords);
        changes.emplace_back("kOMUserTags", keywords);
    }
    ns::Value projects = tag(kCVProjectDataKey);
    if (projects.isString()) projects = ns::Value(ns::Array{projects});
    if (!projects.isNull() && !(current(*item, "kMDItemProjects") == projects))
        changes.emplace_back("kMDItemProjects", projects);
    const ns::Value priority = tag(kCVPriorityDataKey);
    if (!priority.isNull() && !(current(*item, "kMDItemStarRating") == priority))
        changes.emplace_back("kMDItemStarRating", priority);
    const ns::Value note = tag(kCVNoteDataKey);
    if (!note.isNull() && !(current(*item, "kMDItemComment") == note)) changes.emplace_back("kMDItemComment", note);
    const ns::Value due = tag(kCVTickleDateDataKey);
    if (!due.isNull()) {
        ns::Value list(ns::Array{due});
        if (!(current(*item, "corvaneItemDueDate") == list)) changes.emplace_back("corvaneItemDueDate", list);
    }
    if (changes.empty()) return;

    // Readers that see the distant future know the attributes are being written.
    const ns::Date now = ns::Clock::now();
    setMetadataAttribute(path_, kTimeStampAttribute, ns::Value(dateDescription(ns::Date{kDistantFuture})));
    for (const auto& [name, value] : changes) setMetadataAttribute(path_, name, value);
    setMetadataAttribute(path_, kTimeStampAttribute, ns::Value(dateDescription(now)));
}
