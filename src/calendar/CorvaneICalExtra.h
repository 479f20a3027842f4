#pragma once
// CorvaneICalExtra — the principal's one extra: turns a message's linked items between the list
// shape of cached metadata and Exchange tag data ("corvaneICalEvents"/"corvaneICalToDos", arrays of
// item dictionaries) and the object shape of tag dictionaries in memory ("corvaneICalItems" holding
// item objects); recognises the to-do and event criteria of rules; and, once the host's accounts
// have loaded, loads every record with linked items into the tag cache so the calendar store's
// change handling covers them.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageCriterion.h"
#include "src/database/LanyxDatabase.h"

class CorvaneICalExtra {
public:
    // Library ids of the messages that have linked items (the database's answer).
    using LinkedMessageIDs = std::function<LanyxIndexSet()>;

    // The one shared instance, made on first use; it lives for the whole process.
    static std::shared_ptr<CorvaneICalExtra> sharedInstance();
    // Observes "corvaneAccountsDidFinishLoading"; the shared instance asks the shared database.
    explicit CorvaneICalExtra(LinkedMessageIDs linkedMessageIDs = {});
    CorvaneICalExtra(const CorvaneICalExtra&) = delete;
    CorvaneICalExtra& operator=(const CorvaneICalExtra&) = delete;

    // List shape to object shape: a new dictionary when anything was converted, else the given one.
    std::shared_ptr<const ns::Dictionary> parseCacheDictionary(const std::shared_ptr<const ns::Dictionary>& dictionary,
                                                               const mail::MessageRef& message) const;
    // Object shape to list shape, in place; "corvaneICalItems" always goes.
    void prepareHeadersDictionary(ns::Dictionary& dictionary, const mail::MessageRef& message) const;
    bool isValidCriterionIdentifier(const std::string& identifier) const;
    // Rule evaluation asks only about criteria it does not evaluate itself: never one of ours.
    int64_t evaluateCriterion(const mail::CriterionRef& criterion, const mail::MessageRef& message) const;

    // Whether the accounts' load starts the load of linked records: on from construction; start-up
    // turns it on again and shut-down off (the extra itself lives for the process).
    void observeAccountsLoading();
    void stopObservingAccountsLoading();

    // Schedules the load of every record with linked items on the background queue.
    void mailDidFinishLaunching();
    // The load itself, on the calling thread.
    void loadLinkedRecords();

private:
    static void loadLinkedRecords(const LinkedMessageIDs& linkedMessageIDs);

    LinkedMessageIDs linkedMessageIDs_;
    std::mutex observerLock_;
    ns::ScopedObserver accountsObserver_;
};
