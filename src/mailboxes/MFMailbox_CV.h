#pragma once
// MFMailbox_CV: what marks a tag mailbox (keyword, project, follow-up and count mailboxes, which the
// tag data model's managers and the count details build in memory) and how everybody finds it
// again. Added to the host's "MFMailbox"; MFSpecialMailbox_CV and _MailboxPlaceholder_CV add the
// same type tests to "MFSpecialMailbox" and "_MailboxPlaceholder", read from their account URL.
//
// Kept on a mailbox (under its lock): the tag mailbox type (1 and 2 keyword, 3 and 4 project,
// 5 follow-up, 6 count; absent 0), the tag address ("CVKeyword://Work"), and the collation
// criterion of the library search hook.
//
// Class methods:
//   +cvMailboxWithPersistentIdentifier:  a tag address through its manager (the preferred-keywords
//                 and preferred-projects addresses first), a "smartmailbox://" id through the host;
//                 answers are cached per worker thread (never on the main thread); a manager's
//                 rebuild (+cvTagMailboxesWereRebuilt, sent by the managers) empties every thread's
//                 cache, so no replaced mailbox is answered
//   +CVmailboxWithPersistentIdentifier: (before 10.12) / +CVmailboxWithPersistentID: (10.12 on)
//                 replace the host's look-up with the one above
//   +corvaneMailboxes  the tag mailboxes on show (settings "showKeywordMailboxes",
//                 "omitPreferredKeywordsMailbox", "showProjectMailboxes",
//                 "omitPreferredProjectsMailbox"), then the follow-up mailboxes
//   +removeMailboxUserInfoForMailboxesWithURLPrefix:keepingMailboxes:
//   +corvaneMailboxUserInfoShouldBeSaved:  writes "CorvaneMailboxInfo.plist" (the user info of tag
//                 mailboxes by address) in the support folder; saves of user info are coalesced
//                 through the idle notification "corvaneMailboxUserInfoShouldBeSavedNotification"
// Instance methods: corvaneMailboxType, corvaneMailboxUrlString, criterionForCorvaneSearchCollation
// (and setters), isCorvaneMailbox, isKeywordMailbox, isProjectMailbox, isTickleMailbox,
// isCountMailbox, hasCorvaneCriteria, _coreCorvaneCriteria, corvaneUserInfo, cvPersistentIdentifier,
// cvIsSpotlightMailbox, cvSetIsSpotlightMailbox:, cvIsSmartMailboxOrFolder; replacements of the
// host's fullPath, tildeAbbreviatedPath (a tag mailbox answers its address, the host's value while
// the thread carries "CVInitLibraryStore"), extendedDisplayName, dictionaryRepresentation, the
// user-info accessors, forceSaveUserInfo, _loadUserInfo and (OS X 10.11 and 10.12) isPlainSmartMailbox.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageCriterion.h"

inline constexpr const char* kCVMailboxInfoFileName = "CorvaneMailboxInfo.plist";
inline constexpr const char* kCVMailboxUserInfoShouldBeSaved = "corvaneMailboxUserInfoShouldBeSavedNotification";
inline constexpr const char* kCVMailboxCacheKey = "quenbry.Corvane.mailboxCache";

// Registers the three providers and installs them (reading the information file and observing the
// save notice); a second call does nothing. The uninstall puts the host's methods back and stops
// observing.
void CVInstallMailboxExtension();
void CVUninstallMailboxExtension();

// Calls of the additions, dispatched through the runtime.
struct MFMailbox_CV {
    static mail::MailboxRef cvMailboxWithPersistentIdentifier(const std::string& identifier);
    // Changes whenever the tag mailboxes are made anew: a mailbox found by address before may be
    // another now (what a thread's cache of look-ups is kept by).
    static uint64_t lookUpGeneration();
    static mail::MailboxList corvaneMailboxes();
    static bool hasCorvaneCriteria(const mail::MailboxRef& mailbox);
    static ns::Dictionary corvaneUserInfo(const mail::MailboxRef& mailbox);
    static int64_t corvaneMailboxType(const mail::MailboxRef& mailbox);
    // Of any host object that may be a mailbox, special mailbox or placeholder: NO when it does not say.
    static bool isCorvaneMailbox(const std::shared_ptr<objc::Object>& mailbox);

    // The information dictionary (address → user info), as kept in memory.
    static ns::Dictionary mailboxInfo();
    // How often the information file has been written in this process.
    static int64_t infoFileWrites();
    // The class lock the information dictionary is kept under (the file write copies it under it).
    static std::mutex& informationLock();
    // Whether this thread's mailbox cache holds the identifier.
    static bool threadCacheHolds(const std::string& identifier);
};
