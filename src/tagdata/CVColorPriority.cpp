/*
 * Turns the stored array of colour priorities into shared entry objects and resolves one colour
 * from a message's project, due date, importance and own colour. CVColorFromPriorities asks
 * colorPrioritiesFromDefaults for the list on each call, which compares the setting with the array
 * kept from the last read and builds new entries only when they differ. The kept array and entries
 * are shared by the whole process and guarded by gKeptMutex, while each entry guards its key and
 * label with its own lock_.
 */
#include "src/tagdata/CVColorPriority.h"

#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {
// The array last read from the setting and the entries built from it.
std::mutex gKeptMutex;
std::optional<ns::Value> gKeptArray;
std::vector<CVColorPriority::Ptr> gKeptEntries;
}  // namespace

std::vector<CVColorPriority::Ptr> CVColorPriority::colorPrioritiesFromDefaults() {
    const ns::Value stored = CVDefaults::sharedDefaults().objectForKey("colorPriorities");
    std::lock_guard<std::mutex> guard(gKeptMutex);  // list drawing may ask from several threads
    // A missing setting never equals the kept array, so the (empty) list is rebuilt each time.
    if (!stored.isNull() && gKeptArray && *gKeptArray == stored) return gKeptEntries;
    std::vector<Ptr> entries;
    for (const auto& d : stored.asArray()) entries.push_back(colorPriorityWithDictionaryRepresentation(d));
    // Array and entries are replaced together under gKeptMutex; otherwise one thread's array could
    // end up paired with entries built from another's. Callers get a copy of the vector but share
    // the entry objects.
    gKeptArray = stored;
    gKeptEntries = entries;
    return entries;
}

CVColorPriority::Ptr CVColorPriority::colorPriorityWithDictionaryRepresentation(const ns::Value& d) {
    auto entry = std::make_shared<CVColorPriority>();
    const ns::Value key = d["Key"];
    if (key.isString()) entry->setKey(key.asString());
    entry->setActive(d["Enabled"].boolValue());
    // Must follow the "Enabled" assignment, which would otherwise overwrite it: {"Key":
    // "MESSAGE_COLOR", "Enabled": false} still gives an active entry.
    if (entry->key() == std::optional<std::string>(kCVColorPriorityMessageColor)) entry->setActive(true);
    return entry;
}

ns::Dictionary CVColorPriority::dictionaryRepresentation() const {
    ns::Dictionary d;
    if (const auto k = key()) d["Key"] = *k;
    d["Enabled"] = active_;
    return d;
}

// An entry without a key also reads as enabled, since an empty optional differs from
// "MESSAGE_COLOR".
bool CVColorPriority::enabled() const { return key() != std::optional<std::string>(kCVColorPriorityMessageColor); }

std::string CVColorPriority::localizedLabel() {
    // lock_ is taken only inside the accessors; holding it across this method would deadlock, as
    // std::mutex is not recursive.
    if (const auto cached = privateLocalizedLabel()) return *cached;
    const std::string lookup = "COLOR_PRIORITY_" + key().value_or("");
    const std::string label = CVPluginLocalizedString(lookup);
    setPrivateLocalizedLabel(label);
    return label;
}

std::optional<std::string> CVColorPriority::key() const {
    std::lock_guard<std::mutex> guard(lock_);
    return key_;
}
void CVColorPriority::setKey(std::optional<std::string> key) {
    std::lock_guard<std::mutex> guard(lock_);
    key_ = std::move(key);
}
std::optional<std::string> CVColorPriority::privateLocalizedLabel() const {
    std::lock_guard<std::mutex> guard(lock_);
    return privateLocalizedLabel_;
}
void CVColorPriority::setPrivateLocalizedLabel(std::optional<std::string> label) {
    std::lock_guard<std::mutex> guard(lock_);
    privateLocalizedLabel_ = std::move(label);
}

std::optional<ns::Color> CVColorFromPriorities(const std::optional<std::string>& project,
                                               const std::optional<ns::Date>& dueDate, const ns::Value& importance,
                                               const std::optional<ns::Color>& ownColor,
                                               std::optional<ns::Color> start) {
    std::optional<ns::Color> result = std::move(start);
    const auto priorities = CVColorPriority::colorPrioritiesFromDefaults();
    // With PROJECT before IMPORTANCE, both active and both values given, importance sets the
    // colour first and the project then overwrites it.
    for (auto it = priorities.rbegin(); it != priorities.rend(); ++it) {
        const auto& entry = *it;
        if (!entry || !entry->active()) continue;
        const std::string key = entry->key().value_or("");
        if (key == kCVColorPriorityProject && project) {
            result = colorForProject(*project);
        } else if (key == kCVColorPriorityTickleDate && dueDate) {
            // A due date that has no colour leaves standing what a later entry in the list, or
            // `start`, has given.
            if (auto color = colorForDueDate(ns::Value(*dueDate))) result = color;
        } else if (key == kCVColorPriorityImportance && !importance.isNull()) {
            result = colorForPriority(importance);
        } else if (key == kCVColorPriorityMessageColor && ownColor && *ownColor != ns::Color::whiteColor()) {
            result = ownColor;
        }
    }
    return result;
}
