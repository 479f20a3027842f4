// Metadata attributes of a message file, written for the rebuild tool so that searches and other
// applications see a message's tags.
//
// The metadata service is represented by the file itself: an item exists for every existing file;
// its attributes are stored as extended attributes named "com.apple.metadata:" + the attribute's
// name (in Linux's "user." namespace), each holding a binary property list of the value.
#include <algorithm>
#include <cerrno>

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

// The attributes a tag write compares with; none when the file is gone (no item). Only those
// looked for are read.
std::optional<ns::Dictionary> metadataAttributes(const std::string& path, const std::vector<std::string>& wanted) {
    ns::Error error;
    const std::vector<std::string> names = ns::listXattr(path, &error);
    // Any other failure leaves the writes to report theirs.
    if (names.empty() && (error.code == ENOENT || error.code == ENOTDIR)) return std::nullopt;
    const std::string prefix = kMetadataPrefix;
    ns::Dictionary attributes;
    for (const auto& xattr : names) {
        if (xattr.rfind(prefix, 0) != 0) continue;
        const std::string name = xattr.substr(prefix.size());
        if (std::find(wanted.begin(), wanted.end(), name) == wanted.end()) continue;
        auto bytes = ns::getXattr(path, xattr);
        if (!bytes) continue;
        if (auto value = ns::propertyListFromData(std::string_view(*bytes))) attributes[name] = *value;
    }
    return attributes;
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

ns::Value current(const ns::Dictionary& attributes, const char* name) {
    auto it = attributes.find(name);
    return it == attributes.end() ? ns::Value() : it->second;
}

}  // namespace

void DisembodiedMessage::updateSpotlightWithTagData(const ns::Dictionary& tags) const {
    SpotlightChanges changes = spotlightChangesForTagData(tags);
    if (!changes.empty()) writeSpotlightChanges(changes);
}

DisembodiedMessage::SpotlightChanges DisembodiedMessage::spotlightChangesForTagData(const ns::Dictionary& tags) const {
    auto tag = [&](const char* key) {
        auto it = tags.find(key);
        return it == tags.end() ? ns::Value() : it->second;
    };
    const ns::Value keywords = tag(kCVKeywordDataKey);
    const bool hasKeywords = keywords.isArray() && !keywords.asArray().empty();
    ns::Value projects = tag(kCVProjectDataKey);
    if (projects.isString()) projects = ns::Value(ns::Array{projects});
    const ns::Value priority = tag(kCVPriorityDataKey);
    const ns::Value note = tag(kCVNoteDataKey);
    const ns::Value due = tag(kCVTickleDateDataKey);
    SpotlightChanges changes;
    // Most messages carry no tags: their files are not touched at all.
    if (!hasKeywords && projects.isNull() && priority.isNull() && note.isNull() && due.isNull()) return changes;
    const auto attributes = metadataAttributes(
        path_, {"kMDItemKeywords", "kMDItemProjects", "kMDItemStarRating", "kMDItemComment", "corvaneItemDueDate"});
    if (!attributes) return changes;

    if (hasKeywords && !(current(*attributes, "kMDItemKeywords") == keywords)) {
        changes.emplace_back("kMDItemKeywords", keywords);
        changes.emplace_back("kMDItemOMUserTags", keywords);
        changes.emplace_back("kOMUserTags", keywords);
    }
    if (!projects.isNull() && !(current(*attributes, "kMDItemProjects") == projects))
        changes.emplace_back("kMDItemProjects", projects);
    if (!priority.isNull() && !(current(*attributes, "kMDItemStarRating") == priority))
        changes.emplace_back("kMDItemStarRating", priority);
    if (!note.isNull() && !(current(*attributes, "kMDItemComment") == note))
        changes.emplace_back("kMDItemComment", note);
    if (!due.isNull()) {
        ns::Value list(ns::Array{due});
        if (!(current(*attributes, "corvaneItemDueDate") == list)) changes.emplace_back("corvaneItemDueDate", list);
    }
    return changes;
}

void DisembodiedMessage::writeSpotlightChanges(const SpotlightChanges& changes) const {
    // Readers that see the distant future know the attributes are being written.
    const ns::Date now = ns::Clock::now();
    setMetadataAttribute(path_, kTimeStampAttribute, ns::Value(dateDescription(ns::Date{kDistantFuture})));
    for (const auto& [name, value] : changes) setMetadataAttribute(path_, name, value);
    setMetadataAttribute(path_, kTimeStampAttribute, ns::Value(dateDescription(now)));
}
