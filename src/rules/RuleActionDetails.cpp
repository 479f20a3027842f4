/*
 * Copies a message's tag record once, at construction, and then collects what rules do to it. The
 * pointer to the copy is const, so handing it out takes no lock, while the two flags and the
 * destination mailbox change during a run and share one mutex. Nothing here writes to the message;
 * saveTags only records that it is needed.
 */
#include "src/rules/RuleActionDetails.h"

#include <vector>

#include "platform/runtime/Send.h"

namespace {

CorvaneDataRef stagedRecordOf(const mail::MessageRef& message) {
    CorvaneDataRef source;
    // A null message, one without this method and one that answers null all end in the empty
    // record below, so tagData() is never null.
    if (message && objc::respondsToSelector(message, "corvaneData"))
        source = objc::send<CorvaneDataRef>(message, "corvaneData");
    if (!source) {
        auto empty = std::make_shared<CorvaneData>(0, ns::Dictionary{}, std::vector<std::string>{});
        empty->setObserveChanges(false);
        return empty;
    }
    const auto flags = source->flags();
    auto staged = std::make_shared<CorvaneData>(0, source->dictionaryRepresentation(),
                                                std::vector<std::string>(flags.begin(), flags.end()));
    staged->setObserveChanges(false);
    // The staged tags are as new as the message's: only a later change of the message's record
    // makes them stale.
    staged->setLastModifedTimeStamp(source->lastModifedTimeStamp());
    return staged;
}

}  // namespace

RuleActionDetails::RuleActionDetails(const mail::MessageRef& message) : tagData_(stagedRecordOf(message)) {}

bool RuleActionDetails::tagsWereModified() const {
    std::lock_guard guard(lock_);
    return tagsWereModified_;
}

bool RuleActionDetails::needsServerUpdate() const {
    std::lock_guard guard(lock_);
    return needsServerUpdate_;
}

mail::MailboxRef RuleActionDetails::destinationMailbox() const {
    std::lock_guard guard(lock_);
    return destinationMailbox_;
}

void RuleActionDetails::setDestinationMailbox(mail::MailboxRef mailbox) {
    std::lock_guard guard(lock_);
    destinationMailbox_ = std::move(mailbox);
}

void RuleActionDetails::saveTags(bool modified, bool updateToServer) {
    std::lock_guard guard(lock_);
    // Once on, a flag stays on: saveTags(true, false) followed by saveTags(false, true) leaves
    // both set.
    tagsWereModified_ = tagsWereModified_ || modified;
    needsServerUpdate_ = needsServerUpdate_ || updateToServer;
}
