/*
 * Works out how tall and what colour the rows of the message list are from the tag data of their
 * messages, and redisplays rows when that data changes. A notification reaches each observing
 * manager, which turns the note into messages, the messages into row numbers, and reloads those
 * rows on the main thread. Heights come from the tag-row settings and the line count of each
 * message's record, added to the height the host computes. The replacements call the host's own
 * method through its "CV" name, mostly before adding their part. The settings, the project
 * colours, the list of awakened managers and the observer tokens are shared state, each group
 * under its own lock.
 */
#include "src/messagelist/ui/CVListRows.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryLookups.h"
#include "platform/mail/MFMessageThread.h"
#include "platform/mail/ui/MailTableView.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/CVIndexSet.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/messagelist/CorvaneData+SnippetLines.h"
#include "src/messagelist/ui/CVListSorting.h"
#include "src/messagelist/ui/TableViewManager_CV.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/ProjectManager.h"
#include "src/foundation/ui/CVViewCategories.h"
#include "src/messagelist/ui/CVRichListRows.h"
#include "src/tagwindow/CorvaneController.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/Window.h"

using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;

// A tag row of zero height adds no margin either, so an untagged row keeps exactly the host's
// height. With a host height of 40, two tag lines (38) give 40 + 38 + 2 = 80.
double CVRowHeightWithTagRow(double hostHeight, double tagRowHeight) {
    return tagRowHeight > 0 ? hostHeight + tagRowHeight + kCVTagRowMargin : hostHeight;
}

// The weights sum to 1, so the result runs from 0 to 1 for components in that range. Pure green
// gives 0.5 and is not dark; pure red gives 0.3 and is. A colour that cannot be converted to
// device RGB counts as white, so it is never dark.
bool CVRowColourIsDark(const ns::Color& colour) {
    const ns::Color rgb = colour.usingDeviceRGB().value_or(ns::Color::deviceRGB(1, 1, 1));
    const double brightness = 0.3 * rgb.redComponent() + 0.5 * rgb.greenComponent() + 0.2 * rgb.blueComponent();
    return brightness < 0.4;
}

// Only the origin changes, never the size. On a screen from x 0 to 1440, a bubble at x 1300 that
// is 300 wide would end at 1600, so it moves to 1440 - 300 = 1140.
appkit::Rect CVFollowingBubbleFrame(appkit::Rect frame, double anchoredY, const std::vector<appkit::Screen>& screens) {
    frame.origin.y = anchoredY;
    for (const auto& screen : screens) {
        // The test uses the origin with the new y. When no screen holds it, the frame goes back
        // with only its y changed.
        if (!screen.visibleFrame.contains(frame.origin)) continue;
        if (!screen.visibleFrame.contains({frame.maxX(), frame.origin.y}))
            frame.origin.x = screen.visibleFrame.origin.x + screen.visibleFrame.size.width - frame.size.width;
        break;
    }
    return frame;
}

// With 5 rows and version 12, the rows {0, 4, 9} give {0, 1, 3, 4}; with version 11 they give {0,
// 4}. The set both sorts the rows and merges neighbours that overlap.
std::vector<int64_t> CVRowsToRedisplay(const std::vector<int64_t>& rows, int64_t rowCount, int64_t osVersion) {
    std::set<int64_t> out;
    const int64_t reach = osVersion >= 12 ? 1 : 0;
    for (int64_t row : rows) {
        // A row outside the table is dropped before it is widened; otherwise row 5 of a 5-row
        // table would bring in row 4, which shows no changed message.
        if (row < 0 || row >= rowCount) continue;
        for (int64_t r = row - reach; r <= row + reach; ++r)
            if (r >= 0 && r < rowCount) out.insert(r);
    }
    return {out.begin(), out.end()};
}

CVServiceSlot<CVMessageListServices>& CVMessageListServicesSlot() {
    // Allocated once and never destroyed, so the slot can still be used by code that runs while
    // the process is shutting down.
    static auto* slot = new CVServiceSlot<CVMessageListServices>("CVMessageListServices");
    return *slot;
}

// ---- Tag-row settings --------------------------------------------------------------------------

namespace {

std::mutex gSettingsLock;
// Empty until the first reading and again after CVForgetTagRowSettings; gSettings counts only
// while this holds a time.
std::optional<std::chrono::steady_clock::time_point> gSettingsRead;
CVTagRowSettings gSettings;

}  // namespace

// Row heights are asked row by row, so the defaults are not read for each question. A change of
// the settings can therefore take up to five seconds to show here, unless the reading is forgotten
// first.
CVTagRowSettings CVCurrentTagRowSettings() {
    std::lock_guard guard(gSettingsLock);
    // The steady clock does not jump when the system time is set, so the age of a reading cannot
    // turn negative or leap ahead.
    const auto now = std::chrono::steady_clock::now();
    if (gSettingsRead && now - *gSettingsRead <= std::chrono::seconds(5)) return gSettings;
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    CVTagRowSettings s;
    s.rich = defaults.mailDefaultForKey("RichMessageList").boolValue();
    const ns::Value attributes = defaults.defaultForKey("messageListAttributes");
    // If the value is missing or not an array, all four kinds stay off; any() is then false and
    // rows get no tag height even with the rich layout on.
    if (attributes.isArray()) {
        const auto& listed = attributes.asArray();
        auto has = [&](const char* kind) {
            return std::find(listed.begin(), listed.end(), ns::Value(kind)) != listed.end();
        };
        s.keywords = has("Keywords");
        s.project = has("Project");
        s.tickleDate = has("TickleDate");
        s.priority = has("Priority");
    }
    gSettings = s;
    gSettingsRead = now;
    return s;
}

void CVForgetTagRowSettings() {
    std::lock_guard guard(gSettingsLock);
    gSettingsRead.reset();
}

// ---- Project colours ---------------------------------------------------------------------------

namespace {

std::mutex gProjectColorsLock;
// Empty means never filled, which differs from a filled table without entries: the latter is
// returned as it is and does not ask the project manager again.
std::optional<std::map<std::string, ns::Color>> gProjectColors;

}  // namespace

namespace CVProjectColors {

void setColorForProject(const std::optional<ns::Color>& colour, const std::optional<std::string>& title) {
    if (!colour || !title) return;
    std::lock_guard guard(gProjectColorsLock);
    if (!gProjectColors) gProjectColors.emplace();
    (*gProjectColors)[*title] = *colour;
}

// Returns a copy, so callers can look through it without holding the lock. Two threads that both
// find the table unfilled may each fill it; the later result replaces the earlier one.
std::map<std::string, ns::Color> projectColors() {
    {
        std::lock_guard guard(gProjectColorsLock);
        if (gProjectColors) return *gProjectColors;
    }
    // Read outside the lock: the project manager may post notifications whose observers ask again.
    setProjectColors(ProjectManager::sharedInstance().filteredProjects());
    std::lock_guard guard(gProjectColorsLock);
    return gProjectColors.value_or(std::map<std::string, ns::Color>{});
}

// The new table is built without the lock and then moved in whole, so a reader sees either the old
// table or the new one, never a mixture.
void setProjectColors(const ns::Array& projects) {
    std::map<std::string, ns::Color> table;
    for (const auto& entry : projects) {
        if (!entry.isDictionary()) continue;
        const ns::Value colour = entry["color"], title = entry["title"];
        if (!colour.isString() || !title.isString()) continue;
        // A colour string that does not parse leaves its project out of the table. Of two projects
        // with the same title, the later one wins.
        if (auto parsed = colorFromCVColorString(colour.stringValue())) table[title.stringValue()] = *parsed;
    }
    std::lock_guard guard(gProjectColorsLock);
    gProjectColors = std::move(table);
}

}  // namespace CVProjectColors

// ---- The table manager's rows ------------------------------------------------------------------

namespace {

// Only the addresses of these two constants matter, as keys of associated values; what they hold
// is never read.
const char kFinishedLoadingKey = 0;
const char kLastSelectionKey = 0;

// Managers observe the tag and list notifications from their first awakening until their
// deallocation ("cvDidAwake"; a deallocated manager is marked and skipped).
std::mutex gAwakeLock;
// Weak references, so being listed here does not keep a manager alive.
std::vector<std::weak_ptr<objc::Object>> gAwake;
// The runtime returns the same selector pointer for the same name each time, which makes it a
// stable key.
const void* didAwakeKey() { return objc::sel_registerName("cvDidAwake"); }
const void* stoppedKey() { return objc::sel_registerName("cvStoppedObserving"); }

void CVWatchTableManager(objc::Object* manager) {
    std::lock_guard guard(gAwakeLock);
    // A second awakening of the same manager ends here, so it is listed once.
    if (objc::associatedValue<bool>(manager, didAwakeKey()).value_or(false)) return;
    objc::objc_setAssociatedObject(manager, didAwakeKey(), true);
    // Entries of managers that are gone are cleared on each addition, so the list does not grow as
    // windows come and go.
    std::erase_if(gAwake, [](const std::weak_ptr<objc::Object>& m) { return m.expired(); });
    gAwake.push_back(manager->weak_from_this());
}

// The mark is needed besides the removal from gAwake, because the manager may also be among those
// CVWatchedTableManagers returns; observingManagers filters on it.
void CVUnwatchTableManager(objc::Object* manager) {
    std::lock_guard guard(gAwakeLock);
    objc::objc_setAssociatedObject(manager, stoppedKey(), true);
    std::erase_if(gAwake, [manager](const std::weak_ptr<objc::Object>& m) {
        auto locked = m.lock();
        return !locked || locked.get() == manager;
    });
}

// Every manager that observes: the awakened ones and the lists shown since the hooks came in.
std::vector<ObjectRef> observingManagers() {
    // The result holds strong references, so the managers stay alive while a notification is being
    // handed to them. A manager known to both sources appears once.
    std::vector<ObjectRef> out = CVWatchedTableManagers();
    std::lock_guard guard(gAwakeLock);
    for (const auto& m : gAwake)
        if (auto manager = m.lock(); manager && std::find(out.begin(), out.end(), manager) == out.end())
            out.push_back(manager);
    std::erase_if(
        out, [](const ObjectRef& m) { return objc::associatedValue<bool>(m.get(), stoppedKey()).value_or(false); });
    return out;
}

// May be null; conversationOfRow, getRows and tagsDidChange check for that.
ObjectRef listOf(objc::Object* manager) { return objc::send<ObjectRef>(manager, "cvMessageListController"); }

// The viewer of a list: the manager's delegate before 10.12, from 10.12 the delegate of the table's
// window (here the window's controller), which also stands in when the manager has no delegate.
ObjectRef viewerOf(objc::Object* manager) {
    // The version is the number after "10.", so 12 stands for 10.12. Without a delegate the older
    // systems fall through to the window as well.
    if (CV_OSVersion() < 12 && objc::respondsToSelector(manager, "delegate"))
        if (auto delegate = objc::send<ObjectRef>(manager, "delegate")) return delegate;
    auto table = objc::send<mail::MailTableViewRef>(manager, "tableView");
    auto window = table ? table->window() : nullptr;
    objc::Object* controller = window ? window->windowController() : nullptr;
    // The window hands out a plain pointer; it is turned into an owning reference so that the
    // viewer lives as long as the caller uses it.
    return controller ? controller->shared_from_this() : nullptr;
}

// The row's conversation, when it shows one.
std::shared_ptr<mail::MFMessageThread> conversationOfRow(objc::Object* manager, int64_t row) {
    auto list = listOf(manager);
    if (!list || row < 0) return nullptr;
    ObjectRef item;
    // From 10.13 the list is asked with a set of indexes, here of one row; an empty answer leaves
    // the item null.
    if (CV_OSVersion() >= 13 && objc::respondsToSelector(list, "messageListItemsAtIndexes:")) {
        auto items = objc::send<std::vector<ObjectRef>>(list, "messageListItemsAtIndexes:", std::vector<int64_t>{row});
        if (!items.empty()) item = items.front();
    } else if (objc::respondsToSelector(list, "_CV_filteredMessageAtIndex:")) {
        item = objc::send<ObjectRef>(list, "_CV_filteredMessageAtIndex:", row);
    }
    // The cast gives null both for a row that shows a single message and for a row without an
    // item. Callers then try CVMessageForRow, which tells the two apart.
    return std::dynamic_pointer_cast<mail::MFMessageThread>(item);
}

// The settings are passed in rather than read here, so all members of a conversation are measured
// against the same reading.
int64_t linesOf(const MessageRef& message, const CVTagRowSettings& s) {
    auto record = objc::send<CorvaneDataRef>(message, "corvaneData");
    if (!record) return 0;
    return linesRequiredForSnippetDisplay(*record, &s.keywords, &s.project, &s.priority, &s.tickleDate);
}

// A conversation's row is as tall as its neediest member requires: members needing 0, 1 and 2
// lines give 2 lines, or 38. The margin is not included; CVRowHeightWithTagRow adds it.
double heightOfTagData(objc::Object* self, int64_t row) {
    const CVTagRowSettings s = CVCurrentTagRowSettings();
    // With the rich layout off or no tag kind chosen, the answer is 0 without looking up the row's
    // message.
    if (!s.rich || !s.any()) return 0;
    int64_t lines = 0;
    if (auto conversation = conversationOfRow(self, row)) {
        // A tag row never needs more than two lines, so the members after the first that does are not asked.
        for (const auto& member : objc::send<MessageList>(conversation, "cvOrderedMessages")) {
            if (!member || !objc::send<bool>(member, "hasCorvaneData")) continue;
            lines = std::max(lines, linesOf(member, s));
            if (lines >= 2) break;
        }
    } else if (auto message = CVMessageForRow(self, row)) {
        lines = linesOf(message, s);
    }
    return static_cast<double>(lines) * kCVTagLineHeight;
}

// The host's height is asked for in every case. The tag height is added only in the rich layout,
// and a row whose tag height is 0 keeps the host's value.
double heightOfRow(objc::Object* self, mail::MailTableViewRef table, int64_t row) {
    const double host = objc::send<double>(self, "CVtableView:heightOfRow:", table, row);
    if (!CVCurrentTagRowSettings().rich) return host;
    return CVRowHeightWithTagRow(host, objc::send<double>(self, "heightOfTagDataForRow:", row));
}

int64_t highlightStyle(objc::Object* self, mail::MailTableViewRef table, int64_t row, appkit::Rect* rect,
                       std::optional<ns::Color>* colour) {
    // The rectangle's width and left edge are kept on the manager as whole numbers, fractions cut
    // off, before the host's method receives the same rectangle.
    if (rect) {
        objc::send(self, "setColorHighlightWidth:", static_cast<int64_t>(rect->size.width));
        objc::send(self, "setColorHighlightLeftEdge:", static_cast<int64_t>(rect->origin.x));
    }
    // The host goes first and may fill in a colour of its own; a tag colour then replaces it
    // below. The style returned is the host's in every path.
    const int64_t style =
        objc::send<int64_t>(self, "CVmailTableView:highlightStyleForRow:inRect:color:", table, row, rect, colour);
    // Until the list has finished loading, and for callers that want no colour, the host's answer
    // stands without any look at the tags.
    if (!colour || !objc::associatedValue<bool>(self, &kFinishedLoadingKey).value_or(false)) return style;
    if (!table || !objc::send<bool>(table, "cvColorMessageUsingTags")) return style;
    const MessageRef message = CVMessageForRow(self, row);
    if (!message) return style;
    auto tagColour = objc::send<std::optional<ns::Color>>(message, "backgroundColorBasedOnTagData");
    if (!tagColour) return style;
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    // The paler shade needs both the rich layout and the "fadeListColors" setting. It is applied
    // before the comparison, so the colour compared is the one that will be shown.
    if (defaults.mailDefaultForKey("RichMessageList").boolValue() && defaults.boolForKey("fadeListColors"))
        tagColour = paleShade(*tagColour);
    if (!*colour || !(**colour == *tagColour)) *colour = tagColour;
    return style;
}

void finishedLoading(objc::Object* self) {
    // Set before the version check because highlightStyle waits for this flag on every system;
    // only the height update below is limited to versions up to 10.11.
    objc::objc_setAssociatedObject(self, &kFinishedLoadingKey, true);
    if (CV_OSVersion() > 11 || !CVCurrentTagRowSettings().rich) return;
    auto table = objc::send<mail::MailTableViewRef>(self, "tableView");
    if (!table || table->rowCount() == 0) return;
    std::vector<int64_t> all(static_cast<size_t>(table->rowCount()));
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(i);
    // The table keeps the heights it was given until told otherwise; this makes it ask again for
    // every row.
    if (objc::respondsToSelector(table, "noteHeightOfRowsWithIndexesChanged:"))
        objc::send(table, "noteHeightOfRowsWithIndexesChanged:", all);
}

// Rows must be touched on the main thread, so a call from elsewhere is passed on with its own copy
// of the rows and a strong reference to the manager.
void redisplayRows(objc::Object* self, std::vector<int64_t> rows) {
    if (!ns::Thread::isMainThread()) {
        ns::performOnMainThread([manager = self->shared_from_this(), rows] { redisplayRows(manager.get(), rows); },
                                false);
        return;
    }
    auto table = objc::send<mail::MailTableViewRef>(self, "tableView");
    if (!table) return;
    // Read once, so that writing the height records and announcing the new heights below follow
    // the same answer.
    const bool rich = CVCurrentTagRowSettings().rich;
    std::vector<int64_t> inside;
    // The row numbers may be older than the table's present contents, so they are checked against
    // the current count before use.
    for (int64_t row : rows)
        if (row >= 0 && row < table->rowCount()) inside.push_back(row);
    if (rich) {
        // Rows already showing a view are told the height they are heading for; none is made.
        for (int64_t row : inside) {
            auto view = objc::send<std::shared_ptr<appkit::View>>(
                table, "viewAtColumn:row:makeIfNecessary:", int64_t{0}, row, false);
            if (!view) continue;
            const double host = objc::send<double>(self, "CVtableView:heightOfRow:", table, row);
            const double tag = objc::send<double>(self, "heightOfTagDataForRow:", row);
            // The record holds three heights: the one the view has now, the host's own, and the
            // one to come. For a host height of 40 and one tag line, the last is 40 + 19 + 2 = 61.
            CVSetHeightRecord(
                view.get(),
                {.start = view->frame().size.height, .native = host, .future = CVRowHeightWithTagRow(host, tag)});
        }
    }
    // The selection is taken before the reload and put back after it; the false in
    // selectRowIndexes replaces the selection instead of extending it.
    const std::set<long> kept = table->selectedRowIndexes();
    std::vector<int64_t> columns(table->columns().size());
    for (size_t i = 0; i < columns.size(); ++i) columns[i] = static_cast<int64_t>(i);
    objc::send(table, "reloadDataForRowIndexes:columnIndexes:", inside, columns);
    table->selectRowIndexes(kept, false);
    // Reloading a row's data does not make the table ask for its height again, so a row that
    // gained or lost tag lines needs this call too.
    if (rich && objc::respondsToSelector(table, "noteHeightOfRowsWithIndexesChanged:"))
        objc::send(table, "noteHeightOfRowsWithIndexesChanged:", inside);
}

// Finds the rows that show the given messages and hands them to the block. The newer systems leave
// the search to the list, so callers must not count on the block having run when this returns.
// Without a list the block is not called at all.
void getRows(objc::Object* self, MessageList messages, bool includeParent, CVRowsBlock block) {
    auto list = listOf(self);
    if (!list || !block) return;
    const int64_t os = CV_OSVersion();
    // A list that lacks the newer selector goes on to the next way of asking, and in the end to
    // the row-by-row search. The includeParent flag matters only in that search.
    if (os >= 13 && objc::respondsToSelector(list, "getIndexesOfMessages:options:completionBlock:")) {
        objc::send(list, "getIndexesOfMessages:options:completionBlock:", messages, uint64_t{0}, block);
        return;
    }
    if (os >= 12 && objc::respondsToSelector(list, "getIndexesOfMessages:completionBlock:")) {
        objc::send(list, "getIndexesOfMessages:completionBlock:", messages, block);
        return;
    }
    // Before 10.12 the rows are searched over the list's own rows.
    std::set<const mail::MCMessage*> wanted;
    // Messages are matched by identity, not by content: the list must hold the very same objects.
    for (const auto& m : messages) wanted.insert(m.get());
    std::vector<int64_t> rows;
    auto table = objc::send<mail::MailTableViewRef>(self, "tableView");
    const int64_t count = table ? table->rowCount() : 0;
    for (int64_t row = 0; row < count; ++row) {
        if (auto conversation = conversationOfRow(self, row)) {
            // Without includeParent, conversation rows are passed over, even when one of their
            // members is wanted.
            if (!includeParent) continue;
            for (const auto& member : objc::send<MessageList>(conversation, "cvOrderedMessages"))
                if (wanted.count(member.get())) {
                    rows.push_back(row);
                    // One matching member is enough, so a conversation row is reported once
                    // however many of its messages changed.
                    break;
                }
            continue;
        }
        if (auto message = CVMessageForRow(self, row); message && wanted.count(message.get())) rows.push_back(row);
    }
    // In this search the block runs before the function returns, and also when no row was found.
    block(rows);
}

// Reads both forms of the note: an array of messages or a set of library ids. The array wins when
// both are present, even if it is empty. Ids for which the lookup finds no message are left out.
MessageList messagesOf(const ns::Notification& note) {
    MessageList out;
    auto listed = note.userInfo.find(kCVMessagesUserInfoKey);
    if (listed != note.userInfo.end() && listed->second.isArray()) {
        for (const auto& value : listed->second.asArray())
            if (auto message = mail::messageFromRef(value.asObject<void>())) out.push_back(message);
        return out;
    }
    auto ids = note.userInfo.find(kCVMessageIdSetUserInfoKey);
    if (ids == note.userInfo.end()) return out;
    auto set = ids->second.asObject<CVIndexSet>();
    if (!set) return out;
    for (uint64_t id : set->cvNumberSet())
        if (auto message = mail::MFLibraryLookups::residentMessageForLibraryID(id)) out.push_back(message);
    return out;
}

// Goes from note to messages to rows to redisplay. The first steps run on the main thread, and the
// last one runs in the block, whenever the row numbers arrive.
void tagsDidChange(objc::Object* self, ns::Notification note) {
    if (!ns::Thread::isMainThread()) {
        ns::performOnMainThread([manager = self->shared_from_this(), note] { tagsDidChange(manager.get(), note); },
                                false);
        return;
    }
    // Done before the messages are looked at, so the list is told to sort its tag columns again
    // even when the note yields no message.
    if (auto list = listOf(self); list && objc::respondsToSelector(list, "setCorvaneColumnsNeedResort:"))
        objc::send(list, "setCorvaneColumnsNeedResort:", true);
    const MessageList messages = messagesOf(note);
    if (messages.empty()) return;
    // The block may outlive the manager, so it holds a weak reference and does nothing once the
    // manager is gone.
    std::weak_ptr<objc::Object> weak = self->weak_from_this();
    CVRowsBlock done = [weak](std::vector<int64_t> rows) {
        auto manager = weak.lock();
        if (!manager || rows.empty()) return;
        auto table = objc::send<mail::MailTableViewRef>(manager, "tableView");
        // The count is taken when the rows arrive rather than when they were asked for, so rows
        // beyond the end of a table that has shrunk are dropped.
        const int64_t count = table ? table->rowCount() : 0;
        objc::send(manager, "cvRedisplayTableRows:", CVRowsToRedisplay(rows, count, CV_OSVersion()));
    };
    // Asked with includeParent true, so a change to one message also redisplays the row of the
    // conversation that contains it.
    objc::send(self, "cvGetRowsForMessages:includeParent:completionBlock:", messages, true, done);
}

void tagsWereLoaded(objc::Object* self, ns::Notification note) {
    // Only a note that carries library ids counts as loaded tags here; any other is ignored.
    if (note.userInfo.count(kCVMessageIdSetUserInfoKey)) tagsDidChange(self, std::move(note));
}

// A new selection sends the tags waiting for their server; the same selection object seen again
// sends nothing.
void selectionDidChange(objc::Object* self, ObjectRef sender) {
    // The host handles the change first, so that the selection read next is the new one.
    objc::send(self, "CVtableViewSelectionDidChange:", sender);
    const auto selection = objc::send<ObjectRef>(self, "selection");
    const auto last = objc::associatedValue<ObjectRef>(self, &kLastSelectionKey).value_or(nullptr);
    // Compares the objects, not their contents. The selection is remembered even when no service
    // is installed to send the tags.
    if (selection != last) {
        if (auto start = CVMessageListServicesSlot().get()->startRemoteUpdate) start();
        objc::objc_setAssociatedObject(self, &kLastSelectionKey, selection);
    }
    if (auto viewer = viewerOf(self);
        viewer && objc::respondsToSelector(viewer, "cvDebugShowInternalForSelectedMessages"))
        objc::send(viewer, "cvDebugShowInternalForSelectedMessages");
}

// Text on a dark tag colour turns white, where the view has no text colour of its own.
std::shared_ptr<appkit::View> viewForCell(objc::Object* self, mail::MailTableViewRef table,
                                          mail::MessageListColumnRef column, int64_t row) {
    auto view =
        objc::send<std::shared_ptr<appkit::View>>(self, "CVtableView:viewForTableColumn:row:", table, column, row);
    // With the setting off, the host's view is returned untouched and no highlight is computed for
    // the cell.
    if (!view || !CVDefaults::sharedDefaults().boolForKey("inverseListColorWhenDark")) return view;
    appkit::Rect none{};
    std::optional<ns::Color> colour;
    // Asked under the host's name, without "CV", so the answer includes the tag colour that
    // highlightStyle puts in.
    const int64_t style =
        objc::send<int64_t>(self, "mailTableView:highlightStyleForRow:inRect:color:", table, row, &none, &colour);
    if (style != 2 || !colour || !objc::respondsToSelector(view, "textColor")) return view;
    if (objc::send<std::optional<ns::Color>>(view, "textColor")) return view;
    if (CVRowColourIsDark(*colour))
        objc::send(view, "setTextColor:", std::optional<ns::Color>(ns::Color::whiteColor()));
    return view;
}

// The tagging bubble pointing at a row follows the row as the list scrolls, and closes once the
// row has left the list's visible part.
void tableViewScrolled(objc::Object* self, ns::Notification note) {
    // The host's handling comes first; everything after it concerns only the bubble.
    objc::send(self, "CV_tableViewScrolled:", note);
    auto viewer = viewerOf(self);
    if (!viewer) return;
    auto controller = objc::associatedValue<std::shared_ptr<CorvaneController>>(
                          viewer.get(), objc::sel_registerName("quenbry.corvaneController"))
                          .value_or(nullptr);
    // With no controller or no visible bubble, scrolling costs nothing more than these lookups.
    if (!controller || !controller->isPopupWindowVisible()) return;
    auto table = objc::send<mail::MailTableViewRef>(self, "tableView");
    auto bubbleController = controller->taggingWindowController();
    auto bubble = bubbleController ? bubbleController->window() : nullptr;
    // A bubble without an arrow does not point at a row, so it neither moves nor closes when the
    // list scrolls.
    if (!table || !bubble || bubble->arrowSide() == TagBubbleArrowNone) return;
    // The list's visible part and the anchor are both brought into screen coordinates, since the
    // bubble lives in a window of its own.
    const appkit::Rect visible = CVconvertRectToScreen(*table, table->visibleRect());
    // The x comes from where the bubble stands now and the y from the controller's default frame,
    // which is asked for anew at each scroll.
    const appkit::Rect frame =
        CVFollowingBubbleFrame(bubble->frame(), controller->defaultBubbleFrame().origin.y, appkit::Screen::screens());
    auto anchorView = bubble->anchorView();
    // Without an anchor view the point is used as it stands, so it must already be in screen
    // coordinates.
    const appkit::Point anchor =
        anchorView ? CVconvertPointToScreen(*anchorView, bubble->anchorPoint()) : bubble->anchorPoint();
    if (visible.contains(anchor)) {
        bubble->setFrame(frame);
        bubble->contentView() ? bubble->contentView()->setNeedsDisplay() : void();
    } else {
        controller->closeBubble(nullptr);
    }
}

// Preferences, priority colours or the project list changed: every row may look different.
void reloadKeepingSelection(objc::Object* self) {
    // The notifications may be posted from other threads; the reload is then passed to the main
    // thread with a strong reference to the manager.
    if (!ns::Thread::isMainThread()) {
        ns::performOnMainThread([manager = self->shared_from_this()] { reloadKeepingSelection(manager.get()); }, false);
        return;
    }
    auto table = objc::send<mail::MailTableViewRef>(self, "tableView");
    if (!table) return;
    // A full reload can lose the selection, so it is saved first and set again afterwards.
    const std::set<long> kept = table->selectedRowIndexes();
    objc::send(table, "reloadData");
    table->selectRowIndexes(kept, false);
}

std::mutex gObserversLock;
std::vector<ns::ObserverToken> gObservers;

}  // namespace

// Gives the provider class its methods. A method that sends its own "CV" name relies on the hooks
// having exchanged it with the host's: the name then reaches the host's code, while without the
// exchange the call would enter itself again. The protocol lists group the replacements by the
// systems they belong to.
objc::ClassBuilder CVAddRowMethods(objc::ClassBuilder builder) {
    builder.method("heightOfTagDataForRow:", &heightOfTagData)
        .method("CVtableView:heightOfRow:", &heightOfRow)
        .method("CVmailTableView:highlightStyleForRow:inRect:color:", &highlightStyle)
        .method("cvRedisplayTableRows:", &redisplayRows)
        .method("cvGetRowsForMessages:includeParent:completionBlock:", &getRows)
        .method("tagsDidChangeForMessages:", &tagsDidChange)
        .method("tagsWereLoadedForMessages:", &tagsWereLoaded)
        .method("CVtableViewSelectionDidChange:", &selectionDidChange)
        .method("corvanePreferencesDidChange:",
                [](objc::Object* self, ns::Notification) { reloadKeepingSelection(self); })
        .method("priorityColorsWereModified:",
                [](objc::Object* self, ns::Notification) { reloadKeepingSelection(self); })
        .method("projectListModified:",
                [](objc::Object* self, ns::Notification note) {
                    // A note without the project array does not reload the table.
                    if (note.userInfo.count(kCVProjectArrayKey)) reloadKeepingSelection(self);
                })
        .method("CVtableView:viewForTableColumn:row:", &viewForCell)
        .method("CV_tableViewScrolled:", &tableViewScrolled)
        // An undoable tag edit keeps its messages: compacting them away would lose the undo. The
        // record is asked without taking its undo entry (reading "corvaneUndoData" would pop it).
        .method("CVmessagesCompacted:",
                [](objc::Object* self, ns::Notification note) {
                    // Only the first message of the note is asked. If its record has undo entries,
                    // the whole note is withheld from the host; in every other case, including an
                    // empty or missing list, the host gets it.
                    auto listed = note.userInfo.find(kCVMessagesUserInfoKey);
                    if (listed != note.userInfo.end() && listed->second.isArray() && !listed->second.asArray().empty())
                        if (auto first = mail::messageFromRef(listed->second.asArray().front().asObject<void>()))
                            if (auto record = objc::respondsToSelector(first, "corvaneData")
                                                  ? objc::send<CorvaneDataRef>(first, "corvaneData")
                                                  : nullptr;
                                record && record->undoCount() > 0)
                                return;
                    objc::send(self, "CVmessagesCompacted:", note);
                })
        .method("CVawakeFromNib",
                [](objc::Object* self) {
                    // The host finishes its own awakening before the manager is listed for
                    // notifications.
                    objc::send(self, "CVawakeFromNib");
                    CVWatchTableManager(self);
                })
        .method("CVdealloc",
                [](objc::Object* self) {
                    if (auto start = CVMessageListServicesSlot().get()->startRemoteUpdate) start();
                    // Must come before the host's dealloc, as the manager may not be used after
                    // it, and once marked it receives no more tag notifications.
                    CVUnwatchTableManager(self);
                    objc::send(self, "CVdealloc");
                })
        .method("validateMenuItem:", [](objc::Object*, objc::Object*) { return true; })
        .method("CVmessageListContentControllerDidFinishLoading:",
                [](objc::Object* self, ObjectRef controller) {
                    // The host completes its loading first, so that the row count finishedLoading
                    // reads is that of the loaded list.
                    objc::send(self, "CVmessageListContentControllerDidFinishLoading:", controller);
                    finishedLoading(self);
                })
        .method("CVmallFinishedLoading:",
                [](objc::Object* self, ObjectRef mall) {
                    objc::send(self, "CVmallFinishedLoading:", mall);
                    finishedLoading(self);
                })
        .protocol("TableViewManager_CV",
                  {"-CVtableView:heightOfRow:", "-CVmailTableView:highlightStyleForRow:inRect:color:",
                   "-CVtableViewSelectionDidChange:", "-CVtableView:viewForTableColumn:row:", "-CV_tableViewScrolled:",
                   "-CVawakeFromNib", "-CVdealloc"})
        .protocol("TableViewManager_CV_10_9_MAX", {"-CVmessagesCompacted:"})
        .protocol("TableViewManager_CV_10_11_MAX", {"-CVmallFinishedLoading:"})
        .protocol("TableViewManager_CV_10_12_MIN", {"-CVmessageListContentControllerDidFinishLoading:"});
    return builder;
}

// The highlight is laid out from the table's full width instead of the rectangle passed in; that
// rectangle's width is used only if the receiver is not a TableView. Its y and height stay as
// given.
objc::ClassBuilder CVAddTableViewRowMethods(objc::ClassBuilder builder) {
    builder
        .method("CV_highlightRect:withColor:usingStyle:",
                [](objc::Object* self, appkit::Rect rect, ns::Color colour, int64_t) {
                    auto* table = dynamic_cast<appkit::TableView*>(self);
                    const double width = table ? table->frame().size.width : rect.size.width;
                    // A table with the host's column "15" keeps the highlight clear of that column.
                    const bool wide = objc::send<int64_t>(self, "columnWithIdentifier:", std::string("15")) != -1;
                    // For a table 500 wide the highlight runs from 2 to 498. With column "15" it
                    // starts at 18 and is 480 wide, so it ends at 498 too: only the left side
                    // gives way.
                    rect.origin.x = wide ? 18.0 : 2.0;
                    rect.size.width = width - (wide ? 20.0 : 4.0);
                    // The host is always given style 2, whatever style the caller passed.
                    objc::send(self, "CV_highlightRect:withColor:usingStyle:", rect, colour, int64_t{2});
                })
        .protocol("MailTableView_CV", {"-CV_highlightRect:withColor:usingStyle:"});
    return builder;
}

void CVInstallListRowObservers() {
    std::lock_guard guard(gObserversLock);
    // A second call does nothing, so each notification keeps a single observer and rows are not
    // redisplayed twice.
    if (!gObservers.empty()) return;
    auto& center = ns::NotificationCenter::defaultCenter();
    // There is one observer for each notification name, not for each manager; the selector beside
    // the name is what every manager is sent.
    for (auto [name, selector] : {std::pair{kCVTagsDidChangeForMessagesNotification, "tagsDidChangeForMessages:"},
                                  std::pair{kCVTagsWereLoadedForMessagesNotification, "tagsWereLoadedForMessages:"},
                                  std::pair{kCorvanePreferencesDidChange, "corvanePreferencesDidChange:"},
                                  std::pair{kCVPriorityColorsWereModified, "priorityColorsWereModified:"},
                                  std::pair{kCVProjectListWasModified, "projectListModified:"}})
        gObservers.push_back(center.addObserver(name, [selector = selector](const ns::Notification& note) {
            // The managers are collected anew at each notification, so lists opened after the
            // installation are reached and closed ones are not.
            for (const auto& manager : observingManagers())
                if (objc::respondsToSelector(manager, selector)) objc::send(manager, selector, note);
        }));
}

// Clearing the tokens also lets CVInstallListRowObservers register again later.
void CVUninstallListRowObservers() {
    std::lock_guard guard(gObserversLock);
    for (auto token : gObservers) ns::NotificationCenter::defaultCenter().removeObserver(token);
    gObservers.clear();
}
