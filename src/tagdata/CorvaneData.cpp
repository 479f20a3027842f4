/*
 * Holds the tags of one mail message and decides when a change to them has to be saved. A record
 * starts with a raw tag dictionary, which the first access to a value parses into a second
 * dictionary under internal keys. Getters read that one; setters compare, store and call
 * saveLocallyForReason, which stamps the time, raises save flags and queues the record, and
 * _saveChanges later hands it to the tag store. One recursive mutex guards the state, so methods
 * can call one another while holding it. The store, calendar model, host messages and save queue
 * come from functions whose result is tested for null before use.
 */
#include "src/tagdata/CorvaneData.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <cstdio>
#include <cstdlib>

#include "platform/foundation/Contracts.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/StringCompare.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagRecordChanges.h"
#include "src/tagdata/CVTraceSettings.h"

namespace {

// A calendar item never calls its record while holding the item's own lock (a contract).
struct Lock : std::lock_guard<std::recursive_mutex> {
    // The comma expression makes the check before the mutex is taken, so a thread that still holds
    // an item's lock is noticed before it could start waiting here.
    explicit Lock(std::recursive_mutex& mutex) : lock_guard((NS_ASSERT_NO_LEAF_LOCK("a record locked"), mutex)) {}
};

// Gives a reference into the dictionary, or to one shared null for an absent key, so a missing tag
// and a null tag read alike. The reference must not be used after that key is erased.
const ns::Value& valueFor(const ns::Dictionary& d, const std::string& key) {
    static const ns::Value null;
    auto it = d.find(key);
    return it == d.end() ? null : it->second;
}

const ns::Value& valueFor(const ns::Dictionary& d, const char* key) { return valueFor(d, std::string(key)); }

// For a fixed key: the dictionary looks up only by its own key type, and records read their tags
// per message, so the key's string is made once.
template <const char* const& Key>
const ns::Value& valueFor(const ns::Dictionary& d) {
    static const std::string key(Key);
    return valueFor(d, key);
}

// Stores a value, or removes the key for null.
void store(ns::Dictionary& d, const char* key, const ns::Value& v) {
    if (v.isNull())
        d.erase(key);
    else
        d[key] = v;
}

std::string upper(const std::string& s) { return ns::toUpper(s); }

// Keyword titles of a value: an array's elements as text (a single text is a one-title list).
std::optional<std::vector<std::string>> titlesOf(const ns::Value& v) {
    if (v.isArray()) {
        std::vector<std::string> out;
        out.reserve(v.asArray().size());
        for (const auto& e : v.asArray()) out.push_back(e.stringValue());
        return out;
    }
    // A value of another kind gives nullopt, which setKeywords treats as an empty list; passing
    // null to it therefore clears the keywords.
    if (v.isString()) return std::vector<std::string>{v.asString()};
    return std::nullopt;
}

// Empty titles out; of titles equal when upper-cased, the first stays.
std::vector<std::string> cleanTitles(const std::vector<std::string>& titles) {
    std::vector<std::string> kept;
    std::vector<std::string> keptUpper;
    // For example, ["Work", "", "WORK", "home"] becomes ["Work", "home"]: the spelling and order
    // of the first occurrence are kept.
    for (const auto& t : titles) {
        std::string u = upper(t);
        if (u.empty()) continue;
        bool seen = false;
        for (const auto& k : keptUpper)
            if (k == u) {
                seen = true;
                break;
            }
        if (seen) continue;
        kept.push_back(t);
        keptUpper.push_back(std::move(u));
    }
    return kept;
}

ns::Value titlesValue(const std::vector<std::string>& titles) {
    ns::Array a;
    a.reserve(titles.size());
    for (const auto& t : titles) a.emplace_back(t);
    return ns::Value(std::move(a));
}

// Free text keeps being text: a date that reached a text tag becomes its JSON date text.
ns::Value textTag(const ns::Value& v) {
    if (v.isDate()) return ns::Value(CVJSONDateString(v.asDate()));
    return v;
}

// A project value as the setters and the parse take it: the first element of a non-empty array;
// an empty array means no project.
ns::Value projectValue(const ns::Value& v) {
    if (v.isArray()) return v.asArray().empty() ? ns::Value() : textTag(v.asArray().front());
    return textTag(v);
}

// Nullopt means the value is no list at all, while an empty list comes back as an empty list.
// Elements that do not convert to an item are skipped, so the result can be shorter than the
// array.
std::optional<CVCalendarItemList> itemsOf(const ns::Value& v) {
    if (!v.isArray()) return std::nullopt;
    CVCalendarItemList out;
    for (const auto& e : v.asArray())
        if (auto item = CVCalendarItemFromValue(e)) out.push_back(item);
    return out;
}

ns::Value itemsValue(const CVCalendarItemList& items) {
    ns::Array a;
    a.reserve(items.size());
    for (const auto& i : items) a.push_back(CVCalendarItemValue(i));
    return ns::Value(std::move(a));
}

// Order counts too: the same items in another order, or newly made items with equal contents, are
// taken as a change.
bool sameItems(const std::optional<CVCalendarItemList>& a, const std::optional<CVCalendarItemList>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;  // shared_ptr equality: identity
}

// Tells whether a change must also go to the server. The id changes ("LibraryID", "GmailID",
// "CorvaneID") are not listed, so they are queued for the database and the file alone.
bool isServerReason(const std::string& reason) {
    static const char* const reasons[] = {"Keywords", "Project", "Priority",     "TickleDate",
                                          "Notes",    "Color",   "clearTagData", "Tags"};
    for (const char* r : reasons)
        if (reason == r) return true;
    return false;
}

// Carries no data: the one instance made in multiple() is recognised by its address.
struct NSSingletonObject {};

std::string pointerText(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string joined(const std::vector<std::string>& v, const char* sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

// The first n characters (code points) of UTF-8 text.
std::string firstCharacters(const std::string& s, size_t n, bool* cut) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls in
        // front of a lead byte and splits no character. With n = 2, "aéb" is the bytes 61 C3 A9
        // 62: the count reaches 2 at C3, A9 is skipped, and the text is cut before 62, giving
        // "aé".
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (count == n) {
                *cut = true;
                return s.substr(0, i);
            }
            ++count;
        }
    }
    *cut = false;
    return s;
}

}  // namespace

// ---- Creation ----------------------------------------------------------------------------------

CorvaneData::CorvaneData() {
    // The undo stack's room is made at its first entry: most records never get one, and records are
    // made by the thousand (a copy per rule and message while rules run).
    CVTagRecordChanges::noteStarted();
}

// Empty tags leave nothing to parse, so the record counts as parsed at once. Otherwise the
// dictionary is only kept, and the work waits until a value is asked for.
CorvaneData::CorvaneData(const ns::Dictionary& tags) : CorvaneData() {
    if (tags.empty())
        parsed_ = true;
    else
        tags_ = tags;
}

CorvaneData::CorvaneData(uint64_t libraryID, uint64_t gmailID, std::optional<std::string> corvaneID,
                         const ns::Dictionary& tags, const std::optional<std::vector<std::string>>& flags)
    : CorvaneData(tags) {
    libraryID_ = libraryID;
    gmailID_ = gmailID;
    // Registers the record under its Gmail id, by which reconcileTagDataToGmailDuplicates finds
    // the records of the same message. The destructor takes the registration back.
    if (gmailID != 0)
        if (auto store = CVTagStore()) store->setTagData(*this, gmailID);
    corvaneID_ = std::move(corvaneID);
    if (flags) flags_ = std::set<std::string>(flags->begin(), flags->end());
    // parseLocked switches observation on when it finishes, but a record made with empty tags is
    // already marked as parsed and skips that step, so it is switched on here.
    observeChanges_ = true;
}

// Signs this record off wherever its address was passed: the change notes, the tag store and the
// calendar stores. The store is told only about the Gmail id held at this moment, so code that
// changes the id has to remove the registration under the previous one itself, as setGmailMsgID
// does.
CorvaneData::~CorvaneData() {
    CVTagRecordChanges::noteEnded(this);
    if (gmailID_ != 0)
        if (auto store = CVTagStore()) store->removeTagData(*this, gmailID_);
    if (auto model = CVCalendarModel()) model->removeCorvaneDataObserverFromAllRemoteCalendarStores(this);
}

// There are three outcomes. A file that was read gives a full record; a file marked unreadable
// gives null and hands the reason to the caller; no file at all gives a record without tags whose
// library id comes from the file name.
std::shared_ptr<CorvaneData> CorvaneData::fromEmlxFileAtPath(const std::string& path, int64_t readOptions,
                                                             std::string* unreadable) {
    auto store = CVTagStore();
    std::optional<CVMessageFileContents> file;
    if (store) file = store->readMessageFile(path, readOptions);
    if (file && !file->unreadable.empty()) {
        if (unreadable) *unreadable = file->unreadable;
        return nullptr;
    }
    if (file) {
        uint64_t libraryID = std::strtoull(file->libraryID.c_str(), nullptr, 10);
        auto record = std::make_shared<CorvaneData>(libraryID, file->gmailMessageID, file->corvaneId,
                                                    file->corvaneDictionary, std::nullopt);
        record->setMessageIDHeader(file->messageID.value_or(std::string()));
        return record;
    }
    // Unreadable: the library id is the file name without up to two extensions.
    std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    // "12345.partial.emlx" becomes "12345.partial" and then "12345". A dot in first place does not
    // start an extension, so the name is never cut down to nothing here.
    for (int i = 0; i < 2; ++i) {
        size_t dot = name.find_last_of('.');
        if (dot == std::string::npos || dot == 0) break;
        name.resize(dot);
    }
    char* end = nullptr;
    uint64_t libraryID = std::strtoull(name.c_str(), &end, 10);
    // The whole rest of the name must be a number. "12345" is accepted, while for "12a" the
    // conversion stops at the "a" and the id becomes 0, meaning none, instead of a wrong 12.
    if (name.empty() || (end && *end != '\0')) libraryID = 0;
    return std::make_shared<CorvaneData>(libraryID, 0, std::string(), ns::Dictionary(), std::nullopt);
}

std::shared_ptr<CorvaneData> CorvaneData::copy() const {
    std::vector<std::string> flagNames;
    bool inDatabase;
    int64_t internal;
    std::optional<ns::Date> modified;
    CVTagFormValues values;
    {
        // Flags, time stamp and tag values are gathered under one lock so that they belong to the
        // same moment. The copy is built after this hold is released, as its constructor calls the
        // tag store.
        Lock g(lock_);
        flagNames.assign(flags_.begin(), flags_.end());
        inDatabase = inDatabase_;
        internal = internalFlags_;
        modified = lastModified_;
        values = formValues();
    }
    // The copy takes the values as they are rather than their dictionary form parsed again: the
    // same record, made without building and reading a dictionary (rules copy records per rule).
    auto copy = std::make_shared<CorvaneData>(libraryID(), gmailMsgID(), corvaneID(), ns::Dictionary(), flagNames);
    copy->setInCorvaneDatabase(inDatabase);
    copy->addInternalFlag(internal);
    copy->adoptFormValues(values);
    copy->addInternalFlag(internal);
    copy->setLastModifedTimeStamp(modified);
    return copy;
}

// Makes a record to edit without touching the original. With both ids 0 it is not registered in
// the store, and queueSaveToDatabase returns at once for it; the suppress flag and the
// switched-off observation also keep its setters from stamping a modification time.
std::shared_ptr<CorvaneData> CorvaneData::temporaryCopy() const {
    auto copy = std::make_shared<CorvaneData>(0, 0, std::nullopt, dictionaryRepresentation(), std::nullopt);
    copy->addInternalFlag(kCVInternalFlag_suppressSave);
    copy->parseDataIfNecessary();
    // Has to follow the parse, because parseLocked ends by switching observation on.
    copy->setObserveChanges(false);
    copy->removeInternalFlag(kCVInternalFlag_saveToDatabase | kCVInternalFlag_saveToFile |
                             kCVInternalFlag_saveToServer);
    // The copy's items are its own, so editing them leaves this record's items alone.
    auto model = CVCalendarModel();
    // A missing list stays missing. Items the model does not make are left out, and if none
    // remain, setItemsLocked treats the empty list as no list and erases the key.
    auto rebuilt = [&](const std::optional<CVCalendarItemList>& items,
                       bool tasks) -> std::optional<CVCalendarItemList> {
        if (!items) return std::nullopt;
        CVCalendarItemList out;
        for (const auto& item : *items) {
            if (!model) break;
            auto made = tasks ? model->makeTask(item->corvaneDictionaryRepresentation())
                              : model->makeEvent(item->corvaneDictionaryRepresentation());
            if (made) out.push_back(made);
        }
        return out;
    };
    copy->setEvents(rebuilt(events(), false));
    copy->setTasks(rebuilt(tasks(), true));
    return copy;
}

const ns::Value& CorvaneData::multiple() {
    // Allocated once and not freed, so references to the marker stay valid even while static
    // objects are being destroyed at exit.
    static const ns::Value* marker = new ns::Value(ns::Value::object(std::make_shared<NSSingletonObject>()));
    return *marker;
}

bool CorvaneData::isMultiple(const ns::Value& value) {
    auto p = value.asObject<NSSingletonObject>();
    // The marker is told by object identity. An ordinary value holds no such object, so p is null
    // and the answer is false.
    return p && p == multiple().asObject<NSSingletonObject>();
}

// ---- Parse -------------------------------------------------------------------------------------

void CorvaneData::parseDataIfNecessary() const {
    Lock g(lock_);
    parseLocked();
}

ns::Value CorvaneData::parsedKeywordsLocked(const std::vector<std::string>& titles) const {
    // System labels are filtered only for a record with a Gmail id and when a vocabulary exists.
    // Without either, a title with the same text stays as an ordinary keyword.
    auto vocabulary = gmailID_ != 0 ? CVKeywordVocabulary() : nullptr;
    std::vector<std::string> kept;
    for (const auto& title : titles) {
        if (vocabulary && vocabulary->isSystemLabel(title)) {
            // System labels are never keywords; the cleaned list goes back to disk, not the server.
            const_cast<CorvaneData*>(this)->queueSaveToDatabase(true, true, false);
            continue;
        }
        kept.push_back(title);
    }
    return titlesValue(cleanTitles(kept));
}

// What parsing the dictionary form of the values gives, without building that form: the text
// values as text, the colour through its colour text, the item objects shared, the reply state
// left out.
void CorvaneData::adoptFormValues(const CVTagFormValues& v) {
    Lock g(lock_);
    ns::Dictionary d;
    // An empty list stores no key, just as parseLocked ignores an empty keyword array.
    if (v.keywords && !v.keywords->empty()) d[kCVInternalKeywordsKey] = parsedKeywordsLocked(*v.keywords);
    if (v.project) d[kCVInternalProjectKey] = ns::Value(*v.project);
    if (!v.importance.isNull()) d[kCVInternalImportanceKey] = v.importance;
    if (v.notes) d[kCVInternalNoteKey] = ns::Value(*v.notes);
    // Only true is stored; notesAsSubjectFlag reads a missing key as false.
    if (v.notesAsSubject) d[kCVInternalNoteAsSubjectKey] = ns::Value(true);
    if (v.tickleDate) d[kCVInternalTickleKey] = ns::Value(*v.tickleDate);
    if (v.color)
        d[kCVInternalColorKey] =
            ns::Value::object(std::make_shared<ns::Color>(colorFromTagColorText(RGBAstringRepresentation(*v.color))));
    if (v.tasks) d[kCVInternalTasksKey] = itemsValue(*v.tasks);
    if (v.events) d[kCVInternalEventsKey] = itemsValue(*v.events);
    internal_ = std::move(d);
    // The values now live in internal_. Any dictionary still waiting is dropped and the record
    // marked as parsed, or the next getter would parse and replace what was just adopted.
    tags_.reset();
    parsed_ = true;
    observeChanges_ = true;
}

// Fills the internal dictionary on first need. It is const because getters trigger it, and the
// fields it changes are mutable. The caller must hold lock_.
void CorvaneData::parseLocked() const {
    if (parsed_) return;
    // Set before the work starts, because parsing calls out to the save queue and the calendar
    // model. A getter reached from there on this thread passes the recursive lock and would
    // otherwise begin the parse again; as it is, it sees values not yet filled in.
    parsed_ = true;
    if (tags_ && !tags_->empty()) {
        const ns::Dictionary& t = *tags_;
        ns::Dictionary d;

        const ns::Value& kw = valueFor<kCVKeywordDataKey>(t);
        // A single text or an empty array is ignored here, although setKeywords accepts a single
        // text. keywordsWithoutParse repeats this test, so the two must change together.
        if (kw.isArray() && !kw.asArray().empty()) d[kCVInternalKeywordsKey] = parsedKeywordsLocked(*titlesOf(kw));

        const ns::Value& pr = valueFor<kCVProjectDataKey>(t);
        if (!pr.isNull()) {
            if (pr.isArray() && !pr.asArray().empty())
                store(d, kCVInternalProjectKey, textTag(pr.asArray().front()));
            else
                store(d, kCVInternalProjectKey, textTag(pr));
        }
        store(d, kCVInternalImportanceKey, valueFor<kCVPriorityDataKey>(t));
        store(d, kCVInternalNoteKey, textTag(valueFor<kCVNoteDataKey>(t)));
        store(d, kCVInternalNoteAsSubjectKey, valueFor<kCVNoteAsSubjectDataKey>(t));

        const ns::Value& due = valueFor<kCVTickleDateDataKey>(t);
        // Date text that cannot be read leaves the follow-up date unset. A value of another kind
        // is stored as it is, and tickleDate() answers it only if it is a date.
        if (due.isString()) {
            if (auto date = CVDateFromJSONDateString(due.asString())) d[kCVInternalTickleKey] = *date;
        } else {
            store(d, kCVInternalTickleKey, due);
        }

        const ns::Value& colour = valueFor<kCVColorDataKey>(t);
        if (colour.asObject<ns::Color>())
            d[kCVInternalColorKey] = colour;
        else if (colour.isString())
            d[kCVInternalColorKey] =
                ns::Value::object(std::make_shared<ns::Color>(colorFromTagColorText(colour.asString())));

        const ns::Value& ical = valueFor<kCVICalDataKey>(t);
        // Items come in one of two shapes: a combined dictionary whose event and to-do lists are
        // stored as found, or separate lists of item dictionaries from which the calendar model
        // makes the items. Without a model the separate lists give no items.
        if (ical.isDictionary()) {
            store(d, kCVInternalEventsKey, ical[kCVICalEventsSubKey]);
            store(d, kCVInternalTasksKey, ical[kCVICalToDosSubKey]);
        } else if (auto model = CVCalendarModel()) {
            bool resident = (internalFlags_ & kCVInternalFlag_resident) != 0;
            // The record holds its items, so they get a weak pointer back; a strong one would form
            // a cycle that keeps both alive. It is empty when no shared_ptr owns the record.
            std::weak_ptr<CorvaneData> owner = const_cast<CorvaneData*>(this)->weak_from_this();
            auto build = [&](const char* longKey, const char* shortKey, bool tasks) {
                const ns::Value& list = valueFor(t, longKey);
                if (!list.isArray() || list.asArray().empty()) return;
                CVCalendarItemList items;
                for (const auto& entry : list.asArray()) {
                    if (!entry.isDictionary()) continue;
                    auto item = tasks ? model->makeTask(entry.asDictionary()) : model->makeEvent(entry.asDictionary());
                    if (!item) continue;
                    item->setRemoteStatus(4);
                    items.push_back(item);
                }
                // When no entry yields an item, no key is stored, so tasks() or events() answers
                // nullopt and count() leaves the list out.
                if (items.empty()) return;
                if (resident)
                    for (const auto& item : items) item->setCorvaneDataDelegate(owner);
                d[shortKey] = itemsValue(items);
            };
            build(kCVTasksDataKey, kCVInternalTasksKey, true);
            build(kCVEventsDataKey, kCVInternalEventsKey, false);
        }
        internal_ = std::move(d);
    }
    // Must come after the block above, which reads the dictionary through the reference t. From
    // here on tags() answers nullopt.
    tags_.reset();
    observeChanges_ = true;
}

// ---- Stored fields -----------------------------------------------------------------------------

std::optional<ns::Dictionary> CorvaneData::tags() const {
    Lock g(lock_);
    return tags_;
}
bool CorvaneData::parsed() const {
    Lock g(lock_);
    return parsed_;
}
std::set<std::string> CorvaneData::flags() const {
    Lock g(lock_);
    return flags_;
}
std::optional<ns::Date> CorvaneData::lastModifedTimeStamp() const {
    Lock g(lock_);
    return lastModified_;
}
void CorvaneData::setLastModifedTimeStamp(std::optional<ns::Date> date) {
    Lock g(lock_);
    lastModified_ = date;
}
std::optional<ns::Date> CorvaneData::lastServerUpdateTimeStamp() const {
    Lock g(lock_);
    return lastServerUpdate_;
}
void CorvaneData::setLastServerUpdateTimeStamp(std::optional<ns::Date> date) {
    Lock g(lock_);
    lastServerUpdate_ = date;
}
bool CorvaneData::observeChanges() const {
    Lock g(lock_);
    return observeChanges_;
}
void CorvaneData::setObserveChanges(bool observe) {
    Lock g(lock_);
    observeChanges_ = observe;
}
bool CorvaneData::queuedForSave() const {
    Lock g(lock_);
    return queuedForSave_;
}
void CorvaneData::setQueuedForSave(bool queued) {
    Lock g(lock_);
    queuedForSave_ = queued;
}
bool CorvaneData::needsNotification() const {
    Lock g(lock_);
    return needsNotification_;
}
void CorvaneData::setNeedsNotification(bool needs) {
    Lock g(lock_);
    needsNotification_ = needs;
}
bool CorvaneData::isInCorvaneDatabase() const {
    Lock g(lock_);
    return inDatabase_;
}
void CorvaneData::setInCorvaneDatabase(bool inDatabase) {
    Lock g(lock_);
    inDatabase_ = inDatabase;
}

ns::Dictionary CorvaneData::internalRepresentation() const {
    Lock g(lock_);
    parseLocked();
    return internal_;
}

uint64_t CorvaneData::_libraryID_() const { return libraryID_.load(); }
// Changes the field alone, without the notification and save of setLibraryID. The same holds for
// set_gmailID_, which leaves the store's registration to its caller.
void CorvaneData::set_libraryID_(uint64_t id) {
    Lock g(lock_);
    libraryID_ = id;
}
uint64_t CorvaneData::_gmailID_() const {
    Lock g(lock_);
    return gmailID_;
}
void CorvaneData::set_gmailID_(uint64_t id) {
    Lock g(lock_);
    gmailID_ = id;
}
std::optional<std::string> CorvaneData::_corvaneID_() const {
    Lock g(lock_);
    return corvaneID_;
}
void CorvaneData::set_corvaneID_(std::optional<std::string> id) {
    Lock g(lock_);
    corvaneID_ = std::move(id);
}
std::optional<std::string> CorvaneData::_messageIDHeader_() const {
    Lock g(lock_);
    return messageIDHeader_;
}
void CorvaneData::set_messageIDHeader_(std::optional<std::string> header) {
    Lock g(lock_);
    messageIDHeader_ = std::move(header);
}
int64_t CorvaneData::_internalFlags_() const {
    Lock g(lock_);
    return internalFlags_;
}
void CorvaneData::set_internalFlags_(int64_t flags) {
    Lock g(lock_);
    // Replaces all flags, where addInternalFlag adds to them. A raised saveToFile has to be
    // counted here as well, or removeSaveToFileUnlessChangedSince could clear a request that came
    // after the writer took its count.
    internalFlags_ = flags;
    if (flags & kCVInternalFlag_saveToFile) {
        ++fileChangeCount_;
        CVTagRecordChanges::noteChanged(this);
    }
}

// ---- Identity ----------------------------------------------------------------------------------

void CorvaneData::setLibraryID(uint64_t id) {
    uint64_t previous = _libraryID_();
    if (id == 0 && previous != 0) {
        // The message that held this record under its old id fetches a fresh one from the cache.
        if (auto host = CVHostMessages())
            if (auto message = host->residentLibraryMessage(previous)) host->uncacheCorvaneData(message);
    }
    set_libraryID_(id);
    // Without a library id there is no message to notify about, and queueSaveToDatabase would
    // ignore the record anyway.
    if (id == 0) return;
    {
        Lock g(lock_);
        parseLocked();
        if (!observeChanges_) {
            CVLogAlways("cvData was not observingChanges???");
            observeChanges_ = true;
        }
    }
    // Done after the block above has given up its lock, since both the host and the queue are
    // called.
    if (auto message = libraryMessage())
        if (auto queue = CVSaveQueue()) queue->queueObjectsForChangeNotification({message});
    saveLocallyForReason("LibraryID");
}

void CorvaneData::setGmailMsgID(uint64_t id) {
    uint64_t previous;
    {
        Lock g(lock_);
        previous = gmailID_;
        // Setting the nonzero id the record already has ends here, so it is neither registered nor
        // saved again. For other ids the old one is remembered under the lock, and the store is
        // called after its release.
        if (id != 0 && id == previous) return;
        gmailID_ = id;
    }
    // A registration left under the old id would let the Gmail reconciliation copy these tags onto
    // whatever message later carries that id.
    auto store = CVTagStore();
    if (store && previous != 0 && previous != id) store->removeTagData(*this, previous);
    if (store && id != 0) store->setTagData(*this, id);
    saveLocallyForReason("GmailID");
}

void CorvaneData::setCorvaneIDFromHeaderData(const ns::Data& headers) {
    auto store = CVTagStore();
    if (!store) return;
    std::string id = store->shaIDFromHeaderDictionary(store->headerDictionaryFromData(headers));
    auto current = corvaneID();
    // An id equal to the present one ends here and queues no save.
    if (current && *current == id) return;
    setCorvaneID(id);
    saveLocallyForReason("CorvaneID");
}

std::optional<std::string> CorvaneData::messageIDHeader() const {
    Lock g(lock_);
    parseLocked();
    return messageIDHeader_;
}

void CorvaneData::setMessageIDHeader(std::optional<std::string> header) {
    Lock g(lock_);
    parseLocked();
    messageIDHeader_ = std::move(header);
}

CVHostMessageRef CorvaneData::libraryMessage() const {
    uint64_t id = libraryID();
    auto host = CVHostMessages();
    return id != 0 && host ? host->libraryMessage(id) : nullptr;
}

CVHostMessageRef CorvaneData::residentLibraryMessage() const {
    uint64_t id = libraryID();
    auto host = CVHostMessages();
    return id != 0 && host ? host->residentLibraryMessage(id) : nullptr;
}

// ---- Tag values --------------------------------------------------------------------------------

std::optional<std::vector<std::string>> CorvaneData::keywords() const {
    Lock g(lock_);
    parseLocked();
    // Nullopt means no list is stored. After setKeywords has cleared the titles an empty array
    // remains, which comes back as an empty list, so a caller asking whether there are keywords
    // must test for both.
    const ns::Value& v = valueFor<kCVInternalKeywordsKey>(internal_);
    if (!v.isArray()) return std::nullopt;
    return titlesOf(v);
}

std::optional<std::vector<std::string>> CorvaneData::keywordsWithoutParse() const {
    Lock g(lock_);
    // A parsed record answers from memory. One with a Gmail id needs the real parse, which filters
    // system labels and may queue a save for the cleaned list. Other records are read straight
    // from the raw dictionary, which stays unparsed.
    if (parsed_ || gmailID_ != 0) return keywords();
    // As the parse reads them: only a non-empty array counts.
    if (!tags_) return std::nullopt;
    const ns::Value& kw = valueFor<kCVKeywordDataKey>(*tags_);
    if (!kw.isArray() || kw.asArray().empty()) return std::nullopt;
    // What parsedKeywordsLocked keeps of a record without a Gmail id, as keywords() reads it back.
    return cleanTitles(*titlesOf(kw));
}

std::optional<std::string> CorvaneData::textLocked(const char* internalKey) const {
    // A project or note stored as a number is read as its text and a date as its JSON date text;
    // null, arrays and other kinds count as no text.
    const ns::Value& v = valueFor(internal_, internalKey);
    if (v.isString()) return v.asString();
    if (v.isDate()) return CVJSONDateString(v.asDate());
    if (v.isNumber()) return v.stringValue();
    return std::nullopt;
}

std::optional<std::string> CorvaneData::project() const {
    Lock g(lock_);
    parseLocked();
    return textLocked(kCVInternalProjectKey);
}

ns::Value CorvaneData::importance() const {
    Lock g(lock_);
    parseLocked();
    const ns::Value& v = valueFor<kCVInternalImportanceKey>(internal_);
    uint64_t p = static_cast<uint64_t>(v.integerValue());
    // Importance counts from 1 to 5, and one unsigned comparison checks both ends. 1 gives 0 and 5
    // gives 4, which pass; 6 gives 5 and fails; 0 wraps round to the largest value and fails, as
    // do negative numbers.
    return p - 1 < 5 ? v : ns::Value();
}

std::optional<ns::Date> CorvaneData::tickleDate() const {
    Lock g(lock_);
    parseLocked();
    const ns::Value& v = valueFor<kCVInternalTickleKey>(internal_);
    if (v.isDate()) return v.asDate();
    return std::nullopt;
}

std::optional<std::string> CorvaneData::notes() const {
    Lock g(lock_);
    parseLocked();
    return textLocked(kCVInternalNoteKey);
}

bool CorvaneData::notesAsSubjectFlag() const {
    Lock g(lock_);
    parseLocked();
    return valueFor<kCVInternalNoteAsSubjectKey>(internal_).boolValue();
}

std::optional<ns::Color> CorvaneData::color() const {
    Lock g(lock_);
    parseLocked();
    if (auto c = valueFor<kCVInternalColorKey>(internal_).asObject<ns::Color>()) return *c;
    return std::nullopt;
}

std::optional<CVCalendarItemList> CorvaneData::itemsLocked(const char* internalKey) const {
    return itemsOf(valueFor(internal_, internalKey));
}

std::optional<CVCalendarItemList> CorvaneData::tasks() const {
    Lock g(lock_);
    parseLocked();
    return itemsLocked(kCVInternalTasksKey);
}

std::optional<CVCalendarItemList> CorvaneData::events() const {
    Lock g(lock_);
    parseLocked();
    return itemsLocked(kCVInternalEventsKey);
}

int64_t CorvaneData::replyState() const {
    // Needs no parse: parseLocked reads no reply state, so the field holds whatever setReplyState
    // last put there.
    Lock g(lock_);
    return replyState_;
}

std::vector<std::string> CorvaneData::gmailLabels() const {
    auto kws = keywords();
    auto vocabulary = CVKeywordVocabulary();
    if (!kws || !vocabulary) return {};
    std::set<std::string> known;
    // Labels are matched in upper case but answered in the record's own spelling and order: the
    // keyword "work" matches the label "Work" and is returned as "work".
    for (const auto& label : vocabulary->gmailLabelStrings()) known.insert(upper(label));
    std::vector<std::string> out;
    for (const auto& k : *kws)
        if (known.count(upper(k))) out.push_back(k);
    return out;
}

// ---- Setters -----------------------------------------------------------------------------------

void CorvaneData::setKeywords(const std::optional<std::vector<std::string>>& keywords) {
    Lock g(lock_);
    parseLocked();
    std::vector<std::string> cleaned = keywords ? cleanTitles(*keywords) : std::vector<std::string>();
    auto current = titlesOf(valueFor<kCVInternalKeywordsKey>(internal_)).value_or(std::vector<std::string>());
    // The comparison follows the cleaning and is exact and ordered. Setting ["A", "a"] over ["A"]
    // cleans to the same list and changes nothing, while setting ["a"] over ["A"] is a change and
    // is saved.
    if (current == cleaned) return;  // also both empty
    // Called before the new titles are stored, because it takes the previous ones. The flag must
    // be up before saveLocallyForReason asks shouldTrace, so that this very change is logged.
    if (CVTraceTagChange({this, libraryID_, gmailID_}, kCVInternalKeywordsKey, titlesValue(current)))
        internalFlags_ |= kCVInternalFlag_trace;
    internal_[kCVInternalKeywordsKey] = titlesValue(cleaned);
    saveLocallyForReason("Keywords");
}

void CorvaneData::setKeywords(const ns::Value& keywords) { setKeywords(titlesOf(keywords)); }

void CorvaneData::setProject(const ns::Value& project) {
    Lock g(lock_);
    parseLocked();
    ns::Value value = projectValue(project);
    // An absent key reads as null, so clearing a project that is not set compares equal and queues
    // no save.
    if (value == valueFor<kCVInternalProjectKey>(internal_)) return;
    store(internal_, kCVInternalProjectKey, value);
    saveLocallyForReason("Project");
}

void CorvaneData::setImportance(const ns::Value& importance) {
    Lock g(lock_);
    parseLocked();
    // Clearing an importance that is absent or 0 is no change. Every other call stores and saves,
    // even when the number is the same as before.
    if (valueFor<kCVInternalImportanceKey>(internal_).integerValue() == 0 && importance.isNull()) return;
    store(internal_, kCVInternalImportanceKey, importance);
    saveLocallyForReason("Priority");
}

void CorvaneData::setTickleDate(const ns::Value& date) {
    Lock g(lock_);
    parseLocked();
    if (date == valueFor<kCVInternalTickleKey>(internal_)) return;
    // As in setKeywords, the previous date is handed over before it is replaced, and the flag is
    // raised before the save that may log it.
    if (CVTraceTagChange({this, libraryID_, gmailID_}, kCVInternalTickleKey, valueFor<kCVInternalTickleKey>(internal_)))
        internalFlags_ |= kCVInternalFlag_trace;
    store(internal_, kCVInternalTickleKey, date);
    saveLocallyForReason("TickleDate");
}

void CorvaneData::setTickleDate(std::optional<ns::Date> date) { setTickleDate(date ? ns::Value(*date) : ns::Value()); }

void CorvaneData::setNotes(const ns::Value& notes) {
    Lock g(lock_);
    parseLocked();
    ns::Value value = textTag(notes);
    if (value == valueFor<kCVInternalNoteKey>(internal_)) return;
    store(internal_, kCVInternalNoteKey, value);
    saveLocallyForReason("Notes");
}

void CorvaneData::setNotesAsSubjectFlag(bool flag) {
    Lock g(lock_);
    parseLocked();
    if (valueFor<kCVInternalNoteAsSubjectKey>(internal_).boolValue() == flag) return;
    internal_[kCVInternalNoteAsSubjectKey] = flag;
    // Shares the reason of the notes themselves, which isServerReason lists, so a change of the
    // flag alone also goes to the server.
    saveLocallyForReason("Notes");
}

void CorvaneData::setColor(const ns::Value& color) {
    if (auto c = color.asObject<ns::Color>()) return setColor(std::optional<ns::Color>(*c));
    if (color.isString()) return setColor(std::optional<ns::Color>(colorFromTagColorText(color.asString())));
    // Null, and any value that is neither a colour nor text, clears the colour.
    setColor(std::optional<ns::Color>());
}

void CorvaneData::setColor(const std::optional<ns::Color>& color) {
    Lock g(lock_);
    parseLocked();
    auto current = valueFor<kCVInternalColorKey>(internal_).asObject<ns::Color>();
    if (!color && !current) return;
    // Colours are held behind pointers, so the colours themselves are compared; an equal colour in
    // another object is no change.
    if (color && current && *color == *current) return;
    if (color)
        internal_[kCVInternalColorKey] = ns::Value::object(std::make_shared<ns::Color>(*color));
    else
        internal_.erase(kCVInternalColorKey);
    saveLocallyForReason("Color");
}

void CorvaneData::setReplyState(int64_t state) {
    Lock g(lock_);
    // Lives outside internal_ and, unlike the other tag setters, does not call
    // saveLocallyForReason: changing the reply state alone neither stamps the record nor queues
    // it.
    replyState_ = state;
}

// ---- Linked items ------------------------------------------------------------------------------

void CorvaneData::setItemsLocked(const char* internalKey, const char* reason,
                                 const std::optional<CVCalendarItemList>& items) {
    // Taken here despite the method's name; since the mutex is recursive, addTasks and its
    // siblings can call in while already holding it.
    Lock g(lock_);
    parseLocked();
    // Empty and missing lists are made one case, so an empty list erases the key, and clearing a
    // record that has no items is no change.
    std::optional<CVCalendarItemList> given = items && !items->empty() ? items : std::nullopt;
    auto current = itemsLocked(internalKey);
    if (sameItems(given, current)) return;
    if (internalFlags_ & kCVInternalFlag_resident) {
        // The old items are released before the new ones are claimed. In the other order, an item
        // found in both lists would end up without its record.
        if (current)
            for (const auto& item : *current) item->setCorvaneDataDelegate({});
        if (given)
            for (const auto& item : *given) item->setCorvaneDataDelegate(weak_from_this());
    }
    if (given)
        internal_[internalKey] = itemsValue(*given);
    else
        internal_.erase(internalKey);
    saveLocallyForReason(reason);
}

void CorvaneData::setTasks(const std::optional<CVCalendarItemList>& tasks) {
    setItemsLocked(kCVInternalTasksKey, kCVTasksDataKey, tasks);
}

void CorvaneData::setEvents(const std::optional<CVCalendarItemList>& events) {
    setItemsLocked(kCVInternalEventsKey, kCVEventsDataKey, events);
}

// Brings the stored items in line with the given ones by identifier. With A and B stored and B2
// (same identifier as B) and C given, A is deleted from its remote store and dropped, B stays the
// same object but takes the values of B2, and C is appended, giving [B, C]. Whoever holds B
// therefore sees its new values.
void CorvaneData::updateItems(const char* internalKey, const char* reason, const CVCalendarItemList& items,
                              bool isTask) {
    bool changed = false;
    {
        Lock g(lock_);
        parseLocked();
        bool resident = (internalFlags_ & kCVInternalFlag_resident) != 0;
        auto current = itemsLocked(internalKey);
        std::map<std::string, CVCalendarItemRef> kept;
        std::set<std::string> wanted;
        // An item without an identifier cannot be matched: a stored one counts as removed and a
        // given one as added.
        for (const auto& item : items)
            if (auto id = item->identifier()) wanted.insert(*id);
        CVCalendarItemList added, removed;
        if (current) {
            for (const auto& item : *current) {
                auto id = item->identifier();
                if (id && wanted.count(*id)) {
                    kept[*id] = item;
                } else {
                    removed.push_back(item);
                    item->deleteFromRemoteStore();
                    changed = true;
                }
            }
        }
        for (const auto& item : items) {
            auto id = item->identifier();
            auto it = id ? kept.find(*id) : kept.end();
            if (it == kept.end()) {
                added.push_back(item);
                if (resident) item->updateToRemoteStore();
                changed = true;
            } else if (it->second->updateFromDictionaryRepresentation(item->corvaneDictionaryRepresentation())) {
                changed = true;
                // An updated task is pushed to its remote store even if the record is not
                // resident. An updated event, like an added item of either kind, is pushed only
                // from a resident record.
                if (isTask || resident) it->second->updateToRemoteStore();
            }
        }
        // The list is rewritten only when its membership changed; an update in place alters the
        // item objects and leaves the list as it is.
        if (!added.empty() || !removed.empty()) {
            CVCalendarItemList next;
            if (current)
                for (const auto& item : *current)
                    if (std::find(removed.begin(), removed.end(), item) == removed.end()) next.push_back(item);
            next.insert(next.end(), added.begin(), added.end());
            // Releases the former items, including those that stay. The loop after this block
            // claims the stored ones again, so only removed items are left without a record.
            if (resident && current)
                for (const auto& item : *current) item->setCorvaneDataDelegate({});
            internal_[internalKey] = itemsValue(next);
        }
        if (resident)
            if (auto stored = itemsLocked(internalKey))
                for (const auto& item : *stored) item->setCorvaneDataDelegate(weak_from_this());
    }
    // However many items were touched, the update ends in at most one save request.
    if (changed) saveLocallyForReason(reason);
}

void CorvaneData::updateTasks(const CVCalendarItemList& tasks) {
    updateItems(kCVInternalTasksKey, kCVTasksDataKey, tasks, true);
}
void CorvaneData::updateEvents(const CVCalendarItemList& events) {
    updateItems(kCVInternalEventsKey, kCVEventsDataKey, events, false);
}

namespace {
// Items are compared as objects, not by identifier: the same object is not added twice, but a
// second object for the same to-do would be.
CVCalendarItemList withItems(std::optional<CVCalendarItemList> current, const CVCalendarItemList& items) {
    CVCalendarItemList out = current.value_or(CVCalendarItemList());
    for (const auto& item : items)
        if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    return out;
}
CVCalendarItemList withoutItems(std::optional<CVCalendarItemList> current, const CVCalendarItemList& items) {
    CVCalendarItemList out;
    for (const auto& item : current.value_or(CVCalendarItemList()))
        if (std::find(items.begin(), items.end(), item) == items.end()) out.push_back(item);
    return out;
}
}  // namespace

void CorvaneData::addTasks(const CVCalendarItemList& tasks) {
    // Held across both the read and the write, so that a change from another thread cannot fall
    // between them and be lost. The setter takes the recursive lock a second time.
    Lock g(lock_);
    setTasks(withItems(this->tasks(), tasks));
}
void CorvaneData::removeTasks(const CVCalendarItemList& tasks) {
    Lock g(lock_);
    setTasks(withoutItems(this->tasks(), tasks));
}
void CorvaneData::addEvents(const CVCalendarItemList& events) {
    Lock g(lock_);
    setEvents(withItems(this->events(), events));
}
void CorvaneData::removeEvents(const CVCalendarItemList& events) {
    Lock g(lock_);
    setEvents(withoutItems(this->events(), events));
}

// ---- Dictionary operations ---------------------------------------------------------------------

void CorvaneData::addKeywords(const std::vector<std::string>& keywords) {
    Lock g(lock_);
    std::vector<std::string> list = this->keywords().value_or(std::vector<std::string>());
    // Compared exactly here, while setKeywords drops titles that differ only in case. Adding
    // "work" to a record with "Work" leaves "Work", because the record's own titles come first in
    // the list.
    for (const auto& k : keywords)
        if (std::find(list.begin(), list.end(), k) == list.end()) list.push_back(k);
    setKeywords(list);
}

void CorvaneData::removeKeywords(const std::vector<std::string>& keywords) {
    Lock g(lock_);
    std::set<std::string> gone;
    // Case is ignored for removal: "work" also takes out "Work".
    for (const auto& k : keywords) gone.insert(upper(k));
    std::vector<std::string> list;
    for (const auto& k : this->keywords().value_or(std::vector<std::string>()))
        if (!gone.count(upper(k))) list.push_back(k);
    setKeywords(list);
}

void CorvaneData::clearAllTags() {
    Lock g(lock_);
    // A record that already suppresses saves (a temporary copy) must keep doing so afterwards.
    bool wasSuppressed = (internalFlags_ & kCVInternalFlag_suppressSave) != 0;
    // Keeps the setters below from stamping and queueing one by one, so the clearing ends in the
    // single "clearTagData" save. The lock is held throughout, so no setter on another thread
    // runs, and loses its save, while the flag is up.
    addInternalFlag(kCVInternalFlag_suppressSave);
    setKeywords(std::optional<std::vector<std::string>>());
    setProject(ns::Value());
    setImportance(ns::Value());
    setTickleDate(ns::Value());
    setNotes(ns::Value());
    setNotesAsSubjectFlag(false);
    setColor(std::optional<ns::Color>());
    setReplyState(0);
    setEvents(std::nullopt);
    setTasks(std::nullopt);
    if (!wasSuppressed) removeInternalFlag(kCVInternalFlag_suppressSave);
    saveLocallyForReason("clearTagData");
}

// Makes the record's tags those of the dictionary. A missing key reads as null, which the setters
// take as clearing, so old values do not linger; mergeTagsFromDictionary is the method that can
// keep them. The setters save one by one, and the lock is not held across them.
void CorvaneData::setTagsDataFromDictionary(const ns::Dictionary& d, bool includingEventsAndTasks) {
    setKeywords(valueFor<kCVKeywordDataKey>(d));
    setProject(valueFor<kCVProjectDataKey>(d));
    setImportance(valueFor<kCVPriorityDataKey>(d));
    const ns::Value& due = valueFor<kCVTickleDateDataKey>(d);
    if (due.isString()) {
        // Date text that cannot be read gives nullopt and so clears the follow-up date.
        auto date = CVDateFromJSONDateString(due.asString());
        setTickleDate(date);
    } else {
        setTickleDate(due);
    }
    setNotes(valueFor<kCVNoteDataKey>(d));
    setNotesAsSubjectFlag(valueFor<kCVNoteAsSubjectDataKey>(d).boolValue());
    setReplyState(valueFor<kCVReplyStateDataKey>(d).integerValue());
    setColor(valueFor<kCVColorDataKey>(d));
    if (!includingEventsAndTasks) return;
    const ns::Value& ical = valueFor<kCVICalDataKey>(d);
    if (ical.isDictionary()) {
        // The combined form is reconciled: stored items with a matching identifier are kept and
        // updated. The separate lists further down instead replace the stored items with newly
        // made ones.
        updateEvents(itemsOf(ical[kCVICalEventsSubKey]).value_or(CVCalendarItemList()));
        updateTasks(itemsOf(ical[kCVICalToDosSubKey]).value_or(CVCalendarItemList()));
        return;
    }
    auto model = CVCalendarModel();
    auto addFrom = [&](const char* key, bool tasks) {
        const ns::Value& list = valueFor(d, key);
        if (!model || !list.isArray()) return;
        for (const auto& entry : list.asArray()) {
            if (!entry.isDictionary()) continue;
            auto item = tasks ? model->makeTask(entry.asDictionary()) : model->makeEvent(entry.asDictionary());
            if (!item) continue;
            if (tasks)
                addTasks({item});
            else
                addEvents({item});
        }
    };
    // The old list has to go first because addFrom appends to what is stored. It also goes when
    // the dictionary has no such list or there is no calendar model, and then nothing takes its
    // place.
    setTasks(std::nullopt);
    addFrom(kCVTasksDataKey, true);
    setEvents(std::nullopt);
    addFrom(kCVEventsDataKey, false);
}

void CorvaneData::mergeTagsFromDictionary(const ns::Dictionary& d, bool overwrite) {
    // Keywords are united whatever overwrite says. The other tags are taken if overwrite is set or
    // the record has none; with overwrite, a key missing from the dictionary passes null and
    // clears the tag, so a record with project "A" ends up without one.
    addKeywords(titlesOf(valueFor<kCVKeywordDataKey>(d)).value_or(std::vector<std::string>()));
    if (overwrite || !project()) setProject(valueFor<kCVProjectDataKey>(d));
    if (overwrite || importance().isNull()) setImportance(valueFor<kCVPriorityDataKey>(d));
    if (overwrite || !tickleDate()) {
        const ns::Value& due = valueFor<kCVTickleDateDataKey>(d);
        // A date given as JSON date text is still a date.
        if (due.isString())
            setTickleDate(CVDateFromJSONDateString(due.asString()));
        else
            setTickleDate(due);
    }
    if (overwrite || !notes()) setNotes(valueFor<kCVNoteDataKey>(d));
    if (overwrite || !notesAsSubjectFlag()) setNotesAsSubjectFlag(valueFor<kCVNoteAsSubjectDataKey>(d).boolValue());
    if (overwrite || !color()) setColor(valueFor<kCVColorDataKey>(d));
}

// Sets one tag, chosen by its key in the stored tag dictionary rather than by an internal key. An
// unknown key is ignored, and a follow-up value that is neither text nor a date clears the date.
void CorvaneData::setTagData(const ns::Value& value, const std::string& key) {
    if (key == kCVKeywordDataKey)
        setKeywords(value);
    else if (key == kCVProjectDataKey)
        setProject(value);
    else if (key == kCVPriorityDataKey)
        setImportance(value);
    else if (key == kCVTickleDateDataKey)
        setTickleDate(value.isString() ? dateFromCorvaneFormattedDateString(value)
                                       : (value.isDate() ? std::optional(value.asDate()) : std::nullopt));
    else if (key == kCVNoteDataKey)
        setNotes(value);
    else if (key == kCVNoteAsSubjectDataKey)
        setNotesAsSubjectFlag(value.boolValue());
    else if (key == kCVColorDataKey)
        setColor(value);
    else if (key == kCVReplyStateDataKey)
        setReplyState(value.integerValue());
    else if (key == kCVICalDataKey) {
        // The lists replace the stored items without matching identifiers. If a sub-list is
        // missing, itemsOf answers nullopt and the items of that kind are removed.
        setEvents(itemsOf(value[kCVICalEventsSubKey]));
        setTasks(itemsOf(value[kCVICalToDosSubKey]));
    }
}

void CorvaneData::reconcileTagDataFromArrayOfTagData(const std::vector<std::shared_ptr<CorvaneData>>& records) {
    // Later records win, but a tag they lack changes nothing: projects "A", none and "B" in this
    // order leave "B". Keywords are united instead.
    for (const auto& other : records) {
        if (!other) continue;
        addKeywords(other->keywords().value_or(std::vector<std::string>()));
        if (auto p = other->project()) setProject(*p);
        if (auto i = other->importance(); !i.isNull()) setImportance(i);
        if (auto t = other->tickleDate()) setTickleDate(t);
        if (auto n = other->notes()) {
            // The flag travels with the notes, so that it describes the text it was set for;
            // without notes in the other record it is left alone.
            setNotes(*n);
            setNotesAsSubjectFlag(other->notesAsSubjectFlag());
        }
        if (auto r = other->replyState(); r != 0) setReplyState(r);
        if (auto c = other->color()) setColor(c);
    }
    if (shouldTrace())
        traceLog("[CVTrace] reconciliation Done " + pointerText(this) + " " +
                 std::to_string(static_cast<int64_t>(gmailMsgID())) +
                 "  Mine: " + jsonRepresentationForSaveFormat(0).value_or("(null)") + " ");
}

std::optional<std::vector<std::shared_ptr<CorvaneData>>> CorvaneData::reconcileTagDataToGmailDuplicates() {
    uint64_t gmail = gmailMsgID();
    if (gmail == 0) return std::nullopt;
    auto store = CVTagStore();
    if (!store) return std::nullopt;
    auto found = store->tagDataForGmailMessageID(gmail);
    bool trace = shouldTrace();
    if (trace) {
        std::vector<std::string> ids;
        if (found)
            for (const auto& r : *found) ids.push_back(std::to_string(r->libraryID()));
        traceLog("[CVTrace] reconcileTagDataToGmailDuplicates " + pointerText(this) + " libraryID " +
                 std::to_string(libraryID()) + " Gmail ID: " + std::to_string(static_cast<int64_t>(gmail)) + " CVID: " +
                 corvaneID().value_or("(null)") + " tags: " + jsonRepresentationForSaveFormat(0).value_or("(null)") +
                 "\n\t\t To Messages: " + joined(ids, ",") + " ");
    }
    if (!found) return found;
    // The values are read once, before the loop, so the duplicates receive the same set. This
    // method holds no lock of its own while it changes them; holding this record's lock as well
    // could deadlock with a duplicate reconciling in the other direction.
    auto kws = keywords();
    auto proj = project();
    ns::Value prio = importance();
    auto due = tickleDate();
    auto note = notes();
    bool noteFlag = notesAsSubjectFlag();
    int64_t reply = replyState();
    auto colour = color();
    for (const auto& other : *found) {
        // The lookup goes by the record's own Gmail id, so it can return the record itself.
        if (!other || other.get() == this) continue;
        if (trace)
            traceLog("[CVTrace] reconcileTagDataToGmailDuplicates to " + pointerText(other.get()) + " libraryID " +
                     std::to_string(other->libraryID()));
        // Absent values are passed on too, so a duplicate loses tags this record does not have.
        // That differs from reconcileTagDataFromArrayOfTagData, which only adds and replaces.
        // Tasks and events are not copied.
        other->setKeywords(kws);
        other->setProject(proj ? ns::Value(*proj) : ns::Value());
        other->setImportance(prio);
        other->setTickleDate(due);
        other->setNotes(note ? ns::Value(*note) : ns::Value());
        other->setNotesAsSubjectFlag(noteFlag);
        other->setReplyState(reply);
        other->setColor(colour);
    }
    return found;
}

// ---- Saving ------------------------------------------------------------------------------------

void CorvaneData::saveLocallyForReason(const std::string& reason) {
    Lock g(lock_);
    // Returns before the time stamp as well, so an unobserved or suppressed change leaves the
    // modification time as it was.
    if (!observeChanges_ || (internalFlags_ & kCVInternalFlag_suppressSave)) return;
    if (shouldTrace())
        traceLog("[CVTrace] " + reason + " changed for " + pointerText(this) + " libraryID " +
                 std::to_string(libraryID_) + " gmailId: " + std::to_string(static_cast<int64_t>(gmailID_)) +
                 " tags: " + jsonRepresentationForSaveFormat(0).value_or("(null)"));
    lastModified_ = ns::Clock::now();
    // The change is meant for database and file in each case; the reason decides about the server.
    queueSaveToDatabase(true, true, isServerReason(reason));
}

void CorvaneData::queueSaveToDatabase(bool database, bool file, bool server) {
    Lock g(lock_);
    // Without a library id nothing is counted, flagged or queued, which is why temporary copies
    // stay out of the queue.
    if (libraryID_ == 0) return;
    if (database) ++tagChangeCount_;
    addInternalFlag((database ? kCVInternalFlag_saveToDatabase : 0) | (file ? kCVInternalFlag_saveToFile : 0) |
                    (server ? kCVInternalFlag_saveToServer : 0));
    queuedForSave_ = true;
    // Null when no shared_ptr owns the record, as during construction. The flags and counters are
    // then set, but the record is not put into the queue.
    auto self = weak_from_this().lock();
    if (self)
        if (auto queue = CVSaveQueue()) queue->queueTagDataForSave(self);
    needsNotification_ = true;
}

void CorvaneData::_saveChanges() {
    {
        Lock g(lock_);
        // Taken down before the store is called, so a change made during the write can raise it
        // again and get its own save. A second call with nothing new ends here.
        if (!queuedForSave_) return;
        queuedForSave_ = false;
    }
    auto store = CVTagStore();
    if (libraryID() != 0 && store)
        if (auto self = weak_from_this().lock()) store->saveTagData(self);
    auto message = libraryMessage();
    auto host = CVHostMessages();
    bool gmailMessage = message && host && host->isGMailIMAPmessage(message);
    uint64_t gmail = gmailMsgID();
    // Drops the Gmail id of a message that is not a Gmail IMAP message. A message that cannot be
    // found, or a missing host, counts the same way.
    if (!gmailMessage && gmail != 0) {
        // The plain field setter is used because setGmailMsgID would ask for another save of the
        // record just saved.
        set_gmailID_(0);
        // The id is gone; so is its registration (see setGmailMsgID).
        if (store) store->removeTagData(*this, gmail);
    }
}

// ---- Counting ----------------------------------------------------------------------------------

unsigned CorvaneData::count() const {
    Lock g(lock_);
    unsigned n = 0;
    auto kws = keywords();
    // The keywords together count as one, and so do the tasks and the events: three keywords and a
    // project give 2. The colour and the flag for notes as subject are not counted.
    if (kws && !kws->empty()) ++n;
    if (project()) ++n;
    if (!importance().isNull()) ++n;
    if (events()) ++n;
    if (tasks()) ++n;
    if (notes()) ++n;
    if (tickleDate()) ++n;
    if (replyState_ >= 1) ++n;
    return n;
}

bool CorvaneData::hasTagDataIncludingColorData(bool includeColor) const {
    Lock g(lock_);
    auto kws = keywords();
    // Unlike count(), this ignores the reply state, so a record that has nothing else answers
    // false.
    if ((kws && !kws->empty()) || project() || !importance().isNull() || events() || tasks() || notes() || tickleDate())
        return true;
    return includeColor && color().has_value();
}

// ---- Flags -------------------------------------------------------------------------------------

int64_t CorvaneData::internalFlags() const { return internalFlags_.load(); }
void CorvaneData::addInternalFlag(int64_t flag) {
    Lock g(lock_);
    internalFlags_ |= flag;
    // Counted even when the flag is already up: a write may be under way with older contents, and
    // the count is how its end can tell.
    if (flag & kCVInternalFlag_saveToFile) {
        ++fileChangeCount_;
        CVTagRecordChanges::noteChanged(this);
    }
}
uint64_t CorvaneData::fileChangeCount() const { return fileChangeCount_.load(); }
uint64_t CorvaneData::tagChangeCount() const { return tagChangeCount_.load(); }
void CorvaneData::noteTagChangesCommitted(uint64_t count) {
    uint64_t committed = committedTagChangeCount_.load();
    // Raises the committed count but never lowers it. If saves finish out of order, 7 before 5,
    // the second finds that 7 is not below 5 and leaves it. A failed exchange loads the present
    // value into committed, and the test is made again with that.
    while (committed < count && !committedTagChangeCount_.compare_exchange_weak(committed, count)) {}
}
bool CorvaneData::removeSaveToFileUnlessChangedSince(uint64_t count) {
    Lock g(lock_);
    // For a writer that took fileChangeCount() before writing. If it took 3 and a change has since
    // raised the count to 4, the flag stays up, and false says the newer contents still have to be
    // written.
    if (fileChangeCount_.load() != count) return false;
    internalFlags_ &= ~kCVInternalFlag_saveToFile;
    return true;
}
void CorvaneData::removeInternalFlag(int64_t flag) {
    Lock g(lock_);
    internalFlags_ &= ~flag;
}

bool CorvaneData::shouldSaveToDestination(int64_t destination) const {
    Lock g(lock_);
    // Suppression only hides the save flags: they stay set and count again once it is lifted.
    if (internalFlags_ & kCVInternalFlag_suppressSave) return false;
    // The destination is a bit position. The range 0 to 62 keeps the shift within the positive
    // values of int64_t.
    if (destination < 0 || destination > 62) return false;
    return (internalFlags_ & (int64_t{1} << destination)) != 0;
}

bool CorvaneData::isResident() const { return (internalFlags() & kCVInternalFlag_resident) != 0; }

// Changes the flag alone. parseLocked, setItemsLocked and updateItems consult it when they give
// items their delegate; items stored earlier are not visited here.
void CorvaneData::setResident(bool resident) {
    if (resident)
        addInternalFlag(kCVInternalFlag_resident);
    else
        removeInternalFlag(kCVInternalFlag_resident);
}

bool CorvaneData::flag(const std::string& name) const {
    Lock g(lock_);
    return flags_.count(name) != 0;
}

void CorvaneData::setFlag(const std::string& name, bool state) {
    Lock g(lock_);
    if (state)
        flags_.insert(name);
    else
        flags_.erase(name);
}

bool CorvaneData::shouldTrace() const {
    int64_t flags;
    uint64_t gmail, library;
    {
        Lock g(lock_);
        flags = internalFlags_;
        gmail = gmailID_;
        library = libraryID_;
    }
    // The record's own flag is tested first and spares the lookup in the trace settings.
    if (flags & kCVInternalFlag_trace) return true;
    return CVTraceSettingsHoldMessage(gmail, library);
}

void CorvaneData::traceLog(const std::string& line) const {
    // The line contains tag text, so it is passed as an argument to "%s"; used as the format
    // itself, a percent sign in a note would be read as a directive.
    CVLogForPlugin("CV", nullptr, nullptr, 0, __FILE__, nullptr, 0, "%s", line.c_str());
}

// ---- Undo --------------------------------------------------------------------------------------

void CorvaneData::pushUndoDictionary(const ns::Dictionary& dictionary) {
    Lock g(lock_);
    // Ten is the starting room, not a limit: the stack grows beyond it.
    if (undoStack_.capacity() == 0) undoStack_.reserve(10);
    undoStack_.push_back(dictionary);
}

std::optional<ns::Dictionary> CorvaneData::popUndoDictionary() {
    Lock g(lock_);
    if (undoStack_.empty()) return std::nullopt;
    // Moved out first, because pop_back destroys the entry.
    ns::Dictionary top = std::move(undoStack_.back());
    undoStack_.pop_back();
    return top;
}

std::optional<ns::Dictionary> CorvaneData::topUndoDictionary() const {
    Lock g(lock_);
    if (undoStack_.empty()) return std::nullopt;
    return undoStack_.back();
}

size_t CorvaneData::undoCount() const {
    Lock g(lock_);
    return undoStack_.size();
}

// ---- Comparison --------------------------------------------------------------------------------

namespace {
// Equal and of the same kind throughout: numbers of different kinds, equal as values, read as
// different texts.
bool sameKindAndValue(const ns::Value& a, const ns::Value& b) {
    if (a.kind() != b.kind()) return false;
    // Only arrays are checked element by element, through the recursion below; other values,
    // dictionaries included, are left to their own comparison.
    if (!a.isArray()) return a == b;
    const auto& x = a.asArray();
    const auto& y = b.asArray();
    // This form of std::equal is given both ends, so arrays of different length are unequal and
    // neither is read past its end.
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), sameKindAndValue);
}
}  // namespace

bool CorvaneData::holdsSameValuesAs(const CorvaneData& other) const {
    if (&other == this) return true;
    // The mutexes are taken directly below rather than through Lock, so the check Lock would make
    // is made here.
    NS_ASSERT_NO_LEAF_LOCK("records compared");
    // Takes both mutexes with deadlock avoidance, so two threads comparing the same pair in
    // opposite order cannot block each other for good.
    std::scoped_lock both(lock_, other.lock_);
    parseLocked();
    other.parseLocked();
    if (replyState_ != other.replyState_) return false;
    // A tag present in only one of the records makes them differ, either by length or at the first
    // pair of unequal keys.
    return std::equal(
        internal_.begin(), internal_.end(), other.internal_.begin(), other.internal_.end(),
        [](const auto& a, const auto& b) { return a.first == b.first && sameKindAndValue(a.second, b.second); });
}

// ---- Description -------------------------------------------------------------------------------

std::string CorvaneData::description() const {
    Lock g(lock_);
    // Large enough for the fixed text, a pointer and two ids of 20 digits; snprintf would shorten
    // a longer text rather than overrun the buffer.
    char head[128];
    std::snprintf(head, sizeof head, "CorvaneData <%p>: LibraryID: %llu GmailMsgID: %llu",
                  static_cast<const void*>(this), static_cast<unsigned long long>(libraryID_),
                  static_cast<unsigned long long>(gmailID_));
    std::string out = head;
    if (auto k = keywords(); k && !k->empty()) out += "\n\tKeywords: " + joined(*k, ",");
    if (auto p = project()) out += "\n\tProject: " + *p;
    if (auto i = importance(); !i.isNull())
        out += "\n\tImportance: " + std::to_string(static_cast<unsigned long>(i.integerValue()));
    if (auto t = tickleDate()) out += "\n\tTickle Date: " + ns::Value(*t).stringValue();
    if (auto n = notes()) {
        bool cut = false;
        std::string shown = firstCharacters(*n, 63, &cut);
        out += "\n\tNotes: " + shown + (notesAsSubjectFlag() ? " (asSubject)" : " (notAsSubject)");
    }
    if (replyState_ != 0) out += "\n\tReplyState: " + std::to_string(replyState_);
    return out;
}
