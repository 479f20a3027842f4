#pragma once
// MFLibrary_CV's active-mailbox cache and count identifiers (class methods on the host's
// "MFLibrary").
//   +CV_getActiveAccountURLs:andActiveMailboxURLs:  off the main thread answered for 3 s from one
//       cached entry (read through ns::Clock); the main thread always asks the host
//   +CV_rebuildActiveMailboxesCache, +CV_copyActiveMailboxesCache (10.11 on): the host's, unchanged
//   +CV_mailAccountsDidChange: (10.11 on): the host's, then a recount of every tag mailbox
//   +CVrenameMailboxes:to:, +CVdeleteMailboxes:forRebuild:: drop the cache, then the host's
//   +cvActiveAccountAndMailboxCache, +cvCacheActiveAccounts:andMailboxes:,
//    +cvClearActiveAccountAndMailboxCache
//   +cvReadCountIdentifiersForMailboxes:, +cvUnreadCountIdentifiersForMailboxes: (MailboxIDSet)
//   +cvActiveCountIdentifiersForMessageIndexes:unreadOnly: (CVIndexSet, bool)
// A count identifier is the row's message_id, or its row id in decimal when that is NULL. The
// queries run through the host's +executeBlock:isWriter:useTransaction:isPrivileged: with a
// CVLibraryBlock, read-only. Mailbox ids that are not unsigned 64-bit numbers never reach the
// statement: they are dropped and logged.
#include "platform/mail/MFMessageCriterion.h"
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVIndexSet.h"

struct sqlite3;

// The block the host's library executor runs with its connection's SQLite handle.
using CVLibraryBlock = std::function<bool(sqlite3* db)>;
using CVCountIdentifiers = std::map<uint64_t, std::string>;
// Both answers a count step asks for, from one pass over the library's rows: the unread and the
// read messages of the mailboxes (row id, count identifier), each ascending by row id.
struct CVCountIdentifierRows {
    std::vector<std::pair<uint64_t, std::string>> unread;
    std::vector<std::pair<uint64_t, std::string>> read;
};

struct CVActiveAccountsAndMailboxes {
    std::vector<std::string> accountURLS;
    std::set<std::string> mailboxURLS;
    ns::Date cacheTime;
};

inline constexpr double kCVActiveMailboxCacheSeconds = 3.0;

// Adds the methods and their protocols to the provider "MFLibrary_CV" under construction.
void CVAddActiveMailboxMethods(objc::ClassBuilder& builder);

struct MFLibrary_CV {
    static std::optional<CVActiveAccountsAndMailboxes> cvActiveAccountAndMailboxCache();
    static void cvCacheActiveAccounts(const std::vector<std::string>& accounts, const std::set<std::string>& mailboxes);
    static void cvClearActiveAccountAndMailboxCache();
    static CVCountIdentifiers cvReadCountIdentifiersForMailboxes(const mail::MailboxIDSet& mailboxIDs);
    static CVCountIdentifiers cvUnreadCountIdentifiersForMailboxes(const mail::MailboxIDSet& mailboxIDs);
    // What the two above answer, read in one statement, in flat lists.
    static CVCountIdentifierRows cvCountIdentifierRowsForMailboxes(const mail::MailboxIDSet& mailboxIDs);
    static CVCountIdentifiers cvActiveCountIdentifiersForMessageIndexes(const CVIndexSet& indexes, bool unreadOnly);
    // The rows matching a criterion, through the library's search (tag criteria included).
    static CVIndexSet messageIndexesMatchingCriterion(const mail::CriterionRef& criterion, int64_t options,
                                                      int64_t searchType);
};
