#pragma once
// What the host answers about a message's place and its reply partners, as far as reply look-ups
// read it. The methods are added once (registerReplyLookupMethods) to the existing runtime classes,
// so a plug-in replacement reaches every caller:
//   MCMessageHeaders  -firstMessageIDForKey: (std::string key → the first "<…>" id of the field,
//                     brackets included; the trimmed value when it has none; "" when absent).
//                     From OS X 10.10; earlier releases have only firstHeaderForKey:.
//   MCMessage         -dateReceived → ns::Date, -gmailLabels → std::vector<std::string> (label names)
//   MFMailbox         -account → AccountRef (null when none), -isAllMailMailbox → bool
//   MFMailAccount     -inboxMailboxes, -sentMessagesMailboxes → MailboxList
// The values are set by the host (tests, mailhost) through the functions below.
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFMailbox.h"

namespace mail {

using AccountRef = std::shared_ptr<MFMailAccount>;

void registerReplyLookupMethods();

// A new account object of the runtime class.
AccountRef makeAccount();

void setDateReceived(const MessageRef& message, ns::Date date);
void setGmailLabels(const MessageRef& message, std::vector<std::string> labels);
void setMailboxAccount(const MailboxRef& mailbox, const AccountRef& account);
void setAllMailMailbox(const MailboxRef& mailbox, bool isAllMail);
void setAccountMailboxes(const AccountRef& account, MailboxList inboxes, MailboxList sent);

// The first Message-ID of a header value: "<…>" when the value holds one, else the value trimmed.
std::string firstMessageIDOfValue(const std::string& value);

}  // namespace mail
