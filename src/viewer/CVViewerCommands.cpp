/*
 * Carries out the viewer's tag commands: keywords, project, priority, due date, clearing, copy and
 * paste, message links and saving to the server. The methods added to the provider at the end move
 * the work to the main thread, pick the messages and hand over to a helper. Most edits then run
 * through one template that records the old tags, applies the change, saves, and registers a
 * single undo step with the viewer as its target. The tag clipboard is one process-wide value
 * touched only on the main thread. Focus decides whether copy and paste act on the list or on the
 * message view.
 */
#include "src/viewer/CVViewerCommands.h"

#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/Responder.h"
#include "platform/appkit/UndoManager.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/remotesync/RemoteTagUpdateController.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"
#include "src/viewer/CVViewerTargets.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using Titles = std::vector<std::string>;
// Each changed message with its tags before the change, in the order changed.
using UndoStates = std::vector<std::pair<mail::MessageRef, ns::Dictionary>>;

// Messages that do not answer the save selector are passed over silently, so callers need no test
// of their own.
void save(const mail::MessageRef& message, bool includingGmail) {
    if (objc::respondsToSelector(message, "saveToStoreIncludingGmailStores:"))
        objc::send(message, "saveToStoreIncludingGmailStores:", includingGmail);
}

// Null when the viewer has no undo manager or returns an object of another type; callers then skip
// their undo work, while the tag change itself stands.
std::shared_ptr<appkit::UndoManager> undoManagerOf(objc::Object* viewer) {
    if (!objc::respondsToSelector(viewer, "undoManager")) return nullptr;
    return std::dynamic_pointer_cast<appkit::UndoManager>(objc::send<ObjectRef>(viewer, "undoManager"));
}

// Puts back the recorded tags of every message in the step and saves each one, then announces the
// whole step once.
void undoWithOriginalStates(const UndoStates& states) {
    ns::Array ids;
    for (const auto& [message, tags] : states) {
        objc::send(message, "setCorvaneDataFromDictionary:", tags);
        save(message, true);
        // A message without a libraryID is restored all the same; it is just absent from the
        // posted list.
        if (objc::respondsToSelector(message, "libraryID"))
            ids.emplace_back(static_cast<int64_t>(objc::send<uint64_t>(message, "libraryID")));
    }
    // Posted after the loop, so observers find all the messages already restored.
    ns::NotificationCenter::defaultCenter().post(kCVUndoWasPerformed, ns::Value(),
                                                 ns::Dictionary{{"libraryIDs", ns::Value(ids)}});
}

// Takes the states by value and moves them into the undo action, which has to outlive the command
// that made them. The action name is a key for the localized strings, not the text shown.
void registerUndo(objc::Object* viewer, UndoStates states, const std::string& actionName) {
    auto manager = undoManagerOf(viewer);
    if (!manager) return;
    // The viewer is the target so that CVForgetTagUndo can later remove these steps by naming it.
    manager->registerUndoWithTarget(viewer,
                                    [states = std::move(states)](objc::Object&) { undoWithOriginalStates(states); });
    manager->setActionName(CVPluginLocalizedString(actionName));
}

// The common road of the commands: every message that answers the setter is recorded, changed
// and saved; then one undo step, even when nothing changed.
template <class Change>
void changeWithUndo(objc::Object* viewer, const mail::MessageList& messages, const char* setter,
                    const std::string& actionName, bool includingGmail, Change change) {
    // Filled in message order, each state before its message is changed; a state taken after the
    // change would make undo restore the new tags.
    UndoStates states;
    for (const auto& message : messages) {
        // The setter name only serves as a test of what the message can do; the change itself is
        // sent by the callback. Some callers therefore pass the getter "corvaneData" here.
        if (!message || !objc::respondsToSelector(message, setter)) continue;
        if (objc::respondsToSelector(message, "recordUndoData")) {
            // The result is ignored because the state is read back through corvaneUndoData on the
            // next line. If that gives nothing, an empty dictionary is stored, and undo then hands
            // the message an empty tag set.
            objc::send<ns::Dictionary>(message, "recordUndoData");
            auto state = objc::send<std::optional<ns::Dictionary>>(message, "corvaneUndoData");
            states.emplace_back(message, std::move(state).value_or(ns::Dictionary{}));
        } else {
            // Without its own undo recording, the message's present dictionary serves as the state
            // to return to.
            states.emplace_back(message, objc::send<ns::Dictionary>(message, "corvaneDictionary"));
        }
        // The callback answers whether this helper should save. False means nothing was changed or
        // the change has been saved elsewhere.
        if (change(message)) save(message, includingGmail);
    }
    registerUndo(viewer, std::move(states), actionName);
}

void addKeywords(objc::Object* viewer, const Titles& titles, const mail::MessageList& messages) {
    // Must return before the common helper, which would register an undo step even for an empty
    // list of titles.
    if (titles.empty()) return;
    changeWithUndo(viewer, messages, "addKeywords:", "Add Keywords", true, [&](const mail::MessageRef& m) {
        objc::send(m, "addKeywords:", titles);
        return true;
    });
}

void removeKeywords(objc::Object* viewer, const Titles& titles) {
    if (titles.empty()) return;
    // The change callback may capture the titles by reference because the helper calls it before
    // returning and never stores it.
    changeWithUndo(viewer, CVTargetMessages(viewer), "removeKeywords:", "Remove Keywords", true,
                   [&](const mail::MessageRef& m) {
                       objc::send(m, "removeKeywords:", titles);
                       return true;
                   });
}

// The project is handed on as it comes, including an empty optional, and the save leaves the Gmail
// flag off, unlike the keyword commands.
void setProject(objc::Object* viewer, const std::optional<std::string>& project, const mail::MessageList& messages) {
    changeWithUndo(viewer, messages, "setCorvaneProject:", "Set Project", false, [&](const mail::MessageRef& m) {
        objc::send(m, "setCorvaneProject:", project);
        return true;
    });
}

void setPriority(objc::Object* viewer, int64_t priority) {
    // A priority is 1 to 5, and 0 clears it; anything else is no priority a message can have.
    if (priority < 0 || priority > 5) {
        appkit::beep();
        return;
    }
    changeWithUndo(viewer, CVTargetMessages(viewer), "setCorvaneImportance:", "Set Priority", false,
                   [&](const mail::MessageRef& m) {
                       // Zero is sent as a null value and not as the number 0, so priority 3
                       // arrives as 3 while 0 arrives as no value.
                       objc::send(m, "setCorvaneImportance:", priority == 0 ? ns::Value() : ns::Value(priority));
                       return true;
                   });
}

// Accepts a date, or the string "None" to remove the date. Any other value leaves the messages
// unchanged and unsaved, though the undo step is still registered; a null value stops before that.
void setDueDate(objc::Object* viewer, const ns::Value& value) {
    if (value.isNull()) return;
    changeWithUndo(viewer, CVSelectedMessages(viewer), "setCorvaneTickleDate:", "Set Tickle Date", false,
                   [&](const mail::MessageRef& m) {
                       if (value.isDate()) {
                           objc::send(m, "setCorvaneTickleDate:", std::optional<ns::Date>(value.asDate()));
                           return true;
                       }
                       if (value.isString() && value.asString() == "None") {
                           // An empty optional stands for no date.
                           objc::send(m, "setCorvaneTickleDate:", std::optional<ns::Date>());
                           return true;
                       }
                       return false;
                   });
}

// Shifts each message's own date, so a selection with different due dates keeps its spacing. With
// useToday, messages without a date start from the current time; otherwise they are left alone.
void moveDueDate(objc::Object* viewer, const ns::Value& days, bool useToday) {
    if (days.isNull()) return;
    // A day counts as 86400 seconds, so 2 gives 172800 and -1 moves the date one day back.
    const double offset = static_cast<double>(days.integerValue()) * 86400.0;
    changeWithUndo(viewer, CVSelectedMessages(viewer), "setCorvaneTickleDate:", "Set Tickle Date", false,
                   [&](const mail::MessageRef& m) {
                       auto due = objc::send<std::optional<ns::Date>>(m, "corvaneTickleDate");
                       if (!due && !useToday) return false;
                       const double from = due ? due->seconds : ns::Clock::now().seconds;
                       // Truncation drops the fraction of a second: a date at 1000.75 moved by one
                       // day gives 87400.75, stored as 87400.
                       objc::send(
                           m, "setCorvaneTickleDate:", std::optional<ns::Date>(ns::Date{std::trunc(from + offset)}));
                       return true;
                   });
}

// Each message flips its own flag, so a mixed selection is swapped and not brought to one common
// state.
void toggleNoteAsSubject(objc::Object* viewer) {
    changeWithUndo(viewer, CVTargetMessages(viewer), "corvaneData", "Toggle Note as Subject", false,
                   [](const mail::MessageRef& m) {
                       // The record saves itself.
                       if (auto record = objc::send<CorvaneDataRef>(m, "corvaneData"))
                           record->setTagData(ns::Value(!record->notesAsSubjectFlag()), kCVNoteAsSubjectDataKey);
                       // Keeps the common helper from saving a second time.
                       return false;
                   });
}

// The colour resets of a clear-all: one call per store, off the main thread.
void resetColours(const mail::MessageList& messages) {
    // Nothing to reset means no queue is created.
    if (messages.empty()) return;
    // A list of pairs searched in order, which keeps the stores in the order first met. Five
    // messages from two stores become two calls.
    std::vector<std::pair<ObjectRef, mail::MessageList>> byStore;
    for (const auto& message : messages) {
        auto store =
            objc::respondsToSelector(message, "dataSource") ? objc::send<ObjectRef>(message, "dataSource") : nullptr;
        // A message without a data source has no store to reset its colour and is left out.
        if (!store) continue;
        auto it = std::find_if(byStore.begin(), byStore.end(), [&](const auto& entry) { return entry.first == store; });
        if (it == byStore.end())
            byStore.emplace_back(store, mail::MessageList{message});
        else
            it->second.push_back(message);
    }
    if (byStore.empty()) return;
    // A serial queue runs the store calls one after another, so two stores are not recoloured at
    // the same time by this reset.
    auto queue = ns::DispatchQueue::serial("quenbry.Corvane.SetColor");
    for (auto& [store, list] : byStore)
        queue->async([store = store, list = list] {
            // The empty colour removes the present one. The block owns copies of store and list,
            // as the originals are gone once the function returns.
            objc::send(store, "setColor:highlightTextOnly:forMessages:", std::optional<ns::Color>(), false, list);
        });
}

// Clears all tags of the given messages, with or without an undo step. Colours held by the stores
// are gathered on the way and reset together afterwards, and only if the preference asks for it.
void clearAll(objc::Object* viewer, const mail::MessageList& messages, bool withUndo) {
    // Read once, so the whole run follows the same setting.
    const bool colours = CVDefaults::sharedDefaults().boolForKey("clearColorWithCorvane");
    UndoStates states;
    mail::MessageList coloured;
    for (const auto& message : messages) {
        if (!message || !objc::respondsToSelector(message, "clearAllTags")) continue;
        // The state stays on the message's own undo stack.
        if (withUndo && objc::respondsToSelector(message, "recordUndoData"))
            states.emplace_back(message, objc::send<ns::Dictionary>(message, "recordUndoData"));
        // Has to be asked before clearAllTags, which may take away the very colour being tested.
        // Either the tag colour or the message's own colour is enough.
        const bool hasColour =
            objc::send<std::optional<ns::Color>>(message, "corvaneColor").has_value() ||
            (objc::respondsToSelector(message, "color") && objc::send<std::optional<ns::Color>>(message, "color"));
        if (hasColour && colours) coloured.push_back(message);
        objc::send(message, "clearAllTags");
        save(message, true);
    }
    // Comes after the loop so that the messages can be grouped into one call per store.
    resetColours(coloured);
    if (withUndo) registerUndo(viewer, std::move(states), "Clear Tags");
}

// On the main thread this only checks the preference and sends itself to a background queue; the
// second pass, off the main thread, does the work. A call that starts on another thread goes
// straight to the work without reading the preference.
void clearColorTagsForMessage(objc::Object* viewer, const mail::MessageRef& message) {
    if (!message) return;
    if (ns::Thread::isMainThread()) {
        if (!CVDefaults::sharedDefaults().boolForKey("clearColorWithCorvane")) return;
        // Holds the viewer until the background pass has run, since the block passes on only a raw
        // pointer.
        auto keep = viewer->shared_from_this();
        ns::DispatchQueue::global()->async([keep, message] { clearColorTagsForMessage(keep.get(), message); });
        return;
    }
    if (auto store =
            objc::respondsToSelector(message, "dataSource") ? objc::send<ObjectRef>(message, "dataSource") : nullptr)
        objc::send(store, "setColor:highlightTextOnly:forMessages:", std::optional<ns::Color>(), false,
                   mail::MessageList{message});
    objc::send(message, "setCorvaneColor:", std::optional<ns::Color>());
    save(message, false);
}

// Records the present tags without changing them, so it has to be called before the edit it is
// meant to undo.
void registerUndoState(objc::Object* viewer, const mail::MessageList& messages) {
    if (messages.empty()) return;
    // Returning false means no message is saved; only the states and the undo step remain.
    changeWithUndo(viewer, messages, "corvaneData", "Tag Edit", false, [](const mail::MessageRef&) { return false; });
}

// ---- The tag clipboard and the pasteboard ------------------------------------------------------

std::optional<ns::Dictionary>& clipboard() {
    // No value until something has been copied, which differs from an empty dictionary: paste
    // ignores the first but applies the second. There is no lock, because both access functions go
    // through the main thread.
    static std::optional<ns::Dictionary> tags;
    return tags;
}

// A message that does not answer the selector counts as untagged.
bool hasTags(const mail::MessageRef& message) {
    return objc::respondsToSelector(message, "hasCorvaneDataIncludingColorData:") &&
           objc::send<bool>(message, "hasCorvaneDataIncludingColorData:", true);
}

// The keys a tag set may carry; a pasted set with any other is no tag set.
bool isKnownTagSet(const ns::Dictionary& tags) {
    // Built once. One key outside this set rejects the whole paste, while an empty set passes.
    static const std::set<std::string> known = {kCVKeywordDataKey,    kCVProjectDataKey,    kCVPriorityDataKey,
                                                kCVTickleDateDataKey, kCVNoteDataKey,       kCVNoteAsSubjectDataKey,
                                                kCVColorDataKey,      kCVReplyStateDataKey, kCVICalDataKey,
                                                kCVTasksDataKey,      kCVEventsDataKey,     kCVTickleDateIsSetDataKey};
    for (const auto& [key, value] : tags)
        if (!known.count(key)) return false;
    return true;
}

// With the focus outside the list, an untagged or absent message leaves the clipboard as it was.
// With the focus in the list, one tagged message is copied whole and several are merged by
// CVSharedTagSet.
void copyTags(objc::Object* viewer) {
    if (!CVListHasFocus(viewer)) {
        // In the message view: the first message the conversation view acts on, when it has tags.
        if (auto message = CVMessageViewMessage(viewer); message && hasTags(message))
            CVSetCorvanePasteboardData(objc::send<ns::Dictionary>(message, "corvaneDictionary"));
        return;
    }
    const auto targets = CVTargetMessages(viewer);
    if (targets.size() == 1 && hasTags(targets.front())) {
        CVSetCorvanePasteboardData(objc::send<ns::Dictionary>(targets.front(), "corvaneDictionary"));
        return;
    }
    // Reached with no target, or with one that has no tags. The clipboard becomes an empty set and
    // not no value, so a later paste still applies it.
    if (targets.size() < 2) {
        CVSetCorvanePasteboardData(ns::Dictionary{});
        return;
    }
    // A conflict leaves the clipboard as it was.
    if (auto shared = CVSharedTagSet(targets)) CVSetCorvanePasteboardData(*shared);
}

// Applies the clipboard to every target and saves each one. No undo step is registered for this;
// earlier steps of the viewer are dropped instead.
void pasteTags(objc::Object* viewer) {
    const auto tags = CVCorvanePasteboardData();
    mail::MessageList targets;
    if (CVListHasFocus(viewer)) {
        targets = CVTargetMessages(viewer);
    } else if (auto message = CVMessageViewMessage(viewer)) {
        targets = {message};  // the message view's first action message
    }
    if (!tags || targets.empty()) return;
    // Checked before the first message is touched, so a rejected set changes nothing.
    if (!isKnownTagSet(*tags)) {
        appkit::beep();
        return;
    }
    // Stays empty when the set has no colour or holds it in a form other than a string; the
    // background is then not touched.
    std::optional<ns::Color> colour;
    if (auto it = tags->find(kCVColorDataKey); it != tags->end() && it->second.isString())
        colour = colorFromCVColorString(it->second.asString());
    bool pasted = false;
    for (const auto& message : targets) {
        if (!objc::respondsToSelector(message, "setCorvaneDataFromDictionary:")) continue;
        objc::send(message, "setCorvaneDataFromDictionary:", *tags);
        save(message, true);
        pasted = true;
        if (colour && objc::respondsToSelector(message, "_CVsetBackgroundToColor:"))
            objc::send(message, "_CVsetBackgroundToColor:", colour);
    }
    // Older steps hold tags from before the paste, and undoing one would overwrite what was just
    // pasted. When no message took the tags, the steps are kept.
    if (pasted) CVForgetTagUndo(viewer);
}

// The flag only decides which selections are accepted; the link has the same form either way.
// Without it there must be exactly one target. With it several are allowed, provided every
// selected message has the same message ID as the first target, as copies of one message do.
void copyURL(objc::Object* viewer, bool checkSelection) {
    const auto targets = CVTargetMessages(viewer);
    CVLogBug(28, "selected messages: %s",
             [&] {
                 std::string ids;
                 for (const auto& m : targets) ids += (ids.empty() ? "" : ", ") + m->messageIDHeader();
                 return ids;
             }()
                 .c_str());
    if (targets.empty() || (!checkSelection && targets.size() != 1)) return;
    const std::string id = targets.front()->messageIDHeader();
    if (checkSelection)
        for (const auto& message : CVSelectedMessages(viewer))
            if (message->messageIDHeader() != id) return;
    const std::string url = CVMessageURLForMessageID(id);
    if (url.empty()) return;
    auto& pasteboard = appkit::Pasteboard::general();
    // Types are declared before the string is set, since declaring them clears what the pasteboard
    // held.
    pasteboard.declareTypes({appkit::PasteboardTypeString}, viewer);
    pasteboard.setString(url, appkit::PasteboardTypeString);
}

// Queues the selected messages one by one and starts the update once at the end.
void saveToServer(objc::Object* viewer) {
    auto controller = RemoteTagUpdateController::current();
    objc::Class library = objc::objc_getClass("MFLibrary");
    for (const auto& message : CVSelectedMessages(viewer)) {
        if (!objc::respondsToSelector(message, "corvaneData")) continue;
        if (!library || !objc::respondsToSelector(library, "cvRemoteStoreForMessage:")) continue;
        // Only messages for which the library names a remote store are queued.
        if (!objc::send<ObjectRef>(library, "cvRemoteStoreForMessage:", message)) continue;
        controller->queueMessagesForRemoteUpdate({message});
    }
    controller->startRemoteUpdate();
}

// Commands run on the main thread; one sent from another thread goes there, without waiting.
template <class Work>
void onMainThread(objc::Object* viewer, Work work) {
    // Already on the main thread, the work runs at once and is finished when the command returns.
    if (ns::Thread::isMainThread()) {
        work();
        return;
    }
    // The work holds the viewer as a raw pointer, so the shared reference captured beside it keeps
    // the viewer alive until the main thread gets there.
    ns::performOnMainThread([keep = viewer->shared_from_this(), work = std::move(work)] { work(); }, false);
}

}  // namespace

// Removes every action registered with this viewer as target, whichever command registered it.
void CVForgetTagUndo(objc::Object* viewer) {
    if (auto manager = undoManagerOf(viewer)) manager->removeAllActionsWithTarget(viewer);
}

std::optional<ns::Dictionary> CVCorvanePasteboardData() {
    if (ns::Thread::isMainThread()) return clipboard();
    std::optional<ns::Dictionary> tags;
    // Waits for the main thread, which is why the local can be captured by reference. A caller
    // must not hold anything the main thread is waiting for, or both would stand still.
    ns::performOnMainThread([&] { tags = clipboard(); }, true);
    return tags;
}

void CVSetCorvanePasteboardData(std::optional<ns::Dictionary> tags) {
    if (ns::Thread::isMainThread()) {
        clipboard() = std::move(tags);
        return;
    }
    // Does not wait, so off the main thread the clipboard may still hold the old value when this
    // returns.
    ns::performOnMainThread([tags = std::move(tags)] { clipboard() = tags; }, false);
}

std::string CVMessageURLForMessageID(const std::string& messageID) {
    if (messageID.empty()) return "";
    static const char* hex = "0123456789ABCDEF";
    std::string path;
    // Read as unsigned because isalnum is undefined for negative values, and so that the shift
    // below gives an index from 0 to 15.
    for (unsigned char c : messageID) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@') {
            path += static_cast<char>(c);
        } else {
            path += '%';
            // High half first, then low: '<' is 0x3C and becomes %3C.
            path += hex[c >> 4];
            path += hex[c & 15];
        }
    }
    return "message://" + path;
}

// Gives a message only while the keyboard focus is in the message's web view; with the focus
// elsewhere the result is null, even if a message is shown.
mail::MessageRef CVMessageViewMessage(objc::Object* viewer) {
    if (CV_OSVersion() < 9 || !viewer || !objc::respondsToSelector(viewer, "viewingPaneViewController")) return nullptr;
    auto window = objc::respondsToSelector(viewer, "window")
                      ? objc::send<std::shared_ptr<appkit::Window>>(viewer, "window")
                      : nullptr;
    auto responder = window ? window->firstResponder() : nullptr;
    // The host's web view class goes by another name from version 12 on.
    objc::Class messageView = CVclassFromName(CV_OSVersion() >= 12 ? "MUIWKWebView" : "MUIWKView");
    if (!responder || !messageView) return nullptr;
    bool inMessageView = false;
    // Climbs the superclasses, so an instance of a subclass counts as well.
    for (objc::Class c = objc::object_getClass(responder.get()); c && !inMessageView; c = objc::class_getSuperclass(c))
        inMessageView = c == messageView;
    if (!inMessageView) return nullptr;
    auto pane = objc::send<std::shared_ptr<objc::Object>>(viewer, "viewingPaneViewController");
    auto conversation = pane && objc::respondsToSelector(pane, "conversationViewController")
                            ? objc::send<std::shared_ptr<objc::Object>>(pane, "conversationViewController")
                            : nullptr;
    if (!conversation) return nullptr;
    const auto messages = objc::send<mail::MessageList>(conversation, "actionMessagesIncludingDuplicates:", false);
    return messages.empty() ? nullptr : messages.front();
}

// True when the first responder is the message table, and also, whatever has the focus, for a
// viewer that lacks the viewing pane selector of the running system.
bool CVListHasFocus(objc::Object* viewer) {
    auto window = objc::respondsToSelector(viewer, "window")
                      ? objc::send<std::shared_ptr<appkit::Window>>(viewer, "window")
                      : nullptr;
    auto responder = window ? window->firstResponder() : nullptr;
    if (responder && dynamic_cast<mail::MailTableView*>(responder.get())) return true;
    // A viewer without a message view has only its list to act on.
    return !objc::respondsToSelector(viewer,
                                     CV_OSVersion() >= 9 ? "viewingPaneViewController" : "viewingPaneController");
}

// Merges the tags of several messages. Keywords are united in the order first met, without
// duplicates; any other key must have equal values wherever it occurs, but may be missing from
// some messages. Keywords a, b with project X and keywords b, c without a project give a, b, c and
// X. Projects X and Y give no set at all.
std::optional<ns::Dictionary> CVSharedTagSet(const mail::MessageList& messages) {
    ns::Dictionary shared;
    ns::Array keywords;
    for (const auto& message : messages) {
        const auto tags = objc::send<ns::Dictionary>(message, "corvaneDictionary");
        for (const auto& [key, value] : tags) {
            if (key == kCVKeywordDataKey) {
                if (value.isArray())
                    for (const auto& k : value.asArray())
                        if (std::find(keywords.begin(), keywords.end(), k) == keywords.end()) keywords.push_back(k);
                // Keywords skip the comparison below, where two different lists would count as a
                // conflict.
                continue;
            }
            auto it = shared.find(key);
            if (it == shared.end())
                shared[key] = value;
            else if (it->second != value)
                return std::nullopt;
        }
    }
    // Added only when there are some, so messages without keywords do not yield an empty keyword
    // entry.
    if (!keywords.empty()) shared[kCVKeywordDataKey] = ns::Value(keywords);
    return shared;
}

// Adds the command selectors to the provider. Arguments are captured by value, because a command
// sent from another thread runs after the method has returned.
void CVAddCommandMethods(objc::ClassBuilder& provider) {
    using O = objc::Object;
    provider
        .method(
            "addKeywords:",
            [](O* self, Titles t) { onMainThread(self, [self, t] { addKeywords(self, t, CVTargetMessages(self)); }); })
        .method("addKeywords:toMessages:",
                [](O* self, Titles t, mail::MessageList m) {
                    onMainThread(self, [self, t, m] { addKeywords(self, t, m); });
                })
        .method("removeKeywords:",
                [](O* self, Titles t) { onMainThread(self, [self, t] { removeKeywords(self, t); }); })
        .method("setKeywords:",
                [](O* self, Titles t) {
                    onMainThread(self, [self, t] {
                        // Replaces the keywords of the selected messages. Unlike the add and
                        // remove commands, an empty list is not turned away here.
                        changeWithUndo(self, CVSelectedMessages(self), "setCorvaneKeywords:", "Set Keywords", true,
                                       [&](const mail::MessageRef& m) {
                                           objc::send(m, "setCorvaneKeywords:", t);
                                           return true;
                                       });
                    });
                })
        .method("corvaneClearKeywords:",
                [](O* self, O*) {
                    onMainThread(self, [self] {
                        // Tests for "corvaneData" but sends the keyword setter an empty list, so
                        // the other tags stay as they are.
                        changeWithUndo(self, CVTargetMessages(self), "corvaneData", "Clear Tags", true,
                                       [](const mail::MessageRef& m) {
                                           objc::send(m, "setCorvaneKeywords:", Titles{});
                                           return true;
                                       });
                    });
                })
        .method("setProject:",
                [](O* self, std::optional<std::string> p) {
                    onMainThread(self, [self, p] { setProject(self, p, CVTargetMessages(self)); });
                })
        .method("setProject:onMessages:",
                [](O* self, std::optional<std::string> p, mail::MessageList m) {
                    onMainThread(self, [self, p, m] { setProject(self, p, m); });
                })
        .method(
            "setPriority:",
            [](O* self, int64_t priority) { onMainThread(self, [self, priority] { setPriority(self, priority); }); })
        .method("setDueDate:",
                [](O* self, ns::Value date) { onMainThread(self, [self, date] { setDueDate(self, date); }); })
        .method("moveDueDateByOffset:useTodayIfNoDate:",
                [](O* self, ns::Value days, bool useToday) {
                    onMainThread(self, [self, days, useToday] { moveDueDate(self, days, useToday); });
                })
        .method("corvaneSetShowAsSubject:",
                [](O* self, O*) { onMainThread(self, [self] { toggleNoteAsSubject(self); }); })
        .method("corvaneClearAll:",
                [](O* self, O*) { onMainThread(self, [self] { clearAll(self, CVTargetMessages(self), true); }); })
        .method("corvaneClearAllForMessages:",
                [](O* self, mail::MessageList m) { onMainThread(self, [self, m] { clearAll(self, m, false); }); })
        // The header tag button's Option-click: the given messages, one step to undo.
        .method("cvClearAllTagsForMessagesWithUndo:",
                [](O* self, mail::MessageList m) { onMainThread(self, [self, m] { clearAll(self, m, true); }); })
        // Runs its store call off the main thread by design.
        .method("clearColorTagsForMessage:", [](O* self, mail::MessageRef m) { clearColorTagsForMessage(self, m); })
        .method("registerUndoStateForMessages:",
                [](O* self, mail::MessageList m) { onMainThread(self, [self, m] { registerUndoState(self, m); }); })
        .method("cvCopyTags:", [](O* self, O*) { onMainThread(self, [self] { copyTags(self); }); })
        .method("cvPasteTags:", [](O* self, O*) { onMainThread(self, [self] { pasteTags(self); }); })
        .method("_CVcopyUrl:", [](O* self, O*) { onMainThread(self, [self] { copyURL(self, true); }); })
        .method("_CVcopyUrlWithSlash:", [](O* self, O*) { onMainThread(self, [self] { copyURL(self, false); }); })
        .method("corvaneSaveIMAPTags:", [](O* self, O*) { onMainThread(self, [self] { saveToServer(self); }); })
        .method("corvanePasteboardData", [](O*) { return CVCorvanePasteboardData(); })
        .method("setCorvanePasteboardData:",
                [](O*, std::optional<ns::Dictionary> tags) { CVSetCorvanePasteboardData(std::move(tags)); });
}
