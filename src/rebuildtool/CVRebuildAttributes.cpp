/*
 * Mirrors a message's tags into the extended attributes of its file, touching only those whose
 * decoded value differs from the tag. CVWriteMetadataAttributes first collects the changes through
 * CVReadMetadataAttribute and only then writes, so a file that already agrees gets no write at
 * all, not even a time stamp. Reading and writing share attributeName for the prefix, and values
 * are compared after decoding rather than as bytes.
 */
#include "src/rebuildtool/CVRebuildAttributes.h"

#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/database/CVDBLog.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

// The platform's distant future: year 4001.
constexpr double kDistantFutureSeconds = 63113904000.0;

std::string attributeName(const std::string& name) { return std::string(kCVMetadataAttributePrefix) + name; }

std::string dateDescription(ns::Date date) { return ns::formatDate(date, "yyyy-MM-dd HH:mm:ss Z", "en_US_POSIX", "UTC"); }

// A refused write is logged and swallowed, so the remaining attributes and the closing time stamp
// are still tried.
void writeAttribute(const std::string& path, const std::string& name, const ns::Value& value) {
  ns::Data bytes = ns::dataFromPropertyList(value, ns::PlistFormat::Binary);
  ns::Error error;
  if (!ns::setXattr(path, attributeName(name), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                    &error))
    CVDBLog("Skipping attribute %s of %s (%zu bytes): %s", name.c_str(), path.c_str(), bytes.size(),
            error.message.c_str());
}

}  // namespace

// Absent and undecodable both give null, so a damaged value compares as different from a tag that
// is set and is written again.
ns::Value CVReadMetadataAttribute(const std::string& path, const std::string& name) {
  std::optional<std::string> bytes = ns::getXattr(path, attributeName(name));
  if (!bytes) return ns::Value();
  std::optional<ns::Value> value = ns::propertyListFromData(std::string_view(*bytes));
  return value ? *value : ns::Value();
}

int CVWriteMetadataAttributes(const std::string& path, const ns::Dictionary& tags) {
  auto tag = [&](const char* key) {
    auto found = tags.find(key);
    return found == tags.end() ? ns::Value() : found->second;
  };
  std::vector<std::pair<std::string, ns::Value>> changes;
  auto differs = [&](const char* name, const ns::Value& value) { return !(CVReadMetadataAttribute(path, name) == value); };

  ns::Value keywords = tag(kCVKeywordDataKey);
  // Empty or missing keywords leave the old attribute in place. Only kMDItemKeywords is compared;
  // the two other names follow it, so one change of keywords adds 3 to the result.
  if (keywords.isArray() && !keywords.asArray().empty() && differs("kMDItemKeywords", keywords)) {
    for (const char* name : {"kMDItemKeywords", "kMDItemOMUserTags", "kOMUserTags"}) changes.emplace_back(name, keywords);
  }
  ns::Value project = tag(kCVProjectDataKey);
  // A lone project "A" becomes ["A"], the form that is stored, so the comparison below can match
  // on the next run.
  if (project.isString()) project = ns::Value(ns::Array{project});
  if (project.isArray() && !project.asArray().empty() && differs("kMDItemProjects", project))
    changes.emplace_back("kMDItemProjects", project);
  ns::Value priority = tag(kCVPriorityDataKey);
  if (priority.isNumber() && differs("kMDItemStarRating", priority)) changes.emplace_back("kMDItemStarRating", priority);
  ns::Value note = tag(kCVNoteDataKey);
  if (note.isString() && differs("kMDItemComment", note)) changes.emplace_back("kMDItemComment", note);
  ns::Value dueDate = tag(kCVTickleDateDataKey);
  if (dueDate.isDate()) {
    ns::Value list(ns::Array{dueDate});
    if (differs("corvaneItemDueDate", list)) changes.emplace_back("corvaneItemDueDate", list);
  }
  if (changes.empty()) return 0;

  ns::Date now = ns::Clock::now();
  writeAttribute(path, kCVMetadataTimeStamp, ns::Value(dateDescription(ns::Date{kDistantFutureSeconds})));
  for (const auto& [name, value] : changes) writeAttribute(path, name, value);
  writeAttribute(path, kCVMetadataTimeStamp, ns::Value(dateDescription(now)));
  return static_cast<int>(changes.size());
}
