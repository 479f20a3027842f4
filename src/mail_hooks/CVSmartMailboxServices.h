#pragma once
// What the library hooks need of the smart mailboxes and counts (the tag mailboxes, the Spotlight
// result collector of tag searches and the count manager), as one services table that subsystem
// fills at its start-up. An empty member does what its comment says.
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageCriterion.h"
#include "src/foundation/CVServices.h"

// The plug-in's tag mailboxes (keyword, project, follow-up and count mailboxes).
class CVTagMailboxesInterface {
public:
    virtual ~CVTagMailboxesInterface() = default;
    virtual bool isCorvaneMailbox(const mail::MailboxRef& mailbox) = 0;
    // The mailbox's collation criterion; null clears it.
    virtual void setCriterionForCorvaneSearchCollation(const mail::MailboxRef& mailbox,
                                                       const mail::CriterionRef& criterion) = 0;
    virtual mail::CriterionRef criterionForCorvaneSearchCollation(const mail::MailboxRef& mailbox) = 0;
};

// The Spotlight result collector of tag searches: of a batch of hits (library row ids) for a store,
// the ids it passes on to the store's consumer.
class CVSpotlightResultCollectorInterface {
public:
    virtual ~CVSpotlightResultCollectorInterface() = default;
    virtual std::vector<uint64_t> collectHits(const std::shared_ptr<objc::Object>& libraryStore,
                                              const std::vector<uint64_t>& rowIDs) = 0;
};

// The count engine's manager (CorvaneMailboxCountManager).
class CVMailboxCountManagerInterface {
public:
    virtual ~CVMailboxCountManagerInterface() = default;
    // Queues a recount of every monitored tag mailbox on the count engine's queue.
    virtual void recountAllCorvaneMailboxes() = 0;
};

struct CVSmartMailboxServices {
    // Empty: no mailbox is a tag mailbox and none has a collation criterion.
    std::shared_ptr<CVTagMailboxesInterface> tagMailboxes{};
    // Empty: Spotlight hits of tag searches pass on unfiltered.
    std::shared_ptr<CVSpotlightResultCollectorInterface> resultCollector{};
    // Empty: account changes recount nothing.
    std::shared_ptr<CVMailboxCountManagerInterface> countManager{};
};

CVServiceSlot<CVSmartMailboxServices>& CVSmartMailboxServicesSlot();
