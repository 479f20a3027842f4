#pragma once
// The plug-in's additions to the host's mailbox, criterion and message classes that the tag smart
// mailboxes and the due-date notifications call (first forms: their owners grow them later).
//
// MFMailbox_CV (added to "MFMailbox"):
//   -cvSetIsSpotlightMailbox: (bool)      stores "isSmartMailbox" before OS X 10.13; nothing from 13 on
//   -setCorvaneMailboxType: / -corvaneMailboxType   the tag mailbox type (1 keyword, 3 project,
//                                          5 follow-up, 6 count), kept on the mailbox under its lock
//   -setCorvaneMailboxUrlString: / -corvaneMailboxUrlString   the tag address, likewise
//   -URLString (replaced)                  a tag mailbox answers its tag address, made from the type
//                                          and display name when none is stored; other mailboxes,
//                                          and any mailbox while the thread carries
//                                          "CVInitLibraryStore", answer the host's address
//   -cvPersistentIdentifier                the host's persistent id: persistentIdentifier before
//                                          OS X 10.12, from 10.12 persistentID or else the uuid
//   -cvIsSpotlightMailbox                  the host's isSmartMailbox before 10.13, isSpotlightMailbox
//                                          from 10.13
//   +removeMailboxUserInfoForMailboxesWithURLPrefix:keepingMailboxes:
//                                          drops stored per-mailbox information (kept in memory
//                                          until the smart-mailbox file exists)
// MFMessageCriterion_CV (added to "MFMessageCriterion"):
//   +_CV_messageCriterionWithIdentifer:qualifier:expression: a new leaf criterion (name as the host's)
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

// Registers the three providers and installs them on the host classes; a call while they are
// installed does nothing. The mailbox code below calls it before it needs the additions.
void CVInstallMailboxExtensions();
// Takes the mailbox provider out of "MFMailbox" again (its -URLString replacement and its
// additions), so that a shut-down leaves no host method exchanged; the criterion and message
// additions replace nothing of the host's and stay. The next CVInstallMailboxExtensions puts the
// mailbox provider back.
void CVUninstallMailboxExtensions();

// Calls of the additions, dispatched through the runtime.
struct MFMailbox_CV {
    static void cvSetIsSpotlightMailbox(const mail::MailboxRef& mailbox, bool smart);
    static std::string cvPersistentIdentifier(const mail::MailboxRef& mailbox);
    static bool cvIsSpotlightMailbox(const mail::MailboxRef& mailbox);
    static void setCorvaneMailboxType(const mail::MailboxRef& mailbox, int64_t type);
    static int64_t corvaneMailboxType(const mail::MailboxRef& mailbox);
    static void setCorvaneMailboxUrlString(const mail::MailboxRef& mailbox, const std::string& address);
    static void removeMailboxUserInfoForMailboxesWithURLPrefix(const std::string& prefix,
                                                               const mail::MailboxList& keepingMailboxes);

    // The stored per-mailbox information of tag mailboxes, by address.
    static void setMailboxUserInfo(const std::string& address, ns::Dictionary info);
    static std::optional<ns::Dictionary> mailboxUserInfo(const std::string& address);
    static std::vector<std::string> mailboxUserInfoAddresses();
};

struct MFMessageCriterion_CV {
    static mail::CriterionRef _CV_messageCriterionWithIdentifer(const std::string& identifier, int64_t qualifier,
                                                                const std::string& expression);
};

struct MCMessage_CV {
    static std::string descriptionWithDetails(const mail::MessageRef& message, uint64_t mask);
};
