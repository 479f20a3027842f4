/*
 * Keeps a list of editors, one per linked event or to-do, and shows them as the rows of a table.
 * setTagData passes the incoming items to reconcile, which keeps, drops or makes editors, and
 * tagData turns the same list back into a dictionary. The row callbacks, the tiling and the key
 * loop all read that list, which is why adding or removing an editor ends in a refresh. Items that
 * reconcile drops wait in pendingDeletions_ until changesWillBeSaved, while removeEditor hands its
 * item straight to a serial background queue.
 */
#include "src/calendar_editors/ui/CVICalController.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/foundation/Dispatch.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar_editors/CVCalEditorDates.h"
#include "src/calendar_editors/ui/CVCalAlarmViewController.h"
#include "src/calendar_editors/ui/CVCalEditorNibs.h"
#include "src/calendar_editors/ui/CVCalEventInterfaceController.h"
#include "src/calendar_editors/ui/CVCalTaskInterfaceController.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"
#include "platform/appkit/TextView.h"

namespace {
// The margin is what tileView leaves around the table: 33 points on the side with the title and
// buttons and 6 on the other, 39 together. Changing one of these numbers means changing the other
// places too.
constexpr double kMaximumTableHeight = 350, kItemMargins = 39;
constexpr uint64_t kOptionKey = 0x80000;

// Gives null for a value that holds no calendar item, so callers test the result before using it.
CVCalendarItemPtr itemOf(const ns::Value& value) {
    return std::dynamic_pointer_cast<CVCalendarItem>(CVCalendarItemFromValue(value));
}
}  // namespace

// The static is filled on the first call, so the class is registered once however often this is
// asked. The interface files and both editor classes are registered ahead of it. The two selectors
// are the button actions that recalculateKeyViewLoop looks for.
objc::Class CVICalController::cls() {
    static objc::Class cls = [] {
        CVRegisterCalendarEditorNibs();
        CVCalTaskInterfaceController::cls();
        CVCalEventInterfaceController::cls();
        return objc::ClassBuilder("CVICalController", CVInterfaceItemController::cls())
            .instancesAre<CVICalController>()
            .method("addEvent:", [](CVICalController* self, objc::Object* s) { self->addEvent(s); })
            .method("addTask:", [](CVICalController* self, objc::Object* s) { self->addTask(s); })
            .registerClass();
    }();
    return cls;
}

namespace {
// One deletion after the other: the calendar item and the host's close road may both delete an
// item, and the store is asked once at a time.
const std::shared_ptr<ns::DispatchQueue>& deletionQueue() {
    static const auto queue = ns::DispatchQueue::serial("quenbry.Corvane.calendarItemDeletions");
    return queue;
}
}  // namespace

void CVDeleteCalendarItemInBackground(const CVCalendarItemPtr& item) {
    // Lets callers pass an editor's item() without testing it first.
    if (!item) return;
    // The work keeps the item alive; nobody waits for it.
    deletionQueue()->async([item] { item->deleteFromRemoteStore(); });
}

void CVWaitForCalendarItemDeletions() { deletionQueue()->waitUntilIdle(); }

void CVRegisterCalendarEditorClasses() {
    CVCalAlarmViewController::cls();
    CVICalController::cls();
    // The host's "idle" waits for the deletions handed to the background, and for the calendar
    // store's registration (on the high-priority queue at start-up) that they need.
    static std::once_flag once;
    // Registering the classes again is harmless, but the waiter is to be set a single time.
    std::call_once(once, [] {
        mail::setIdleWaiter("calendar item deletions", [] {
            ns::DispatchQueue::global(ns::DispatchPriority::High)->waitUntilIdle();
            CVWaitForCalendarItemDeletions();
        });
    });
}

// Only takes the views down and cuts the delegate link, so an editor that someone else still holds
// no longer reports here. No item is deleted, and pendingDeletions_ is simply let go.
CVICalController::~CVICalController() {
    for (const auto& editor : itemControllers_) {
        if (editor->view) editor->view->removeFromSuperview();
        editor->setDelegate(nullptr);
    }
}

// ---- Tag data --------------------------------------------------------------------------------------------

void CVICalController::setTagData(const ns::Dictionary& tags) {
    // A dictionary without the key means no linked items. The editors go through dropEditors,
    // which queues no deletion, unlike an empty list given to reconcile.
    auto it = tags.find(kCVICalDataKey);
    if (it == tags.end()) {
        dropEditors();
        reloadAndRetile();
        return;
    }
    const ns::Value& value = it->second;
    if (value.isNull() || CorvaneData::isMultiple(value)) {
        dropEditors();
        return;
    }
    // A value of any other kind leaves the present editors as they are.
    if (!value.isDictionary()) return;
    const ns::Value events = value[kCVICalEventsSubKey], tasks = value[kCVICalToDosSubKey];
    // A sublist that is absent or not an array counts as empty, so the editors of its items are
    // dropped and their items queued for deletion at the next save.
    reconcile(events.isArray() ? events.asArray() : ns::Array{}, tasks.isArray() ? tasks.asArray() : ns::Array{});
    reloadAndRetile();
}

// With no editors the key is still present but holds null, which setTagData reads back as no
// items. Otherwise each sublist appears only if it has entries: two events and no to-do give a
// dictionary with the events key alone.
ns::Dictionary CVICalController::tagData() const {
    if (itemControllers_.empty()) return {{kCVICalDataKey, ns::Value()}};
    ns::Array events, tasks;
    for (const auto& editor : itemControllers_) {
        auto item = editor->item();
        if (!item) continue;
        (editor->isEvent() ? events : tasks).push_back(CVCalendarItemValue(item));
    }
    ns::Dictionary items;
    if (!events.empty()) items[kCVICalEventsSubKey] = ns::Value(events);
    if (!tasks.empty()) items[kCVICalToDosSubKey] = ns::Value(tasks);
    return {{kCVICalDataKey, ns::Value(items)}};
}

// Lets the editors go without touching pendingDeletions_, so their items stay in the store. Each
// editor is closed while its delegate is still set, and cut off afterwards.
void CVICalController::dropEditors() {
    for (const auto& editor : itemControllers_) {
        editor->windowWillClose();
        editor->setDelegate(nullptr);
    }
    itemControllers_.clear();
}

// Matches editors to the given items by identifier. A match keeps its editor and gets the new
// item, an editor without a match is closed and its item queued for deletion, and an item without
// an editor gets a new one.
void CVICalController::reconcile(const ns::Array& events, const ns::Array& tasks) {
    std::map<std::string, CVCalendarItemPtr> given;
    for (const auto* list : {&events, &tasks})
        for (const auto& value : *list)
            if (auto item = itemOf(value))
                if (auto id = item->identifier()) given.emplace(*id, item);
    std::set<std::string> kept;
    std::vector<std::shared_ptr<CVCalItemInterfaceController>> staying;
    // Walking backwards and inserting at the front keeps the order of the editors that stay. With
    // editors A, B, C and a dictionary naming A and C, the walk makes [C], then queues B's item,
    // then makes [A, C].
    for (auto it = itemControllers_.rbegin(); it != itemControllers_.rend(); ++it) {
        auto item = (*it)->representedObject();
        auto id = item ? item->identifier() : std::nullopt;
        auto found = id ? given.find(*id) : given.end();
        if (found != given.end()) {
            (*it)->setRepresentedObject(found->second);
            // Remembered so that the loops below make no second editor for this item.
            kept.insert(*id);
            staying.insert(staying.begin(), *it);
            continue;
        }
        // Deleted only once the window saves: closing without saving keeps the item.
        if (auto original = (*it)->item()) pendingDeletions_.push_back(original);
        (*it)->windowWillClose();
        (*it)->setDelegate(nullptr);
    }
    itemControllers_ = std::move(staying);
    // shared_from_this needs this controller to be owned by a shared_ptr already, so reconcile
    // cannot run from the constructor.
    auto delegate = std::dynamic_pointer_cast<CVCalItemInterfaceControllerDelegate>(shared_from_this());
    for (const auto& value : events) {
        auto event = std::dynamic_pointer_cast<CVCalendarEvent>(itemOf(value));
        // The cast also skips an item of the wrong kind, such as a to-do in the events list. An
        // item without an identifier cannot be matched with a kept editor and so gets a new one.
        if (!event || (event->identifier() && kept.count(*event->identifier()))) continue;
        itemControllers_.push_back(CVCalEventInterfaceController::initWithDelegate(delegate, event));
    }
    for (const auto& value : tasks) {
        auto task = std::dynamic_pointer_cast<CVCalendarTask>(itemOf(value));
        if (!task || (task->identifier() && kept.count(*task->identifier()))) continue;
        itemControllers_.push_back(CVCalTaskInterfaceController::initWithDelegate(delegate, task));
    }
}

// Replaces the list and nothing else: the former editors are not closed or detached, no item is
// queued for deletion and the table is not reloaded.
void CVICalController::setItemControllers(std::vector<std::shared_ptr<CVCalItemInterfaceController>> editors) {
    itemControllers_ = std::move(editors);
}

void CVICalController::tagDataWasCleared() {
    // Empty lists match no editor, so every editor goes and its item waits in pendingDeletions_
    // for the save.
    reconcile({}, {});
    reloadAndRetile();
}

bool CVICalController::changesWillBeSaved() {
    // The items that clearing or a new tag dictionary dropped go now, as the window saves; in the
    // background, since the store looks items up only off the main thread.
    auto pending = std::move(pendingDeletions_);
    // A moved-from vector may hold anything, so it is emptied explicitly; otherwise a second save
    // could ask for the same deletions again.
    pendingDeletions_.clear();
    for (const auto& item : pending) CVDeleteCalendarItemInBackground(item);
    // Each editor first takes in its unsaved state and only then looks at the remote store, so the
    // two calls must stay in this order.
    for (const auto& editor : itemControllers_) {
        editor->changesWillBeSaved();
        editor->updateRemoteStoreIfNecessary();
    }
    if (windowTableView) windowTableView->reloadData();
    return true;
}

void CVICalController::windowWillClose() {
    // Loops over a copy, so an editor that causes the list to change while closing cannot
    // invalidate the iteration.
    for (const auto& editor : std::vector(itemControllers_)) editor->windowWillClose();
}

// ---- Layout ------------------------------------------------------------------------------------------------

void CVICalController::reloadAndRetile() {
    if (windowTableView) windowTableView->reloadData();
    // Runs between the reload and the placing of the row views, because it settles the editors'
    // heights that the rows take.
    retile();
    // The rows' views are there at once, as a view-based table makes them on reload.
    if (windowTableView) windowTableView->tileRowViews();
}

void CVICalController::refreshViews() { reloadAndRetile(); }

// Inside the tagging window the whole window is tiled, since a new height here moves its
// neighbours. Under any other delegate the item view is laid out alone.
void CVICalController::retile() {
    if (windowItemView) windowItemView->setNeedsTiling(true);
    if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(windowDelegate()))
        controller->tile();
    else if (windowItemView)
        tileView(*windowItemView);
}

// Lays out the editors first, because the height of the table, and from it that of the whole item,
// is the sum of theirs up to a maximum.
void CVICalController::tileView(CVItemView& view) {
    CVInterfaceItemController::tileView(view);
    double total = 0;
    std::vector<long> changed;
    for (size_t row = 0; row < itemControllers_.size(); ++row) {
        auto& editor = itemControllers_[row];
        auto shown = editor->visibleView();
        // Measured before and after the editor lays itself out, so the table is told only about
        // rows whose height really changed.
        const double before = shown ? shown->frame().height() : 0;
        editor->tileView();
        const double after = shown ? shown->frame().height() : 0;
        if (after != before) changed.push_back(static_cast<long>(row));
        total += after;
        // Once the sum is over the maximum, further rows cannot change the table's height, so they
        // are left for viewForRow and didAddRowView to tile.
        if (total > kMaximumTableHeight) break;
    }
    if (windowTableView && !changed.empty()) windowTableView->noteHeightOfRowsWithIndexesChanged(changed, false);
    // Rows of 100 and 120 points give a table of 220 and an item of 259. Rows of 100, 120 and 150
    // add up to 370, so the table stops at 350, the item at 389, and the rest is reached by
    // scrolling. Without rows only the margin of 39 remains.
    const double tableHeight = std::min(total, kMaximumTableHeight);
    const double height = tableHeight + kItemMargins;
    if (view.frame().height() != height) view.setFrameSize({view.frame().width(), height});
    // The title and the add buttons along the top, the table under them.
    const double width = view.frame().width();
    // In a flipped view y grows downwards, so the table starts at 33 below the title. Otherwise it
    // starts 6 above the bottom edge, and the same 33 points stay free over it.
    const bool flipped = view.isFlipped();
    if (tableScrollView) tableScrollView->setFrame({{8, flipped ? 33.0 : 6.0}, {width - 16, tableHeight}});
    // The rows take the width beside the scroller, not the scroll view's, or their right ends
    // would be hidden under it.
    if (windowTableView) {
        const double rowWidth = tableScrollView ? tableScrollView->contentSize().width : width - 16;
        windowTableView->setFrameSize({rowWidth, windowTableView->frame().height()});
        windowTableView->sizeLastColumnToFit();
    }
    for (const auto& sub : view.subviews())
        if (sub != tableScrollView) sub->setFrameOrigin({sub->frame().minX(), flipped ? 8.0 : height - 29});
}

// ---- The table ------------------------------------------------------------------------------------------------

std::shared_ptr<appkit::View> CVICalController::viewForRow(long row) {
    // An out-of-range row is logged with the class names of the present editors and answered with
    // null, so a table that is behind the list does not index past its end.
    if (row < 0 || row >= numberOfRows()) {
        std::string list;
        for (const auto& editor : itemControllers_)
            list += (list.empty() ? "" : ", ") + std::string(objc::class_getName(objc::object_getClass(editor.get())));
        ns::SystemLog::log(
            "com.apple.mail", "NSLog",
            "returning invalide Row " + std::to_string(row) + " to table: windowTV\n controllers:(" + list + ")");
        return nullptr;
    }
    auto& editor = itemControllers_[static_cast<size_t>(row)];
    // Tiled here as well, since tileView may have stopped before it reached this row.
    editor->tileView();
    // The row view may not exist yet. Where it does, autoresizing is turned off so that a change
    // of the row's size does not stretch the editor's view, whose layout is the editor's own work.
    if (windowTableView)
        if (auto rowView = windowTableView->rowViewAtRow(row)) rowView->setAutoresizesSubviews(false);
    return editor->isBeingEdited() ? editor->editingView : editor->view;
}

// Reads the height the shown view has now and lays nothing out, so the answer is current only
// after the editor has been tiled.
double CVICalController::heightOfRow(long row) const {
    if (row < 0 || row >= numberOfRows()) return 0;
    auto shown = itemControllers_[static_cast<size_t>(row)]->visibleView();
    return shown ? shown->frame().height() : 0;
}

void CVICalController::didAddRowView(const std::shared_ptr<appkit::View>&, long row) {
    if (row < 0 || row >= numberOfRows()) return;
    itemControllers_[static_cast<size_t>(row)]->tileView();
    recalculateKeyViewLoop();
}

// ---- Adding and deleting ----------------------------------------------------------------------------------------

void CVICalController::addEditor(const std::shared_ptr<CVCalItemInterfaceController>& editor) {
    // Starts editing before the editor joins the list: refreshRow finds no row for it yet and
    // ignores any notice sent meanwhile. The refresh below then shows it in its editing state.
    editor->beginEditing();
    itemControllers_.push_back(editor);
    if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(windowDelegate()))
        controller->refreshViews();
    else
        refreshViews();
    const long row = numberOfRows() - 1;
    if (windowTableView) {
        // Must follow the refresh, as the table knows the new last row only after its reload.
        windowTableView->scrollRowToVisible(row);
        windowTableView->tileRowViews();
    }
    // Gives waiting run loop work one turn before the focus moves to the new editor's first field.
    ns::RunLoop::current().runOnce(0);
    if (windowItemView)
        if (auto window = windowItemView->window()) window->makeFirstResponder(editor->firstKeyView());
}

namespace {
// With the option key held, the subject of the first message becomes the title. Without the key,
// or when the subject is missing, not a string or empty, the localized text for the key is used.
std::string newItemTitle(const ns::Array& details, const char* key, bool option) {
    if (option && !details.empty() && details.front().isDictionary()) {
        const ns::Value subject = details.front()["subject"];
        if (subject.isString() && !subject.asString().empty()) return subject.asString();
    }
    return CVCalEditorString(key);
}

// Looks at the event being handled at this moment, so it has to be asked during the click itself.
// With no current event the answer is false.
bool optionHeld() {
    auto event = appkit::currentEvent();
    return event && (event->modifierFlags() & kOptionKey);
}

// Builds the part that events and to-dos share, from the first message only. The link and the
// calendar are left out rather than stored empty when there is no usable value.
ns::Dictionary newItemDictionary(const ns::Array& details, const char* titleKey, const char* calendarSetting) {
    ns::Dictionary d;
    d[kCVCalendarItemTitleKey] = ns::Value(newItemTitle(details, titleKey, optionHeld()));
    d[kCVCalendarItemStoreType] = ns::Value(std::string("EVENTKIT"));
    d[kCVCalendarItemNotesKey] = ns::Value(std::string());
    if (!details.empty() && details.front().isDictionary()) {
        const ns::Value url = details.front()["message-url"];
        if (url.isString() && !url.asString().empty()) d[kCVCalendarItemUrlKey] = url;
    }
    const ns::Value calendar = CVDefaults::sharedDefaults().defaultForKey(calendarSetting);
    if (calendar.isString() && !calendar.asString().empty()) d[kCVCalendarItemCalendarIdentifierKey] = calendar;
    return d;
}
}  // namespace

void CVICalController::addEvent(objc::Object*) {
    auto d = delegate();
    ns::Dictionary item =
        newItemDictionary(d ? d->messageDetails() : ns::Array{}, "NEW_EVENT", "defaultEventCalendarUid");
    // Taken once, so that the end is reckoned from the very start that is stored. A missing
    // duration setting is passed on as no value, not as zero, which leaves the choice to
    // addEventEnd.
    const ns::Date start = CVCalEditorDates::addEventStart(ns::Clock::now());
    const ns::Value duration = CVDefaults::sharedDefaults().defaultForKey("defaultEventDuration");
    item[kCVEventStartDateKey] = ns::Value(start);
    item[kCVEventEndDateKey] = ns::Value(CVCalEditorDates::addEventEnd(
        start, duration.isNull() ? std::nullopt : std::optional<int64_t>(duration.integerValue())));
    auto event = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(item);
    addEditor(CVCalEventInterfaceController::initWithDelegate(
        std::dynamic_pointer_cast<CVCalItemInterfaceControllerDelegate>(shared_from_this()), event));
}

void CVICalController::addTask(objc::Object*) {
    auto d = delegate();
    const ns::Dictionary item =
        newItemDictionary(d ? d->messageDetails() : ns::Array{}, "NEW_TASK", "defaultTaskCalendarUid");
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(item);
    auto editor = CVCalTaskInterfaceController::initWithDelegate(
        std::dynamic_pointer_cast<CVCalItemInterfaceControllerDelegate>(shared_from_this()), task);
    if (windowTableView) windowTableView->reloadData();
    addEditor(editor);
}

void CVICalController::removeEditor(CVCalItemInterfaceController& editor) {
    auto it = std::find_if(itemControllers_.begin(), itemControllers_.end(),
                           [&](const auto& e) { return e.get() == &editor; });
    if (it == itemControllers_.end()) return;
    // Holds the editor through the rest of the method: erasing it from the list may drop the last
    // other owner, and the reference passed in would then dangle.
    auto keep = *it;
    // The deletion holds the item until it is done; nobody waits for it.
    if (keep->representedObject()) CVDeleteCalendarItemInBackground(keep->item());
    keep->windowWillClose();
    keep->setDelegate(nullptr);
    itemControllers_.erase(it);
    if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(windowDelegate()))
        controller->refreshViews();
    else
        refreshViews();
    // Comes after the erase, so the dictionary the delegate receives no longer has the item.
    if (auto d = delegate()) d->tagDataWasChanged(tagData());
}

void CVICalController::deleteTask(CVCalItemInterfaceController& editor) { removeEditor(editor); }
void CVICalController::deleteEvent(CVCalItemInterfaceController& editor) { removeEditor(editor); }

void CVICalController::tellDelegateDataWasChanged() {
    if (auto d = delegate()) d->tagDataWasChanged(tagData());
}

// ---- The editors' notices ------------------------------------------------------------------------------------------

void CVICalController::refreshRow(CVCalItemInterfaceController& editor, bool ending) {
    // Editors are found by address, and one that is not in the list, because it is not yet added
    // or already removed, is ignored.
    auto it = std::find_if(itemControllers_.begin(), itemControllers_.end(),
                           [&](const auto& e) { return e.get() == &editor; });
    if (it == itemControllers_.end()) return;
    const long row = it - itemControllers_.begin();
    // When editing ends, the editing view is about to be swapped out, so a focused field directly
    // inside it gives up the focus first. Focus anywhere else in the window is left alone.
    if (ending && editor.editingView)
        if (auto window = editor.editingView->window()) {
            std::shared_ptr<appkit::Responder> responder = window->firstResponder();
            // While a text field is being edited, the first responder is the window's shared field
            // editor and not the field. Its client is the field whose superview can be compared.
            if (auto editorView = std::dynamic_pointer_cast<appkit::TextView>(responder);
                editorView && editorView->isFieldEditor())
                responder = editorView->fieldEditorClient();
            auto view = std::dynamic_pointer_cast<appkit::View>(responder);
            if (view && view->superview() == editor.editingView) window->makeFirstResponder(nullptr);
        }
    if (windowTableView) {
        if (auto rowView = windowTableView->rowViewAtRow(row)) rowView->setAutoresizesSubviews(false);
        // The row's new height is announced before the row is reloaded with its other view, and
        // the retile below then fits the table and the window around it.
        windowTableView->noteHeightOfRowsWithIndexesChanged({row}, false);
        windowTableView->reloadRows({row});
    }
    retile();
    if (windowTableView) windowTableView->tileRowViews();
}

void CVICalController::icalItemControllerDidBeginEditing(CVCalItemInterfaceController& editor) {
    refreshRow(editor, false);
}
void CVICalController::icalItemControllerDidEndEditing(CVCalItemInterfaceController& editor) {
    refreshRow(editor, true);
}
void CVICalController::icalItemControllerDidChange(CVCalItemInterfaceController&) { recalculateKeyViewLoop(); }

// ---- Keys ------------------------------------------------------------------------------------------------------------

std::shared_ptr<appkit::View> CVICalController::recalculateKeyViewLoop() {
    // Without a window that has a delegate there is nothing to link, and lastKeyView_ keeps its
    // former value.
    if (!windowItemView || !windowItemView->window() || !windowItemView->window()->delegate()) return nullptr;
    std::shared_ptr<appkit::View> end = windowItemView->lastKeyView();
    for (const auto& sub : windowItemView->subviews()) {
        auto button = std::dynamic_pointer_cast<appkit::Button>(sub);
        if (!button) continue;
        if (button->action() == "addEvent:") windowItemView->setFirstKeyView(button);
        // The old link is cut first, so with no editor open the chain ends at this button instead
        // of leading into fields of an earlier pass.
        if (button->action() == "addTask:") {
            button->setNextKeyView(nullptr);
            end = button;
        }
    }
    // Chains only the editors that are open. With the first and third of three being edited, the
    // add button leads to the first one's fields, its last field to the third's, and the third's
    // last field becomes the end.
    for (const auto& editor : itemControllers_) {
        if (!editor->isBeingEdited()) continue;
        if (end) end->setNextKeyView(editor->firstKeyView());
        if (auto last = editor->recalculateKeyViewLoop()) end = last;
    }
    lastKeyView_ = end;
    return end;
}

void CVICalController::awakeFromNib() {
    CVInterfaceItemController::awakeFromNib();
    if (windowTableView) {
        // This controller owns the table, and the table owns these callbacks. A strong pointer in
        // them would be a cycle that keeps both alive, so each callback locks a weak one and
        // answers with zero or null once the controller is gone.
        std::weak_ptr<CVICalController> weak = self();
        windowTableView->numberOfRows = [weak] {
            auto s = weak.lock();
            return s ? s->numberOfRows() : 0L;
        };
        windowTableView->heightOfRow = [weak](long row) {
            auto s = weak.lock();
            return s ? s->heightOfRow(row) : 0.0;
        };
        windowTableView->viewForRow = [weak](const appkit::TableColumn&, long row) {
            auto s = weak.lock();
            return s ? s->viewForRow(row) : nullptr;
        };
        windowTableView->didAddRowView = [weak](const std::shared_ptr<appkit::View>& rowView, long row) {
            if (auto s = weak.lock()) s->didAddRowView(rowView, row);
        };
        // Reloaded after all the callbacks are set, since the table gets its rows through them.
        windowTableView->reloadData();
    }
    recalculateKeyViewLoop();
}
