/*
 * Keeps linked to-dos and events in step with the system calendar store. Pushes copy item fields
 * into reminders and events, save and commit them, and put failures on retry lists that the next
 * push takes up. A change notice queues a refresh pass on the serial fetch queue, which copies
 * store changes back into the items and drops links to things that are gone. The rescan builds
 * missing links from the message URLs found in the store. Lookups tell "not there" from "cannot
 * tell" and must run off the main thread, since they may wait for an answer.
 */
#include "src/calendar/CVEventKitCalendarStore.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "platform/foundation/HandedWork.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/foundation/Thread.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/EKCalendarItem+CorvaneAdditions.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CorvaneData.h"

namespace {

constexpr double kYear = 31536000;  // 365 days: no fetch window is longer
// Atomic because setAllTasksTimeout may run while a fetch on another thread reads the value.
std::atomic<double> gAllTasksTimeout{30};

void systemLog(const std::string& line) { ns::SystemLog::log("Corvane", "calendar", line); }

const char* text(const std::optional<std::string>& s) { return s ? s->c_str() : "(null)"; }

// A store item as log lines show it: its title, or "(null)" when there is none.
const char* text(const ek::CalendarItem* item) { return item ? text(item->title()) : "(null)"; }

// For log lines only: the offset, shared UID and absolute date of each alarm, with the last two
// left out when unset.
std::string alarmsText(const ek::CalendarItem& item) {
    ns::Array alarms;
    for (const auto& alarm : item.alarms()) {
        if (!alarm) continue;
        ns::Dictionary entry{{"relativeOffset", ns::Value(alarm->relativeOffset())}};
        if (alarm->sharedUID()) entry["sharedUID"] = ns::Value(*alarm->sharedUID());
        if (alarm->absoluteDate()) entry["absoluteDate"] = ns::Value(*alarm->absoluteDate());
        alarms.push_back(ns::Value(std::move(entry)));
    }
    return ns::Value(std::move(alarms)).description();
}

// The reminder's notes: the to-do's, then the message link with real angle brackets.
std::string notesWithMessageLink(const std::optional<std::string>& notes, const std::optional<std::string>& url) {
    // Turns "message:%3Cab%40c%3E" into "message:<ab%40c>": the first 11 characters are replaced
    // by "message:<" and the last three by ">". Each end is handled by itself, other escapes stay,
    // and only upper-case hex digits match. The link goes on its own line after the notes; without
    // notes it is the whole text.
    std::string out = notes.value_or("");
    std::string link = url.value_or("");
    if (link.rfind("message:%3C", 0) == 0) link = "message:<" + link.substr(11);
    if (link.size() >= 3 && link.compare(link.size() - 3, 3, "%3E") == 0) link = link.substr(0, link.size() - 3) + ">";
    if (!link.empty()) {
        if (!out.empty()) out += "\n";
        out += link;
    }
    return out;
}

std::optional<ns::Date> dueDateOf(const ek::Reminder& reminder) {
    if (!reminder.dueDateComponents()) return std::nullopt;
    return ek::dateFromComponents(*reminder.dueDateComponents());
}

std::optional<std::string> strippedNotes(const ek::Reminder& reminder) {
    if (!reminder.notes()) return std::nullopt;
    return CVNotesWithoutMessageLink(*reminder.notes());
}

std::map<std::string, std::shared_ptr<ek::Alarm>> alarmsBySharedUID(const ek::CalendarItem& item) {
    std::map<std::string, std::shared_ptr<ek::Alarm>> out;
    // Alarms without a shared UID are left out, as nothing could match them by identifier. If two
    // share a UID, the later one wins.
    for (const auto& alarm : item.alarms())
        if (alarm && alarm->sharedUID()) out[*alarm->sharedUID()] = alarm;
    return out;
}

template <class To, class From>
std::vector<std::shared_ptr<To>> itemsOf(const std::optional<std::vector<std::shared_ptr<From>>>& list) {
    // Entries that are null or of another kind fail the cast and are skipped, and an absent list
    // gives an empty result, so callers need no checks of their own.
    std::vector<std::shared_ptr<To>> out;
    if (list)
        for (const auto& item : *list)
            if (auto typed = std::dynamic_pointer_cast<To>(item)) out.push_back(typed);
    return out;
}

CVCalendarItemList without(const CVCalendarItemList& list,
                           const std::vector<std::shared_ptr<CVCalendarItem>>& removed) {
    // Removes by identity, not by equal identifiers. The list holds interface pointers and the
    // removed items are CVCalendarItem pointers, so both sides are brought to CVCalendarItem
    // before the addresses are compared; the raw addresses of two base types need not agree.
    CVCalendarItemList out;
    for (const auto& item : list) {
        bool gone = false;
        for (const auto& r : removed)
            gone |= static_cast<const void*>(r.get()) ==
                    static_cast<const void*>(dynamic_cast<CVCalendarItem*>(item.get()));
        if (!gone) out.push_back(item);
    }
    return out;
}

}  // namespace

// Takes over the store alarm's kind and time and tells whether anything differed. An absolute date
// wins over the relative offset, which is then ignored. Without a sound name only a sound alarm
// changes its type; another type is kept. The refresh relies on the result to decide whether the
// item has to be updated and saved.
bool updateFromEKAlarm(CVCalendarAlarm& alarm, const ek::Alarm& storeAlarm) {
    bool changed = false;
    if (alarm.alarmType() == kCVAlarmTypeSound && !storeAlarm.soundName()) {
        alarm.setAlarmType(kCVAlarmTypeMessage);
        changed = true;
    } else if (alarm.alarmType() != kCVAlarmTypeSound && storeAlarm.soundName()) {
        alarm.setAlarmType(kCVAlarmTypeSound);
        changed = true;
    }
    if (storeAlarm.absoluteDate()) {
        if (alarm.absoluteTime() != storeAlarm.absoluteDate()) {
            alarm.setAbsoluteTime(storeAlarm.absoluteDate());
            alarm.setTriggerType(kCVTriggerAbsolute);
            changed = true;
        }
    } else if (alarm.triggerType() == kCVTriggerAbsolute || alarm.relativeOffset() != storeAlarm.relativeOffset()) {
        alarm.setRelativeOffset(storeAlarm.relativeOffset());
        changed = true;
    }
    CVLog("logCalendarActivity", "alarm updateFromEKAlarm: %s", alarm.description().c_str());
    return changed;
}

CVEventKitCalendarStore::CVEventKitCalendarStore(std::shared_ptr<ek::EventStore> storeManager)
    : storeManager_(std::move(storeManager)),
      fetchQueue_(ns::DispatchQueue::serial(kFetchQueueLabel)),
      changeRelay_(std::make_shared<ChangeRelay>()) {
    // Access is asked for at once, but the callback only logs the answer. The lookups and full
    // fetches check access for themselves when they run.
    for (auto type : {ek::EntityType::Reminder, ek::EntityType::Event})
        storeManager_->requestAccessToEntityType(type, [type](bool granted) {
            CVLog("logCalendarActivity", "%s access: %d", type == ek::EntityType::Reminder ? "reminder" : "event",
                  granted ? 1 : 0);
        });
    auto& center = ns::NotificationCenter::defaultCenter();
    const ek::EventStore* sender = storeManager_.get();
    // The observer holds the relay, not the store, so a late notice finds either a live pointer or
    // null. The relay's lock stays held during delivery, which lets the destructor wait for it.
    // The pointer is still null here; make() sets it.
    auto deliver = [relay = changeRelay_](const ns::Notification&) {
        std::lock_guard hold(relay->lock);
        if (relay->store) relay->store->eventStoreReceivedChangeNotification();
    };
    changeObserver_ =
        ns::ScopedObserver(center, center.addObserver(ek::EKEventStoreChangedNotification, std::move(deliver), sender));
}

// Stores have to come from here to hear of changes, because one built directly has no pointer in
// its relay. The constructor cannot set it: a notice could then arrive before a shared_ptr owns
// the store, and weak_from_this would give nothing to queue the refresh with.
std::shared_ptr<CVEventKitCalendarStore> CVEventKitCalendarStore::make(std::shared_ptr<ek::EventStore> storeManager) {
    auto store = std::make_shared<CVEventKitCalendarStore>(std::move(storeManager));
    std::lock_guard hold(store->changeRelay_->lock);
    store->changeRelay_->store = store.get();
    return store;
}

CVEventKitCalendarStore::~CVEventKitCalendarStore() {
    // The order matters: first no new notices, then no pointer for a notice already under way,
    // then the queue drained, so that no refresh is still running when the members go.
    changeObserver_.reset();
    {
        std::lock_guard hold(changeRelay_->lock);  // waits for a notice being delivered
        changeRelay_->store = nullptr;
    }
    fetchQueue_->waitUntilIdle();
}

std::shared_ptr<CVEventKitCalendarStore> CVEventKitCalendarStore::defaultStore() {
    // Created on first use and kept until the process ends; the language guards the first call
    // against races. Creating it also asks for access to reminders and events.
    static std::shared_ptr<CVEventKitCalendarStore> shared = CVEventKitCalendarStore::make(ek::EventStore::create());
    return shared;
}

namespace {

// Each schedule and each cancel moves the generation on, so a registration that was scheduled
// before a cancel finds it moved and does nothing.
std::mutex gRegistrationLock;
uint64_t gRegistrationGeneration = 0;
std::weak_ptr<CVEventKitCalendarStore> gRegisteredStore;

}  // namespace

// Registration goes through the main queue and on to a high-priority one, so it happens some time
// after this returns. If a schedule gives generation 1 and a cancel moves it to 2, the job holding
// 1 stops. Of two schedules in quick succession, the first job stops as well once the second has
// moved the number on.
void CVEventKitCalendarStore::scheduleRegistration() {
    uint64_t generation = 0;
    {
        std::lock_guard g(gRegistrationLock);
        generation = ++gRegistrationGeneration;
    }
    ns::DispatchQueue::main()->async([generation] {
        ns::DispatchQueue::global(ns::DispatchPriority::High)->async([generation] {
            // Held through the registration, so a cancel comes either before it, and moves the
            // generation, or after it, and finds the store to unregister.
            std::lock_guard g(gRegistrationLock);
            if (generation != gRegistrationGeneration) return;
            auto store = defaultStore();
            CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store);
            gRegisteredStore = store;
        });
    });
}

void CVEventKitCalendarStore::cancelRegistration() {
    std::lock_guard g(gRegistrationLock);
    ++gRegistrationGeneration;
    // The weak reference is emptied as it is read, so a second cancel has nothing left to
    // unregister.
    if (auto store = std::exchange(gRegisteredStore, {}).lock())
        CVRemoteCalendarStore::unregisterIdentifier("EVENTKIT", store.get());
}

void CVEventKitCalendarStore::setAllTasksTimeout(double seconds) { gAllTasksTimeout = seconds; }

std::optional<std::string> CVEventKitCalendarStore::defaultTaskCalendarIdentifier() const {
    auto cal = storeManager_->defaultCalendarForNewReminders();
    return cal ? std::optional(cal->calendarIdentifier()) : std::nullopt;
}

std::optional<std::string> CVEventKitCalendarStore::defaultEventCalendarIdentifier() const {
    auto cal = storeManager_->defaultCalendarForNewEvents();
    return cal ? std::optional(cal->calendarIdentifier()) : std::nullopt;
}

// ---- Lookups ----

CVCalendarLookup<ek::Reminder> CVEventKitCalendarStore::lookUpTask(const std::string& identifier) {
    // The result has two parts: available false means it cannot be told whether the reminder
    // exists, while available true without an item means it was not found. The main thread is
    // refused because the fallback below can block for the whole fetch timeout.
    if (ns::Thread::isMainThread()) {
        systemLog("-[CVEventKitCalendarStore remoteTaskForIdentifier:] Must be called off the main thread");
        return {nullptr, false};
    }
    if (!storeManager_->hasAccessToEntityType(ek::EntityType::Reminder)) return {nullptr, false};
    auto found = std::dynamic_pointer_cast<ek::Reminder>(storeManager_->calendarItemWithIdentifier(identifier));
    if (!found) {
        CVLogBug(1306, "item not found: %s", identifier.c_str());
        // The direct lookup missed, so the full list of reminders is searched. A fetch that fails
        // gives "cannot tell" and not "gone"; otherwise a refresh would drop the link after a mere
        // timeout.
        auto all = allTasks();
        if (!all) return {nullptr, false};
        auto match = std::find_if(all->begin(), all->end(), [&](const auto& reminder) {
            return reminder->calendarItemIdentifier() == identifier;
        });
        if (match != all->end()) found = *match;
    }
    CVLogBug(1306, "item found: %s --> %s", identifier.c_str(), text(found.get()));
    return {found, true};
}

CVCalendarLookup<ek::Event> CVEventKitCalendarStore::lookUpEvent(const std::string& identifier) {
    if (ns::Thread::isMainThread()) {
        systemLog("-[CVEventKitCalendarStore remoteEventForIdentifier:] Must be called off the main thread");
        return {nullptr, false};
    }
    if (!storeManager_->hasAccessToEntityType(ek::EntityType::Event)) return {nullptr, false};
    CVCalendarLookup<ek::Event> lookup{
        std::dynamic_pointer_cast<ek::Event>(storeManager_->calendarItemWithIdentifier(identifier)), true};
    if (!lookup.item) {
        CVLogBug(1306, "item not found: %s", identifier.c_str());
        // The search result replaces the whole lookup, availability included, so access lost in
        // between reads as "cannot tell".
        lookup = searchForEventWithCalendarItemIdentifier(identifier);
    }
    CVLogBug(1306, "item found: %s --> %s", identifier.c_str(), text(lookup.item.get()));
    return lookup;
}

std::shared_ptr<void> CVEventKitCalendarStore::remoteTaskForIdentifier(const std::string& identifier) {
    return lookUpTask(identifier).item;
}

std::shared_ptr<void> CVEventKitCalendarStore::remoteEventForIdentifier(const std::string& identifier) {
    return lookUpEvent(identifier).item;
}

std::shared_ptr<void> CVEventKitCalendarStore::remoteItemForIdentifier(const std::string& identifier) {
    if (ns::Thread::isMainThread()) {
        systemLog("-[CVEventKitCalendarStore remoteItemForIdentifier:] Must be called off the main thread");
        return nullptr;
    }
    return lookUpEvent(identifier).item;
}

bool CVEventKitCalendarStore::itemExistsForIdentifier(const std::string& identifier) {
    // Asks the store once, on whatever thread, without the wider search of the lookups. A false
    // here therefore does not prove that lookUpTask or lookUpEvent would find nothing.
    return storeManager_->calendarItemWithIdentifier(identifier) != nullptr;
}

std::optional<std::vector<std::shared_ptr<ek::Reminder>>> CVEventKitCalendarStore::allTasks() {
    if (!storeManager_->hasAccessToEntityType(ek::EntityType::Reminder)) return std::nullopt;
    storeManager_->refreshSourcesIfNecessary();
    if (storeManager_->respondsToAllReminders()) return storeManager_->allReminders();
    // The answer arrives on another thread; the state is shared so a late answer finds it alive.
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::vector<std::shared_ptr<ek::Reminder>>> found;
    };
    auto wait = std::make_shared<Wait>();
    storeManager_->fetchRemindersMatchingPredicate(storeManager_->calendarsForEntityType(ek::EntityType::Reminder),
                                                   [wait](std::vector<std::shared_ptr<ek::Reminder>> found) {
                                                       std::lock_guard g(wait->m);
                                                       wait->found = std::move(found);
                                                       wait->cv.notify_all();
                                                   });
    // Locked only after the fetch has been started, so a store that answers on this very thread
    // can still take the mutex. After the timeout, 30 seconds unless changed, the caller gets
    // none, which lookUpTask passes on as "cannot tell".
    std::unique_lock g(wait->m);
    if (!ns::waitForWork(g, wait->cv, gAllTasksTimeout.load(), [&] { return wait->found.has_value(); })) {
        CVLog("logCalendarActivity", "allTasks: the calendar store did not answer in time");
        return std::nullopt;
    }
    return std::move(wait->found);
}

namespace {

// The windows in the order 0, +1, -1, +2, -2, +3, -3 years from now.
template <class Visit>
bool forEachYearWindow(ek::EventStore& store, Visit visit) {
    auto calendars = store.calendarsForEntityType(ek::EntityType::Event);
    ns::Date now = ns::Clock::now();
    // Window k runs from k to k + 1 years from now: k = 0 is the coming year, k = -1 the past one.
    // Together the windows cover three years back to four years ahead. The nearest come first, so
    // a search that stops at its first hit tends to end early, and the clock is read once, so
    // neighbouring windows meet without a gap.
    for (int k : {0, 1, -1, 2, -2, 3, -3}) {
        ns::Date start{now.seconds + k * kYear}, end{now.seconds + (k + 1) * kYear};
        if (visit(store.eventsMatchingPredicate(start, end, calendars))) return true;
    }
    return false;
}

}  // namespace

std::optional<std::vector<std::shared_ptr<ek::Event>>> CVEventKitCalendarStore::allEvents() {
    if (!storeManager_->hasAccessToEntityType(ek::EntityType::Event)) return std::nullopt;
    storeManager_->refreshSourcesIfNecessary();
    std::map<std::string, std::shared_ptr<ek::Event>> seen;  // an event spanning two windows counts once
    forEachYearWindow(*storeManager_, [&](const std::vector<std::shared_ptr<ek::Event>>& events) {
        // emplace keeps the first event seen for an identifier, so one met again in a later window
        // does not replace it. Returning false makes the walk go on to the last window.
        for (const auto& e : events) seen.emplace(e->calendarItemIdentifier().value_or(""), e);
        return false;
    });
    std::vector<std::shared_ptr<ek::Event>> out;
    for (auto& [id, e] : seen) out.push_back(e);
    return out;
}

CVCalendarLookup<ek::Event> CVEventKitCalendarStore::searchForEventWithCalendarItemIdentifier(
    const std::string& identifier) {
    if (!storeManager_->hasAccessToEntityType(ek::EntityType::Event)) return {nullptr, false};
    std::shared_ptr<ek::Event> hit;
    // A hit returns true and ends the walk, so the remaining windows are not fetched. Finding no
    // hit still counts as available.
    forEachYearWindow(*storeManager_, [&](const std::vector<std::shared_ptr<ek::Event>>& events) {
        for (const auto& e : events)
            if (e->calendarItemIdentifier() == identifier) {
                hit = e;
                return true;
            }
        return false;
    });
    return {hit, true};
}

// ---- Push ----

template <class Item>
void CVEventKitCalendarStore::queueRetry(const std::shared_ptr<Item>& item) {
    // The lists hold weak references, so waiting for a retry does not keep an item alive that its
    // record has dropped.
    std::lock_guard g(retryLock_);
    if constexpr (std::is_same_v<Item, CVCalendarTask>)
        taskRetries_.push_back(item);
    else
        eventRetries_.push_back(item);
}

template <class Item>
std::vector<std::shared_ptr<Item>> CVEventKitCalendarStore::withRetries(
    const std::vector<std::shared_ptr<Item>>& items) {
    // Empties the retry list and puts what is still due before the given items. With retries A and
    // B and given items B and C the result is A, B, C. Items that are gone or no longer have the
    // queued status are left out. Whatever fails again has to be put back with queueRetry, since
    // nothing stays in the list.
    std::vector<std::weak_ptr<Item>> retries;
    {
        // The lock covers only the swap. An item's status has a lock of its own and is read after
        // this one is released.
        std::lock_guard g(retryLock_);
        if constexpr (std::is_same_v<Item, CVCalendarTask>)
            retries.swap(taskRetries_);
        else
            retries.swap(eventRetries_);
    }
    std::vector<std::shared_ptr<Item>> out;
    for (const auto& weak : retries)
        if (auto item = weak.lock(); item && item->remoteStatus() == kCVRemoteStatusQueued &&
                                     std::find(items.begin(), items.end(), item) == items.end())
            out.push_back(item);
    out.insert(out.end(), items.begin(), items.end());
    return out;
}

void CVEventKitCalendarStore::pushTaskUpdates(const std::vector<std::shared_ptr<CVCalendarTask>>& given) {
    // The push has two steps: each reminder is saved without a commit, then one commit writes them
    // together. This list remembers which to-do belongs to which reminder until the commit
    // succeeds.
    struct Saved {
        std::shared_ptr<CVCalendarTask> task;
        std::shared_ptr<ek::Reminder> reminder;
        bool isNew;
    };
    std::vector<Saved> saved;
    for (const auto& task : withRetries(given)) {
        auto calendarId = task->calendarIdentifier();
        auto calendar = calendarId ? storeManager_->calendarWithIdentifier(*calendarId) : nullptr;
        // A to-do whose calendar is missing or unknown to the store is skipped and not queued for
        // a retry.
        if (!calendar) {
            CVLogAlways("not pushing task %s: no calendar %s the store knows", text(task->identifier()),
                        text(calendarId));
            continue;
        }
        auto lookup = task->identifier() ? lookUpTask(*task->identifier()) : CVCalendarLookup<ek::Reminder>{};
        // Without a sure answer, a new reminder might duplicate one that exists, so the to-do
        // waits for the next push.
        if (!lookup.available) {
            CVLog("logCalendarActivity", "not pushing task %s: reminders cannot be looked up",
                  text(task->identifier()));
            queueRetry(task);
            continue;
        }
        // Also true when the to-do has an identifier the store no longer finds. It then gets a
        // fresh reminder and, after the commit, that one's identifier.
        bool isNew = !lookup.item;
        auto reminder = isNew ? storeManager_->newReminder() : lookup.item;
        CVLog("logCalendarActivity", "pushing task update for item %s %s\n\t\tremoteItem: %s", text(task->title()),
              text(task->identifier()), text(reminder.get()));
        reminder->setCalendar(calendar);
        reminder->setTitle(task->title());
        reminder->setNotes(notesWithMessageLink(task->notes(), task->URL()));
        auto alarms = task->alarms();
        // Only the first alarm of a to-do is pushed. No alarms, or a first one of type none,
        // clears those of the reminder. Otherwise the reminder's first alarm is updated in place,
        // after one has been added if it had none.
        if (!alarms || alarms->empty() || !alarms->front() || alarms->front()->alarmType() == kCVAlarmTypeNone) {
            reminder->setAlarms({});
        } else {
            if (reminder->alarms().empty()) reminder->addAlarm(ek::Alarm::alarmWithRelativeOffset(0));
            updateFromCVCalendarAlarm(*reminder->alarms().front(), *alarms->front());
        }
        reminder->setURL(task->URL());
        reminder->setPriority(task->priority());
        if (auto due = task->dueDate()) {
            // Reminders get the day alone: a due date of 5 March 14:30 is stored as 5 March
            // without a time, and dueDateOf later builds the date from those components.
            ns::DateComponents c = ns::components(*due, "");
            reminder->setDueDateComponents(ek::DateComponents::dayOnly(c.year, c.month, c.day));
        } else {
            reminder->setDueDateComponents(std::nullopt);
        }
        reminder->setCompletionDate(task->completionDate());
        std::string error;
        // The false leaves the commit to the end of the loop. A reminder that fails here does not
        // enter the saved list, so its to-do is queued by itself and the others go on.
        if (!storeManager_->saveReminder(*reminder, false, &error)) {
            CVLogAlways("saving reminder for task %s failed: %s", text(task->identifier()), error.c_str());
            queueRetry(task);
            continue;
        }
        saved.push_back({task, reminder, isNew});
    }
    if (saved.empty()) return;
    std::string error;
    if (!storeManager_->commit(&error)) {
        CVLogAlways("committing %zu reminders failed: %s", saved.size(), error.c_str());
        // The reminders share one commit, so the reset throws away their pending changes together
        // and each to-do of the batch goes back to the retry list.
        storeManager_->reset();
        for (const auto& s : saved) queueRetry(s.task);
        return;
    }
    // Only a committed reminder hands its identifier to the to-do.
    for (const auto& s : saved) {
        // setIdentifier makes the owner save even for an equal value, so it is called only when
        // the reminder is new.
        if (s.isNew) s.task->setIdentifier(s.reminder->calendarItemIdentifier());
        s.task->setLastSynchronizationTime(s.reminder->lastModifiedDate());
        s.task->setRemoteStatus(kCVRemoteStatusInStep);
    }
}

// Unlike the to-dos, each event is saved and committed by itself, so the reset after a failure
// does not discard the changes of another event in the list. The item's alarm list and identifier
// are touched only after its own commit.
void CVEventKitCalendarStore::pushEventsUpdates(const std::vector<std::shared_ptr<CVCalendarEvent>>& given) {
    for (const auto& event : withRetries(given)) {
        auto calendarId = event->calendarIdentifier();
        auto calendar = calendarId ? storeManager_->calendarWithIdentifier(*calendarId) : nullptr;
        if (!calendar) {
            CVLogAlways("not pushing event %s: no calendar %s the store knows", text(event->identifier()),
                        text(calendarId));
            continue;
        }
        auto lookup = event->identifier() ? lookUpEvent(*event->identifier()) : CVCalendarLookup<ek::Event>{};
        if (!lookup.available) {
            CVLog("logCalendarActivity", "not pushing event %s: events cannot be looked up", text(event->identifier()));
            queueRetry(event);
            continue;
        }
        bool isNew = !lookup.item;
        auto storeEvent = isNew ? storeManager_->newEvent() : lookup.item;
        CVLog("logCalendarActivity", "pushing event update for item %s %s\n\t\tremoteItem: %s", text(event->title()),
              ns::Value(event->corvaneDictionaryRepresentation()).description().c_str(), text(storeEvent.get()));
        storeEvent->setCalendar(calendar);
        storeEvent->setAllDay(event->allDay());
        storeEvent->setNotes(event->notes());
        storeEvent->setURL(event->URL());
        storeEvent->setTitle(event->title());
        storeEvent->setStartDate(event->startDate());
        storeEvent->setEndDate(event->endDate());
        storeEvent->setLocation(event->location());

        auto indexed = alarmsBySharedUID(*storeEvent);
        // A new event is emptied first, so that it ends up with just the alarms added below.
        if (isNew) storeEvent->setAlarms({});
        std::vector<CVCalendarAlarmRef> kept;
        std::vector<std::pair<CVCalendarAlarmRef, std::string>> newIds;
        for (const auto& alarm : event->alarms().value_or(std::vector<CVCalendarAlarmRef>{})) {
            if (!alarm) continue;
            auto id = alarm->identifier();
            // A new event has nothing to match, whatever identifiers the item's alarms carry from
            // an earlier event, so its live alarms are added afresh.
            auto found = id && !isNew ? indexed.find(*id) : indexed.end();
            // An alarm of type none or pending delete is taken out of the event and does not enter
            // the kept list, so it leaves the item as well once the commit is through.
            if (alarm->alarmType() == kCVAlarmTypeNone || alarm->alarmType() == kCVAlarmTypePendingDelete) {
                if (found != indexed.end()) storeEvent->removeAlarm(found->second);
                continue;
            }
            std::shared_ptr<ek::Alarm> storeAlarm;
            if (found != indexed.end()) {
                storeAlarm = found->second;
            } else {
                storeAlarm = ek::Alarm::alarmWithRelativeOffset(0);
                storeEvent->addAlarm(storeAlarm);
                // The new UID is noted here and handed to the alarm after the commit, so a failed
                // save leaves the alarm's identifier as it was.
                newIds.emplace_back(alarm, *storeAlarm->sharedUID());
            }
            updateFromCVCalendarAlarm(*storeAlarm, *alarm);
            kept.push_back(alarm);
        }
        std::string error;
        // The second call runs only if the first succeeds: a failed save is not followed by a
        // commit, and the error text logged is that of the step that failed.
        bool ok =
            storeManager_->saveEvent(*storeEvent, ek::Span::ThisEvent, false, &error) && storeManager_->commit(&error);
        if (!ok) {
            CVLogAlways("saving event %s failed: %s", text(event->identifier()), error.c_str());
            storeManager_->reset();
            queueRetry(event);
            continue;
        }
        for (const auto& [alarm, id] : newIds) alarm->setIdentifier(id);
        // An item without an alarm list keeps none, and one whose last alarm went gets an empty
        // list. With alarms A and B, B pending delete, kept is just A, which differs from the
        // current list and is stored. A list equal to kept is not written again.
        auto current = event->alarms();
        if (kept.empty())
            event->setAlarms(current ? std::optional(std::vector<CVCalendarAlarmRef>{}) : std::nullopt);
        else if (!current || *current != kept)
            event->setAlarms(kept);
        if (isNew) event->setIdentifier(storeEvent->calendarItemIdentifier());
        event->setLastSynchronizationTime(storeEvent->lastModifiedDate());
        CVLog("logCalendarActivity", "Push remote Event : %s\n\tAlarms:%s", text(storeEvent->title()),
              alarmsText(*storeEvent).c_str());
        event->setRemoteStatus(kCVRemoteStatusInStep);
    }
}

// ---- Refresh ----

CVCalendarFetchResult CVEventKitCalendarStore::fetchTaskUpdates(const std::shared_ptr<CorvaneData>& record) {
    // Brings the record's to-dos of this store up to date from their reminders. storeItems gets
    // those whose link stays, removedItems those whose reminder is gone, and changedItems, a part
    // of storeItems, those that took over new values. To-dos of other stores appear in none of
    // them.
    CVCalendarFetchResult result;
    auto tasks = itemsOf<CVCalendarTask>(record->tasks());
    for (const auto& task : tasks) {
        if (task->remoteStore().get() != this) continue;
        int32_t status = task->remoteStatus();
        // Local changes that are not pushed yet come first: taking over the store's values now
        // would overwrite them.
        if (status == kCVRemoteStatusNew || status == kCVRemoteStatusQueued || !task->identifier()) {
            result.storeItems.push_back(task);
            continue;
        }
        CVLog("logCalendarActivity", "getting taskWithIdentifier:%s", task->identifier()->c_str());
        auto lookup = lookUpTask(*task->identifier());
        CVLog("logCalendarActivity", "remoteTask: %s", text(lookup.item.get()));
        if (!lookup.available) {
            // Cannot tell whether it is gone: the link stays.
            result.storeItems.push_back(task);
            continue;
        }
        if (!lookup.item) {
            result.removedItems.push_back(task);
            task->setRemoteStatus(kCVRemoteStatusMissing);
            continue;
        }
        const ek::Reminder& reminder = *lookup.item;
        result.storeItems.push_back(task);
        bool changed = !isEqualToCVCalendarTask(reminder, *task);
        auto alarms = task->alarms();
        if (reminder.alarms().empty()) {
            if (alarms) {
                task->setAlarms(std::nullopt);
                changed = true;
            }
        } else {
            // The reminder has an alarm and the to-do none, so a message alarm is made for
            // updateFromEKAlarm to fill. The list is read again because the local copy was taken
            // before the alarm was set.
            if (!alarms || alarms->empty()) {
                auto alarm = CVCalendarAlarm::alarm();
                alarm->setAlarmType(kCVAlarmTypeMessage);
                task->setAlarms(std::vector<CVCalendarAlarmRef>{alarm});
                alarms = task->alarms();
            }
            if (updateFromEKAlarm(*alarms->front(), *reminder.alarms().front())) changed = true;
        }
        // Unchanged to-dos stop here, which spares the record a save and keeps them out of
        // changedItems.
        if (!changed) continue;
        CVLog("logCalendarActivity", "changed task: %s %s", text(reminder.calendarItemIdentifier()),
              text(reminder.title()));
        task->setTitle(reminder.title());
        task->setCalendarIdentifier(reminder.calendar() ? std::optional(reminder.calendar()->calendarIdentifier())
                                                        : std::nullopt);
        task->setURL(reminder.URL());
        task->setNotes(strippedNotes(reminder));
        task->setDueDate(dueDateOf(reminder));
        task->setCompletionDate(reminder.completionDate());
        task->setPriority(reminder.priority());
        task->setRemoteStatus(kCVRemoteStatusInStep);
        record->saveLocallyForReason("Task");
        result.changedItems.push_back(task);
    }
    // The record's list is read again here and only the missing items are taken out, so anything
    // else that is now in it stays. One write covers all removals of the pass.
    if (!result.removedItems.empty())
        record->setTasks(without(record->tasks().value_or(CVCalendarItemList{}), result.removedItems));
    return result;
}

CVCalendarFetchResult CVEventKitCalendarStore::fetchEventUpdates(const std::shared_ptr<CorvaneData>& record) {
    // Sorts the events into the same three lists as the to-dos, but matches alarms one by one
    // through their shared UID instead of looking at the first alone.
    CVCalendarFetchResult result;
    for (const auto& event : itemsOf<CVCalendarEvent>(record->events())) {
        if (event->remoteStore().get() != this) continue;
        int32_t status = event->remoteStatus();
        if (status == kCVRemoteStatusNew || status == kCVRemoteStatusQueued || !event->identifier()) {
            result.storeItems.push_back(event);
            continue;
        }
        const std::string identifier = *event->identifier();
        CVLog("logCalendarActivity", "getting eventWithIdentifier:%s", identifier.c_str());
        // The store's own event lookup comes first. lookUpEvent, with its access check and year
        // search, is the fallback and decides whether a miss means "gone" or "cannot tell".
        CVCalendarLookup<ek::Event> lookup{storeManager_->eventWithIdentifier(identifier), true};
        if (!lookup.item) {
            CVLog("logCalendarActivity", "no remote item -- trying calendarItem %s", identifier.c_str());
            lookup = lookUpEvent(identifier);
        }
        // Refreshed before anything is compared, so that the comparison does not run on stale
        // values held by the event object.
        if (lookup.item) storeManager_->refresh(*lookup.item);
        CVLog("logCalendarActivity", "remoteEvent: %s", text(lookup.item.get()));
        if (!lookup.available) {
            result.storeItems.push_back(event);
            continue;
        }
        if (!lookup.item) {
            CVLog("logCalendarActivity", "No EKEvent found!  removing event from message: %s",
                  text(event->identifier()));
            result.removedItems.push_back(event);
            event->setRemoteStatus(kCVRemoteStatusMissing);
            continue;
        }
        const ek::Event& storeEvent = *lookup.item;
        result.storeItems.push_back(event);
        auto calendarId =
            storeEvent.calendar() ? std::optional(storeEvent.calendar()->calendarIdentifier()) : std::nullopt;
        // Store dates are cut to the whole second first: 12:00:00.7 matches a held 12:00:00, where
        // a plain comparison would report a change on each pass. An event without a calendar
        // counts as changed.
        bool changed = !(calendarId && event->calendarIdentifier() == calendarId) ||
                       event->title() != storeEvent.title() || event->URL() != storeEvent.URL() ||
                       event->startDate() != CVWholeSecondDate(storeEvent.startDate()) ||
                       event->endDate() != CVWholeSecondDate(storeEvent.endDate()) ||
                       event->notes() != storeEvent.notes() || event->location() != storeEvent.location();
        CVLog("logCalendarActivity", "remote Event : %s\n\tAlarms:%s", text(storeEvent.title()),
              alarmsText(storeEvent).c_str());
        auto indexed = alarmsBySharedUID(storeEvent);
        std::vector<CVCalendarAlarmRef> kept;
        auto current = event->alarms();
        for (const auto& alarm : current.value_or(std::vector<CVCalendarAlarmRef>{})) {
            auto id = alarm ? alarm->identifier() : std::nullopt;
            auto found = id ? indexed.find(*id) : indexed.end();
            // An alarm without an identifier, or with one the event no longer has, does not reach
            // the kept list and so leaves the item.
            if (found == indexed.end()) continue;
            if (updateFromEKAlarm(*alarm, *found->second)) changed = true;
            kept.push_back(alarm);
        }
        // The lists are compared by their alarm pointers, so a dropped alarm shows as a
        // difference. When none is left, the item goes back to having no alarm list.
        if (current && *current != kept) {
            changed = true;
            event->setAlarms(kept.empty() ? std::nullopt : std::optional(kept));
        }
        if (!changed) continue;
        CVLog("logCalendarActivity", "changed Event: %s %s", text(storeEvent.calendarItemIdentifier()),
              text(storeEvent.title()));
        event->setCalendarIdentifier(calendarId);
        event->setAllDay(storeEvent.isAllDay());
        event->setStartDate(storeEvent.startDate());
        event->setEndDate(storeEvent.endDate());
        event->setTitle(storeEvent.title());
        event->setURL(storeEvent.URL());
        event->setNotes(storeEvent.notes());
        event->setLocation(storeEvent.location());
        event->setRemoteStatus(kCVRemoteStatusInStep);
        record->saveLocallyForReason("Event");
        result.changedItems.push_back(event);
    }
    if (!result.removedItems.empty())
        record->setEvents(without(record->events().value_or(CVCalendarItemList{}), result.removedItems));
    return result;
}

std::shared_ptr<void> CVEventKitCalendarStore::fetchTaskUpdatesForCorvaneData(
    const std::shared_ptr<CorvaneData>& record) {
    // Handed over untyped: the pointer holds a CVCalendarFetchResult, and a caller has to cast it
    // back to that type to read it.
    return std::make_shared<CVCalendarFetchResult>(fetchTaskUpdates(record));
}

std::shared_ptr<void> CVEventKitCalendarStore::fetchEventUpdatesForCorvaneData(
    const std::shared_ptr<CorvaneData>& record) {
    return std::make_shared<CVCalendarFetchResult>(fetchEventUpdates(record));
}

void CVEventKitCalendarStore::deleteTasks(const std::vector<std::shared_ptr<CVCalendarTask>>& tasks) {
    // To-dos without an identifier or without a reminder are skipped. The removals stay pending
    // until the one commit after the loop. On the main thread the lookup finds nothing, so nothing
    // would be removed.
    for (const auto& task : tasks)
        if (auto id = task->identifier())
            if (auto reminder = lookUpTask(*id).item) storeManager_->removeReminder(*reminder, false);
    storeManager_->commit();
}

void CVEventKitCalendarStore::deleteEvents(const std::vector<std::shared_ptr<CVCalendarEvent>>& events) {
    // The FutureEvents span takes out the found occurrence of a repeating event together with
    // those after it.
    for (const auto& event : events)
        if (auto id = event->identifier())
            if (auto storeEvent = lookUpEvent(*id).item)
                storeManager_->removeEvent(*storeEvent, ek::Span::FutureEvents, false);
    storeManager_->commit();
}

// ---- Change handling ----

void CVEventKitCalendarStore::eventStoreReceivedChangeNotification() {
    CVLog("logCalendarActivity", "received eventStoreReceivedChangeNotification");
    // The relay calls this with its lock held, so the work is only queued and the lock is soon
    // free again. With the weak pointer, a job that starts after the store is gone does nothing.
    std::weak_ptr<CVRemoteCalendarStore> weak = weak_from_this();
    fetchQueue_->async([weak] {
        if (auto self = std::static_pointer_cast<CVEventKitCalendarStore>(weak.lock())) self->refreshPass();
    });
}

// Refreshes every record that has calendar items, then saves and sends one notice for all of them.
// It is queued on the serial fetch queue, so the passes of several quick notices run one after
// another and do not overlap.
void CVEventKitCalendarStore::refreshPass() {
    mail::MessageList messages;
    for (const auto& record : CVDataLibrary::tagDataContainingCalendarItems()) {
        // Only changes and removals count. A record with neither adds no message to the notice.
        size_t count = 0;
        if (record->events() && !record->events()->empty()) {
            auto r = fetchEventUpdates(record);
            count += r.changedItems.size() + r.removedItems.size();
        }
        if (record->tasks() && !record->tasks()->empty()) {
            auto r = fetchTaskUpdates(record);
            count += r.changedItems.size() + r.removedItems.size();
        }
        if (count == 0) continue;
        // A record may have no library message; only the notice leaves it out, its items are
        // refreshed all the same.
        if (auto message = std::static_pointer_cast<mail::MCMessage>(record->libraryMessage()))
            messages.push_back(message);
    }
    // The save comes before the notice, so that whoever reacts to the notice does not run ahead of
    // the saved state.
    CVThreadQueue::saveChangesImmediately();
    CVDataLibrary::notifyTagsDidChangeForMessages(messages);
}

// ---- Presentation ----

std::optional<std::string> CVEventKitCalendarStore::titleForCalendarWithIdentifier(
    const std::optional<std::string>& identifier) const {
    auto cal = identifier ? storeManager_->calendarWithIdentifier(*identifier) : nullptr;
    return cal ? std::optional(cal->title()) : std::nullopt;
}

std::optional<ns::Color> CVEventKitCalendarStore::colorForCalendarWithIdentifier(
    const std::optional<std::string>& identifier) const {
    auto cal = identifier ? storeManager_->calendarWithIdentifier(*identifier) : nullptr;
    return cal ? std::optional(cal->color()) : std::nullopt;
}

// ---- Link rescan ----

namespace {

// The result -1 marks a character that is no hex digit, which lets the decoder leave broken
// escapes alone.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string removingPercentEncoding(const std::string& text) {
    // Decodes "%3Cx" to "<x": 3 * 16 + 12 = 60, the code of "<", and the index skips the two
    // digits. In "a%3" the escape is cut short: at the percent sign i + 2 is 3, which is not below
    // the size, so the text stays as it is.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        int hi = -1, lo = -1;
        if (text[i] == '%' && i + 2 < text.size() && (hi = hexValue(text[i + 1])) >= 0 &&
            (lo = hexValue(text[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The Message-ID a "message:" URL names, as the host's lookup takes it; none for other schemes.
std::optional<std::string> linkedMessageID(const std::optional<std::string>& url) {
    static const std::string scheme = "message:";
    if (!url || url->size() < scheme.size()) return std::nullopt;
    // The scheme matches in any letter case, as URL schemes do. The cast to unsigned char is
    // needed because tolower is undefined for negative values.
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>((*url)[i])) != scheme[i]) return std::nullopt;
    // Only a specifier that starts with an escaped "<" is decoded: "%3Cab%40c%3E" gives "<ab@c>".
    // One without it is taken as plain text already, so a percent sign in it stays.
    std::string specifier = url->substr(scheme.size());
    return specifier.rfind("%3C", 0) == 0 || specifier.rfind("%3c", 0) == 0 ? removingPercentEncoding(specifier)
                                                                            : specifier;
}

// Adds a linked item for the store item to every copy of the message it links, unless the copy's
// record has one with its identifier. The check and the append share the record's lock, so an
// overlapping refresh or rescan can't drop the addition.
template <class StoreItem, class Make>
void restoreLinks(const std::vector<std::shared_ptr<StoreItem>>& storeItems, bool tasks, Make make) {
    // Without the host's message service no record can be reached, so nothing is restored.
    const auto services = CVTagDataServicesSlot().get();
    const auto host = services ? services->hostMessagesSaveRoad : nullptr;
    if (!host) return;
    for (const auto& storeItem : storeItems) {
        const auto messageID = linkedMessageID(storeItem->URL());
        if (!messageID) continue;
        const auto identifier = storeItem->calendarItemIdentifier();
        for (const auto& message : mail::LibraryMessages::messagesWithMessageIDHeader(*messageID)) {
            const auto record = host->corvaneData(mail::messageRef(message));
            if (!record) continue;
            const auto held = record->hold();
            // Read under the hold, since the list is written back whole below and an item added in
            // between would be lost.
            auto items = (tasks ? record->tasks() : record->events()).value_or(CVCalendarItemList{});
            const bool linked = std::any_of(items.begin(), items.end(), [&](const CVCalendarItemRef& item) {
                return item && item->identifier() == identifier;
            });
            if (linked) continue;
            // A new item is built for each copy of the message, because an item belongs to a
            // single record.
            auto item = make(cvDictionaryRepresentation(*storeItem));
            if (!item) continue;
            CVLogAlways("new%s: %s %s", tasks ? "Task" : "Event", item->identifier().value_or("").c_str(),
                        item->title().value_or("").c_str());
            items.push_back(item);
            tasks ? record->setTasks(items) : record->setEvents(items);
        }
    }
}

}  // namespace

// No access, or no answer in time, gives none and skips that kind, while the other is still
// scanned. It runs on the caller's thread, which may wait for the full fetch timeout. Running it
// again adds no second link, as records that hold the identifier are passed over.
void CVEventKitCalendarStore::rescanCalendarItemLinks() {
    if (auto reminders = allTasks())
        restoreLinks(*reminders, true, &CVCalendarTask::taskWithCorvaneDictionaryRepresentation);
    if (auto events = allEvents())
        restoreLinks(*events, false, &CVCalendarEvent::eventWithCorvaneDictionaryRepresentation);
}
