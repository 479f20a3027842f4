/*
 * Feeds a mail store with the messages that a Spotlight query for its mailbox matches. Starting a
 * collection builds the query, a consumer holding the store weakly and a collector, then queues a
 * gathering on one serial queue. The query's notices reach the collector, which turns results into
 * row ids, filters them through the library's database and hands the messages to the consumer,
 * which adds them to the store. The running collection hangs on the store as an associated object,
 * so a restart or an invalidation drops it. A locked count of pending gatherings lets callers wait
 * for them.
 */
#include "platform/mail/SpotlightCollection.h"

#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/HandedWork.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryQueries.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/spotlight/MessageIndex.h"

namespace mail {

namespace SpotlightCollection {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using Excluded = std::set<std::string>;

// The addresses of these two constants are the keys of the store's associated objects; their equal
// values play no part. They must stay two separate objects, or the collection and the invalid flag
// would share one slot.
const char kCollectionKey = 0;
const char kInvalidKey = 0;

// The order matters: entry 0 is read as the file name and entry 1 as the message id, both when the
// query is created and when its results are read.
constexpr const char* kFetched[] = {"kMDItemFSName", "com_apple_mail_messageID"};

// The target a store's collector delivers to. The store owns the collection and the collection
// owns the consumer, so a strong reference back to the store would form a cycle and neither would
// be freed.
struct Consumer : objc::Object {
    explicit Consumer(objc::Class cls) : Object(cls) {}
    std::weak_ptr<MFMessageStore> store;
    std::mutex lock;
    // Counts the phase ends announced by either finishing message, so a caller can compare the
    // count before and after a wait.
    int64_t phaseEnds = 0;
};

// Per-query state behind the collector's methods. The lock covers the fields here, while the query
// itself lives in the runtime ivar "_query" and is reached by that name.
struct Collector : objc::Object {
    explicit Collector(objc::Class cls) : Object(cls) {}
    std::mutex lock;
    ObjectRef target;
    CriterionRef criterion;
    std::string expression;
    // Index of the first query result not yet read. Only progress notices move it forward, since
    // update notices carry their items with them.
    uint64_t nextIndex = 0;
    // Counts messages that passed the database filter, not raw index matches. A message that
    // arrives again in a later update is counted again.
    int64_t total = 0;
    // Zero stands for "no notice received yet", which is how the first notice is told from later
    // ones.
    double firstCallbackTime = 0;
    bool async = true;
};

// A store's running collection: its query and the collector its notices go to.
struct Collection {
    QueryRef query;
    ObjectRef collector;
    ObjectRef consumer;
    // Runs when the last holder lets go, which is how replacing or clearing the associated object
    // stops a live query. A gathering may still hold the query itself at that moment, but not the
    // collection.
    ~Collection() {
        if (query) query->stop();
    }
};

// The collections asked for and not yet gathered (their first notices not yet posted).
struct Gatherings {
    std::mutex lock;
    std::condition_variable done;
    // Raised before a gathering is queued and lowered once its turn is over, even when there was
    // nothing left to gather. Zero is the condition the waits look for.
    int64_t pending = 0;
};
// Allocated once and never freed, because the last act of a gathering is to take this lock and
// signal.
Gatherings& pendingGatherings() {
    static auto* gatherings = new Gatherings();
    return *gatherings;
}
// Never destroyed: a gathering may still run while the process ends.
const std::shared_ptr<ns::DispatchQueue>& gatheringQueue() {
    static const auto* queue = new std::shared_ptr<ns::DispatchQueue>(ns::DispatchQueue::serial("spotlight.gathering"));
    return *queue;
}

// For tests of the waits for the gatherings: with CORVANE_HOLD_GATHERINGS set, a gathering asked for
// goes to its queue only once someone next waits for the gatherings, so that a gathering handed to
// the main thread (its queue refused a thread) comes while the main thread waits for it.
bool holdsGatherings() {
    // Read from the environment once, so later changes to the variable have no effect. A variable
    // set to an empty text counts as not set.
    static const bool held = [] {
        const char* set = std::getenv("CORVANE_HOLD_GATHERINGS");
        return set && *set;
    }();
    return held;
}
std::vector<std::function<void()>>& heldGatherings() {  // under the gatherings' lock
    static auto* held = new std::vector<std::function<void()>>();
    return *held;
}

// A held gathering is already in the pending count, so a wait has to release the held ones first
// or it would never see zero.
void queueGathering(std::function<void()> gathering) {
    if (holdsGatherings()) {
        std::lock_guard guard(pendingGatherings().lock);
        heldGatherings().push_back(std::move(gathering));
        return;
    }
    gatheringQueue()->async(std::move(gathering));
}

void releaseHeldGatherings() {
    if (!holdsGatherings()) return;
    std::vector<std::function<void()>> held;
    {
        // The list is swapped out under the lock and queued after it is released, since a
        // gathering takes the same non-recursive lock when it ends.
        std::lock_guard guard(pendingGatherings().lock);
        held.swap(heldGatherings());
    }
    for (auto& gathering : held) gatheringQueue()->async(std::move(gathering));
}

// Row id (the leading number of the file's name) and the digest of the message id it holds.
void addResult(const ns::Value& name, const ns::Value& messageID, ResultTable& table) {
    if (!name.isString()) return;
    const std::string& text = name.asString();
    uint64_t id = 0;
    // Reads the leading digits and stops at the first other character: "1234.emlx" and
    // "1234.partial.emlx" both give 1234. A name without leading digits, a number too large for 64
    // bits and the id 0 add no row.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || id == 0 || end == text.data()) return;
    // A missing message id, or one without a digest, still keeps the row, with an empty digest.
    // The same id met twice leaves one row holding the later digest.
    table[id] = messageID.isString() ? envelopeMessageIDDigest(messageID.asString()).value_or("") : "";
}

// The selector has to match the host's version, because the consumer's two methods each require
// their own range: up to 12 with options, from 13 with the update flag. The secondary list is sent
// empty.
void deliver(const ObjectRef& target, const MessageList& messages) {
    if (hostOSMinorVersion() >= 13)
        objc::send(target, "newMessagesAvailable:secondaryMessages:fromUpdate:", messages, MessageList{}, false);
    else
        objc::send(target, "newMessagesAvailable:secondaryMessages:options:", messages, MessageList{}, int64_t{0});
}

void endPhase(Consumer* self) {
    std::lock_guard guard(self->lock);
    ++self->phaseEnds;
}

// Gives a strong reference, so the store stays alive while the caller adds messages to it, or null
// once the store is gone.
StoreRef storeOf(Consumer* self) {
    std::lock_guard guard(self->lock);
    return self->store.lock();
}

// The host's own handling of a collector's notice.
// The notice's user info is handed on to the processor, not copied: an update's lists can be long.
void hostCallback(Collector* self, const std::string& notice, ns::Dictionary userInfo) {
    auto query = objc::object_ivar<QueryRef>(self, "_query");
    // Asked through the runtime rather than read from the field, so a replaced method is
    // respected. The processor advances this local copy, which is stored back further down.
    uint64_t next = objc::send<uint64_t>(self, "nextIndexToProcess");
    ResultTable table;
    // Updates are held off while results are read by index, so that the count and the positions do
    // not shift during the loop.
    if (query) query->disableUpdates();
    if (notice == spotlight::kMDQueryProgressNotification)
        table = objc::send<ResultTable>(objc::objc_getClass("MFSpotlightQueryResultProcessor"),
                                        "messagesFoundForProgressNotification:nextIndexToProcess:"
                                        "checkWhereFromPaths:excludedMailboxes:",
                                        query, &next, false, Excluded{});
    else
        table = objc::send<ResultTable>(objc::objc_getClass("MFSpotlightQueryResultProcessor"),
                                        "messagesAddedForUpdateNotification:checkWhereFromPaths:excludedMailboxes:",
                                        std::move(userInfo), false, Excluded{});
    // The table now holds its own ids and digests, so the query may change again while the slower
    // database work runs.
    if (query) query->enableUpdates();
    // The rows of the results that are not deleted and lie in active mailboxes (the list holds
    // unsigned integers only).
    std::string list, inactive;
    // Joins the ids with commas and no leading one: ids 12 and 15 give "12,15".
    for (const auto& [id, digest] : table) list += (list.empty() ? "" : ",") + std::to_string(id);
    for (int64_t id : LibrarySearch::inactiveMailboxIDs())
        inactive += (inactive.empty() ? "" : ",") + std::to_string(id);
    MessageList messages;
    // With no ids the database is not asked at all. That is the usual course for a finish notice
    // without item lists, which then only ends the phase.
    if (!list.empty()) {
        // The test on bit 2 drops a row with flags 3 (3 & 2 is 2) and keeps one with flags 1 (1 &
        // 2 is 0). The ids are integers turned to text here, so the statement needs no quoting.
        const auto rows = LibraryQueries::rowIDsForQuery("SELECT ROWID FROM messages WHERE ROWID IN (" + list +
                                                         ") AND (flags & 2) = 0 AND mailbox NOT IN (" + inactive + ")");
        // A query that gives no rows object leaves the message list empty, and the notice is still
        // carried through to its end.
        if (rows) messages = LibraryQueries::messagesForRowIDs(*rows);
    }
    ObjectRef target;
    bool async = true;
    {
        // Target and mode are copied out under the lock and used after it is released. The target
        // may call back into the collector, whose methods take this same lock.
        std::lock_guard guard(self->lock);
        self->nextIndex = next;
        self->total += static_cast<int64_t>(messages.size());
        target = self->target;
        async = self->async;
    }
    // Without a target the position and the total have still been brought up to date; only the
    // delivery and the phase end are left out.
    if (!target) return;
    // Messages go out before the phase end, so a target told that the phase is over already has
    // this notice's messages.
    if (!messages.empty()) deliver(target, messages);
    if (notice == spotlight::kMDQueryDidFinishNotification)
        objc::send(target, async ? "searchPhaseComplete" : "finishedSendingMessages");
}

objc::Class collectorClass() {
    // The class is built on the first call and the same class is returned afterwards, so its name
    // is registered once.
    static objc::Class cls = objc::ClassBuilder("MFBasicSpotlightResultCollector", "NSObject")
                                 .instancesAre<Collector>()
                                 .ivar<QueryRef>("_query")
                                 .method("initWithCriterion:target:query:expression:",
                                         [](Collector* self, CriterionRef criterion, ObjectRef target, QueryRef query,
                                            std::string expression) {
                                             {
                                                 std::lock_guard guard(self->lock);
                                                 self->criterion = std::move(criterion);
                                                 self->target = std::move(target);
                                                 self->expression = std::move(expression);
                                             }
                                             // Set outside the lock, which guards only the
                                             // struct's own fields. The initialiser runs before
                                             // the gathering is queued, so no notice can read the
                                             // ivar at the same time.
                                             objc::object_ivar<QueryRef>(self, "_query") = std::move(query);
                                             return self->shared_from_this();
                                         })
                                 .method("receivedSpotlightCallback:userInfo:",
                                         [](Collector* self, std::string notice, ns::Dictionary userInfo) {
                                             {
                                                 std::lock_guard guard(self->lock);
                                                 if (self->firstCallbackTime == 0)
                                                     self->firstCallbackTime = ns::Clock::now().seconds;
                                             }
                                             hostCallback(self, notice, std::move(userInfo));
                                         })
                                 .method("firstCallbackTime",
                                         [](Collector* self) {
                                             std::lock_guard guard(self->lock);
                                             return self->firstCallbackTime;
                                         })
                                 .method("nextIndexToProcess",
                                         [](Collector* self) {
                                             std::lock_guard guard(self->lock);
                                             return self->nextIndex;
                                         })
                                 .method("setNextIndexToProcess:",
                                         [](Collector* self, uint64_t next) {
                                             // Setting a lower index makes the next progress
                                             // notice read again from there; 0 starts over at the
                                             // first result.
                                             std::lock_guard guard(self->lock);
                                             self->nextIndex = next;
                                         })
                                 .method("checkWhereFromsPaths", [](Collector*) { return false; })
                                 .method("excludedMailboxURLs", [](Collector*) { return Excluded{}; })
                                 .method("totalResultsCount",
                                         [](Collector* self) {
                                             std::lock_guard guard(self->lock);
                                             return self->total;
                                         })
                                 .method("setTotalResultsCount:",
                                         [](Collector* self, int64_t total) {
                                             std::lock_guard guard(self->lock);
                                             self->total = total;
                                         })
                                 .method("async",
                                         [](Collector* self) {
                                             std::lock_guard guard(self->lock);
                                             return self->async;
                                         })
                                 .method("setAsync:",
                                         [](Collector* self, bool async) {
                                             std::lock_guard guard(self->lock);
                                             self->async = async;
                                         })
                                 .method("target",
                                         [](Collector* self) {
                                             std::lock_guard guard(self->lock);
                                             return self->target;
                                         })
                                 .method("criterion",
                                         [](Collector* self) {
                                             std::lock_guard guard(self->lock);
                                             return self->criterion;
                                         })
                                 .registerClass();
    return cls;
}

// The consumer turns delivered messages into additions to its store. Both finishing messages are
// treated alike, so the collector's async mode makes no difference to the count of phase ends.
objc::Class consumerClass() {
    static objc::Class cls = objc::ClassBuilder("MFLibraryStoreMessageConsumer", "NSObject")
                                 .instancesAre<Consumer>()
                                 .method("libraryStore", [](Consumer* self) { return storeOf(self); })
                                 .method("valueForKey:",
                                         [](Consumer* self, const std::string& key) {
                                             // Answers for this one key only. Any other key, and a
                                             // store that no longer exists, give an empty value.
                                             if (key != std::string_view("_libraryStore")) return ns::Value();
                                             std::shared_ptr<objc::Object> held = storeOf(self);
                                             return held ? ns::Value::object(held) : ns::Value();
                                         })
                                 .method("newMessagesAvailable:secondaryMessages:options:",
                                         [](Consumer* self, MessageList messages, MessageList secondary, int64_t) {
                                             requireHostOS("newMessagesAvailable:secondaryMessages:options:", 0, 12);
                                             // Messages that arrive after the store has gone are
                                             // dropped quietly. The reference taken here spans
                                             // both additions, so the store cannot vanish between
                                             // them.
                                             if (auto store = storeOf(self)) {
                                                 store->addMessages(messages);
                                                 store->addMessages(secondary);
                                             }
                                         })
                                 .method("newMessagesAvailable:secondaryMessages:fromUpdate:",
                                         [](Consumer* self, MessageList messages, MessageList secondary, bool) {
                                             requireHostOS("newMessagesAvailable:secondaryMessages:fromUpdate:", 13);
                                             if (auto store = storeOf(self)) {
                                                 store->addMessages(messages);
                                                 store->addMessages(secondary);
                                             }
                                         })
                                 .method("searchPhaseComplete", [](Consumer* self) { endPhase(self); })
                                 .method("finishedSendingMessages", [](Consumer* self) { endPhase(self); })
                                 .registerClass();
    return cls;
}

// A target that keeps what it receives instead of passing it to a store.
struct MessageCollectorObject : objc::Object {
    explicit MessageCollectorObject(objc::Class cls) : Object(cls) {}
    std::mutex lock;
    MessageList messages;
};

objc::Class messageCollectorClass() {
    static objc::Class cls =
        objc::ClassBuilder("_MFMessageCollector", "NSObject")
            .instancesAre<MessageCollectorObject>()
            .method("messages",
                    [](MessageCollectorObject* self) {
                        // Hands out a copy made under the lock, so the caller can walk it while
                        // further messages come in.
                        std::lock_guard guard(self->lock);
                        return self->messages;
                    })
            .method("newMessagesAvailable:secondaryMessages:options:",
                    [](MessageCollectorObject* self, MessageList messages, MessageList, int64_t) {
                        // Appends in order of arrival and does not look for duplicates; the
                        // secondary list is ignored.
                        std::lock_guard guard(self->lock);
                        self->messages.insert(self->messages.end(), messages.begin(), messages.end());
                    })
            .registerClass();
    return cls;
}

// Reads the results from *next up to the current count and leaves *next at that count. With *next
// at 3 and 5 results it reads 3 and 4 and leaves 5, so a repeated call without new results returns
// an empty table. The path and mailbox arguments are not used.
ResultTable progressResults(objc::Class, QueryRef query, uint64_t* next, bool, Excluded) {
    ResultTable table;
    if (!query || !next) return table;
    const size_t count = query->resultCount();
    // The index moves on even when a result yields no row, so a file with an unusable name is not
    // tried again at the next notice.
    for (; *next < count; ++*next)
        addResult(query->resultAttribute(*next, kFetched[0]), query->resultAttribute(*next, kFetched[1]), table);
    return table;
}

// Takes the added and then the changed items out of an update's user info. An item in both lists
// ends as one row with the values of the changed entry. A missing list, or one that is not an
// array, is passed over.
ResultTable updateResults(objc::Class, ns::Dictionary userInfo, bool, Excluded) {
    ResultTable table;
    for (const char* key : {spotlight::kMDQueryUpdateAddedItems, spotlight::kMDQueryUpdateChangedItems}) {
        auto it = userInfo.find(key);
        if (it == userInfo.end() || !it->second.isArray()) continue;
        for (const ns::Value& item : it->second.asArray()) {
            if (!item.isDictionary()) continue;
            const auto& d = item.asDictionary();
            auto name = d.find(kFetched[0]);
            auto messageID = d.find(kFetched[1]);
            // An absent attribute is passed as an empty value: without a name the item is dropped,
            // without a message id it keeps its row with an empty digest.
            addResult(name == d.end() ? ns::Value() : name->second,
                      messageID == d.end() ? ns::Value() : messageID->second, table);
        }
    }
    return table;
}

// Starts, or restarts, the collection of a store. The steps are ordered so that the new query can
// take over from the earlier one before that one is released, and so that consumer and collector
// exist before any notice can come.
void startCollection(MFMessageStore* self) {
    // Once invalidated, a store starts no further collection.
    if (objc::associatedValue<bool>(self, &kInvalidKey).value_or(false)) return;
    StoreRef store = std::dynamic_pointer_cast<MFMessageStore>(self->shared_from_this());
    MailboxRef mailbox = self->mailbox();
    auto collection = std::make_shared<Collection>();
    collection->query = spotlight::MDQuery::create(queryTextForMailbox(mailbox), {kFetched[0], kFetched[1]});
    // A restart with the same query (every count store restarts at the end of a reading of the
    // tags) takes the matches over while the index's files are as they were.
    if (auto earlier = objc::associatedValue<std::shared_ptr<Collection>>(self, &kCollectionKey).value_or(nullptr);
        earlier && earlier->query && collection->query)
        collection->query->takeOverEvaluationOf(earlier->query);
    // The store keeps one collection: a restart replaces (and stops) the one before.
    objc::objc_setAssociatedObject(self, &kCollectionKey, collection);
    // The new collection is already in place here, so the earlier one is let go even when no query
    // could be made.
    if (!collection->query) return;
    auto consumer = objc::createInstance<Consumer>(consumerClass());
    consumer->store = store;
    collection->consumer = consumer;
    // Created and initialised in two steps through the runtime, so a replaced initialiser takes
    // part. Its return value, not the bare instance, is the collector that gets used.
    auto made = objc::class_createInstance(collectorClass());
    collection->collector = objc::send<ObjectRef>(
        made, "initWithCriterion:target:query:expression:", mailbox ? mailbox->criterion() : nullptr,
        ObjectRef(consumer), collection->query, collection->query->queryText());
    // Leaving here, or at the earlier returns, happens before the pending count is raised, so a
    // collection that is not queued cannot hold up a wait.
    if (!collection->collector) return;
    // The system gathers in its own process and the call returns at once. Here a thread of the
    // index stands for it: one gathering at a time, in the order asked. A collection replaced or
    // invalidated before its turn is never gathered, so restarts in a row cost one gathering.
    std::weak_ptr<Collection> weakCollection = collection;
    // The index is opened (and takes in the files' changes) on the gathering thread too.
    const std::string mailFolder = spotlight::MessageIndex::currentMailFolder();
    Gatherings& gatherings = pendingGatherings();
    {
        std::lock_guard guard(gatherings.lock);
        // Raised before queueing: otherwise a wait begun right after this call could see zero
        // while the gathering had yet to start, or the gathering could lower the count first.
        ++gatherings.pending;
    }
    queueGathering([weakCollection, mailFolder] {
        QueryRef query;
        std::weak_ptr<objc::Object> weakCollector;
        // The strong reference to the collection lasts only for this block. What stays is the
        // query, which must survive its own execution, and a weak reference to the collector.
        if (auto current = weakCollection.lock()) {
            query = current->query;
            weakCollector = current->collector;
        }
        // The collection itself is not held while it gathers: a restart may drop (and stop) it.
        if (query)
            query->executeLive(
                [weakCollector](const std::string& notice, ns::Dictionary userInfo) {
                    // Once the collection has been dropped its collector can expire, and notices
                    // that still arrive are then ignored.
                    if (auto collector = weakCollector.lock())
                        objc::send(collector, "receivedSpotlightCallback:userInfo:", notice, std::move(userInfo));
                },
                spotlight::MessageIndex::forMailFolder(mailFolder));
        Gatherings& gatherings = pendingGatherings();
        {
            std::lock_guard guard(gatherings.lock);
            // Reached whether or not anything was gathered, so each raise of the count in
            // startCollection is matched by one lowering.
            --gatherings.pending;
        }
        // Wakes all waiters, since several threads may be waiting for the same count.
        gatherings.done.notify_all();
    });
}

// Registers the classes and then adds methods to "MFLibraryStore", which must exist by then
// because it is looked up by name.
void registerOnce() {
    collectorClass();
    consumerClass();
    messageCollectorClass();
    objc::ClassBuilder("MFSpotlightQueryResultProcessor", "NSObject")
        .classMethod("messagesFoundForProgressNotification:nextIndexToProcess:checkWhereFromPaths:excludedMailboxes:",
                     progressResults)
        .classMethod("messagesAddedForUpdateNotification:checkWhereFromPaths:excludedMailboxes:", updateResults)
        .registerClass();
    objc::Class store = objc::objc_getClass("MFLibraryStore");
    // Fills in the mailbox's own criterion and leaves the rest to the longer initialiser, whose
    // answer is returned. A null mailbox passes a null criterion.
    objc::addMethod(store, "initWithMailbox:readOnly:", [](MFMessageStore* self, MailboxRef mailbox, bool readOnly) {
        auto criterion = mailbox ? mailbox->criterion() : CriterionRef{};
        return objc::send<bool>(self, "initWithCriterion:mailbox:readOnly:", criterion, mailbox, readOnly);
    });
    objc::addMethod(store, "asynchronousCopyOfAllMessagesWithOptions:", [](MFMessageStore* self, int64_t) {
        startCollection(self);
    });
    // The flag is set before the collection is cleared, so a start that follows finds the store
    // invalid. Clearing the slot releases the collection, whose destructor stops the query.
    objc::addMethod(store, "_invalidate", [](MFMessageStore* self) {
        objc::objc_setAssociatedObject(self, &kInvalidKey, true);
        objc::objc_setAssociatedObject(self, &kCollectionKey, std::shared_ptr<Collection>());
    });
    objc::addMethod(store, "isInvalid", [](MFMessageStore* self) {
        return objc::associatedValue<bool>(self, &kInvalidKey).value_or(false);
    });
}

}  // namespace

void registerClasses() { LibraryStore::registerClasses(); }

// May be called repeatedly or from several threads: the registration runs once, and callers that
// come meanwhile wait until it is done.
void registerAfterLibraryStore() {
    static std::once_flag once;
    std::call_once(once, registerOnce);
}

// Starts from a test for mail files and adds the mailbox's own condition. A criterion text of "(a
// == 1)" gives "(kMDItemContentType == 'com.apple.mail.emlx') && (a == 1)". Without a mailbox or
// criterion, or with an empty or "()" text, the first test stands alone and matches mail files of
// any mailbox.
std::string queryTextForMailbox(const MailboxRef& mailbox) {
    std::string text = "(kMDItemContentType == 'com.apple.mail.emlx')";
    auto criterion = mailbox ? mailbox->criterion() : nullptr;
    if (!criterion) return text;
    auto own = MFCriterion::spotlightQueryString(criterion);
    if (own && !own->empty() && *own != "()") text += " && " + *own;
    return text;
}

namespace {
// Null for a null store, for one that never started a collection and for one that was invalidated.
// The shared reference keeps the collection alive while the caller reads from it.
std::shared_ptr<Collection> collectionOf(const StoreRef& store) {
    if (!store) return nullptr;
    return objc::associatedValue<std::shared_ptr<Collection>>(store.get(), &kCollectionKey).value_or(nullptr);
}
}  // namespace

QueryRef queryOfStore(const StoreRef& store) {
    auto collection = collectionOf(store);
    return collection ? collection->query : nullptr;
}

// Can be null even while a collection exists, namely when no query could be made or the
// initialiser returned nothing.
std::shared_ptr<objc::Object> collectorOfStore(const StoreRef& store) {
    auto collection = collectionOf(store);
    return collection ? collection->collector : nullptr;
}

std::shared_ptr<objc::Object> consumerOfStore(const StoreRef& store) {
    auto collection = collectionOf(store);
    return collection ? collection->consumer : nullptr;
}

// Releases the held gatherings before looking at the count, because they are counted but not yet
// queued. The wait is for the gatherings of every store, not of a single one.
void waitForGatherings() {
    releaseHeldGatherings();
    Gatherings& gatherings = pendingGatherings();
    std::unique_lock guard(gatherings.lock);
    // A gathering queue refused its thread gathers on the main thread, inside this wait.
    ns::waitForWork(guard, gatherings.done, [&] { return gatherings.pending == 0; });
}

// The same wait with a limit in seconds, handing back the answer of the timed wait.
bool waitForGatherings(double seconds) {
    releaseHeldGatherings();
    Gatherings& gatherings = pendingGatherings();
    std::unique_lock guard(gatherings.lock);
    return ns::waitForWork(guard, gatherings.done, seconds, [&] { return gatherings.pending == 0; });
}

// Gives 0 for null and for an object that is not a consumer, so the result of consumerOfStore can
// be passed in unchecked.
int64_t phaseEndsOf(const std::shared_ptr<objc::Object>& consumer) {
    auto* c = dynamic_cast<Consumer*>(consumer.get());
    if (!c) return 0;
    std::lock_guard guard(c->lock);
    return c->phaseEnds;
}

}  // namespace SpotlightCollection

}  // namespace mail
