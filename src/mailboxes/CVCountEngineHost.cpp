#include "src/mailboxes/CVCountEngineHost.h"

#include <charconv>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/spotlight/MDQuery.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibraryStore.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/mail_hooks/CVSmartMailboxServices.h"
#include "src/mail_hooks/MCMessage_CV+Identifiers.h"
#include "src/mail_hooks/CVTagSaveIdleWaiter.h"
#include "src/mail_hooks/MFLibrary_CV+ActiveMailboxes.h"
#include "src/mailboxes/CVSpotlightResultFilter.h"
#include "src/mailboxes/MFMailbox_CV.h"
#include "src/mailboxes/MFSmartMailboxUnreadCountManager_CV.h"
#include "src/rules/MFCriterion_CV+Evaluation.h"
#include "src/rules/MFMessageCriterion_CV+MessageEvaluation.h"
#include "src/rules/MFMessageRouter_CV.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/KeywordManager.h"
#include "src/tagdata/ProjectManager.h"

namespace {

std::mutex gLock;
std::shared_ptr<CorvaneMailboxCountManager> gManager;
std::vector<ns::ObserverToken> gObservers;
std::optional<CVSmartMailboxServices> gTableBefore;
std::map<std::string, int64_t> gShown;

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

// Spotlight results as the collectors' filter takes them: row id (the file's name) → the digest of
// the message id Spotlight holds.
CVIndexSet keptResults(const std::vector<ns::Dictionary>& results) {
    std::vector<uint64_t> ids;
    std::map<uint64_t, std::string> table;
    for (const ns::Dictionary& result : results) {
        auto name = result.find("kMDItemFSName");
        if (name == result.end()) continue;
        const std::string text = name->second.stringValue();
        uint64_t id = 0;
        std::from_chars(text.data(), text.data() + text.size(), id);
        if (id == 0) continue;
        ids.push_back(id);
        auto messageID = result.find("com_apple_mail_messageID");
        if (messageID != result.end() && messageID->second.isString())
            table[id] = mail::envelopeMessageIDDigest(messageID->second.asString()).value_or("");
    }
    if (ids.empty()) return {};
    std::set<int64_t> active;
    for (const ns::Value& mailbox : activeMailboxIDs()) active.insert(mailbox.integerValue());
    return CVSpotlightResultFilter::keptIds(ids, table, active);
}

// A count store: the live Spotlight query that collects it (the message files outside junk and
// trash) while the engine keeps the store.
struct CountStore {
    std::string identifier;
    std::shared_ptr<spotlight::MDQuery> query;
    ~CountStore() {
        if (query) query->stop();
    }
};

class HostCountEnvironment : public CVCountEnvironment {
public:
    mail::MailboxRef mailbox(const std::string& identifier) {
        return MFMailbox_CV::cvMailboxWithPersistentIdentifier(identifier);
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
        if (!box || !box->criterion()) return std::nullopt;
        return CVCriterionSetEvaluation::messageIndexesForCriterion(box->criterion(), context);
    }
    bool mailboxAcceptsMessage(const std::string& identifier, const CVChangedMessage& message) override {
        auto box = mailbox(identifier);
        if (!box || !box->criterion() || !message.message) return false;
        return CVMessageEvaluation::mailboxTest(box->criterion().get(), message.message, false);
    }
    // Every count runs over the main count store: the library's rows need no Spotlight-only store.
    std::string spotlightQuery(const std::string&) override { return {}; }
    bool containsSpotlightOnlyCriterion(const std::string&) override { return false; }
    void setDisplayCount(const std::string& identifier, int64_t count) override {
        {
            std::lock_guard lock(gLock);
            gShown[identifier] = count;
        }
        // The sidebar's number is the host's, set on the main queue.
        ns::DispatchQueue::main()->async([identifier, count] {
            if (auto box = MFMailbox_CV::cvMailboxWithPersistentIdentifier(identifier);
                box && objc::respondsToSelector(box, "setDisplayCount:"))
                objc::send(box, "setDisplayCount:", count);
        });
    }
    // The host's own setting, read from its standard defaults at every count (its name changed in 10.10).
    bool showDuplicates() override {
        const char* key = CV_OSVersion() >= 10 ? "_AlwaysShowDuplicates" : "AlwaysShowDuplicates";
        const ns::Dictionary defaults = ns::UserDefaults::standardDictionaryRepresentation();
        auto it = defaults.find(key);
        return it != defaults.end() && it->second.boolValue();
    }
    bool rulesHaveBeenRead() override { return CVRulesHaveBeenRead(); }
    void waitForTagSaves() override { CVWaitForQueuedTagSaves(); }
    CVCountContext countContext() override {
        const mail::MailboxIDSet active = activeMailboxIDs();
        return {.unreadIdentifiers = MFLibrary_CV::cvUnreadCountIdentifiersForMailboxes(active),
                .readIdentifiers = MFLibrary_CV::cvReadCountIdentifiersForMailboxes(active)};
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
        return KeywordManager::sharedInstance().initializationComplete() &&
               ProjectManager::sharedInstance().initializationComplete();
    }
    std::shared_ptr<void> newCountStore(const std::string& storeIdentifier, const std::string&) override {
        auto store = std::make_shared<CountStore>();
        store->identifier = storeIdentifier;
        return store;
    }
    void restartCollection(const std::shared_ptr<void>& opaque) override {
        // Runs on the count thread under the manager lock; the results arrive on the main queue
        // and reach the engine as queued actions. Progress batches add the kept row ids; the end of
        // the first collection, and every later change of the files, lets the store's details recount.
        auto store = std::static_pointer_cast<CountStore>(opaque);
        if (store->query) store->query->stop();
        store->query = spotlight::MDQuery::create(
            "(kMDItemContentType == 'com.apple.mail.emlx') && (kMDItemIsJunk != 1) && (kMDItemIsInTrash != 1)",
            {"kMDItemFSName", "com_apple_mail_messageID"});
        if (!store->query) return;
        auto batching = store->query->batchingParameters();
        batching.progress_max_num = 1000;
        store->query->setBatchingParameters(batching);
        std::weak_ptr<spotlight::MDQuery> weakQuery = store->query;
        auto nextIndex = std::make_shared<size_t>(0);
        CorvaneMailboxCountManager* engine = manager;
        const std::string identifier = store->identifier;
        store->query->executeLive(
            [weakQuery, nextIndex, engine, identifier](const std::string& notice, const ns::Dictionary& userInfo) {
                auto query = weakQuery.lock();
                if (!query || !engine) return;
                std::vector<ns::Dictionary> results;
                if (notice == spotlight::kMDQueryProgressNotification) {
                    for (; *nextIndex < query->resultCount(); ++*nextIndex) {
                        ns::Dictionary result;
                        for (const char* name : {"kMDItemFSName", "com_apple_mail_messageID"})
                            result[name] = query->resultAttribute(*nextIndex, name);
                        results.push_back(std::move(result));
                    }
                } else {
                    for (const char* key : {spotlight::kMDQueryUpdateAddedItems, spotlight::kMDQueryUpdateChangedItems})
                        if (auto it = userInfo.find(key); it != userInfo.end())
                            for (const ns::Value& item : it->second.asArray()) results.push_back(item.asDictionary());
                }
                const CVIndexSet kept = keptResults(results);
                if (!kept.empty()) engine->countMailboxMessageIdsAdded(identifier, kept);
                if (notice != spotlight::kMDQueryProgressNotification)
                    engine->countMailboxCollectionFinished(identifier);
            });
    }
    void invalidateStore(const std::shared_ptr<void>& opaque) override {
        auto store = std::static_pointer_cast<CountStore>(opaque);
        if (store->query) store->query->stop();
    }

    // The manager that owns this environment (set once, right after both are made).
    CorvaneMailboxCountManager* manager = nullptr;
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

}  // namespace

std::shared_ptr<CorvaneMailboxCountManager> CVSharedCountManager() {
    std::lock_guard lock(gLock);
    return gManager;
}

std::map<std::string, int64_t> CVShownCounts() {
    std::lock_guard lock(gLock);
    return gShown;
}

void CVInstallCountEngine() {
    std::lock_guard lock(gLock);
    if (gManager) return;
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
    for (const char* name :
         {"CorvaneDatabaseWasReloaded", "CVProjectListWasModified", "CVKeywordListWasModified",
          "CorvaneSmartMailboxesWereLoaded", "CorvaneSmartMailboxesWereSaved", "AccountActiveStatusDidChange"}) {
        gObservers.push_back(center.addObserver(name, recountAll));
    }
    gObservers.push_back(center.addObserver(kCorvanePreferencesDidChange, [](const ns::Notification&) {
        if (auto manager = CVSharedCountManager()) manager->preferencesChanged();
    }));
    gObservers.push_back(center.addObserver(kCorvaneRulesDidFinishLoading, [](const ns::Notification&) {
        if (auto manager = CVSharedCountManager()) manager->rulesDidFinishLoading();
    }));
    std::weak_ptr<CorvaneMailboxCountManager> weak = gManager;
    gTableBefore = CVSmartMailboxServicesSlot().update(
        [&](CVSmartMailboxServices& services) { services.countManager = gManager; });
    mail::setIdleWaiter("counts", [weak] {
        if (auto manager = weak.lock()) manager->waitUntilIdle();
    });
    CVInstallSmartMailboxUnreadCountExtension();
    gManager->recountAllCorvaneMailboxes();
}

void CVUninstallCountEngine() {
    std::shared_ptr<CorvaneMailboxCountManager> manager;
    {
        std::lock_guard lock(gLock);
        for (auto& token : gObservers) ns::NotificationCenter::defaultCenter().removeObserver(token);
        gObservers.clear();
        if (gTableBefore) CVSmartMailboxServicesSlot().restore(std::exchange(gTableBefore, std::nullopt));
        manager = std::exchange(gManager, nullptr);
        gShown.clear();
    }
    mail::setIdleWaiter("counts", [] {});
    CVUninstallSmartMailboxUnreadCountExtension();
    // The last reference ends the count thread here, outside the lock its environment takes.
}
