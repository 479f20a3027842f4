#pragma once
// The plug-in's additions to the host's mailbox, criterion and message classes that the tag smart
// mailboxes and the due-date notifications call (first forms: their owners grow them later).
//
// The mailbox and criterion additions belong to the smart mailboxes (src/mailboxes) and the rules
// (src/rules); the tag data model reaches them only by selector, through CVMailboxCalls below:
// without them installed a mailbox keeps no tag type or address (type 0) and no leaf is made.
// MCMessage_CV (added to "MCMessage"):
//   -descriptionWithDetails: (mask) a one-line debug description; this form writes the subject (1),
//                                   library row id (2), follow-up date (0x80) and mailbox name (0x200)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageCriterion.h"

inline constexpr int64_t kCVMailboxTypeKeyword = 1;
inline constexpr int64_t kCVMailboxTypeProject = 3;
inline constexpr int64_t kCVMailboxTypeTickle = 5;
inline constexpr int64_t kCVMailboxTypeCount = 6;

inline constexpr uint64_t kCVMessageDetailSubject = 0x1;
inline constexpr uint64_t kCVMessageDetailLibraryID = 0x2;
inline constexpr uint64_t kCVMessageDetailTickle = 0x80;
inline constexpr uint64_t kCVMessageDetailMailbox = 0x200;

// Registers the message description provider and installs it on "MCMessage" (it replaces nothing
// and stays for the process); a second call does nothing.
void CVInstallMailboxExtensions();

// Calls of the mailbox additions by selector; each does nothing (or answers the host's value, or
// 0) while the host class lacks the selector.
struct CVMailboxCalls {
    static void cvSetIsSpotlightMailbox(const mail::MailboxRef& mailbox, bool smart);
    // The host's persistent id (persistentIdentifier before 10.12, persistentID or else the uuid
    // from 10.12) when the addition is missing.
    static std::string cvPersistentIdentifier(const mail::MailboxRef& mailbox);
    static bool cvIsSpotlightMailbox(const mail::MailboxRef& mailbox);
    static void setCorvaneMailboxType(const mail::MailboxRef& mailbox, int64_t type);
    static int64_t corvaneMailboxType(const mail::MailboxRef& mailbox);
    static void setCorvaneMailboxUrlString(const mail::MailboxRef& mailbox, const std::string& address);
    static void removeMailboxUserInfoForMailboxesWithURLPrefix(const std::string& prefix,
                                                               const mail::MailboxList& keepingMailboxes);
    // Tells the mailbox look-up that a manager replaced its mailboxes.
    static void tagMailboxesWereRebuilt();
};

// The criterion builder; without it installed, the same leaf of the host class made directly.
struct MFMessageCriterion_CV {
    static mail::CriterionRef _CV_messageCriterionWithIdentifer(const std::string& identifier, int64_t qualifier,
                                                                const std::string& expression);
};

struct MCMessage_CV {
    static std::string descriptionWithDetails(const mail::MessageRef& message, uint64_t mask);
};
