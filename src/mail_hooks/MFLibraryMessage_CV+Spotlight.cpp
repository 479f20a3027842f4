// What the host indexes of a library message: its searchable item gains the message's tags, and
// the item's content address names the message file, which the message keeps once found.
#include <string>
#include <vector>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/StringCompare.h"
#include "platform/mail/MCMessage.h"
#include "platform/spotlight/CSSearchableItem.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVKeptDefaults.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/MFLibraryMessage_CV.h"
#include "src/tagdata/KeywordManager.h"

namespace {

using mail::MFLibraryMessage;
using spotlight::SearchableItemRef;

// Adds tag attributes to the searchable items the host builds for a library message, and finds the
// message's file through those same items. The replaced builders call the host's implementation
// and pass its result to addTagAttributes, which reads the tags from the record and the message's
// own methods. emlxPath asks for an item through the same builders, so a per-thread counter,
// raised by CVSearchableItemForPlaceOnly, makes them return it without tags. The path found stays
// attached to the message object under this key, read and written under the message's lock.
const void* filePathKey() { return objc::sel_registerName("pellmar.libraryMessageFilePath"); }

// Searchable items made on this thread only for their content address (CVSearchableItemForPlaceOnly).
thread_local int tPlaceOnly = 0;

// Keywords that are Finder tags too, compared in upper case, in keyword order.
std::vector<std::string> finderTagKeywords(const std::vector<std::string>& keywords) {
    std::vector<std::string> titles;
    for (const auto& tag : KeywordManager::sharedInstance().finderTags())
        if (tag) titles.push_back(ns::toUpper(tag->title()));
    std::vector<std::string> out;
    for (const auto& keyword : keywords) {
        // The comparison ignores case but the result keeps the keyword's spelling: keyword "Work"
        // and Finder tag "woRK" both become "WORK", and "Work" is returned.
        const std::string upper = ns::toUpper(keyword);
        for (const auto& title : titles)
            if (title == upper) {
                out.push_back(keyword);
                // Stops at the first match, so two Finder tags that differ only in case don't list
                // the keyword twice.
                break;
            }
    }
    return out;
}

// Every attribute is written, tagged or not, so values left by an earlier indexing are cleared.
SearchableItemRef addTagAttributes(MFLibraryMessage* self, SearchableItemRef item) {
    // An item without an attribute set has nowhere to put tags. The counter is tested before the
    // tags are read, which spares a path lookup that work.
    if (!item || !item->attributeSet() || tPlaceOnly > 0) return item;
    auto attributes = item->attributeSet();
    auto record = cvhooks::corvaneData(self);
    attributes->setAttribute("pellmar_corvane_tagged", ns::Value(record && record->hasTagData()));

    const auto keywords = objc::send<std::vector<std::string>>(self, "corvaneKeywords");
    // Stays an empty value when there are no keywords; writing it below is what clears the old
    // ones.
    ns::Value keywordValue;
    if (!keywords.empty()) {
        ns::Array array;
        for (const auto& keyword : keywords) array.push_back(ns::Value(keyword));
        keywordValue = ns::Value(array);
    }
    attributes->setAttribute("kMDItemKeywords", keywordValue);
    attributes->setAttribute("kMDItemOMUserTags", keywordValue);
    // With the setting off, the user tags are left as the host made them; with it on, an empty
    // result is written too.
    if (CVKeptBoolForKey("strictFinderTagIndexing")) attributes->setUserTags(finderTagKeywords(keywords));

    ns::Value projects;
    // Unlike keywords, a project list that is present but empty is written as an empty array; only
    // an absent one gives the empty value.
    if (auto array = objc::send<std::optional<std::vector<std::string>>>(self, "corvaneProjectArray")) {
        ns::Array values;
        for (const auto& project : *array) values.push_back(ns::Value(project));
        projects = ns::Value(values);
    }
    attributes->setAttribute("kMDItemProjects", projects);
    // The text of the file attribute's time stamp, made once a second.
    attributes->setAttribute("kMDItemCorvaneTimeStamp", ns::Value(filetags::timeStampText(ns::Clock::now())));
    auto notes = objc::send<std::optional<std::string>>(self, "corvaneNotes");
    attributes->setAttribute("kMDItemComment", notes ? ns::Value(*notes) : ns::Value());

    // An id the host has already set is kept.
    if (attributes->mailMessageID().empty()) {
        const std::string digest = objc::send<std::string>(self, "messageIDHeaderDigest");
        bool ascii = !digest.empty();
        // The bytes must be unsigned: 0xC3, the first byte of a UTF-8 "é", would be -61 as a
        // signed char and pass as ASCII.
        for (unsigned char c : digest) ascii = ascii && c < 0x80;
        if (ascii) attributes->setMailMessageID(digest);
    }
    return item;
}

// The file of the message: the content address of the host's searchable item, asked once per
// message object (the item is costly to build).
std::string emlxPath(MFLibraryMessage* self) {
    {
        // The lock is released before the host builds the item. Two threads may therefore both
        // find nothing kept and each build one; the later store replaces the earlier.
        std::lock_guard guard(cvhooks::messageLock(self));
        if (auto kept = objc::associatedValue<std::string>(self, filePathKey())) return *kept;
    }
    const int64_t os = CV_OSVersion();
    SearchableItemRef item;
    // Must exist before the sends below, which arrive at the replaced builders. Its destructor
    // lowers the counter on whichever way the function is left.
    CVSearchableItemForPlaceOnly placeOnly;
    if (os >= 13)
        item = objc::send<SearchableItemRef>(
            self, "searchableItemWithHTML:messageBody:updatableAttributesOnly:", std::string(), ns::Value(), false);
    else if (os == 12)
        item = objc::send<SearchableItemRef>(
            self, "searchableItemWithHTML:parsedMessage:updatableAttributesOnly:", std::string(), ns::Value(), false);
    else
        item = objc::send<SearchableItemRef>(self, "searchableItemWithHTML:includingText:", std::string(), false);
    const std::string path = item && item->attributeSet() ? item->attributeSet()->contentURL() : "";
    if (path.empty()) return path;  // nothing to keep: a later call may find the file
    std::lock_guard guard(cvhooks::messageLock(self));
    objc::objc_setAssociatedObject(self, filePathKey(), path);
    return path;
}

}  // namespace

// A count rather than a flag lets scopes nest: 0, 1, 2, then back to 1, where tags are still left
// out. Being thread-local, it must be lowered on the thread that raised it.
CVSearchableItemForPlaceOnly::CVSearchableItemForPlaceOnly() { ++tPlaceOnly; }
CVSearchableItemForPlaceOnly::~CVSearchableItemForPlaceOnly() { --tPlaceOnly; }

void MFLibraryMessage_CVAddSpotlightMethods(objc::ClassBuilder& provider) {
    provider
        .method("CVsearchableItemWithHTML:includingText:",
                [](MFLibraryMessage* self, std::string html, bool includingText) {
                    // Once the methods are exchanged, the CV-prefixed name leads to the host's
                    // implementation, so this send is no recursion.
                    return addTagAttributes(
                        self, objc::send<SearchableItemRef>(self, "CVsearchableItemWithHTML:includingText:", html,
                                                            includingText));
                })
        .method("CVsearchableItemWithHTML:parsedMessage:updatableAttributesOnly:",
                [](MFLibraryMessage* self, std::string html, ns::Value parsed, bool updatableOnly) {
                    // Tags are added for updatableOnly items too, so a partial update also
                    // refreshes them.
                    return addTagAttributes(
                        self, objc::send<SearchableItemRef>(
                                  self, "CVsearchableItemWithHTML:parsedMessage:updatableAttributesOnly:", html, parsed,
                                  updatableOnly));
                })
        .method("CVsearchableItemWithHTML:messageBody:updatableAttributesOnly:",
                [](MFLibraryMessage* self, std::string html, ns::Value body, bool updatableOnly) {
                    return addTagAttributes(
                        self, objc::send<SearchableItemRef>(
                                  self, "CVsearchableItemWithHTML:messageBody:updatableAttributesOnly:", html, body,
                                  updatableOnly));
                })
        .method("cvEmlxPath", [](MFLibraryMessage* self) { return emlxPath(self); })
        .protocol("MFLibraryMessage_CV_10_11", {"-CVsearchableItemWithHTML:includingText:"})
        .protocol("MFLibraryMessage_CV_10_12", {"-CVsearchableItemWithHTML:parsedMessage:updatableAttributesOnly:"})
        .protocol("MFLibraryMessage_CV_10_13", {"-CVsearchableItemWithHTML:messageBody:updatableAttributesOnly:"});
}
