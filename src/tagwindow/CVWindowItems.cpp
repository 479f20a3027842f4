/*
 * Answers lookups about the tagging window's items from two fixed tables and one user setting. One
 * table leads from an item identifier to its tag keys and controller class name, the other from a
 * tag key back to its identifier. Going from a key to a class chains the two, so both tables must
 * agree. The item order is read from the setting on each call, with the default list as the
 * fallback. No call depends on an earlier one, since each table is built on first use and never
 * changes afterwards.
 */
#include "src/tagwindow/CVWindowItems.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/appkit/Responder.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/CVTagValueRules.h"

namespace CVWindowItems {

namespace {
struct ItemKind {
    // Order matters: the front entry is what firstDataKeyForIdentifier returns. The list may be
    // empty.
    std::vector<std::string> keys;
    const char* controllerClass;
};

const std::map<std::string, ItemKind>& kinds() {
    static const std::map<std::string, ItemKind> table = {
        {kCVKeywordIdentifier, {{"corvaneKeyWords"}, "CVKeywordController"}},
        {kCVProjectIdentifier, {{"corvaneProject"}, "CVProjectController"}},
        {kCVPriorityIdentifier, {{"corvanePriority"}, "CVPriorityController"}},
        {kCVColorIdentifier, {{"corvaneMessageColor"}, "CVColorController"}},
        {kCVTickleIdentifier, {{"corvaneDueDate", "corvaneDueDateState"}, "CVTickleController"}},
        {kCVCalendarIdentifier, {{"corvaneICalItems"}, "CVICalController"}},
        {kCVNotesIdentifier, {{"corvaneAnnotation", "corvaneShowNoteAsSubject"}, "CVNoteController"}},
        {kCVClearTagsIdentifier, {{"corvaneClearTags"}, "CVClearTagsController"}},
        {kCVComposerOptionsIdentifier, {{"corvaneComposerOptions"}, "CVComposerOptionsController"}},
        {kCVMultiMessageKeywordIdentifier, {{}, "CVMultiMessageKeywordController"}},
    };
    return table;
}

// Not a full inverse of kinds(): the secondary keys "corvaneDueDateState" and
// "corvaneShowNoteAsSubject" have no entry here, so they map to no identifier and no class.
const std::map<std::string, std::string>& identifiersByKey() {
    static const std::map<std::string, std::string> table = {
        {"corvaneKeyWords", kCVKeywordIdentifier},    {"corvanePriority", kCVPriorityIdentifier},
        {"corvaneProject", kCVProjectIdentifier},     {"corvaneDueDate", kCVTickleIdentifier},
        {"corvaneAnnotation", kCVNotesIdentifier},    {"corvaneComposerOptions", kCVComposerOptionsIdentifier},
        {"corvaneClearTags", kCVClearTagsIdentifier}, {"corvaneMessageColor", kCVColorIdentifier},
        {"corvaneICalItems", kCVCalendarIdentifier},
    };
    return table;
}
}  // namespace

std::vector<std::string> panelItemIdentifiers() {
    return {kCVKeywordIdentifier, kCVProjectIdentifier,  kCVPriorityIdentifier, kCVColorIdentifier,
            kCVTickleIdentifier,  kCVCalendarIdentifier, kCVNotesIdentifier,    kCVClearTagsIdentifier};
}

std::vector<std::string> allItemIdentifiers() { return panelItemIdentifiers(); }

// These ten are the keys of kinds(), so a new kind has to be added in both places.
std::vector<std::string> knownItemIdentifiers() {
    std::vector<std::string> known = panelItemIdentifiers();
    known.insert(known.end(), {kCVComposerOptionsIdentifier, kCVMultiMessageKeywordIdentifier});
    return known;
}

std::vector<std::string> windowItemIdentifiers() {
    std::vector<std::string> result;
    const ns::Value order = CVDefaults::sharedDefaults().defaultForKey("windowItemOrder");
    if (order.isArray()) {
        for (const ns::Value& entry : order.asArray()) {
            if (entry.isDictionary()) {
                const ns::Value& identifier = entry["identifier"];
                if (entry["visible"].boolValue() && identifier.isString()) result.push_back(identifier.asString());
            } else if (entry.isString()) {
                // Strings are taken as they stand: unknown names and duplicates stay in the
                // result, in the setting's order.
                result.push_back(entry.asString());
            }
            // Entries of other kinds name no item and are passed over.
        }
    }
    // Runs before the fallback and only on a non-empty list; otherwise a setting with nothing
    // visible would yield "ClearTags" alone instead of the default order. An entry that hides
    // "ClearTags" is overridden here while another item remains visible.
    if (!result.empty() && std::find(result.begin(), result.end(), kCVClearTagsIdentifier) == result.end())
        result.emplace_back(kCVClearTagsIdentifier);
    if (result.empty()) result = panelItemIdentifiers();
    return result;
}

std::string localizedLabelForIdentifier(const std::string& identifier) {
    std::string upper = identifier;
    // The lambda takes unsigned char because toupper is undefined for negative values, which a
    // plain char can hold in non-ASCII text. "ClearTags" becomes the key "CLEARTAGS_FULL_LABEL".
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    return CVPluginLocalizedString(upper + "_FULL_LABEL");
}

std::vector<std::string> dataKeysForIdentifier(const std::string& identifier) {
    auto it = kinds().find(identifier);
    return it == kinds().end() ? std::vector<std::string>() : it->second.keys;
}

std::string firstDataKeyForIdentifier(const std::string& identifier) {
    auto keys = dataKeysForIdentifier(identifier);
    return keys.empty() ? std::string() : keys.front();
}

objc::Class interfaceItemControllerClassForIdentifier(const std::string& identifier) {
    auto it = kinds().find(identifier);
    return it == kinds().end() ? nullptr : objc::objc_getClass(it->second.controllerClass);
}

std::string identifierForDataKey(const std::string& key) {
    auto it = identifiersByKey().find(key);
    return it == identifiersByKey().end() ? std::string() : it->second;
}

// For example, "corvaneDueDate" leads to kCVTickleIdentifier and then to the class named
// "CVTickleController".
objc::Class interfaceItemControllerClassForTagKey(const std::string& key) {
    const std::string identifier = identifierForDataKey(key);
    return identifier.empty() ? nullptr : interfaceItemControllerClassForIdentifier(identifier);
}

bool refusesTypedName(const std::string& text, const char* what) {
    const std::string why = CVNameRefusal(text, what);
    // An empty reason means the name is accepted, with no beep and no log line.
    if (why.empty()) return false;
    appkit::beep();
    CVLogAlways("not taken: %s", why.c_str());
    return true;
}

}  // namespace CVWindowItems
