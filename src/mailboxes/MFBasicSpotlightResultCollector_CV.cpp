/*
 * Hooks into the creation of Spotlight result collectors and into their notices. On creation a
 * collector gets at most one mark, chosen from the mailbox behind its target, and that mark later
 * decides which callback takes its notices. Both callbacks share one opening that gathers the
 * target chain and reads the notice into a result table. One then posts the filtered ids under the
 * mailbox's identifier; the other narrows them to tag matches, loads those messages and hands them
 * to the target. The index of the next result to process lives on the collector, so each callback
 * must write it back for the next notice to continue there.
 */
#include "src/mailboxes/MFBasicSpotlightResultCollector_CV.h"

#include <mutex>
#include <set>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/NotificationQueue.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/SpotlightCollection.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mailboxes/CVMailboxCountDetail.h"
#include "src/mailboxes/CVSpotlightResultFilter.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFCriterion_CV+Rewriting.h"
#include "src/rules/MFCriterion_CV.h"

namespace {

using mail::QueryRef;
using mail::ResultTable;
using Collector = objc::Object;
using ObjectRef = std::shared_ptr<objc::Object>;

// Only the addresses of these two constants serve as keys for associated values. Their equal
// contents do not matter, but they must stay two separate objects, or the two marks would become
// one.
const char kCountMark = 0;    // "pellmar.CVCountCollector"
const char kMailboxMark = 0;  // "pellmar.CVMailboxCollector"

// A collector that was never marked has no associated value and counts as false.
bool mark(Collector* self, const char* key) { return objc::associatedValue<bool>(self, key).value_or(false); }

// The collector's query: the host's instance variable "_query", looked up once per process.
QueryRef queryOf(Collector* self) {
    static objc::Ivar ivar = objc::class_getInstanceVariable(objc::object_getClass(self), "_query");
    if (!ivar) return nullptr;
    std::any* slot = objc::ivarSlot(self, ivar);
    // The pointer form of any_cast gives null when the slot holds another type, so a mismatch ends
    // as a null query instead of an exception.
    const auto* query = slot ? std::any_cast<QueryRef>(slot) : nullptr;
    return query ? *query : nullptr;
}

// Asks the library to bring its cache up to date before copying it, so the filter does not work
// from an outdated list. Entries that are not numbers are left out.
std::set<int64_t> activeMailboxes() {
    objc::Class library = mail::MFLibrary::cls();
    objc::send(library, "_rebuildActiveMailboxesCacheIfNecessary");
    std::set<int64_t> active;
    for (const ns::Value& id : objc::send<mail::MailboxIDSet>(library, "_copyActiveMailboxesCache"))
        if (id.isNumber()) active.insert(id.integerValue());
    return active;
}

// What both callbacks begin with: the collector's target, store, mailbox and identifier, the result
// table of this notice and the active mailboxes.
struct Start {
    // The chain runs query, target, store, mailbox, identifier; from the target on, a missing link
    // leaves the later ones null or empty. Callers must test what they use, since a Start is
    // returned in every case.
    QueryRef query;
    ObjectRef target;
    mail::StoreRef store;
    mail::MailboxRef mailbox;
    std::string identifier;
    // Read from the collector, possibly moved on by the processor, and written back by the
    // callbacks at their end.
    uint64_t next = 0;
    ResultTable table;
    std::set<int64_t> active;
};

// The notice's user info is handed on to the processor, not copied: an update's lists can be long.
Start commonStart(Collector* self, const std::string& notice, ns::Dictionary userInfo) {
    Start s;
    s.query = queryOf(self);
    s.target = objc::send<ObjectRef>(self, "target");
    s.store = s.target ? mail::LibraryStore::storeOfConsumer(s.target) : nullptr;
    s.mailbox = s.store ? s.store->mailbox() : nullptr;
    if (s.mailbox) s.identifier = objc::send<std::string>(s.mailbox, "cvPersistentIdentifier");
    s.next = objc::send<uint64_t>(self, "nextIndexToProcess");
    const bool checkWhereFroms = objc::send<bool>(self, "checkWhereFromsPaths");
    const auto excluded = objc::send<std::set<std::string>>(self, "excludedMailboxURLs");
    // Taken before the processor check, so the active mailboxes are filled in even when the table
    // stays empty.
    s.active = activeMailboxes();
    objc::Class processor = CVclassFromName("MFSpotlightQueryResultProcessor");
    // Without the processor class the table is empty and next keeps the collector's value, so
    // writing it back changes nothing.
    if (!processor) return s;
    // The results hold still while the processor reads them.
    if (s.query) s.query->disableUpdates();
    // A progress notice is read from the query itself, starting at next, which is passed by
    // address so the processor can advance it. Any other notice, the finish included, is read from
    // its user info and leaves next as it was.
    if (notice == spotlight::kMDQueryProgressNotification)
        s.table = objc::send<ResultTable>(
            processor,
            "messagesFoundForProgressNotification:nextIndexToProcess:checkWhereFromPaths:excludedMailboxes:", s.query,
            &s.next, checkWhereFroms, excluded);
    else
        s.table = objc::send<ResultTable>(
            processor, "messagesAddedForUpdateNotification:checkWhereFromPaths:excludedMailboxes:", std::move(userInfo),
            checkWhereFroms, excluded);
    // Pairs with disableUpdates above. A return added between the two would leave the query's
    // updates switched off.
    if (s.query) s.query->enableUpdates();
    return s;
}

// Adds to the collector's running total by reading and setting it: a total of 40 and n of 3 gives
// 43.
void addToTotal(Collector* self, int64_t n) {
    objc::send(self, "setTotalResultsCount:", objc::send<int64_t>(self, "totalResultsCount") + n);
}

// Handles a notice for a count collector: the table's ids are filtered against the active
// mailboxes, added to the total and posted, and no message is loaded or delivered.
void countCallback(Collector* self, const std::string& notice, ns::Dictionary userInfo) {
    // Described before it is handed on, and only in the build that logs it.
    const std::string described = CVgitBugNum() == 448 ? ns::Value(userInfo).description() : std::string();
    Start s = commonStart(self, notice, std::move(userInfo));
    CVLogBug(448, "%p received spotlight callback: %s  Count %ld Store: %p queryRef = %p userInfo: %s ",
             static_cast<void*>(self), notice.c_str(), static_cast<long>(s.query ? s.query->resultCount() : 0),
             static_cast<void*>(s.store.get()), static_cast<void*>(s.query.get()), described.c_str());
    // Logs only; the work goes on. Without an identifier the kept ids still enter the total and
    // the next index is still stored, but nothing is posted, as a receiver could not tell which
    // mailbox the ids belong to.
    if (!s.store || !s.mailbox || s.identifier.empty())
        ns::SystemLog::log("com.apple.mail", "NSLog",
                           std::string("lacking targetStore, mailbox or identifier: ") +
                               (s.store ? "store" : "(null)") + ", " +
                               (s.mailbox ? s.mailbox->displayName() : "(null)") + ", " + s.identifier);
    std::vector<uint64_t> ids;
    ids.reserve(s.table.size());
    // The table is keyed by the id the filter works on; the message ID beside it is not needed
    // here, because the filter receives the whole table as well.
    for (const auto& [id, messageID] : s.table) ids.push_back(id);
    CVLogBug(717, "ExecuteReadBlock for receivedCorvaneCountSpotlightCallback");
    const CVIndexSet kept = CVSpotlightResultFilter::keptIds(ids, s.table, s.active);
    CVLogBug(717, "ExecuteReadBlock for receivedCorvaneCountSpotlightCallback FINISHED");
    addToTotal(self, static_cast<int64_t>(kept.count()));
    if (!s.identifier.empty()) {
        // The ids of an update too: a message that arrives while the host runs reaches the index
        // only through the live query's updates, and a store that never heard of it would leave
        // it out of every count until the next full collection.
        if (!kept.empty()) {
            ns::Array list;
            for (uint64_t id : kept) list.push_back(ns::Value(static_cast<int64_t>(id)));
            // Posted before the finish below is queued, so the ids of a notice go out ahead of the
            // report that its store has finished.
            ns::NotificationCenter::defaultCenter().post(
                ns::Notification{.name = kCVReceivedSpotlightCountResult,
                                 .object = ns::Value(),
                                 .userInfo = {{"messageIndexSet", ns::Value(std::move(list))},
                                              {"mailboxPersistentIdentifier", ns::Value(s.identifier)}}});
        }
        // Holds for updates as well as the finish, and also when no id was kept: a store without a
        // single match must still be reported, or whoever waits for it would go on waiting.
        if (notice != spotlight::kMDQueryProgressNotification) {
            // Coalesced per store: two stores that finish together are both reported.
            ObjectRef store = s.store;
            const std::string identifier = s.identifier;
            // Notification queues belong to a thread, so the enqueue is moved to the main one. The
            // block holds its own reference to the store and a copy of the identifier, because s
            // is gone by the time it runs.
            ns::DispatchQueue::main()->async([store, identifier] {
                ns::NotificationQueue::defaultQueue().enqueue(
                    {.name = kCVMainCountStoreHasFinishedOpening,
                     .object = ns::Value::object(store),
                     .userInfo = {{"mailboxPersistentIdentifier", ns::Value(identifier)}}},
                    ns::NotificationQueue::PostASAP,
                    ns::NotificationQueue::CoalescingOnName | ns::NotificationQueue::CoalescingOnSender);
            });
        }
    }
    objc::send(self, "setNextIndexToProcess:", s.next);
}

// The host's delivery method differs by system version: at minor version 13 and above the last
// argument is a bool, at 12 and below an integer of options. Selector and argument type have to
// change together.
void deliver(const ObjectRef& target, const mail::MessageList& messages) {
    if (mail::hostOSMinorVersion() >= 13)
        objc::send(target, "newMessagesAvailable:secondaryMessages:fromUpdate:", messages, mail::MessageList{}, false);
    else
        objc::send(target, "newMessagesAvailable:secondaryMessages:options:", messages, mail::MessageList{},
                   int64_t{0});
}

// Handles a notice for a tag mailbox collector: an id must be in this notice's table, match the
// tag criteria and pass the filter before its message is loaded and delivered.
void mailboxCallback(Collector* self, const std::string& notice, ns::Dictionary userInfo) {
    Start s = commonStart(self, notice, std::move(userInfo));
    CVIndexSet tagIds;
    // Once the store has finished opening, the tag criteria are evaluated anew at each notice and
    // the result is left on the store. Before that, the set the store already holds is used, and
    // without one no id qualifies.
    if (s.store && objc::respondsToSelector(s.store, "cvLibraryStoreHasFinishedOpening") &&
        objc::send<bool>(s.store, "cvLibraryStoreHasFinishedOpening")) {
        auto collation =
            s.mailbox ? objc::send<mail::CriterionRef>(s.mailbox, "criterionForCorvaneSearchCollation") : nullptr;
        // A mailbox without a collation criterion gives an empty set, not an unrestricted one, so
        // nothing from this notice is delivered.
        auto evaluated = std::make_shared<CVIndexSet>(
            collation ? CVCriterionSetEvaluation::messageIndexesForCriterion(collation) : CVIndexSet{});
        if (objc::respondsToSelector(s.store, "setMessageIndexesMatchingCorvaneCriteria:"))
            objc::send(s.store, "setMessageIndexesMatchingCorvaneCriteria:", evaluated);
        tagIds = *evaluated;
    } else if (s.store && objc::respondsToSelector(s.store, "messageIndexesMatchingCorvaneCriteria")) {
        if (auto stored = objc::send<std::shared_ptr<CVIndexSet>>(s.store, "messageIndexesMatchingCorvaneCriteria"))
            tagIds = *stored;
    }
    // Intersects the tag matches with this notice's results: tag ids 3, 7, 9 and a table holding
    // 7, 9, 12 leave 7 and 9.
    std::vector<uint64_t> ids;
    for (uint64_t id : tagIds)
        if (s.table.count(id)) ids.push_back(id);
    CVLogBug(717, "ExecuteReadBlock for receivedCorvaneMailboxSpotlightCallback");
    const CVIndexSet kept = CVSpotlightResultFilter::keptIds(ids, s.table, s.active);
    CVLogBug(717, "ExecuteReadBlock for receivedCorvaneMailboxSpotlightCallback FINISHED");
    mail::MessageList messages;
    // With nothing kept the library is not queried at all and the message list stays empty.
    if (!kept.empty()) {
        auto criterion =
            mail::MFCriterion::makeLike(nullptr, mail::kCriterionTypeMessageNumber, 10, kept.cvStringList());
        auto collector = objc::class_createInstance(objc::objc_getClass("_MFMessageCollector"));
        // The last argument turns async off, so the collector has its messages when they are read
        // on the next line.
        objc::send(mail::MFLibrary::cls(),
                   "sendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:", criterion, collector,
                   uint32_t{0}, int64_t{2}, std::string(), false);
        messages = objc::send<mail::MessageList>(collector, "messages");
    }
    // Stored ahead of the early return, so a notice that yields no messages still moves the
    // collector forward.
    objc::send(self, "setNextIndexToProcess:", s.next);
    // A progress or update notice without messages ends here. The finish goes on even when empty,
    // because the target must still hear that the search has ended.
    if (notice != spotlight::kMDQueryDidFinishNotification && messages.empty()) return;
    if (!messages.empty() && s.target) {
        // The messages get their stores before the target sees them, so this has to stay ahead of
        // deliver.
        objc::send(mail::MFLibrary::cls(), "setStoresForMessages:", messages);
        deliver(s.target, messages);
        // Counts the messages really loaded, which can be fewer than the ids kept.
        addToTotal(self, static_cast<int64_t>(messages.size()));
        // Starts from every kept id and strikes out those that were loaded: with 4, 8 and 15 kept
        // and 4 and 15 loaded, 8 is logged.
        CVIndexSet missing = kept;
        for (const auto& m : messages)
            if (auto library = std::dynamic_pointer_cast<mail::MFLibraryMessage>(m))
                missing.removeIndex(library->libraryID());
        if (!missing.empty())
            CVLogAlways("*** could not load messages for indexes : %s", missing.cvStringList().c_str());
    }
    // Sent after each delivery as well as at the finish; whether the collector runs async decides
    // which of the two messages the target gets.
    if (s.target)
        objc::send(s.target, objc::send<bool>(self, "async") ? "searchPhaseComplete" : "finishedSendingMessages");
}

bool ours(Collector* self) { return mark(self, &kCountMark) || mark(self, &kMailboxMark); }

// Answers whether the notice was taken. False means the collector carries neither mark and nothing
// was done with the notice.
bool handle(Collector* self, const std::string& notice, ns::Dictionary userInfo) {
    if (mark(self, &kCountMark)) {
        countCallback(self, notice, std::move(userInfo));
        return true;
    }
    if (mark(self, &kMailboxMark)) {
        mailboxCallback(self, notice, std::move(userInfo));
        return true;
    }
    return false;
}

// Decides once, at creation, how a collector's notices will be treated. One whose target is not a
// library store consumer, or whose store has no mailbox, stays unmarked.
void markNew(Collector* self, const ObjectRef& target, const QueryRef& query) {
    objc::Class consumer = CVclassFromName("MFLibraryStoreMessageConsumer");
    // The class test must come before the store is asked for, since the target can be an object of
    // any class.
    if (!target || !consumer || !objc::class_isSubclassOf(objc::object_getClass(target.get()), consumer)) return;
    auto store = mail::LibraryStore::storeOfConsumer(target);
    auto mailbox = store ? store->mailbox() : nullptr;
    if (!mailbox) return;
    const auto identifier = objc::send<std::string>(mailbox, "cvPersistentIdentifier");
    // Searching backwards from position 0 can match only at the very start, so this is a plain
    // "begins with" test.
    if (identifier.rfind(kCVCountStorePrefix, 0) == 0) {
        if (query) {
            // The parameters are read, changed in one field and written back, which keeps the
            // query's other batching settings. At most 1000 results then gather before a progress
            // notice is due.
            auto batching = query->batchingParameters();
            batching.progress_max_num = 1000;
            query->setBatchingParameters(batching);
        }
        objc::objc_setAssociatedObject(self, &kCountMark, true);
        // Leaves before the tag test, so a count store's collector never carries both marks, even
        // if its criterion tests tags.
        return;
    }
    auto criterion = mailbox->criterion();
    // A mailbox with a criterion is judged by that alone, for tag criteria or tag search
    // suggestions. Only one without a criterion is asked for its collation criterion, where having
    // one is enough.
    const bool tagAware = (criterion && (MFCriterion_CV::containsCorvaneCriteria(criterion) ||
                                         CVCriterionRewriting::containsCorvaneSearchSuggestionCriteria(criterion))) ||
                          (!criterion && objc::send<mail::CriterionRef>(mailbox, "criterionForCorvaneSearchCollation"));
    if (tagAware) objc::objc_setAssociatedObject(self, &kMailboxMark, true);
}

objc::Class provider() {
    // Built on the first call and kept for the life of the process, so installing again after an
    // uninstall reuses the class instead of registering its name twice.
    static objc::Class cls =
        objc::ClassBuilder("MFBasicSpotlightResultCollector_CV", CVSwizzle::cls())
            .method("CVinitWithCriterion:target:query:expression:",
                    [](Collector* self, mail::CriterionRef criterion, ObjectRef target, QueryRef query,
                       std::string expression) {
                        // Sends the selector this block is itself registered under, which relies
                        // on the install having exchanged the implementations; otherwise the call
                        // would come back here without end.
                        auto made = objc::send<ObjectRef>(
                            self, "CVinitWithCriterion:target:query:expression:", criterion, target, query, expression);
                        // The mark goes on the object the initialiser returned, which need not be
                        // self, and a failed initialisation marks nothing.
                        if (made) markNew(made.get(), target, query);
                        return made;
                    })
            .method("CVreceivedSpotlightCallback:userInfo:",
                    [](Collector* self, std::string notice, ns::Dictionary userInfo) {
                        // This handler is asked first where the collector has it, and a true
                        // answer ends the notice. The user info is passed as a copy here because a
                        // false answer means it is still needed below.
                        if (objc::respondsToSelector(self, "_luHandleSpotlightCallback:userInfo:") &&
                            objc::send<bool>(self, "_luHandleSpotlightCallback:userInfo:", notice, userInfo))
                            return;
                        // Handed on whole to the one that takes it, not copied to each.
                        if (ours(self))
                            objc::send<bool>(self, "_cvHandleSpotlightCallback:userInfo:", notice, std::move(userInfo));
                        else
                            objc::send(self, "CVreceivedSpotlightCallback:userInfo:", notice, std::move(userInfo));
                    })
            .method("CVfirstCallbackTime",
                    [](Collector* self) { return objc::send<double>(self, "CVfirstCallbackTime"); })
            .method("isTagCountCollector", [](Collector* self) { return mark(self, &kCountMark); })
            .method("isTagMailboxCollector", [](Collector* self) { return mark(self, &kMailboxMark); })
            .method("_cvQuery", [](Collector* self) { return queryOf(self); })
            .method("_cvHandleSpotlightCallback:userInfo:",
                    [](Collector* self, std::string notice, ns::Dictionary userInfo) {
                        return handle(self, notice, std::move(userInfo));
                    })
            .method("_cvReceivedCorvaneCountSpotlightCallback:userInfo:",
                    [](Collector* self, std::string notice, ns::Dictionary userInfo) {
                        countCallback(self, notice, std::move(userInfo));
                    })
            .method("_cvReceivedCorvaneMailboxSpotlightCallback:userInfo:",
                    [](Collector* self, std::string notice, ns::Dictionary userInfo) {
                        mailboxCallback(self, notice, std::move(userInfo));
                    })
            .protocol("MFBasicSpotlightResultCollector_CV_10_11_MIN",
                      {"-CVinitWithCriterion:target:query:expression:", "-CVreceivedSpotlightCallback:userInfo:",
                       "-CVfirstCallbackTime"})
            .protocol("MFBasicSpotlightResultCollector_LU",
                      {"-isTagMailboxCollector", "-_cvHandleSpotlightCallback:userInfo:"})
            .registerClass();
    return cls;
}

// Held by install and uninstall alike, so testing for an installation and making one happen as a
// single step across threads.
std::mutex gInstallLock;
CVProviderInstallation gInstallation;

}  // namespace

// A second call does nothing until the extension is uninstalled, even when it names another host
// class. A null host means the collector class is looked up by name.
void CVInstallSpotlightCollectorExtension(objc::Class host) {
    std::lock_guard guard(gInstallLock);
    if (gInstallation.installed()) return;
    gInstallation.install(provider(), host ? host : CVclassFromName("MFBasicSpotlightResultCollector"));
}

void CVUninstallSpotlightCollectorExtension() {
    std::lock_guard guard(gInstallLock);
    gInstallation.uninstall();
}
