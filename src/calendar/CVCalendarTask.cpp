/*
 * Keeps a to-do's due date, completion date and priority, reads and writes them in the serialised
 * forms, and passes pushes and deletes on to the item's store. The base constructor sets the
 * shared fields first, then applyTaskFields reads the three to-do fields, which a merge does
 * again. The setters cut dates to whole seconds and take the item's lock for one field only, so
 * methods that touch several fields go through the accessors and hold no lock themselves.
 */
#include "src/calendar/CVCalendarTask.h"

#include "platform/foundation/Contracts.h"
#include "src/calendar/CVCalendarDateText.h"

namespace {
// Held only to read or write fields: an item never calls out under its lock (a contract).
using CalendarTaskLock = ns::LeafLock<std::mutex>;
}  // namespace

CVCalendarTask::CVCalendarTask(const ns::Dictionary& dictionary) : CVCalendarItem(dictionary) {
    applyTaskFields(dictionary);
    // The default calendar is asked for last, once the base part has set the store and any
    // calendar the dictionary names.
    if (!calendarIdentifier())
        if (auto store = remoteStore()) setCalendarIdentifier(store->defaultTaskCalendarIdentifier());
}

std::shared_ptr<CVCalendarTask> CVCalendarTask::taskWithCorvaneDictionaryRepresentation(
    const ns::Dictionary& dictionary) {
    return std::make_shared<CVCalendarTask>(dictionary);
}

void CVCalendarTask::applyTaskFields(const ns::Dictionary& dictionary) {
    setDueDate(CVCalendarItemDate(dictionary, kCVTaskDueDateKey));
    setCompletionDate(CVCalendarItemDate(dictionary, kCVTaskCompletionDateKey));
    // A missing priority resets to 0. A value of -1 is kept as 18446744073709551615.
    auto priority = dictionary.find(kCVTaskPriorityKey);
    // integerValue clamps and never fails; the unsigned reading keeps its bit pattern.
    setPriority(priority == dictionary.end() ? 0 : static_cast<uint64_t>(priority->second.integerValue()));
}

std::optional<ns::Date> CVCalendarTask::dueDate() const {
    CalendarTaskLock g(lock_);
    return myDueDate_;
}
void CVCalendarTask::setDueDate(std::optional<ns::Date> date) {
    CalendarTaskLock g(lock_);
    myDueDate_ = CVWholeSecondDate(date);
}
std::optional<ns::Date> CVCalendarTask::completionDate() const {
    CalendarTaskLock g(lock_);
    return myCompletionDate_;
}
void CVCalendarTask::setCompletionDate(std::optional<ns::Date> date) {
    CalendarTaskLock g(lock_);
    myCompletionDate_ = CVWholeSecondDate(date);
}
uint64_t CVCalendarTask::priority() const {
    CalendarTaskLock g(lock_);
    return priority_;
}
void CVCalendarTask::setPriority(uint64_t priority) {
    CalendarTaskLock g(lock_);
    priority_ = priority;
}

void CVCalendarTask::addKindKeys(ns::Dictionary& d, bool json) const {
    CVPutCalendarItemDate(d, kCVTaskDueDateKey, dueDate(), json);
    CVPutCalendarItemDate(d, kCVTaskCompletionDateKey, completionDate(), json);
    uint64_t p = priority();
    // Priority 0 is left out, which reads back as 0 because applyTaskFields treats a missing key
    // that way.
    if (!json && p != 0) d[kCVTaskPriorityKey] = p;
}

bool CVCalendarTask::updateFromDictionaryRepresentation(const ns::Dictionary& dictionary) {
    if (!identifierMatches(dictionary)) return false;
    // Comparing the whole form before and after also catches changes in the to-do's own fields,
    // which the item part does not report.
    ns::Dictionary before = corvaneDictionaryRepresentation();
    bool changed = updateItemFromDictionaryRepresentation(dictionary);
    // The to-do's own fields follow the dictionary even when it names another store.
    applyTaskFields(dictionary);
    if (corvaneDictionaryRepresentation() != before) changed = true;
    return changed;
}

std::shared_ptr<CVCalendarItem> CVCalendarTask::copy() const {
    auto task = taskWithCorvaneDictionaryRepresentation(corvaneDictionaryRepresentation());
    // The constructor gives a to-do without a calendar the store's default one, so the calendar is
    // set again to keep none as none.
    task->setCalendarIdentifier(calendarIdentifier());
    return task;
}

bool CVCalendarTask::updateToRemoteStoreImmediately() {
    auto store = remoteStore();
    // Null unless a shared_ptr owns this to-do. The store takes shared owners, so the push is then
    // refused with false.
    auto self = std::static_pointer_cast<CVCalendarTask>(weak_from_this().lock());
    if (!store || !self) return false;
    store->pushTaskUpdates({self});
    return true;
}

bool CVCalendarTask::deleteFromRemoteStore() {
    auto store = remoteStore();
    auto self = std::static_pointer_cast<CVCalendarTask>(weak_from_this().lock());
    if (!store || !self) return false;
    store->deleteTasks({self});
    return true;
}

std::optional<std::string> CVCalendarTask::itemURLString() const {
    auto id = identifier();
    if (!id) return std::nullopt;
    return "x-apple-reminder://" + *id;
}

std::string CVCalendarTask::dateString() const {
    auto due = dueDate();
    return due ? CVCalendarMediumDateString(*due, false) : std::string();
}
