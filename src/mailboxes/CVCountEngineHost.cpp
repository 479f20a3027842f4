#include "src/mailboxes/CVCountEngineHost.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMonitoredInvocation.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/SpotlightCollection.h"
#include "src/bundle/CVDayRollover.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary.h"
#include "src/database/CVDatabaseServices.h"
#include "src/mail_hooks/CVSmartMailboxServices.h"
#include "src/mail_hooks/MCMessage_CV+Identifiers.h"
#include "src/mail_hooks/CVTagSaveIdleWaiter.h"
#include "src/mail_hooks/MFLibrary_CV+ActiveMailboxes.h"
#include "src/mail_hooks/MFLibraryStore_CV.h"
#include "src/mailboxes/MFBasicSpotlightResultCollector_CV.h"
#include "src/rules/MFCriterion_CV+Rewriting.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/mailboxes/MFSmartMailboxUnreadCountManager_CV.h"
#include "src/rules/CVCriterionCaches.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFMessageCriterion_CV+MessageEvaluation.h"
#include "src/rules/MFMessageRouter_CV.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"

namespace {

std::mutex gLock;
std::shared_ptr<CorvaneMailboxCountManager> gManager;
std::vector<ns::ObserverToken> gObservers;
std::optional<CVSmartMailboxServices> gTableBefore;
std::optional<CVDatabaseServices> gDatabaseBefore;
// Hashed: a count of every keyword mailbox sets tens of thousands of entries, by addresses that share
// their first dozen characters.
std::unordered_map<std::string, int64_t> gShown;
// Display counts given to the environment and not yet handed to their mailboxes on the main queue.
std::vector<std::pair<std::string, int64_t>> gDisplayCounts;

void showDisplayCounts() {
    std::vector<std::pair<std::string, int64_t>> counts;
    {
        std::lock_guard lock(gLock);
        counts.swap(gDisplayCounts);
    }
    for (const auto& [identifier, count] : counts)
        if (auto box = MFMailbox_CV::cvMailboxWithPersistentIdentifier(identifier);
            box && objc::respondsToSelector(box, "setDisplayCount:"))
            objc::send(box, "setDisplayCount:", count);
}

// The host's active mailboxes, as it keeps them (the identifier queries skip what is no number).
mail::MailboxIDSet activeMailboxIDs() {
    objc::Class library = objc::objc_lookUpClass("MFLibrary");
    if (!library) return {};
    // Hosts before 10.11 keep no copyable cache: their library's own list of active mailboxes.
    try {
        objc::send(library, "_rebuildActiveMailboxesCacheIfNecessary");
        return objc::send<mail::MailboxIDSet>(library, "_copyActiveMailboxesCache");
    } catch (const objc::UnrecognizedSelector&) {
        const auto backend = mail::LibraryStore::currentBackend();
        return backend.activeMailboxIDs ? backend.activeMailboxIDs() : mail::MailboxIDSet{};
    }
}

// A count store: the host's library store on a free-standing smart mailbox, whose Spotlight
// collection the count collector reports to the engine.
struct CountStore {
    mail::StoreRef store;
    ~CountStore() {
        if (store) objc::send(store, "_invalidate");
    }
};

// The criterion a smart mailbox's store is searched with: its criterion without tag criteria, in
// normal form (so equal queries share a store).
mail::CriterionRef strippedCriterion(const mail::MailboxRef& box) {
    auto criterion = box ? box->criterion() : nullptr;
    if (!criterion) return nullptr;
    auto stripped = CVCriterionRewriting::criterionByRemovingCorvaneCriterion(criterion);
    return stripped ? CVCriterionRewriting::cvNormalizedCriterion(stripped) : nullptr;
}

mail::CriterionRef namedCriterion(const char* identifier, const char* name) {
    auto c = mail::MFMessageCriterion::make();
    c->setCriterionIdentifier(identifier);
    c->setName(name);
    return c;
}

// A list or the accounts finished loading: a reset of the count stores that found them not loaded
// runs now. Any thread.
void countStoreReadinessChanged() {
    if (auto manager = CVSharedCountManager()) manager->countStoreReadinessChanged();
}

// The mailbox the count environment found last on this thread.
struct LastFound {
    std::string identifier;
    mail::MailboxRef box;
    uint64_t generation = 0;
};
thread_local LastFound tLastFound;

class HostCountEnvironment : public CVCountEnvironment {
public:
    mail::MailboxRef mailbox(const std::string& identifier) {
        // A count asks for a mailbox three times in a row (is it there, its name, its criteria): the
        // last one found on this thread answers the next two, kept as the thread's cache of look-ups
        // keeps its entries (not on the main thread, and only until the tag mailboxes are made anew).
        // Keyword and project mailboxes only: the host's own are looked up as it answers each time.
        const bool listMailbox = identifier.starts_with("CVKeyword://") || identifier.starts_with("CVProject://");
        if (!listMailbox || ns::Thread::isMainThread())
            return MFMailbox_CV::cvMailboxWithPersistentIdentifier(identifier);
        const uint64_t generation = MFMailbox_CV::lookUpGeneration();
        if (tLastFound.box && tLastFound.generation == generation && tLastFound.identifier == identifier)
            return tLastFound.box;
        auto box = MFMailbox_CV::cvMailboxWithPersistentIdentifier(identifier);
        if (box) tLastFound = {identifier, box, generation};
        return box;
    }
    bool mailboxExists(const std::string& identifier) override { return mailbox(identifier) != nullptr; }
    bool isTagMailbox(const std::string& identifier) override {
        auto box = mailbox(identifier);
        return box && MFMailbox_CV::isCorvaneMailbox(box);
    }
    std::string displayName(const std::string& identifier) override {
        auto box = mailbox(identifier);
        return box ? box->displayName() : identifier;
    }
    std::optional<CVIndexSet> evaluateMailbox(const std::string& identifier, ns::Dictionary* context) override {
        auto box = mailbox(identifier);
        if (!box) return std::nullopt;
        // A keyword or project mailbox is answered from its own criteria: the compound of them,
        // made on first ask, would be one more object for each of thousands of mailboxes.
        if (auto ids = CVCriterionSetEvaluation::tagMailboxIndexes(box->criteria(), box->allCriteriaMustBeSatisfied(),
                                                                   context))
            return ids;
        if (!box->criterion()) return std::nullopt;
        return CVCriterionSetEvaluation::messageIndexesForCriterion(box->criterion(), context);
    }
    bool mailboxAcceptsMessage(const std::string& identifier, const CVChangedMessage& message) override {
        auto box = mailbox(identifier);
        if (!box || !box->criterion() || !message.message) return false;
        return CVMessageEvaluation::mailboxTest(box->criterion().get(), message.message, false);
    }
    std::string spotlightQuery(const std::string& identifier) override {
        auto stripped = strippedCriterion(mailbox(identifier));
        return stripped ? mail::MFCriterion::spotlightQueryString(stripped).value_or("") : "";
    }
    bool containsSpotlightOnlyCriterion(const std::string& identifier) override {
        auto box = mailbox(identifier);
        auto criterion = box ? box->criterion() : nullptr;
        return criterion && objc::send<bool>(criterion, "containsSpotlightOnlyCriterion");
    }
    void setDisplayCount(const std::string& identifier, int64_t count) override {
        bool first = false;
        {
            std::lock_guard lock(gLock);
            gShown[identifier] = count;
            first = gDisplayCounts.empty();
            gDisplayCounts.emplace_back(identifier, count);
        }
        // The sidebar's number is the host's, set on the main queue: the counts given until that
        // block runs go in it, in the order given, so a pass over many mailboxes queues one block.
        if (first) ns::DispatchQueue::main()->async(showDisplayCounts);
    }
    // The host's own setting, read from its standard defaults at every count (its name changed in 10.10).
    bool showDuplicates() override {
        const char* key = CV_OSVersion() >= 10 ? "_AlwaysShowDuplicates" : "AlwaysShowDuplicates";
        const ns::Dictionary defaults = ns::UserDefaults::standardDictionaryRepresentation();
        auto it = defaults.find(key);
        return it != defaults.end() && it->second.boolValue();
    }
    std::string messageID(const CVChangedMessage& message) override {
        return message.message ? message.message->messageID() : CVCountEnvironment::messageID(message);
    }
    // Library id, mailbox, subject start and count identifier.
    std::string messageDescription(const CVChangedMessage& message) override {
        return message.message ? CVMessageIdentifiers::descriptionWithDetails(message.message, 0x603)
                               : CVCountEnvironment::messageDescription(message);
    }
    bool rulesHaveBeenRead() override { return CVRulesHaveBeenRead(); }
    void waitForTagSaves() override { CVWaitForQueuedTagSaves(); }
    void loadDueDateGroups() override { CVLoadDueDateGroups(); }
    void clearDueDateGroups() override { CVClearDueDateGroups(); }
    CVCountContext countContext() override {
        // Asked once at the start of every count step and full recount: results the count thread
        // cached for an earlier count (host leaves, due dates) may predate the change being counted.
        CVCriterionCaches::clearResults();
        return CVActiveMailboxCountContext();
    }
    int64_t countInterval() override { return CVDefaults::sharedDefaults().integerForKey("countInterval"); }
    double now() override { return ns::Clock::now().seconds; }
    std::vector<std::string> tagMailboxIdentifiers() override {
        std::vector<std::string> identifiers;
        for (const auto& box : MFMailbox_CV::corvaneMailboxes()) {
            identifiers.push_back(objc::send<std::string>(box, "cvPersistentIdentifier"));
        }
        return identifiers;
    }
    bool readyForCountStores() override {
        KeywordManager& keywords = KeywordManager::sharedInstance();
        ProjectManager& projects = ProjectManager::sharedInstance();
        const bool ready =
            keywords.initializationComplete() && projects.initializationComplete() && accountsHaveFinishedLoading();
        // The lists load on a queue of their own and announce nothing: the engine hears of their
        // first load from here on (the accounts' notice is observed at the install).
        if (!ready) {
            std::call_once(listHooks_, [&] {
                keywords.whenInitialized(countStoreReadinessChanged);
                projects.whenInitialized(countStoreReadinessChanged);
            });
        }
        return ready;
    }
    // The plug-in's account extension marks the account class just before the principal object
    // hears that the accounts have loaded (and posts "corvaneAccountsDidFinishLoading"); the class
    // is read, not the principal object, which asking from this thread could start. Without that
    // extension (no plug-in bundle) there is no accounts step to wait for.
    static bool accountsHaveFinishedLoading() {
        objc::Class accounts = objc::objc_lookUpClass("MFMailAccount");
        return !accounts || !objc::respondsToSelector(accounts, "cvMailAccountInitializationIsComplete") ||
               objc::send<bool>(accounts, "cvMailAccountInitializationIsComplete");
    }
    // A library store, opened read-only, on a new mailbox that no account or list holds: for a tag
    // mailbox every message outside junk and trash, for a smart mailbox its criterion without tags.
    std::shared_ptr<void> newCountStore(const std::string& storeIdentifier,
                                        const std::string& mailboxIdentifier) override {
        auto box = mailbox(mailboxIdentifier);
        if (!box) return nullptr;
        const bool tagMailbox = MFMailbox_CV::isCorvaneMailbox(box);
        auto count = mail::MFMailbox::make();
        count->setMailboxName("[COUNT] " + (tagMailbox ? box->mailboxName() : box->displayName()));
        objc::send(count, "cvSetIsSpotlightMailbox:", true);
        const int64_t type = tagMailbox ? int64_t{7} : (CV_OSVersion() < 12 ? box->type() : box->mailboxType());
        if (CV_OSVersion() < 12)
            count->setType(type);
        else
            count->setMailboxType(type);
        count->setAttributes(box->attributes());
        if (tagMailbox) {
            if (objc::respondsToSelector(count, "setRespectsMailboxExclusions:"))
                objc::send(count, "setRespectsMailboxExclusions:", false);
            count->setCriteria(
                {namedCriterion("NotInJunkMailbox", "omit junk"), namedCriterion("NotInTrashMailbox", "omit trash")});
        } else if (auto stripped = strippedCriterion(box)) {
            count->setCriteria({stripped});
        }
        count->setUuid(storeIdentifier);
        objc::send(count, "setCorvaneMailboxType:", int64_t{6});
        objc::send(count, "setCorvaneMailboxUrlString:", storeIdentifier);
        auto made = std::make_shared<CountStore>();
        made->store = objc::createInstance<mail::MFMessageStore>(objc::objc_getClass("MFLibraryStore"));
        objc::send<bool>(made->store, "initWithMailbox:readOnly:", mail::MailboxRef(count), true);
        return made;
    }
    // The collection runs on; its notices arrive on the main queue and reach the engine as actions.
    void restartCollection(const std::shared_ptr<void>& opaque) override {
        if (auto store = std::static_pointer_cast<CountStore>(opaque); store && store->store)
            objc::send(store->store, "asynchronousCopyOfAllMessagesWithOptions:", int64_t{0});
    }
    void invalidateStore(const std::shared_ptr<void>& opaque) override {
        if (auto store = std::static_pointer_cast<CountStore>(opaque); store && store->store)
            objc::send(store->store, "_invalidate");
    }

    // The manager that owns this environment (set once, right after both are made).
    CorvaneMailboxCountManager* manager = nullptr;

private:
    std::once_flag listHooks_;
};

CVChangedMessage changedMessage(const mail::MessageRef& message) {
    auto library = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message);
    const uint64_t flags = message->messageFlags();
    return {.libraryID = library ? static_cast<int64_t>(library->libraryID()) : 0,
            .countIdentifier = CVMessageIdentifiers::messageCountIdentifier(message),
            .unread = (flags & 1) == 0,
            .deleted = (flags & mail::kMessageFlagDeleted) != 0,
            .hasTags = objc::send<bool>(message, "hasCorvaneData"),
            .message = message};
}

// On the host's worker thread: flags the follow-up mailboxes, which count at the next count step.
void refreshTickleDateCounts(const std::weak_ptr<CorvaneMailboxCountManager>& weak) {
    auto manager = weak.lock();
    if (!manager) return;
    std::vector<std::string> identifiers;
    for (const auto& box : TickleDateManager::sharedInstance().tickleMailboxUids()) {
        if (box) identifiers.push_back(objc::send<std::string>(box, "cvPersistentIdentifier"));
    }
    manager->dayDidChange(identifiers);
}

// A new day moves messages between the follow-up mailboxes: their recount is announced on the
// host's worker thread, from the main thread.
void dayDidChange(const ns::Notification& note) {
    if (!ns::Thread::isMainThread()) {
        ns::DispatchQueue::main()->async([note] { dayDidChange(note); });
        return;
    }
    std::weak_ptr<CorvaneMailboxCountManager> weak = CVSharedCountManager();
    if (weak.expired()) return;
    mail::MCWorkerThread::addInvocationToQueue(mail::MCMonitoredInvocation::invocationWithSelector(
        "_refreshTickleDateCounts", [weak] { refreshTickleDateCounts(weak); },
        CVPluginLocalizedString("UPDATING_KEYWORD_COUNTS"), 6, false));
}

void messagesChanged(const ns::Notification& note) {
    auto manager = CVSharedCountManager();
    if (!manager) return;
    auto flags = note.userInfo.find("flags");
    if (flags != note.userInfo.end() && flags->second.isDictionary() &&
        flags->second.asDictionary().count("MessageHasBeenViewed")) {
        return;
    }
    auto messages = note.userInfo.find("messages");
    if (messages == note.userInfo.end() || !messages->second.isArray()) return;
    std::vector<CVChangedMessage> changed;
    for (const ns::Value& value : messages->second.asArray()) {
        mail::MessageRef message = value.asObject<mail::MCMessage>();
        if (!message) message = value.asObject<mail::MFLibraryMessage>();
        if (message) changed.push_back(changedMessage(message));
    }
    manager->messagesChanged(changed);
}

// An account turned on or off: the host has moved its mailboxes in or out of the active ones, so
// every count is taken again.
void mailAccountStatusDidChange(const ns::Notification& note) {
    if (auto account = note.object.asObject<objc::Object>()) {
        CVLogBug(1359, "mailAccountStatusDidChange: %s --> %s ",
                 objc::send<std::string>(account, "accountName").c_str(),
                 objc::send<bool>(account, "isActive") ? "ACTIVE" : "INACTIVE");
    }
    if (auto manager = CVSharedCountManager()) manager->recountAllCorvaneMailboxes();
}

}  // namespace

std::shared_ptr<CorvaneMailboxCountManager> CVSharedCountManager() {
    std::lock_guard lock(gLock);
    return gManager;
}

void CVLoadDueDateGroups() {
    auto controller = CVDataLibrary::installedDatabaseController();
    if (!controller) controller = CVDBController::sharedInstance();
    std::map<std::string, CVIndexSet> groups;
    for (auto& [name, ids] : CVDBCore::messageIndexesByTickleDateGroups(*controller))
        groups[name] = CVIndexSet::cvIndexSetWithNumberSet(std::move(ids));
    CVCriterionCaches::setTickleGroups(std::move(groups));
}

void CVClearDueDateGroups() { CVCriterionCaches::setTickleGroups(std::nullopt); }

CVCountContext CVActiveMailboxCountContext() {
    const mail::MailboxIDSet active = activeMailboxIDs();
    CVCountIdentifierRows rows = MFLibrary_CV::cvCountIdentifierRowsForMailboxes(active);
    return {.unreadIdentifiers = CVCountIdentifierTable::fromSortedRows(std::move(rows.unread)),
            .readIdentifiers = CVCountIdentifierTable::fromSortedRows(std::move(rows.read))};
}

std::map<std::string, int64_t> CVShownCounts() {
    std::lock_guard lock(gLock);
    return {gShown.begin(), gShown.end()};
}

namespace {

// Everything the install sets up, under gLock; answers the new manager.
std::shared_ptr<CorvaneMailboxCountManager> installCountEngineLocked() {
    auto environment = std::make_shared<HostCountEnvironment>();
    gManager = std::make_shared<CorvaneMailboxCountManager>(environment);
    environment->manager = gManager.get();
    auto& center = ns::NotificationCenter::defaultCenter();
    auto recountAll = [](const ns::Notification&) {
        if (auto manager = CVSharedCountManager()) manager->recountAllCorvaneMailboxes();
    };
    gObservers.push_back(center.addObserver(kCorvaneDidChangeForMessages, messagesChanged));
    for (const char* name : {"LibraryMessagesAddedNotification", "LibraryMessagesFlagsChangedNotification",
                             "LibraryMessagesCompactedNotification", "LibraryMessagesUpdatedNotification"}) {
        gObservers.push_back(center.addObserver(name, messagesChanged));
    }
    gObservers.push_back(center.addObserver("CorvaneDatabaseWasReloaded", recountAll));
    for (const char* name : {"CVProjectListWasModified", "CVKeywordListWasModified", "CorvaneSmartMailboxesWereLoaded",
                             "CorvaneSmartMailboxesWereSaved"}) {
        gObservers.push_back(center.addObserver(name, [recountAll](const ns::Notification& note) {
            CVLog("logMailBoxCountTimes", "mailboxListingDidChange %s", note.name.c_str());
            recountAll(note);
        }));
    }
    gObservers.push_back(center.addObserver("AccountActiveStatusDidChange", mailAccountStatusDidChange));
    gObservers.push_back(center.addObserver(kCVDayDidChangeNotification, dayDidChange));
    gObservers.push_back(center.addObserver(kCVReceivedSpotlightCountResult, [](const ns::Notification& note) {
        auto manager = CVSharedCountManager();
        auto ids = note.userInfo.find("messageIndexSet");
        auto store = note.userInfo.find("mailboxPersistentIdentifier");
        if (!manager || ids == note.userInfo.end() || !ids->second.isArray() || store == note.userInfo.end()) return;
        std::vector<uint64_t> numbers;  // in the collector's order
        for (const ns::Value& id : ids->second.asArray())
            if (id.isInteger() && id.integerValue() > 0) numbers.push_back(static_cast<uint64_t>(id.integerValue()));
        manager->countMailboxMessageIdsAdded(store->second.stringValue(),
                                             CVIndexSet::cvIndexSetWithIndexes(std::move(numbers)));
    }));
    for (const char* name : {kCVMainCountStoreHasFinishedOpening, kCVLibraryStoreHasFinishedOpening}) {
        gObservers.push_back(center.addObserver(name, [](const ns::Notification& note) {
            auto manager = CVSharedCountManager();
            auto store = note.userInfo.find("mailboxPersistentIdentifier");
            if (manager && store != note.userInfo.end())
                manager->countMailboxCollectionFinished(store->second.stringValue());
        }));
    }
    gObservers.push_back(center.addObserver(kCorvanePreferencesDidChange, [](const ns::Notification&) {
        if (auto manager = CVSharedCountManager()) manager->preferencesChanged();
    }));
    gObservers.push_back(center.addObserver(kCorvaneRulesDidFinishLoading, [](const ns::Notification&) {
        if (auto manager = CVSharedCountManager()) manager->rulesDidFinishLoading();
    }));
    gObservers.push_back(center.addObserver(kCorvaneAccountsDidFinishLoading,
                                            [](const ns::Notification&) { countStoreReadinessChanged(); }));
    std::weak_ptr<CorvaneMailboxCountManager> weak = gManager;
    gTableBefore = CVSmartMailboxServicesSlot().update(
        [&](CVSmartMailboxServices& services) { services.countManager = gManager; });
    // A reset's collections gather on the index's thread after the reset returns: until their
    // notices are posted, their ids are count changes still to come.
    mail::setIdleWaiter("counts", [weak] {
        // The lists load on a queue of their own, and their first load starts the count stores.
        KeywordManager::sharedInstance().waitForInitialization();
        ProjectManager::sharedInstance().waitForInitialization();
        // A count that follows a change is shown once the host is idle, not when the interval ends.
        if (auto manager = weak.lock()) manager->waitUntilCounted();
        mail::SpotlightCollection::waitForGatherings();
    });
    // The end of a reading of the message files: the stores collected while the tags were read hold
    // only the messages whose tags matched then, so they are collected again and everything counted.
    gDatabaseBefore = CVDatabaseServicesSlot().update([weak](CVDatabaseServices& services) {
        // A change of many messages' tags at once (an import, a swapped-in database, a scan's
        // batches): every tag and smart mailbox is counted again, without waiting. Recounts asked
        // for while one waits are done by the last.
        services.recountAllTagMailboxes = [weak] {
            if (auto manager = weak.lock()) manager->recountAllCorvaneMailboxes();
        };
        services.recountAllTagMailboxesAndWait = [weak](double seconds) {
            auto manager = weak.lock();
            if (!manager) return true;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
            const auto left = [deadline] {
                return std::max(0.0,
                                std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
            };
            manager->recountAllCorvaneMailboxes();
            if (!manager->waitUntilCounted(left()) || !mail::SpotlightCollection::waitForGatherings(left()))
                return false;
            // The collections' notices wait on the main queue; the counts they bring follow them.
            auto turned = std::make_shared<std::promise<void>>();
            auto future = turned->get_future();
            ns::DispatchQueue::main()->async([turned] { turned->set_value(); });
            if (future.wait_for(std::chrono::duration<double>(left())) != std::future_status::ready) return false;
            return manager->waitUntilCounted(left());
        };
    });
    CVInstallSmartMailboxUnreadCountExtension();
    CVInstallSpotlightCollectorExtension();
    return gManager;
}

}  // namespace

void CVInstallCountEngine() {
    // The count thread takes this lock (setDisplayCount) while it holds the manager's, so the first
    // count starts only once this lock is let go.
    std::shared_ptr<CorvaneMailboxCountManager> manager;
    {
        std::lock_guard lock(gLock);
        if (gManager) return;
        manager = installCountEngineLocked();
    }
    manager->recountAllCorvaneMailboxes();
}

void CVUninstallCountEngine() {
    std::shared_ptr<CorvaneMailboxCountManager> manager;
    {
        std::lock_guard lock(gLock);
        for (auto& token : gObservers) ns::NotificationCenter::defaultCenter().removeObserver(token);
        gObservers.clear();
        if (gTableBefore) CVSmartMailboxServicesSlot().restore(std::exchange(gTableBefore, std::nullopt));
        if (gDatabaseBefore) CVDatabaseServicesSlot().restore(std::exchange(gDatabaseBefore, std::nullopt));
        manager = std::exchange(gManager, nullptr);
        gShown.clear();
    }
    mail::setIdleWaiter("counts", [] {});
    CVUninstallSmartMailboxUnreadCountExtension();
    CVUninstallSpotlightCollectorExtension();
    // The last reference ends the count thread here, outside the lock its environment takes.
}
