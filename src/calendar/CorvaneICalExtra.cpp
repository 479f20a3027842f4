/*
 * Converts linked calendar items between stored lists of dictionaries and live objects, and warms
 * the tag cache once the accounts have loaded. parseCacheDictionary and prepareHeadersDictionary
 * are the two directions of the conversion, each handling events first and to-dos second. The
 * other path starts at the notification set up by the constructor: it leads through
 * mailDidFinishLaunching to a background block, which asks for the linked message ids and hands
 * them on for loading. observerLock_ guards only the subscription.
 */
#include "src/calendar/CorvaneICalExtra.h"

#include <set>

#include "platform/foundation/Dispatch.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"

namespace {

// Builds the item objects of one list and puts them into the calendar sub-dictionary.
template <class Make>
bool convertList(ns::Dictionary& copy, const char* listKey, const char* subKey, Make make) {
    // A missing list answers false and leaves the copy untouched; a list that is present but empty
    // still counts as converted and stores an empty array.
    auto it = copy.find(listKey);
    if (it == copy.end()) return false;
    ns::Array items;
    for (const auto& d : it->second.asArray()) {
        // An entry from which no item can be made is left out, so the result may be shorter than
        // the list.
        if (auto item = make(d.asDictionary())) items.push_back(CVCalendarItemValue(item));
    }
    // Starts from the sub-dictionary already there, so the to-do pass keeps the events that the
    // event pass has just stored.
    ns::Dictionary ical = copy[kCVICalDataKey].asDictionary();
    ical[subKey] = std::move(items);
    copy[kCVICalDataKey] = std::move(ical);
    copy.erase(listKey);
    return true;
}

void writeList(ns::Dictionary& dictionary, const ns::Dictionary& ical, const char* subKey, const char* listKey) {
    auto it = ical.find(subKey);
    // Without the sub-key, whatever the dictionary already holds under the list key stays as it
    // is.
    if (it == ical.end()) return;
    ns::Array dictionaries;
    for (const auto& v : it->second.asArray())
        if (auto item = CVCalendarItemFromValue(v)) dictionaries.push_back(item->corvaneDictionaryRepresentation());
    dictionary[listKey] = std::move(dictionaries);
}

}  // namespace

std::shared_ptr<CorvaneICalExtra> CorvaneICalExtra::sharedInstance() {
    // Never destroyed: the extra lives for the whole process.
    static const auto shared = new std::shared_ptr<CorvaneICalExtra>(std::make_shared<CorvaneICalExtra>());
    return *shared;
}

CorvaneICalExtra::CorvaneICalExtra(LinkedMessageIDs linkedMessageIDs) : linkedMessageIDs_(std::move(linkedMessageIDs)) {
    // The shared controller is looked up when the question is asked, not at construction. Without
    // a controller the answer is an empty set, and the load ends there.
    if (!linkedMessageIDs_)
        linkedMessageIDs_ = [] {
            auto controller = CVDBController::sharedInstance();
            return controller ? CVDBCore::messageIndexesWithCalendarItems(*controller) : LanyxIndexSet{};
        };
    // Comes last because the handler reads linkedMessageIDs_, which must be set before a
    // notification can arrive.
    observeAccountsLoading();
}

void CorvaneICalExtra::observeAccountsLoading() {
    std::lock_guard guard(observerLock_);
    // An existing subscription is kept, so calling this again at start-up does not make one
    // notification start two loads.
    if (accountsObserver_.token()) return;
    auto& center = ns::NotificationCenter::defaultCenter();
    accountsObserver_ =
        ns::ScopedObserver(center, center.addObserver("corvaneAccountsDidFinishLoading",
                                                      [this](const ns::Notification&) { mailDidFinishLaunching(); }));
}

void CorvaneICalExtra::stopObservingAccountsLoading() {
    std::lock_guard guard(observerLock_);
    accountsObserver_.reset();
}

std::shared_ptr<const ns::Dictionary> CorvaneICalExtra::parseCacheDictionary(
    const std::shared_ptr<const ns::Dictionary>& dictionary, const mail::MessageRef&) const {
    if (!dictionary) return dictionary;
    // The given dictionary is shared and const, so the conversion works on a copy, which is
    // dropped if neither list was present.
    auto copy = std::make_shared<ns::Dictionary>(*dictionary);
    bool converted = convertList(*copy, kCVEventsDataKey, kCVICalEventsSubKey,
                                 &CVCalendarEvent::eventWithCorvaneDictionaryRepresentation);
    // The |= evaluates its right side even when events were already converted; a short-circuiting
    // || would skip the to-dos.
    converted |= convertList(*copy, kCVTasksDataKey, kCVICalToDosSubKey,
                             &CVCalendarTask::taskWithCorvaneDictionaryRepresentation);
    return converted ? copy : dictionary;
}

void CorvaneICalExtra::prepareHeadersDictionary(ns::Dictionary& dictionary, const mail::MessageRef&) const {
    // Copied out first, since writeList changes the dictionary while it reads from ical.
    const ns::Dictionary ical = dictionary[kCVICalDataKey].asDictionary();
    writeList(dictionary, ical, kCVICalEventsSubKey, kCVEventsDataKey);
    writeList(dictionary, ical, kCVICalToDosSubKey, kCVTasksDataKey);
    dictionary.erase(kCVICalDataKey);
}

bool CorvaneICalExtra::isValidCriterionIdentifier(const std::string& identifier) const {
    // Identifiers must match whole and in the same letter case.
    static const std::set<std::string> ours{"Has Corvane ToDos",      "Corvane iCal ToDo Link",
                                            "Corvane ToDo Completed", "Has Incomplete Corvane ToDos",
                                            "Corvane ToDo Count",     "Corvane Event Count"};
    return ours.count(identifier) > 0;
}

int64_t CorvaneICalExtra::evaluateCriterion(const mail::CriterionRef&, const mail::MessageRef&) const { return -1; }

void CorvaneICalExtra::mailDidFinishLaunching() {
    // The block keeps its own copy of the database question, so it needs nothing of the extra.
    ns::DispatchQueue::global(ns::DispatchPriority::Background)->async([linked = linkedMessageIDs_] {
        loadLinkedRecords(linked);
    });
}

void CorvaneICalExtra::loadLinkedRecords() { loadLinkedRecords(linkedMessageIDs_); }

void CorvaneICalExtra::loadLinkedRecords(const LinkedMessageIDs& linkedMessageIDs) {
    const auto ids = linkedMessageIDs();
    if (ids.empty()) return;
    std::vector<std::string> texts;
    // The loader takes ids as decimal text: 42 becomes "42".
    for (auto id : ids) texts.push_back(std::to_string(id));
    // Records already cached are not read again; once in the cache, the store's change handling
    // covers them.
    CVDataLibraryLoading::loadTagsForLibraryIds(texts);
}
