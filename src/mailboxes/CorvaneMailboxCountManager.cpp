#include "src/mailboxes/CorvaneMailboxCountManager.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <unordered_set>
#include <utility>

#include "platform/foundation/HandedWork.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

bool hasPrefix(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool isTagMailboxAddress(const std::string& identifier) {
    return hasPrefix(identifier, "CVProject://") || hasPrefix(identifier, "CVKeyword://") ||
           hasPrefix(identifier, "CVTickle://");
}

}  // namespace

CorvaneMailboxCountManager::CorvaneMailboxCountManager(std::shared_ptr<CVCountEnvironment> environment)
    : environment_(std::move(environment)) {
    enabled_ = environment_->countInterval() >= 0;
    std::lock_guard lock(mutex_);
    startLoopLocked();
}

void CorvaneMailboxCountManager::startLoopLocked() {
    if (thread_.joinable()) return;
    thread_ = ns::Thread::startJoinable("mailbox counts", [this] { loop(); });
    if (!thread_.joinable()) ns::SystemLog::log("Corvane", "counts", "no thread for the mailbox counts yet");
}

CorvaneMailboxCountManager::~CorvaneMailboxCountManager() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CorvaneMailboxCountManager::performCountAction(const std::string& name, std::function<void()> block) {
    queueAction(name, std::move(block), false);
}

void CorvaneMailboxCountManager::queueAction(const std::string& name, std::function<void()> block,
                                             bool ofRecountOfEverything) {
    {
        std::lock_guard lock(mutex_);
        CVLog("logMailBoxCountLoop", "==== adding Pending CountBlock %s", name.c_str());
        needsInterrupt_ = true;
        pending_.push_back({name, std::move(block), ofRecountOfEverything});
        ++signals_;
        startLoopLocked();
    }
    wake_.notify_all();
}

void CorvaneMailboxCountManager::rulesDidFinishLoading() {
    {
        std::lock_guard lock(mutex_);
        rulesRead_ = true;
    }
    wake_.notify_all();
}

bool CorvaneMailboxCountManager::hasFlaggedDetails() const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, detail] : monitored_) {
        if (detail->needsRecount()) {
            return true;
        }
    }
    return false;
}

double CorvaneMailboxCountManager::secondsUntilIntervalLocked(int64_t interval) const {
    return static_cast<double>(interval) - (environment_->now() - lastCountTime_);
}

bool CorvaneMailboxCountManager::idleLocked() const {
    if (!rulesRead_ || stopping_) {
        return true;  // nothing can run before the rules are read
    }
    if (!thread_.joinable()) {
        return true;  // no thread to count on (logged): the counts wait for one, not the caller
    }
    if (!pending_.empty() || signals_ > 0 || running_) {
        return false;
    }
    const int64_t interval = environment_->countInterval();
    const bool wouldCount =
        interval >= 0 && mainStoreOpen_ && hasFlaggedDetails() && secondsUntilIntervalLocked(interval) < 0;
    return !wouldCount;
}

void CorvaneMailboxCountManager::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    startLoopLocked();
    // A count may wait for work handed to the main thread (the tag database's reads, when its
    // queue's thread could not start): a main thread waiting here runs it meanwhile.
    ns::waitForWork(lock, idle_, [&] { return idleLocked(); });
}

bool CorvaneMailboxCountManager::waitUntilIdle(double seconds) {
    std::unique_lock lock(mutex_);
    startLoopLocked();
    return ns::waitForWork(lock, idle_, seconds, [&] { return idleLocked(); });
}

bool CorvaneMailboxCountManager::countedLocked(int64_t& askedAt) {
    if (!rulesRead_ || stopping_ || !thread_.joinable()) {
        return true;  // as in waitUntilIdle
    }
    if (!pending_.empty() || signals_ > 0 || running_) {
        return false;
    }
    if (environment_->countInterval() < 0 || !mainStoreOpen_ || !hasFlaggedDetails()) {
        return true;  // nothing flagged, or nothing would count it
    }
    // A whole step that began after the ask, with no action since, left these flagged: they
    // cannot be counted now, and asking again would only spin.
    if (askedAt >= 0 && completedSteps_ > askedAt) {
        return true;
    }
    if (!countRequested_) {
        // A step not yet asked for, or one an action interrupted: the loop counts now.
        askedAt = completedSteps_;
        countRequested_ = true;
        wake_.notify_all();
    }
    return false;
}

void CorvaneMailboxCountManager::waitUntilCounted() {
    std::unique_lock lock(mutex_);
    startLoopLocked();
    // The whole count steps that had ended when this wait last asked for one (-1: not asked yet).
    int64_t askedAt = -1;
    ns::waitForWork(lock, idle_, [&] { return countedLocked(askedAt); });
}

bool CorvaneMailboxCountManager::waitUntilCounted(double seconds) {
    std::unique_lock lock(mutex_);
    startLoopLocked();
    int64_t askedAt = -1;
    return ns::waitForWork(lock, idle_, seconds, [&] { return countedLocked(askedAt); });
}

void CorvaneMailboxCountManager::loop() {
    {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || rulesRead_ || environment_->rulesHaveBeenRead(); });
        if (stopping_) {
            return;
        }
        rulesRead_ = true;
        running_ = true;
    }
    for (;;) {
        int64_t pass = 0;
        {
            std::lock_guard lock(mutex_);
            pass = ++passes_;
        }
        {
            auto settings = CVCountLogSettings::read();
            std::lock_guard lock(logSettingsMutex_);
            logSettings_ = std::move(settings);
        }
        for (int64_t number = 1;; ++number) {
            Pending action;
            {
                std::lock_guard lock(mutex_);
                if (pending_.empty() || stopping_) {
                    break;
                }
                action = std::move(pending_.front());
                pending_.erase(pending_.begin());
            }
            const double started = environment_->now();
            action.block();
            CVLog("logMailBoxCountLoop", "==== Block #%lld on countLoop #%lld (%0.4f seconds)",
                  static_cast<long long>(number), static_cast<long long>(pass), environment_->now() - started);
        }
        const int64_t interval = environment_->countInterval();
        bool due = false;
        {
            std::lock_guard lock(mutex_);
            // A waiter for the counts asks for the flagged details now, whatever the interval.
            const bool asked = std::exchange(countRequested_, false);
            if (interval >= 0) {
                due = asked || environment_->now() - lastCountTime_ > static_cast<double>(interval);
                if (!due) CVLog("logMailBoxCountLoop", "==== Count loop skipped -- waiting for next interval");
            }
        }
        if (due) {
            bool open = false;
            {
                std::lock_guard lock(mutex_);
                open = mainStoreOpen_;
            }
            // A step an action interrupted leaves the interval as it was: the details it did not
            // reach are counted right after the action, not an interval later. Otherwise a stream
            // of changes closer together than a step would hold every count back.
            const bool whole = !open || countStep(pass);
            if (whole) {
                std::lock_guard lock(mutex_);
                lastCountTime_ = environment_->now();
            }
        }

        std::unique_lock lock(mutex_);
        running_ = false;
        idle_.notify_all();
        auto woken = [&] { return stopping_ || signals_ > 0 || countRequested_; };
        // Details left flagged (an interrupt, or the interval not yet passed) are counted when the
        // interval ends, not at the next unrelated action.
        const int64_t nowInterval = environment_->countInterval();
        if (nowInterval >= 0 && mainStoreOpen_ && hasFlaggedDetails()) {
            const double seconds = std::max(0.0, secondsUntilIntervalLocked(nowInterval)) + 0.001;
            wake_.wait_for(lock, std::chrono::duration<double>(seconds), woken);
        } else {
            wake_.wait(lock, woken);
        }
        if (stopping_) {
            return;
        }
        if (signals_ > 0) {
            --signals_;
        }
        running_ = true;
    }
}

std::shared_ptr<const CVCountLogSettings> CorvaneMailboxCountManager::countLogSettings() const {
    {
        std::lock_guard lock(logSettingsMutex_);
        if (logSettings_) return logSettings_;
    }
    return CVCountLogSettings::read();
}

CVCountContext CorvaneMailboxCountManager::buildContext() { return environment_->countContext(); }

bool CorvaneMailboxCountManager::countStep(int64_t pass) {
    const double started = environment_->now();
    DetailMap current;
    {
        std::lock_guard lock(mutex_);
        needsInterrupt_ = false;
        current = monitored_;
        ++countSteps_;
    }
    std::vector<std::shared_ptr<CVMailboxCountDetail>> flagged;
    for (const auto& [id, detail] : current) {
        if (detail->needsRecount()) {
            flagged.push_back(detail);
        }
    }
    CVLog("logMailBoxCountLoop", "==== Starting CountLoop #%lld for %zu details", static_cast<long long>(pass),
          flagged.size());
    size_t counted = 0;
    if (!flagged.empty()) {
        environment_->waitForTagSaves();
        const CVCountContext context = buildContext();
        CVCountPass countPass(context);
        for (const auto& detail : flagged) {
            {
                std::lock_guard lock(mutex_);
                // The first detail is counted whatever came meanwhile, so every step gets on.
                if (needsInterrupt_ && counted > 0) {
                    CVLog("logMailBoxCountLoop", "==== Exiting CountLoop #%lld early after %zu details",
                          static_cast<long long>(pass), counted);
                    break;
                }
            }
            detail->recountInPass(countPass);
            ++counted;
        }
    }
    const bool whole = counted == flagged.size();
    if (whole) {
        std::lock_guard lock(mutex_);
        ++completedSteps_;
    }
    CVLog("logMailBoxCountLoop", "==== Finished CountLoop #%lld for %zu mailboxes  (%0.4f seconds)",
          static_cast<long long>(pass), counted, environment_->now() - started);
    return whole;
}

void CorvaneMailboxCountManager::recount() {
    const double started = environment_->now();
    DetailMap copy;
    {
        std::lock_guard lock(mutex_);
        copy = monitored_;
    }
    auto parent = [&](const char* identifier) {
        auto found = copy.find(identifier);
        return found == copy.end() ? nullptr : found->second;
    };
    const auto projects = parent(kCVPreferredProjectsIdentifier);
    const auto keywords = parent(kCVPreferredKeywordsIdentifier);
    environment_->waitForTagSaves();
    // Read after the saves, like everything the recount reads from the tag database.
    environment_->loadDueDateGroups();
    struct DueDateGroups {
        CVCountEnvironment& environment;
        ~DueDateGroups() { environment.clearDueDateGroups(); }
    } dueDateGroups{*environment_};
    const CVCountContext context = buildContext();
    CVCountPass countPass(context);
    std::vector<std::shared_ptr<const CVCountedMessages>> projectSets;
    std::vector<std::shared_ptr<const CVCountedMessages>> keywordSets;
    const auto logSettings = countLogSettings();
    // Below 0 the collection's end counts nothing: everything is counted here.
    const bool collectionEndCounts = environment_->countInterval() >= 0;
    bool leftForCollection = false;
    for (const auto& [identifier, detail] : copy) {
        if (detail == projects || detail == keywords) {
            continue;
        }
        // A detail not counted yet whose store has collected nothing (a start, a list that brings
        // new mailboxes) would count nothing: it stays flagged for the count that the end of that
        // collection brings, so a start does not count every mailbox twice. A logged one is
        // evaluated as before.
        if (collectionEndCounts && detail->needsRecount() && !detail->messageCountSnapshot() &&
            !logSettings->countTimes && !logSettings->logs(identifier) &&
            awaitsFirstCollection(detail->countStoreIdentifier())) {
            leftForCollection = true;
            continue;
        }
        detail->recountInPass(countPass);
        auto* target = hasPrefix(identifier, "CVProject://")   ? &projectSets
                       : hasPrefix(identifier, "CVKeyword://") ? &keywordSets
                                                               : nullptr;
        if (target) {
            if (auto counted = detail->messageCountSnapshot()) {
                target->push_back(std::move(counted));
            }
        }
    }
    if (projects) {
        projects->setMessageCountDetails(CVCountedMessages::unionOf(projectSets), &countPass);
    }
    if (keywords) {
        keywords->setMessageCountDetails(CVCountedMessages::unionOf(keywordSets), &countPass);
    }
    if (CVLogKeyIsOn("logMailBoxCountTimes")) {
        char line[160];
        std::snprintf(line, sizeof line, "_refreshMailboxCount  Collecting counts for %zu mailboxes took %0.4f seconds",
                      copy.size(), environment_->now() - started);
        ns::SystemLog::log("com.apple.mail", "NSLog", line);
    }
    // Details left for their store's first collection are counted when it ends, without waiting for
    // the interval this recount would otherwise start.
    if (leftForCollection) {
        return;
    }
    std::lock_guard lock(mutex_);
    lastCountTime_ = environment_->now();
}

void CorvaneMailboxCountManager::recountAllCorvaneMailboxes() {
    CVLog("logMailBoxCountTimes", "recountAllCorvaneMailboxes");
    std::lock_guard lock(mutex_);
    // An earlier recount of everything whose actions still wait is done by this one, later in the
    // queue: its refresh gives every new tag mailbox a detail and its reset flags every detail,
    // so its full recount counts all that the earlier one would have, from a later state. (A
    // refresh that already ran keeps its place; only its full recount goes.) Each dropped action
    // leaves its signal: the pass it gives only tests the interval.
    std::erase_if(pending_, [](const Pending& action) { return action.ofRecountOfEverything; });
    queueAction(
        "recountAllMailboxees",
        [this] {
            updateMonitoredMailboxInformation();
            resetCountStores();
        },
        true);
    queueAction(
        "recountAllMailboxees", [this] { recount(); }, true);
}

void CorvaneMailboxCountManager::storeIfChanged(DetailMap copy) {
    std::lock_guard lock(mutex_);
    if (copy != monitored_) {
        monitored_ = std::move(copy);
    }
}

void CorvaneMailboxCountManager::updateMonitoredMailboxInformation() {
    const std::vector<std::string> tagIdentifiers = environment_->tagMailboxIdentifiers();
    // Every tag mailbox has its tag detail and no other tag detail is left (a recount of a list
    // already refreshed, as at a start): the details stay, without a copy of many thousand of them.
    if (tagDetailsMatch(tagIdentifiers)) {
        return;
    }
    const std::unordered_set<std::string> keep(tagIdentifiers.begin(), tagIdentifiers.end());
    DetailMap copy = monitoredMailboxDictionary();
    std::erase_if(copy,
                  [&](const auto& entry) { return isTagMailboxAddress(entry.first) && !keep.count(entry.first); });
    for (const std::string& identifier : tagIdentifiers) {
        // A tag mailbox's detail keeps no mailbox, only its address: one already made for it stays
        // (with its last count until the recount that follows), so a list of many thousand keywords
        // is not made into details again at every refresh.
        // Each identifier here is a shown tag mailbox's, so its detail is a tag detail without
        // asking the host for the mailbox first.
        auto& detail = copy[identifier];
        if (!detail || !detail->isTagMailboxDetail()) {
            detail = std::make_shared<CVMailboxCountDetail>(identifier, *environment_, this);
        }
    }
    std::vector<std::string> handedOver;
    {
        std::lock_guard lock(mutex_);
        handedOver = handedOver_;
    }
    for (const std::string& identifier : handedOver) {
        if (!copy.count(identifier)) {
            copy[identifier] = CVMailboxCountDetail::countDetailForMailbox(identifier, *environment_, this);
        }
    }
    storeIfChanged(std::move(copy));
}

bool CorvaneMailboxCountManager::tagDetailsMatch(const std::vector<std::string>& tagIdentifiers) const {
    std::lock_guard lock(mutex_);
    size_t listed = 0;
    for (const std::string& identifier : tagIdentifiers) {
        auto found = monitored_.find(identifier);
        if (found == monitored_.end() || !found->second || !found->second->isTagMailboxDetail()) {
            return false;
        }
        if (isTagMailboxAddress(identifier)) {
            ++listed;
        }
    }
    size_t held = 0;
    for (const auto& [identifier, detail] : monitored_) {
        if (isTagMailboxAddress(identifier)) {
            ++held;
        }
    }
    // Equal counts with every listed one found: none would be dropped (a repeated address counts
    // twice in the list and so does not match).
    if (held != listed) {
        return false;
    }
    for (const std::string& identifier : handedOver_) {
        if (!monitored_.count(identifier)) {
            return false;
        }
    }
    return true;
}

void CorvaneMailboxCountManager::setMonitoredMailboxes(const std::vector<std::string>& smartMailboxIdentifiers) {
    performCountAction("setMonitoredMailbox", [this, smartMailboxIdentifiers] {
        {
            std::lock_guard lock(mutex_);
            handedOver_ = smartMailboxIdentifiers;
        }
        std::vector<std::string> list = smartMailboxIdentifiers;
        for (const std::string& identifier : environment_->tagMailboxIdentifiers()) {
            list.push_back(identifier);
        }
        const std::set<std::string> keep(list.begin(), list.end());
        const DetailMap current = monitoredMailboxDictionary();
        DetailMap copy = current;
        std::erase_if(copy, [&](const auto& entry) { return !keep.count(entry.first); });
        std::vector<std::string> added;
        for (const std::string& identifier : list) {
            if (!copy.count(identifier)) {
                copy[identifier] = CVMailboxCountDetail::countDetailForMailbox(identifier, *environment_, this);
                added.push_back(identifier);
            }
        }
        bool stored = false;
        {
            std::lock_guard lock(mutex_);
            if (copy != monitored_) {
                monitored_ = std::move(copy);
                stored = true;
                for (const std::string& identifier : added) awaitingCollection_[identifier] = false;
            }
        }
        if (stored) {
            resetCountStores();  // it waits for the lists and the accounts itself
        }
    });
}

void CorvaneMailboxCountManager::monitorMailbox(const std::string& identifier) {
    performCountAction("monitorMailbox", [this, identifier] {
        std::lock_guard lock(mutex_);
        if (!monitored_.count(identifier)) {
            DetailMap copy = monitored_;
            copy[identifier] = CVMailboxCountDetail::countDetailForMailbox(identifier, *environment_, this);
            monitored_ = std::move(copy);
            awaitingCollection_[identifier] = false;
        }
    });
}

void CorvaneMailboxCountManager::stopMonitoringMailbox(const std::string& identifier) {
    performCountAction("stopMonitoringMailbox", [this, identifier] {
        std::lock_guard lock(mutex_);
        if (monitored_.count(identifier)) {
            DetailMap copy = monitored_;
            copy.erase(identifier);
            monitored_ = std::move(copy);
            awaitingCollection_.erase(identifier);
        }
    });
}

void CorvaneMailboxCountManager::resetCountStores() {
    std::lock_guard lock(mutex_);
    // Noted before the question, under the lock countStoreReadinessChanged() takes: a list that
    // finishes loading while (or just after) it is asked finds the skip noted.
    resetSkipped_ = true;
    if (!environment_->readyForCountStores()) {
        return;
    }
    resetSkipped_ = false;
    if (environment_->countInterval() == -1) {
        for (const auto& [identifier, detail] : monitored_) {
            detail->setMessageCountDetails(std::nullopt);
            auto store = stores_.find(detail->countStoreIdentifier());
            if (store != stores_.end()) {
                environment_->invalidateStore(store->second.store);
            }
        }
        monitored_ = DetailMap{};
        stores_.clear();
        awaitingCollection_.clear();
        return;
    }
    std::set<std::string> used;
    for (const auto& [identifier, detail] : monitored_) {
        const std::string storeIdentifier = detail->countStoreIdentifier();
        used.insert(storeIdentifier);
        if (!stores_.count(storeIdentifier)) {
            auto store = environment_->newCountStore(storeIdentifier, identifier);
            CVLogBug(448, "Created countStorefor Identifier: %s: %s", storeIdentifier.c_str(),
                     store ? "store" : "(null)");
            stores_[storeIdentifier] = {std::make_shared<CVIndexSet>(), std::move(store)};
            CVLog("logMailBoxCountTimes", "adding count store  %s", storeIdentifier.c_str());
        }
        detail->setNeedsRecount(true);
    }
    std::erase_if(awaitingCollection_, [&](const auto& entry) { return !monitored_.count(entry.first); });
    // Every store still used restarts below.
    for (auto& [identifier, restarted] : awaitingCollection_) restarted = true;
    for (auto entry = stores_.begin(); entry != stores_.end();) {
        if (used.count(entry->first)) {
            CountStore& store = entry->second;
            // A store whose first collection is still under way (a start: the lists' first load and
            // their change notice each reset) gathers again once that one ends, not now: every
            // restart's end flags and counts every detail of the store, and a restart now would
            // bring a second full count. Asked for after the first ends, the collection still
            // follows whatever this reset was asked for.
            if (store.restarted && !store.collected && store.store) {
                store.restartOwed = true;
            } else {
                environment_->restartCollection(store.store);
                store.restarted = true;
            }
            ++entry;
        } else {
            CVLog("logMailBoxCountTimes", "removing count store  %s", entry->first.c_str());
            entry = stores_.erase(entry);
        }
    }
    const bool timesOn = CVLogKeyIsOn("logMailBoxCountTimes");
    if (timesOn || CVgitBugNum() == 448) {
        std::string names;
        for (const auto& [storeIdentifier, entry] : stores_) names += (names.empty() ? "" : ", ") + storeIdentifier;
        names = "(" + names + ")";
        CVLog("logMailBoxCountTimes", "reset: Now %zu CountStores: %s", stores_.size(), names.c_str());
        CVLogBug(448, "reset: Now %zu CountStores: %s", stores_.size(), names.c_str());
    }
}

void CorvaneMailboxCountManager::messagesChanged(const std::vector<CVChangedMessage>& messages) {
    if (messages.empty()) {
        return;
    }
    std::shared_ptr<std::vector<CVChangedMessage>> batch;
    {
        std::lock_guard lock(mutex_);
        if (!rulesRead_ && unreadBatch_) {
            // Nothing runs before the rules are read: one queued change holds them all.
            unreadBatch_->insert(unreadBatch_->end(), messages.begin(), messages.end());
            return;
        }
        batch = std::make_shared<std::vector<CVChangedMessage>>(messages);
        if (!rulesRead_) {
            unreadBatch_ = batch;
        }
    }
    performCountAction("messagesChanged", [this, batch] {
        {
            std::lock_guard lock(mutex_);
            if (unreadBatch_ == batch) {
                unreadBatch_.reset();
            }
        }
        for (const auto& [identifier, detail] : monitoredMailboxDictionary()) {
            detail->updateCountsForMessages(*batch);
        }
    });
}

void CorvaneMailboxCountManager::countMailboxMessageIdsAdded(const std::string& storeIdentifier,
                                                             const CVIndexSet& ids) {
    if (ids.empty() || !hasPrefix(storeIdentifier, kCVCountStorePrefix)) {
        return;
    }
    performCountAction("MessageIdsAdded", [this, storeIdentifier, ids] {
        std::lock_guard lock(mutex_);
        auto entry = stores_.find(storeIdentifier);
        if (entry != stores_.end()) {
            auto& set = entry->second.libraryIdxSet;
            // A snapshot handed out stays as it was.
            if (set.use_count() > 1) set = std::make_shared<CVIndexSet>(*set);
            set->cvUnionIndexSet(ids);
            entry->second.idArrayCurrent = false;
        }
    });
}

void CorvaneMailboxCountManager::countMailboxCollectionFinished(const std::string& storeIdentifier) {
    if (!hasPrefix(storeIdentifier, kCVCountStorePrefix)) {
        return;
    }
    performCountAction("CollectionFinish", [this, storeIdentifier] {
        CVLogBug(448, "countMailboxCollectionFinished: %s", storeIdentifier.c_str());
        {
            std::lock_guard lock(mutex_);
            if (auto entry = stores_.find(storeIdentifier); entry != stores_.end()) {
                CountStore& store = entry->second;
                store.collected = true;
                if (std::exchange(store.restartOwed, false)) {
                    // The collection a reset asked for while this one ran: its end counts. The ids
                    // this one brought stay; the mailboxes waiting for a collection wait for that one.
                    environment_->restartCollection(store.store);
                    for (auto& [identifier, restarted] : awaitingCollection_) {
                        auto detail = monitored_.find(identifier);
                        if (detail != monitored_.end() && detail->second->countStoreIdentifier() == storeIdentifier)
                            restarted = true;
                    }
                    CVLog("logMailBoxCountTimes", "Finished Collection %s: collecting again as a reset asked",
                          storeIdentifier.c_str());
                    return;
                }
            }
        }
        const auto details = detailsForCountStoreIdentifier(storeIdentifier);
        if (CVLogKeyIsOn("logMailBoxCountTimes")) {
            size_t ids = 0;
            {
                std::lock_guard lock(mutex_);
                auto entry = stores_.find(storeIdentifier);
                if (entry != stores_.end() && entry->second.libraryIdxSet) ids = entry->second.libraryIdxSet->count();
            }
            CVLog("logMailBoxCountTimes", "Finished Collection %s: %zu ids, affected mboxes %zu",
                  storeIdentifier.c_str(), ids, details.size());
        }
        for (const auto& detail : details) {
            detail->setNeedsRecount(true);
        }
        if (!hasPrefix(storeIdentifier, kCVMainCountStoreIdentifier)) {
            countNewDetailsOfStore(storeIdentifier, false);
            return;
        }
        bool due = false;
        {
            std::lock_guard lock(mutex_);
            mainStoreOpen_ = true;
            const int64_t interval = environment_->countInterval();
            due = interval >= 0 && environment_->now() - lastCountTime_ > static_cast<double>(interval);
        }
        if (due) {
            recount();
        }
        countNewDetailsOfStore(storeIdentifier, due);
    });
}

// A mailbox added while mail was arriving was first counted from its store's ids before the
// restarted collection brought that mail in: it is counted again now, from the collected ids and
// after the tag saves still pending, rather than showing too little until the interval ends.
void CorvaneMailboxCountManager::countNewDetailsOfStore(const std::string& storeIdentifier, bool counted) {
    std::vector<std::shared_ptr<CVMailboxCountDetail>> details;
    {
        std::lock_guard lock(mutex_);
        for (auto entry = awaitingCollection_.begin(); entry != awaitingCollection_.end();) {
            auto detail = monitored_.find(entry->first);
            if (detail == monitored_.end()) {
                entry = awaitingCollection_.erase(entry);
            } else if (entry->second && detail->second->countStoreIdentifier() == storeIdentifier) {
                details.push_back(detail->second);
                entry = awaitingCollection_.erase(entry);
            } else {
                ++entry;
            }
        }
        if (counted || details.empty() || !mainStoreOpen_ || environment_->countInterval() < 0) {
            return;
        }
    }
    environment_->waitForTagSaves();
    const CVCountContext context = buildContext();
    CVCountPass countPass(context);
    for (const auto& detail : details) {
        detail->recountInPass(countPass);
    }
}

void CorvaneMailboxCountManager::preferencesChanged() {
    const bool enabled = environment_->countInterval() >= 0;
    {
        std::lock_guard lock(mutex_);
        if (enabled == enabled_) {
            return;
        }
        enabled_ = enabled;
    }
    recountAllCorvaneMailboxes();
}

// Without this the stores skipped at start-up would wait for some later recount trigger, and the
// tag mailboxes would show no counts until then.
void CorvaneMailboxCountManager::countStoreReadinessChanged() {
    {
        std::lock_guard lock(mutex_);
        // One queued retry at a time; it notes the skip again if something is still loading.
        if (!resetSkipped_ || std::exchange(retryQueued_, true)) {
            return;
        }
    }
    performCountAction("resetCountStores", [this] {
        {
            std::lock_guard lock(mutex_);
            retryQueued_ = false;
            // A reset queued before this one (a recount of everything, a new set of mailboxes) may
            // have built the stores since: a second would gather every store again for nothing.
            if (!resetSkipped_) {
                return;
            }
        }
        // The lists' first load brings tag mailboxes that did not exist at the last look (the
        // keyword mailboxes exist only once the keyword list has loaded): they are counted too.
        updateMonitoredMailboxInformation();
        resetCountStores();
    });
}

void CorvaneMailboxCountManager::dayDidChange(const std::vector<std::string>& followUpIdentifiers) {
    const std::set<std::string> followUps(followUpIdentifiers.begin(), followUpIdentifiers.end());
    for (const auto& [identifier, detail] : monitoredMailboxDictionary()) {
        if (followUps.count(identifier)) {
            detail->setNeedsRecount(true);
        }
    }
    // The action only wakes the loop, so Today and Past are right just after midnight.
    performCountAction("dayDidChange", [] {});
}

CorvaneMailboxCountManager::DetailMap CorvaneMailboxCountManager::monitoredMailboxDictionary() const {
    std::lock_guard lock(mutex_);
    return monitored_;
}

std::shared_ptr<CVMailboxCountDetail> CorvaneMailboxCountManager::detailsForPersistentIdentifier(
    const std::string& identifier) const {
    std::lock_guard lock(mutex_);
    auto found = monitored_.find(identifier);
    return found == monitored_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<CVMailboxCountDetail>> CorvaneMailboxCountManager::detailsForCountStoreIdentifier(
    const std::string& storeIdentifier) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<CVMailboxCountDetail>> details;
    for (const auto& [identifier, detail] : monitored_) {
        if (detail->countStoreIdentifier() == storeIdentifier) {
            details.push_back(detail);
        }
    }
    return details;
}

std::optional<CVIndexSet> CorvaneMailboxCountManager::validIndexesForCountStoreIdentifier(
    const std::string& storeIdentifier) const {
    std::lock_guard lock(mutex_);
    auto entry = stores_.find(storeIdentifier);
    if (entry == stores_.end()) {
        return std::nullopt;
    }
    return *entry->second.libraryIdxSet;
}

std::shared_ptr<const CVIndexSet> CorvaneMailboxCountManager::validIndexSnapshot(
    const std::string& storeIdentifier) const {
    std::lock_guard lock(mutex_);
    auto entry = stores_.find(storeIdentifier);
    return entry == stores_.end() ? nullptr : entry->second.libraryIdxSet;
}

bool CorvaneMailboxCountManager::awaitsFirstCollection(const std::string& storeIdentifier) const {
    std::lock_guard lock(mutex_);
    auto entry = stores_.find(storeIdentifier);
    // A store the host could not make never collects.
    return entry != stores_.end() && entry->second.store && !entry->second.collected &&
           (!entry->second.libraryIdxSet || entry->second.libraryIdxSet->empty());
}

std::shared_ptr<const std::vector<uint64_t>> CorvaneMailboxCountManager::validIndexArray(
    const std::string& storeIdentifier) {
    std::lock_guard lock(mutex_);
    auto entry = stores_.find(storeIdentifier);
    if (entry == stores_.end()) {
        return nullptr;
    }
    CountStore& store = entry->second;
    if (!store.idArrayCurrent) {
        store.idArray =
            std::make_shared<const std::vector<uint64_t>>(store.libraryIdxSet->begin(), store.libraryIdxSet->end());
        store.idArrayCurrent = true;
    }
    return store.idArray;
}

std::optional<CVIndexSet> CorvaneMailboxCountManager::validIndexesForMailboxWithIdentifier(
    const std::string& identifier) const {
    const auto detail = detailsForPersistentIdentifier(identifier);
    return detail ? validIndexesForCountStoreIdentifier(detail->countStoreIdentifier()) : std::nullopt;
}

std::vector<std::string> CorvaneMailboxCountManager::countStoreIdentifiers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> identifiers;
    for (const auto& [identifier, store] : stores_) {
        identifiers.push_back(identifier);
    }
    return identifiers;
}

bool CorvaneMailboxCountManager::mainCountStoreHasFinishedOpening() const {
    std::lock_guard lock(mutex_);
    return mainStoreOpen_;
}

int64_t CorvaneMailboxCountManager::passCount() const {
    std::lock_guard lock(mutex_);
    return passes_;
}

int64_t CorvaneMailboxCountManager::countStepCount() const {
    std::lock_guard lock(mutex_);
    return countSteps_;
}
