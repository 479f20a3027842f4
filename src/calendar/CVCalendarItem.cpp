/*
 * Holds what linked calendar items have in common, turns it into a dictionary or JSON form, merges
 * changes from such a dictionary and passes the item on to its remote store. Fields are read and
 * written under one short lock per access, and calls to the store or the owning record are made
 * after it is released. Both forms come from form(), which lets the subclass add its own keys
 * through addKindKeys. The merge takes the same form before and after to find out whether anything
 * changed.
 */
#include "src/calendar/CVCalendarItem.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Contracts.h"
#include "platform/foundation/Dispatch.h"
#include "src/foundation/headers/CVStringUtilities.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CorvaneData.h"

namespace {
// Held only to read or write fields: an item never calls out under its lock (a contract).
using CalendarItemLock = ns::LeafLock<std::mutex>;
}  // namespace

// A date that parses but is infinite or not a number counts as no date, so callers need not check
// for it.
std::optional<ns::Date> CVCalendarItemDate(const ns::Value& value) {
    std::optional<ns::Date> date = dateFromCorvaneFormattedDateString(value);
    if (date && !std::isfinite(date->seconds)) return std::nullopt;
    return date;
}

std::optional<ns::Date> CVCalendarItemDate(const ns::Dictionary& dictionary, const char* key) {
    auto found = dictionary.find(key);
    return found == dictionary.end() ? std::nullopt : CVCalendarItemDate(found->second);
}

// A missing date writes no key at all, and neither does one whose JSON text comes out empty, so a
// reader never meets an empty date string.
void CVPutCalendarItemDate(ns::Dictionary& dictionary, const char* key, const std::optional<ns::Date>& date,
                           bool json) {
    if (!date) return;
    if (!json) {
        dictionary[key] = *date;
        return;
    }
    std::string text = CVJSONDateString(*date);
    if (!text.empty()) dictionary[key] = std::move(text);
}

// Rounds down, also below zero: 12.75 becomes 12 and -0.25 becomes -1. Infinite or not-a-number
// seconds give no date.
std::optional<ns::Date> CVWholeSecondDate(std::optional<ns::Date> date) {
    if (!date || !std::isfinite(date->seconds)) return std::nullopt;
    return ns::Date{std::floor(date->seconds)};
}

// A value of another type is treated like an absent key, not converted.
std::optional<std::string> CVCalendarItemString(const ns::Dictionary& dictionary, const char* key) {
    auto found = dictionary.find(key);
    if (found == dictionary.end() || !found->second.isString()) return std::nullopt;
    return found->second.asString();
}

// Fields are set directly, without the lock, because no other thread can hold the item yet. The
// store type is kept even when no store is found for it, so that remoteStore() can look again
// later. An item without an identifier gets a fresh one, and an empty alarm array leaves the
// alarms unset, just like a missing key.
CVCalendarItem::CVCalendarItem(const ns::Dictionary& dictionary) {
    storeType_ = CVCalendarItemString(dictionary, kCVCalendarItemStoreType);
    remoteStore_ = CVRemoteCalendarStore::storeForIdentifier(storeType_);
    identifier_ = CVCalendarItemString(dictionary, kCVCalendarItemIdentifierKey);
    if (!identifier_) identifier_ = NSString_uuid::UUID();
    title_ = CVCalendarItemString(dictionary, kCVCalendarItemTitleKey);
    notes_ = CVCalendarItemString(dictionary, kCVCalendarItemNotesKey);
    calendarIdentifier_ = CVCalendarItemString(dictionary, kCVCalendarItemCalendarIdentifierKey);
    auto alarms = dictionary.find(kCVCalendarItemAlamsKey);
    if (alarms != dictionary.end() && alarms->second.isArray() && !alarms->second.asArray().empty()) {
        std::vector<CVCalendarAlarmRef> list;
        for (const auto& entry : alarms->second.asArray())
            list.push_back(std::make_shared<CVCalendarAlarm>(entry.asDictionary()));
        alarms_ = std::move(list);
    }
    url_ = CVCalendarItemString(dictionary, kCVCalendarItemUrlKey);
    remoteStatus_ = kCVRemoteStatusNew;
    // The identifier set above is not observed: observation starts once the item is built.
}

// ---- Fields ----

int32_t CVCalendarItem::remoteStatus() const {
    CalendarItemLock g(lock_);
    return remoteStatus_;
}
void CVCalendarItem::setRemoteStatus(int32_t status) {
    CalendarItemLock g(lock_);
    remoteStatus_ = status;
}
std::optional<std::string> CVCalendarItem::identifier() const {
    CalendarItemLock g(lock_);
    return identifier_;
}
void CVCalendarItem::setIdentifier(std::optional<std::string> identifier) {
    std::shared_ptr<CorvaneData> owner;
    {
        CalendarItemLock g(lock_);
        identifier_ = std::move(identifier);
        // Turning the weak reference into a strong one here keeps the record alive through the
        // save below, which runs after the lock is released. The save is asked for on each call,
        // even when the identifier is the same as before.
        owner = delegate_.lock();
    }
    // The store gives a new item its own identifier after the first save; the record must keep it.
    if (owner) owner->saveLocallyForReason(kCVCalendarItemSaveReason);
}
std::optional<std::string> CVCalendarItem::externalIdentifier() const {
    CalendarItemLock g(lock_);
    return externalIdentifier_;
}
void CVCalendarItem::setExternalIdentifier(std::optional<std::string> identifier) {
    CalendarItemLock g(lock_);
    externalIdentifier_ = std::move(identifier);
}
CVRemoteCalendarStoreRef CVCalendarItem::remoteStore() const {
    std::optional<std::string> wanted;
    {
        CalendarItemLock g(lock_);
        if (remoteStore_ || !storeType_) return remoteStore_;
        wanted = storeType_;
    }
    // An item made before its store registered (the store registers in the background at start-up)
    // finds it once it is there; otherwise its pushes and deletions would go nowhere.
    auto store = CVRemoteCalendarStore::storeForIdentifier(wanted);
    // A failed lookup is not remembered, so the next call tries again.
    if (!store) return nullptr;
    CalendarItemLock g(lock_);
    // Checked again because the lock was released during the lookup. If setRemoteStore ran
    // meanwhile, it has cleared the store type and its choice stands, even when that choice is no
    // store.
    if (!remoteStore_ && storeType_) remoteStore_ = std::move(store);
    return remoteStore_;
}
void CVCalendarItem::setRemoteStore(CVRemoteCalendarStoreRef store) {
    CalendarItemLock g(lock_);
    // Without this, setting a null store would not last: remoteStore() would look the old type up
    // again and bring that store back.
    storeType_.reset();
    remoteStore_ = std::move(store);
}
std::optional<std::string> CVCalendarItem::calendarIdentifier() const {
    CalendarItemLock g(lock_);
    return calendarIdentifier_;
}
void CVCalendarItem::setCalendarIdentifier(std::optional<std::string> identifier) {
    CalendarItemLock g(lock_);
    calendarIdentifier_ = std::move(identifier);
}
std::optional<std::string> CVCalendarItem::title() const {
    CalendarItemLock g(lock_);
    return title_;
}
void CVCalendarItem::setTitle(std::optional<std::string> title) {
    CalendarItemLock g(lock_);
    title_ = std::move(title);
}
std::optional<std::string> CVCalendarItem::URL() const {
    CalendarItemLock g(lock_);
    return url_;
}
void CVCalendarItem::setURL(std::optional<std::string> url) {
    CalendarItemLock g(lock_);
    url_ = std::move(url);
}
std::optional<std::string> CVCalendarItem::notes() const {
    CalendarItemLock g(lock_);
    return notes_;
}
void CVCalendarItem::setNotes(std::optional<std::string> notes) {
    CalendarItemLock g(lock_);
    notes_ = std::move(notes);
}
// The list is copied but the alarms in it are shared, so a change made to one of them shows in the
// item without a call to setAlarms.
std::optional<std::vector<CVCalendarAlarmRef>> CVCalendarItem::alarms() const {
    CalendarItemLock g(lock_);
    return alarms_;
}
void CVCalendarItem::setAlarms(std::optional<std::vector<CVCalendarAlarmRef>> alarms) {
    CalendarItemLock g(lock_);
    alarms_ = std::move(alarms);
}
std::optional<ns::Date> CVCalendarItem::lastModificationTime() const {
    CalendarItemLock g(lock_);
    return lastModificationTime_;
}
void CVCalendarItem::setLastModificationTime(std::optional<ns::Date> date) {
    CalendarItemLock g(lock_);
    lastModificationTime_ = date;
}
std::optional<ns::Date> CVCalendarItem::lastSynchronizationTime() const {
    CalendarItemLock g(lock_);
    return lastSynchronizationTime_;
}
void CVCalendarItem::setLastSynchronizationTime(std::optional<ns::Date> date) {
    CalendarItemLock g(lock_);
    lastSynchronizationTime_ = date;
}
std::shared_ptr<void> CVCalendarItem::representedRemoteItem() const {
    CalendarItemLock g(lock_);
    return representedRemoteItem_;
}
void CVCalendarItem::setRepresentedRemoteItem(std::shared_ptr<void> item) {
    CalendarItemLock g(lock_);
    representedRemoteItem_ = std::move(item);
}
std::shared_ptr<CorvaneData> CVCalendarItem::corvaneDataDelegate() const {
    CalendarItemLock g(lock_);
    return delegate_.lock();
}
void CVCalendarItem::setCorvaneDataDelegate(const std::weak_ptr<CorvaneData>& record) {
    CVRemoteCalendarStoreRef store;
    {
        CalendarItemLock g(lock_);
        delegate_ = record;
    }
    // Outside the block above because remoteStore() takes the same lock.
    store = remoteStore();
    if (store) store->addCorvaneDataObserver(record.lock().get());
}

// ---- Forms ----

ns::Dictionary CVCalendarItem::form(bool json) const {
    // No lock spans the whole form: each getter locks for itself, so a write from another thread
    // may fall between two fields.
    ns::Dictionary d;
    auto put = [&d](const char* key, const std::optional<std::string>& value) {
        if (value) d[key] = *value;
    };
    put(kCVCalendarItemIdentifierKey, identifier());
    put(kCVCalendarItemTitleKey, title());
    put(kCVCalendarItemNotesKey, notes());
    put(kCVCalendarItemUrlKey, URL());
    put(kCVCalendarItemCalendarIdentifierKey, calendarIdentifier());
    if (auto store = remoteStore()) put(kCVCalendarItemStoreType, store->storeIdentifier());
    if (auto list = alarms()) {
        ns::Array entries;
        for (const auto& alarm : *list) {
            int32_t type = alarm->alarmType();
            // Alarms without a type are left out of both forms. Those pending delete stay in the
            // item dictionary but are hidden from JSON.
            if (type == kCVAlarmTypeNone || (json && type == kCVAlarmTypePendingDelete)) continue;
            entries.push_back(json ? alarm->jsonDictionary() : alarm->corvaneDictionaryRepresentation());
        }
        if (!entries.empty()) d[kCVCalendarItemAlamsKey] = std::move(entries);
    }
    addKindKeys(d, json);
    return d;
}

ns::Dictionary CVCalendarItem::corvaneDictionaryRepresentation() const { return form(false); }
ns::Dictionary CVCalendarItem::jsonDictionary() const { return form(true); }

// A dictionary without a string identifier never matches, even when the item has none either.
bool CVCalendarItem::identifierMatches(const ns::Dictionary& dictionary) const {
    auto uid = CVCalendarItemString(dictionary, kCVCalendarItemIdentifierKey);
    return uid && uid == identifier();
}

bool CVCalendarItem::updateFromDictionaryRepresentation(const ns::Dictionary& dictionary) {
    return updateItemFromDictionaryRepresentation(dictionary);
}

bool CVCalendarItem::updateItemFromDictionaryRepresentation(const ns::Dictionary& dictionary) {
    if (!identifierMatches(dictionary)) return false;
    auto named = CVRemoteCalendarStore::storeForIdentifier(CVCalendarItemString(dictionary, kCVCalendarItemStoreType));
    // Compares the store objects themselves, so an item without a store matches a dictionary for
    // which none is found. On a mismatch nothing has been changed yet.
    if (named != remoteStore()) return false;

    ns::Dictionary before = corvaneDictionaryRepresentation();
    bool changed = false;
    setTitle(CVCalendarItemString(dictionary, kCVCalendarItemTitleKey));
    setNotes(CVCalendarItemString(dictionary, kCVCalendarItemNotesKey));
    setCalendarIdentifier(CVCalendarItemString(dictionary, kCVCalendarItemCalendarIdentifierKey));

    // Alarms position by position: an existing alarm stays at its place, updated from its entry or,
    // without one, marked pending delete; entries beyond the existing alarms become new alarms.
    const ns::Value& given =
        dictionary.count(kCVCalendarItemAlamsKey) ? dictionary.at(kCVCalendarItemAlamsKey) : ns::Value();
    // The value above is a copy, since one branch of the conditional is a temporary. Binding it to
    // a const reference keeps it alive to the end of the method, and the entries with it.
    const ns::Array& entries = given.asArray();
    std::vector<CVCalendarAlarmRef> list = alarms().value_or(std::vector<CVCalendarAlarmRef>{});
    const size_t existing = list.size();
    const size_t n = std::max(entries.size(), existing);
    bool appended = false;
    // With three alarms and two entries, n is 3: the first two are updated and the third gets a
    // null entry, which marks it pending delete. With one alarm and three entries, the first is
    // updated and two are appended.
    for (size_t i = 0; i < n; ++i) {
        if (i < existing) {
            const ns::Dictionary* entry = i < entries.size() ? &entries[i].asDictionary() : nullptr;
            // Recorded here because the comparison at the end can miss it: an alarm without a type
            // is not part of the form.
            if (list[i]->updateFromDictionaryRepresentation(entry)) changed = true;
        } else {
            list.push_back(std::make_shared<CVCalendarAlarm>(entries[i].asDictionary()));
            appended = true;
        }
    }
    // Updates in place have already reached the item through the shared alarms; just a longer list
    // has to be stored.
    if (appended) {
        setAlarms(std::move(list));
        changed = true;
    }

    // Unlike title, notes and calendar, the URL survives when its key is absent. A key that holds
    // something other than a string does clear it.
    if (dictionary.count(kCVCalendarItemUrlKey)) setURL(CVCalendarItemString(dictionary, kCVCalendarItemUrlKey));
    if (corvaneDictionaryRepresentation() != before) changed = true;
    return changed;
}

// ---- The store ----

bool CVCalendarItem::updateToRemoteStore() {
    // Set before queuing, so that a status written while the queued update is handled is not
    // overwritten by this one.
    setRemoteStatus(kCVRemoteStatusQueued);
    if (auto self = weak_from_this().lock()) CVQueueCalendarItemForUpdate(self);
    return true;
}

// The block holds a strong reference, so the item lives until it has run. The result of the push
// is not looked at: the item is shown even when the push returns false.
void CVCalendarItem::viewItemExternally() {
    auto self = weak_from_this().lock();
    if (!self) return;
    // The push first, so that Reminders or Calendar shows the saved state.
    ns::DispatchQueue::global(ns::DispatchPriority::High)->async([self] {
        self->updateToRemoteStoreImmediately();
        if (auto store = self->remoteStore()) store->viewItemExternally(self);
    });
}

// Asks the store at each call and keeps no title, so there is none without a store.
std::optional<std::string> CVCalendarItem::calendarTitle() const {
    auto store = remoteStore();
    return store ? store->titleForCalendarWithIdentifier(calendarIdentifier()) : std::nullopt;
}
