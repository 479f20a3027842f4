#pragma once
// RuleActionDetails — the working record of one message while rules run on it. Rule actions
// change the staged tag record, note where the host moved or copied the message, and say whether
// the tags changed and must reach the server; finalising the rule actions writes the staged tags
// back to the message once.
//
// The staged record is made from the message's record (its tag dictionary, message-flag names and
// modification time) and never saves itself: it has no library id and does not observe changes.
// Thread safe; in practice the details belong to the thread that runs the rules on the message.
#include <memory>
#include <mutex>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "src/tagdata/CorvaneData.h"

class RuleActionDetails {
public:
    // initWithMessage: — a message without a tag interface gives an empty staged record.
    explicit RuleActionDetails(const mail::MessageRef& message);
    static std::shared_ptr<RuleActionDetails> initWithMessage(const mail::MessageRef& message) {
        return std::make_shared<RuleActionDetails>(message);
    }

    CorvaneDataRef tagData() const { return tagData_; }
    bool tagsWereModified() const;
    bool needsServerUpdate() const;
    // The mailbox a rule moved or copied the message to; null when none.
    mail::MailboxRef destinationMailbox() const;
    void setDestinationMailbox(mail::MailboxRef mailbox);

    // saveTags:andUpdateToServer: — ORs each argument into its state; finalising writes the record.
    void saveTags(bool modified, bool updateToServer);

private:
    const CorvaneDataRef tagData_;
    mutable std::mutex lock_;
    bool tagsWereModified_ = false;
    bool needsServerUpdate_ = false;
    mail::MailboxRef destinationMailbox_;
};

using RuleActionDetailsRef = std::shared_ptr<RuleActionDetails>;
