#pragma once
// The host library's searches over its "Envelope Index" and its Spotlight queries, as far as the
// plug-in meets them. Class methods of the runtime class "MFLibrary" (added once, on first use), so
// a plug-in replacement reaches every caller:
//   +queryForCriterion:options:baseTable:isSubquery:fixUpCriterion:
//        (CriterionRef, uint32 options, int64 base table, bool, bool) → std::string
//        the SQL text of a criterion: "SELECT messages.ROWID FROM messages WHERE <condition>",
//        followed by " ORDER BY messages.date_received DESC, messages.ROWID" unless it is a
//        subquery. The condition is the criterion's own
//        -SQLExpressionWithContext:depth:enclosingSmartMailboxes: (ns::Dictionary*, int64 depth,
//        MailboxList smart mailboxes being expanded) → std::string, asked of each member in turn:
//        message number (25, qualifier 3: the listed row ids; entries that are not whole unsigned
//        numbers are dropped), message is in mailbox (24: by mailbox url, a smart mailbox by its
//        criterion unless it is already being expanded; qualifier 7 negates), not in junk (28), not
//        in trash (29: not in a mailbox of MFMailAccount +trashMailboxes, through the expansion
//        below), in / not in a special mailbox (32/33, through the expansion below),
//        header (0: "Subject"; "From"/"Sender" the sender; qualifiers 0-4), flag (27:
//        "MessageIsRead", "MessageWasRepliedTo", "MessageIsFlagged", "MessageIsJunkMail"; qualifier
//        3 set, 7 not set), date received (13: absolute seconds since 1970 or relative whole units
//        ago; qualifiers 3, 5, 6), account (7: the mailboxes of +accountWithURLString:), compounds
//        (qualifier 7 negates); any other leaf matches nothing, no criterion every message. Texts
//        from a criterion only ever reach the SQL as quoted literals (LIKE patterns escaped).
//   +_queryForCountCriterion: (CriterionRef) → std::string   "SELECT messages.ROWID FROM messages
//        WHERE <condition>" and the active-mailboxes clause
//   +_copyActiveMailboxesClause → std::string   "messages.mailbox NOT IN (<inactive ids>)", "" for none
//   +mailboxIDForMailbox:loadIfNotPresent: (MailboxRef, bool) → int64   the mailbox's library row
//        (its mailboxID, else the "mailboxes" row of its url; 0 for none)
//   +_mailboxIDsStringForMailboxes: (MailboxList) → std::string   the mailboxes' library rows (as
//        above) joined by ","; mailboxes without a row are left out
// On "MFMessageCriterion": -criterionByExpandingSpecialMailboxCriterion → CriterionRef   an any-of
//        compound of mailbox criteria (24) naming the special mailboxes of the code (1 inbox, 2
//        drafts, 3 sent, 4 trash, 5 junk; types 28/29 junk/trash), negated (qualifier 7) for types
//        33, 28 and 29; +compoundCriterionWithCriteria: (CriterionList) an all-of compound.
//   +sendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:
//        (CriterionRef, std::shared_ptr<objc::Object> consumer, uint32 options, int64 search type,
//         std::string label, bool async)
//        a Spotlight query (type 34) goes to the Spotlight stand-in below; anything else runs
//        +messagesMatchingCriterion:options:searchType:. The messages go to the consumer's
//        -newMessagesAvailable:secondaryMessages:options: (MessageList, MessageList, int64), then
//        -finishedSendingMessages, each when the consumer answers it. Asynchronous: on the default
//        global queue; else on the calling thread before it returns.
// +messagesMatchingCriterion:options:searchType: (MFLibrarySearch.h) runs the criterion's SQL text
// on the library database once its path is set and no test matcher is.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageCriterion.h"

namespace mail {

class LibraryQueries {
public:
    static void registerClasses();

    // The library database searches read ("" for none: a search then finds nothing).
    static void setEnvelopeIndexPath(const std::string& path);
    static std::string envelopeIndexPath();

    // Runs SQL text on the library database (read-only) and answers its first column as row ids;
    // nullopt (with *error) when there is no database or the text does not run.
    static std::optional<std::vector<uint64_t>> rowIDsForQuery(const std::string& sql, ns::Error* error = nullptr);
    // The resident or new library messages of those rows (unknown rows left out), in order.
    static MessageList messagesForRowIDs(const std::vector<uint64_t>& rowIDs);
    // The host's search without a test matcher: the criterion's SQL text, run.
    static MessageList messagesForCriterion(const CriterionRef& criterion, int64_t options);

    // Dispatched to the class methods above.
    static std::string queryForCriterion(const CriterionRef& criterion, uint32_t options, int64_t baseTable,
                                         bool isSubquery, bool fixUpCriterion);
    static void sendMessagesMatchingCriterion(const CriterionRef& criterion,
                                              const std::shared_ptr<objc::Object>& consumer, uint32_t options,
                                              int64_t searchType, const std::string& queryLabel, bool async);
};

// Adds -SQLExpressionWithContext:depth:enclosingSmartMailboxes:,
// -criterionByExpandingSpecialMailboxCriterion and +compoundCriterionWithCriteria: to the leaf
// criterion class (MFMessageCriterion::cls() does it when it makes the class).
void addLibraryCriterionMethods(objc::Class leaf);

// The host's Spotlight search of message files: the query text run on the system's message index;
// the library row ids are the leading numbers of the matching files' names ("12.emlx" → 12). A text
// that does not read finds nothing (logged).
class SpotlightSearch {
public:
    static std::vector<uint64_t> run(const std::string& query);
};
}  // namespace mail
