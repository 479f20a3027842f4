#pragma once
// The host library's searches over its "Envelope Index" and its Spotlight queries, as far as the
// plug-in meets them. Class methods of the runtime class "MFLibrary" (added once, on first use), so
// a plug-in replacement reaches every caller:
//   +queryForCriterion:options:baseTable:isSubquery:fixUpCriterion:
//        (CriterionRef, uint32 options, int64 base table, bool, bool) → std::string
//        the SQL text of a criterion: "SELECT messages.ROWID FROM messages WHERE <condition>",
//        followed by " ORDER BY messages.date_received DESC, messages.ROWID" unless it is a
//        subquery. Conditions: message number (25, qualifier 3: the listed row ids; entries that are
//        not whole unsigned numbers are dropped), message is in mailbox (24, by mailbox url),
//        not in junk (28), not in trash (29), compounds; any other leaf matches nothing, no criterion
//        every message. Texts
//        from a criterion only ever reach the SQL as quoted literals.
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

// The Spotlight index of message files: records every query it is asked and answers the hits set
// for it (library row ids), whatever the query.
class SpotlightSearch {
public:
    static void setHits(std::vector<uint64_t> rowIDs);
    static std::vector<std::string> recordedQueries();
    static void reset();
    static std::vector<uint64_t> run(const std::string& query);
};

}  // namespace mail
