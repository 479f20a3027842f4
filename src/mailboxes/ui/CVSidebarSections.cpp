/*
 * Adds sections for keywords, projects and tickle dates to the mail sidebar and fills them with
 * the mailboxes that the three tag managers keep. Replacements on four host classes do the work:
 * the state storage decides which sections exist and show, the item controller names them, the
 * outline controller supplies and updates their rows, and the favorite button accepts their
 * mailboxes. A section is a plain string in the outline, while its rows are items made from
 * mailboxes. Changes arrive as notifications that each outline controller registers for in its
 * init; the managers are updated first and the outline is reloaded after that. In a replacement,
 * the CV name of a method leads to the host's own.
 */
#include "src/mailboxes/ui/CVSidebarSections.h"

#include <algorithm>
#include <any>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/appkit/OutlineView.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/ui/Sidebar.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/mailboxes/CVCountEngineHost.h"
#include "src/mailboxes/CorvaneMailboxCountManager.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/mailboxes/MailboxesController_CV.h"
#include "src/tagdata/mailboxes/CVVocabularyMailboxes.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"

namespace {

using mail::MailboxList;
using mail::MailboxRef;
using Self = objc::Object;

// These strings are the outline items themselves and are compared by value, so the same text must
// be used wherever a section is inserted, counted or expanded.
constexpr const char* kKeyword = "KeywordSection";
constexpr const char* kProject = "ProjectSection";
constexpr const char* kTickle = "TickleSection";
// Raised around the host's handling of a message drop on a keyword or project mailbox, and lowered
// again on each way out of it.
constexpr const char* kDraggingFlag = "draggingMessagesToCorvaneMailbox";

// For these three the address is the key, not the content, so each needs a variable of its own.
char kShowTickleKey = 0;      // "CorvaneShowShowTickle"
char kCachedKeywordsKey = 0;  // "pellmar.cachedKeywords"
char kCachedProjectsKey = 0;  // "pellmar.cachedProjects"

bool setting(const char* key) { return CVDefaults::sharedDefaults().boolForKey(key); }

// The text by which insertSections finds an item among the defaults: a section's own string or a
// mailbox's address. An item that is neither gives "".
std::string keyOf(const ns::Value& element) {
    if (element.isString()) return element.asString();
    if (auto box = mail::mailboxOfItem(element)) return box->URLString();
    return "";
}

bool isSection(const ns::Value& item, const char* section) { return item.isString() && item.asString() == section; }

// False for a null mailbox and for one that lacks the method, so a test can be put to host
// mailboxes that know nothing of tags.
bool answers(const MailboxRef& box, const char* test) {
    return box && objc::respondsToSelector(box, test) && objc::send<bool>(box, test);
}

int64_t mapSize(const CVMailboxMapRef& map) { return map ? static_cast<int64_t>(map->size()) : 0; }

// The outline asks for the rows one at a time by index. If the labels were fetched anew for each
// row, a change between two questions could repeat one row and skip another, so the first fetch is
// kept on the controller.
std::vector<std::string> cachedTitles(Self* self, const char* key, bool keywords) {
    if (auto kept = objc::associatedValue<std::vector<std::string>>(self, key)) return *kept;
    std::vector<std::string> titles = keywords ? KeywordMailboxes::shared().keywordMailboxLabels()
                                               : ProjectMailboxes::shared().projectMailboxLabels();
    // Stored under the address in key; the same key clears it below, so keywords and projects do
    // not disturb each other.
    objc::objc_setAssociatedObject(self, key, std::any(titles));
    // One reload pass reads one stable list: dropped when the main queue next runs.
    auto weak = self->weak_from_this();
    // The weak reference lets the controller go away before the block runs. The key points to a
    // static variable and stays valid.
    ns::DispatchQueue::main()->async([weak, key] {
        if (auto alive = weak.lock()) objc::objc_setAssociatedObject(alive.get(), key, std::any());
    });
    return titles;
}

// Turns a row index into a mailbox, and must agree with the child count given by
// numberOfChildrenOfItem. With three keywords and the Preferred row shown, the count is 4: index 0
// is the Preferred row and index 3 becomes 2, the third label.
ns::Value childOfSection(Self* self, const std::string& section, int64_t index) {
    if (section == kKeyword || section == kProject) {
        const bool keywords = section == kKeyword;
        if (!setting(keywords ? "omitPreferredKeywordsMailbox" : "omitPreferredProjectsMailbox")) {
            if (index == 0)
                return mail::itemForMailbox(keywords ? KeywordMailboxes::shared().smartMailboxForPreferredKeywords()
                                                     : ProjectMailboxes::shared().smartMailboxForPreferredProjects());
            // The Preferred row takes index 0, so the labels begin one row later; when the setting
            // leaves it out, the index is used unchanged.
            --index;
        }
        const auto titles = cachedTitles(self, keywords ? &kCachedKeywordsKey : &kCachedProjectsKey, keywords);
        // The count comes from the manager's map and the labels from a list that may have been
        // kept from earlier, so the two can differ for a moment. A row beyond the labels gets an
        // empty value, not a read past the end.
        if (index < 0 || index >= static_cast<int64_t>(titles.size())) return ns::Value();
        // Used before and after the update below. Keywords are found by their label, projects by
        // the address built from it.
        auto find = [&] {
            if (keywords) return KeywordMailboxes::shared().keywordMailboxForKeyword(titles[index]);
            return ProjectMailboxes::shared().projectMailboxWithIdentifier("CVProject://" + titles[index]);
        };
        MailboxRef box = find();
        // A label can be known before its mailbox has been made. The manager is asked to catch up
        // and the look-up is repeated once, with no further try.
        if (!box) {
            if (keywords)
                KeywordMailboxes::shared().updateKeywordSmartMailboxes();
            else
                ProjectMailboxes::shared().updateProjectSmartMailboxes();
            box = find();
        }
        return mail::itemForMailbox(box);
    }
    // Reached for the tickle section, the one name left of the three that the caller lets through.
    // It has no Preferred row, so the index is used as it is.
    auto& tickles = TickleDateManager::sharedInstance();
    const auto labels = tickles.tickleLabels();
    if (index < 0 || index >= static_cast<int64_t>(labels.size())) return ns::Value();
    // The manager's own mailbox of the label (the one look-ups by address answer), not a new one:
    // a row made afresh at each reload could never be selected, revealed or clicked again.
    auto kept = [&]() -> MailboxRef {
        const auto map = tickles.tickleMailboxes();
        auto it = map.find(labels[static_cast<size_t>(index)]);
        // The mailbox reference is returned by value and so outlives the local map it was found
        // in.
        return it == map.end() ? nullptr : it->second;
    };
    MailboxRef box = kept();
    // The same single retry as for keywords and projects: update the manager, then look once more.
    if (!box) {
        tickles.updateTickleMailboxes();
        box = kept();
    }
    return mail::itemForMailbox(box);
}

// Reload the outline, keeping the selection, inside the host's reloading brackets.
void reloadKeepingSelection(Self* self) {
    // Read before the reload, so that the same mailboxes can be selected again once the rows are
    // new.
    const MailboxList selected = objc::send<MailboxList>(self, "selectedMailboxes");
    objc::send(self, "_beginReloading");
    if (auto outline = objc::send<std::shared_ptr<appkit::OutlineView>>(self, "outlineView")) outline->reloadData();
    // Sits between the reload and the end bracket: the new rows must exist before they can be
    // selected. Scrolling is off, so a change in the background does not move the sidebar under
    // the user.
    objc::send(self, "selectPathsToMailboxes:scrollToVisible:", selected, false);
    objc::send(self, "_endReloading");
}

// The one test for both validating and accepting a drop, so the two cannot disagree. It wants
// dragged messages over a tag mailbox that is a keyword or project mailbox.
bool qualifyingDrop(const appkit::DraggingInfoRef& info, const ns::Value& item) {
    MailboxRef box = mail::mailboxOfItem(item);
    if (!box || !MFMailbox_CV::isCorvaneMailbox(box) || !info) return false;
    if (!info->draggingPasteboard().propertyListForType(mail::messageDragPasteboardType())) return false;
    const std::string address = box->URLString();
    // The Preferred rows are left to the host's own answer, as is a tag mailbox that answers
    // neither of the two tests.
    if (answers(box, "isProjectMailbox")) return address != "CVProject://Preferred Projects";
    if (answers(box, "isKeywordMailbox")) return address != "CVKeyword://Preferred Keywords";
    return false;
}

// Guards the token list, which grows with each outline controller that is initialised and is
// emptied on uninstall.
std::mutex gObserverLock;
std::vector<ns::ObserverToken> gObservers;

// The handlers hold the controller weakly: a registration does not keep a closed window's
// controller alive, and a notification that comes later does nothing.
void observe(Self* self) {
    auto weak = self->weak_from_this();
    auto& center = ns::NotificationCenter::defaultCenter();
    std::lock_guard guard(gObserverLock);
    // These three share a handler, because each of them can change the tag lists or which rows
    // show. A loaded smart-mailbox list has its own handler, which does not ask the tag managers.
    for (const char* name : {"CVProjectListWasModified", "CVKeywordListWasModified", "CorvanePreferencesDidChange"})
        gObservers.push_back(center.addObserver(name, [weak](const ns::Notification& note) {
            if (auto alive = weak.lock()) objc::send(alive, "projectAndKeywordsUpdated:", note);
        }));
    gObservers.push_back(center.addObserver(kCVSmartMailboxesWereLoaded, [weak](const ns::Notification& note) {
        if (auto alive = weak.lock()) objc::send(alive, "smartMailboxesWereLoaded:", note);
    }));
}

// Extends the object that holds the list of sections. The first replacement puts the three
// sections into the list, the second hides those that are switched off.
objc::Class storageProvider() {
    static objc::Class cls =
        objc::ClassBuilder("MailboxesOutlineViewStateStorage_CV", CVSwizzle::cls())
            .method("CV_sectionItemsFromDefaultSectionItems:",
                    [](Self* self, ns::Array defaults) -> ns::Array {
                        // The host builds its list first and the defaults go along unchanged,
                        // since insertSections reads the intended order from them.
                        return CVSidebarSections::insertSections(
                            objc::send<ns::Array>(self, "CV_sectionItemsFromDefaultSectionItems:", defaults), defaults);
                    })
            .method("CVvisibleSectionItems",
                    [](Self* self) {
                        ns::Array out;
                        for (const auto& item : objc::send<ns::Array>(self, "CVvisibleSectionItems")) {
                            // The tickle section has two ways to show, the saved setting or the
                            // flag on this storage object, so it is hidden only when both are off.
                            // Projects and keywords depend on their setting alone.
                            if (isSection(item, kTickle) && !setting("showTickleMailboxes") &&
                                !CVSidebarSections::shouldShowTickleBox(self))
                                continue;
                            if (isSection(item, kProject) && !setting("showProjectMailboxes")) continue;
                            if (isSection(item, kKeyword) && !setting("showKeywordMailboxes")) continue;
                            out.push_back(item);
                        }
                        return out;
                    })
            .method("shouldShowTickleBox", [](Self* self) { return CVSidebarSections::shouldShowTickleBox(self); })
            .method("setShouldShowTickleBox:",
                    [](Self* self, bool show) { CVSidebarSections::setShouldShowTickleBox(self, show); })
            .protocol("MailboxesOutlineViewStateStorage_CV",
                      {"-CV_sectionItemsFromDefaultSectionItems:", "-CVvisibleSectionItems"})
            .registerClass();
    return cls;
}

// The name of one of the three sections (localized; in capitals before 10.10), none for another item.
std::optional<std::string> sectionName(const ns::Value& item) {
    // Pairs each section with the key of its localized name; an item that is none of the three
    // falls through to the empty answer, and the caller asks the host.
    static const std::pair<const char*, const char*> keys[] = {{kKeyword, "KEYWORDS_FULL_LABEL"},
                                                               {kProject, "PROJECT_FULL_LABEL"},
                                                               {kTickle, "TICKLEDATES_PLURAL_FULL_LABEL"}};
    for (const auto& [section, key] : keys) {
        if (!isSection(item, section)) continue;
        std::string name = CVPluginLocalizedString(key);
        if (CV_OSVersion() < 10)
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return name;
    }
    return std::nullopt;
}

// Asks the manager of a section to bring its tag mailboxes up to date.
void updateSection(const ns::Value& item) {
    if (isSection(item, kKeyword)) KeywordMailboxes::shared().updateKeywordSmartMailboxes();
    if (isSection(item, kProject)) ProjectMailboxes::shared().updateProjectSmartMailboxes();
    if (isSection(item, kTickle)) TickleDateManager::sharedInstance().updateTickleMailboxes();
}

// Names the three sections for the rows that get their title from the item controller; for other
// items the host's name is kept.
objc::Class itemControllerProvider() {
    static objc::Class cls = objc::ClassBuilder("MailboxOutlineItemController_CV", CVSwizzle::cls())
                                 .method("CV_sectionDisplayName",
                                         [](Self* self) -> std::string {
                                             if (auto name = sectionName(objc::send<ns::Value>(self, "item")))
                                                 return *name;
                                             return objc::send<std::string>(self, "CV_sectionDisplayName");
                                         })
                                 .protocol("MailboxOutlineItemController_CV_10_9_MIN", {"-CV_sectionDisplayName"})
                                 .registerClass();
    return cls;
}

// Extends the controller that is the outline's data source and delegate. Counting, child look-up,
// dropping and revealing treat the three section strings and their mailboxes specially and pass
// the rest to the host.
objc::Class outlineProvider() {
    static objc::Class cls =
        objc::ClassBuilder("MailboxesOutlineViewController_CV", CVSwizzle::cls())
            .method("CVinit",
                    [](Self* self) {
                        // The host's init runs first, so the controller is set up before a
                        // notification can reach it.
                        objc::send(self, "CVinit");
                        observe(self);
                    })
            .method("CVoutlineView:numberOfChildrenOfItem:",
                    [](Self* self, appkit::OutlineView* view, ns::Value item) -> int64_t {
                        const int64_t host =
                            objc::send<int64_t>(self, "CVoutlineView:numberOfChildrenOfItem:", view, item);
                        // One row for each mailbox plus the Preferred row unless it is left out: 3
                        // keywords give 4 rows, or 3 with the setting on. childOfSection reads the
                        // same setting, and a change to one must be made in the other.
                        if (isSection(item, kKeyword))
                            return mapSize(KeywordMailboxes::shared().keywordMailboxes()) +
                                   (setting("omitPreferredKeywordsMailbox") ? 0 : 1);
                        if (isSection(item, kProject))
                            return mapSize(ProjectMailboxes::shared().projectMailboxes()) +
                                   (setting("omitPreferredProjectsMailbox") ? 0 : 1);
                        if (isSection(item, kTickle))
                            return static_cast<int64_t>(TickleDateManager::sharedInstance().tickleMailboxes().size());
                        return host;
                    })
            .method("CVoutlineView:child:ofItem:",
                    [](Self* self, appkit::OutlineView* view, int64_t index, ns::Value item) -> ns::Value {
                        // The host does not know these three strings as parents, so their children
                        // come from the managers; other items go on to the host.
                        if (isSection(item, kKeyword) || isSection(item, kProject) || isSection(item, kTickle))
                            return childOfSection(self, item.asString(), index);
                        return objc::send<ns::Value>(self, "CVoutlineView:child:ofItem:", view, index, item);
                    })
            // Before 10.9 the section rows take their names from the data source.
            .method("CVoutlineView:objectValueForTableColumn:byItem:",
                    [](Self* self, appkit::OutlineView* view, ns::Value column, ns::Value item) -> ns::Value {
                        if (CV_OSVersion() < 9)
                            if (auto name = sectionName(item)) return ns::Value(*name);
                        return objc::send<ns::Value>(self, "CVoutlineView:objectValueForTableColumn:byItem:", view,
                                                     column, item);
                    })
            // Up to 10.8 the managers also update before a section row is drawn and after every
            // reload, and a tag mailbox's name does not edit in place.
            .method("CVoutlineView:willDisplayCell:forTableColumn:item:",
                    [](Self* self, appkit::OutlineView* view, ns::Value cell, ns::Value column, ns::Value item) {
                        // Runs before the host draws the cell, so the manager is up to date by the
                        // time the section's row appears.
                        updateSection(item);
                        objc::send(self, "CVoutlineView:willDisplayCell:forTableColumn:item:", view, cell, column,
                                   item);
                    })
            .method("CVoutlineViewDidReload:",
                    [](Self* self, appkit::OutlineView* view) {
                        // The managers catch up before the host does its own work after a reload.
                        for (const char* section : {kKeyword, kProject, kTickle}) updateSection(ns::Value(section));
                        objc::send(self, "CVoutlineViewDidReload:", view);
                    })
            .method("CVoutlineView:willEditTableColumn:item:",
                    [](Self* self, appkit::OutlineView* view, ns::Value column, ns::Value item) {
                        // False refuses the edit. Tag mailboxes take their names from the tag
                        // lists, where the look-ups of childOfSection find them by label.
                        if (MailboxRef box = mail::mailboxOfItem(item); box && MFMailbox_CV::isCorvaneMailbox(box))
                            return false;
                        return objc::send<bool>(self, "CVoutlineView:willEditTableColumn:item:", view, column, item);
                    })
            .method("CVoutlineView:validateDrop:proposedItem:proposedChildIndex:",
                    [](Self* self, appkit::OutlineView* view, appkit::DraggingInfoRef info, ns::Value item,
                       int64_t index) -> int64_t {
                        // A qualifying drop is answered here and the host is not asked; its own
                        // answer counts for other rows.
                        if (qualifyingDrop(info, item)) return appkit::DragOperationMove;
                        return objc::send<int64_t>(self,
                                                   "CVoutlineView:validateDrop:proposedItem:proposedChildIndex:", view,
                                                   info, item, index);
                    })
            .method(
                "CVoutlineView:acceptDrop:item:childIndex:",
                [](Self* self, appkit::OutlineView* view, appkit::DraggingInfoRef info, ns::Value item, int64_t index) {
                    // Decided before the host runs and kept, so what the drop changes cannot alter
                    // the answer.
                    const bool qualifies = qualifyingDrop(info, item);
                    if (qualifies) CVThread::setCorvaneThreadFlag(kDraggingFlag, true);
                    bool accepted = false;
                    try {
                        accepted = objc::send<bool>(self, "CVoutlineView:acceptDrop:item:childIndex:", view, info, item,
                                                    index);
                    } catch (...) {
                        // Without this an exception would leave the flag up, and later work on the
                        // thread would pass for part of a drop.
                        CVThread::setCorvaneThreadFlag(kDraggingFlag, false);
                        throw;
                    }
                    // Also runs for a drop that did not qualify, where the flag was not raised by
                    // this call.
                    CVThread::setCorvaneThreadFlag(kDraggingFlag, false);
                    return accepted;
                })
            .method("CV_revealMailbox:",
                    [](Self* self, MailboxRef box) {
                        // The outline may be touched on the main thread only, so a call from
                        // elsewhere skips the expanding and goes straight to the host.
                        if (box && ns::Thread::isMainThread()) {
                            const char* section = answers(box, "isTickleMailbox")    ? kTickle
                                                  : answers(box, "isKeywordMailbox") ? kKeyword
                                                  : answers(box, "isProjectMailbox") ? kProject
                                                                                     : nullptr;
                            auto outline = objc::send<std::shared_ptr<appkit::OutlineView>>(self, "outlineView");
                            // Rows of a collapsed section are not in the outline, so the section
                            // has to be open before the host looks for the mailbox's row.
                            if (section && outline && !outline->isItemExpanded(ns::Value(section)))
                                outline->expandItem(ns::Value(section));
                        }
                        objc::send(self, "CV_revealMailbox:", box);
                    })
            .method("cachedKeywords", [](Self* self) { return cachedTitles(self, &kCachedKeywordsKey, true); })
            .method("cachedProjects", [](Self* self) { return cachedTitles(self, &kCachedProjectsKey, false); })
            .method("projectAndKeywordsUpdated:",
                    [](Self* self, ns::Notification note) {
                        if (!ns::Thread::isMainThread()) {
                            // The strong reference keeps the controller alive until the main queue
                            // has run the block. The message is sent again from the start, and on
                            // the main thread it passes this test.
                            auto alive = self->shared_from_this();
                            ns::DispatchQueue::main()->async(
                                [alive, note] { objc::send(alive, "projectAndKeywordsUpdated:", note); });
                            return;
                        }
                        // Each result is stored before the test below. Calls joined directly with
                        // || would stop at the first true and leave the remaining managers out of
                        // date.
                        const bool projects = ProjectMailboxes::shared().updateProjectSmartMailboxes();
                        const bool tickles = TickleDateManager::sharedInstance().updateTickleMailboxes();
                        const bool keywords = KeywordMailboxes::shared().updateKeywordSmartMailboxes();
                        // An update that changed none of the three lists leaves the outline alone,
                        // which spares the user a needless reload.
                        if (projects || tickles || keywords) reloadKeepingSelection(self);
                        // Runs even without a reload, since a preference can change what is
                        // counted while the lists stay the same. There may be no count manager
                        // yet.
                        if (auto manager = CVSharedCountManager()) manager->recountAllCorvaneMailboxes();
                    })
            .method("smartMailboxesWereLoaded:",
                    [](Self* self, ns::Notification note) {
                        if (!ns::Thread::isMainThread()) {
                            auto alive = self->shared_from_this();
                            ns::DispatchQueue::main()->async(
                                [alive, note] { objc::send(alive, "smartMailboxesWereLoaded:", note); });
                            return;
                        }
                        // Reloads without a condition: the host's mailboxes were built anew, and
                        // the tag managers cannot tell whether they differ.
                        reloadKeepingSelection(self);
                    })
            .protocol("MailboxesOutlineViewController_CV",
                      {"-CVinit", "-CVoutlineView:numberOfChildrenOfItem:", "-CVoutlineView:child:ofItem:",
                       "-CVoutlineView:objectValueForTableColumn:byItem:",
                       "-CVoutlineView:validateDrop:proposedItem:proposedChildIndex:",
                       "-CVoutlineView:acceptDrop:item:childIndex:", "-CV_revealMailbox:"})
            .protocol("MailboxesOutlineViewController_CV_10_8_MAX",
                      {"-CVoutlineView:willDisplayCell:forTableColumn:item:", "-CVoutlineViewDidReload:",
                       "-CVoutlineView:willEditTableColumn:item:"})
            .registerClass();
    return cls;
}

// Lets tag mailboxes be used with the favorite button. A yes from the host stands; its no is
// reconsidered for a mailbox that belongs to one of the three sections.
objc::Class favoriteProvider() {
    static objc::Class cls =
        objc::ClassBuilder("FavoriteButton_CV", CVSwizzle::cls())
            .classMethod("CVenabledStateforMailbox:",
                         [](objc::Class self, MailboxRef box) {
                             const bool host = objc::send<bool>(self, "CVenabledStateforMailbox:", box);
                             if (host || !box) return host;
                             // A mailbox without this method lacks the plug-in's additions, so the
                             // case is logged and the host's answer stands.
                             if (!objc::respondsToSelector(box, "isKeywordMailbox")) {
                                 CVLogAlways("%s doesn't response to isKeywordMailbox??", box->URLString().c_str());
                                 return host;
                             }
                             return answers(box, "isKeywordMailbox") || answers(box, "isProjectMailbox") ||
                                    answers(box, "isTickleMailbox");
                         })
            .protocol("FavoriteButton_CV", {"+CVenabledStateforMailbox:"})
            .registerClass();
    return cls;
}

std::mutex gInstallLock;
// One slot for each provider, in the order in which the install function fills them. The first
// slot also tells whether the whole set is installed.
CVProviderInstallation gInstallations[4];

}  // namespace

namespace CVSidebarSections {

// Puts each of the three sections into the host's list, at the place the defaults give it or else
// just below the first item. With list and defaults both A, B, tickle goes in at 1, then project
// and keyword at 1 as well, each pushing the earlier ones down: A, keyword, project, tickle, B.
ns::Array insertSections(ns::Array list, const ns::Array& defaults) {
    for (const char* section : {kTickle, kProject, kKeyword}) {
        const ns::Value item(section);
        auto at = std::find(defaults.begin(), defaults.end(), item);
        if (at == defaults.end()) {
            // The minimum matters for an empty list, where position 1 would lie past the end and
            // the section goes in at 0.
            list.insert(list.begin() + std::min<size_t>(1, list.size()), item);
            continue;
        }
        // The section's rank in the defaults. It goes before the first listed item of the same or
        // a later rank: with defaults A, tickle, B and list A, B, the rank is 1, A has 0 and B has
        // 2, so tickle lands before B.
        const auto d = at - defaults.begin();
        // Stays at the end when no listed item ranks later. The insertion waits until the loop is
        // over, because it invalidates the iterators.
        auto place = list.end();
        for (auto it = list.begin(); it != list.end(); ++it) {
            const std::string key = keyOf(*it);
            // Matches the strings among the defaults, which can be section names or mailbox
            // addresses. A listed item that the defaults do not name has no rank and is passed
            // over.
            auto inDefaults = std::find_if(defaults.begin(), defaults.end(),
                                           [&](const ns::Value& v) { return v.isString() && v.asString() == key; });
            if (inDefaults != defaults.end() && inDefaults - defaults.begin() >= d) {
                place = it;
                break;
            }
        }
        list.insert(place, item);
    }
    return list;
}

// The flag lives on the storage object and not in the settings, so it goes away with that object;
// one that was never set counts as false.
bool shouldShowTickleBox(objc::Object* storage) {
    return objc::associatedValue<bool>(storage, &kShowTickleKey).value_or(false);
}

void setShouldShowTickleBox(objc::Object* storage, bool show) {
    objc::objc_setAssociatedObject(storage, &kShowTickleKey, std::any(show));
}

}  // namespace CVSidebarSections

// Installs the four providers together under the lock. The first slot is checked for the whole
// set, so the slots must be installed and removed as a group.
void CVInstallSidebarSections() {
    std::lock_guard guard(gInstallLock);
    if (gInstallations[0].installed()) return;
    gInstallations[0].install(storageProvider(), CVclassFromName("MailboxesOutlineViewStateStorage"));
    gInstallations[1].install(itemControllerProvider(), CVclassFromName("MailboxOutlineItemController"));
    gInstallations[2].install(outlineProvider(), CVclassFromName("MailboxesOutlineViewController"));
    gInstallations[3].install(favoriteProvider(), CVclassFromName("FavoriteButton"));
}

// Takes the replacements off first and then drops the notification observers, whose handlers send
// messages that the outline provider added.
void CVUninstallSidebarSections() {
    std::lock_guard guard(gInstallLock);
    for (auto& installation : gInstallations) installation.uninstall();
    // Taken while gInstallLock is held. observe() takes this lock alone, so the two are not taken
    // in opposite orders.
    std::lock_guard observers(gObserverLock);
    for (auto& token : gObservers) ns::NotificationCenter::defaultCenter().removeObserver(token);
    // Emptied so that a later uninstall does not remove the same tokens a second time.
    gObservers.clear();
}
