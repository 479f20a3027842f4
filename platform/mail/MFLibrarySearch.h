#pragma once
// The host library's search and the message facts a search's caller reads, as far as the plug-in
// meets them. The class methods live on the runtime class "MFLibrary" and the message methods on
// "MCMessage" (added once, on first use), so a plug-in replacement reaches every caller:
//   +messagesMatchingCriterion:options:searchType: (OS X 10.9 on)  (CriterionRef, int64, int64) → MessageList
//   +messagesMatchingCriterion:options:            (before)        (CriterionRef, int64) → MessageList
//   +_isActiveMailboxID:                                           (int64) → bool
//   -mailbox → MailboxRef, -mailboxID → int64 (its mailbox's row id, 0 without one),
//   -isDeleted (the deleted flag of messageFlags), -messageIDHeaderDigest (the MD5, in lower-case
//    hexadecimal, of the Message-ID without its angle brackets; "" without a Message-ID).
// Tests (and demos) may answer searches through a matcher; without one the host runs the
// criterion's SQL text on its library database (MFLibraryQueries.h), or finds nothing without one.
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageCriterion.h"

namespace mail {

using CriterionMatcher = std::function<MessageList(const CriterionRef& criterion, int64_t options)>;

class LibrarySearch {
public:
    static void registerClasses();

    static void setMatcher(CriterionMatcher matcher);
    // Every mailbox id is active except these and those of inactive accounts.
    static void setInactiveMailboxIDs(std::set<int64_t> ids);
    static std::set<int64_t> inactiveMailboxIDs();
    // The library's mailbox rows that lie in inactive accounts (the accounts keep it current).
    static void setInactiveAccountMailboxIDs(std::set<int64_t> ids);
    // Files a message in a mailbox (null: in none).
    static void setMailbox(const MessageRef& message, const MailboxRef& mailbox);

    // Dispatched to the methods above.
    static MessageList messagesMatchingCriterion(const CriterionRef& criterion, int64_t options, int64_t searchType);
    static MessageList messagesMatchingCriterion(const CriterionRef& criterion, int64_t options);
    static bool isActiveMailboxID(int64_t mailboxID);
    static MailboxRef mailbox(const MessageRef& message);
    static int64_t mailboxID(const MessageRef& message);
    static bool isDeleted(const MessageRef& message);
    static std::string messageIDHeaderDigest(const MessageRef& message);
};

// The digest of a Message-ID header text: MD5 hex of the text without surrounding blanks and
// angle brackets; "" when nothing is left.
std::string messageIDHeaderDigestOf(const std::string& messageIDHeader);

}  // namespace mail
