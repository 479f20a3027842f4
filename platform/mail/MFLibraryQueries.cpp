#include "platform/mail/MFLibraryQueries.h"

#include <sqlite3.h>

#include <charconv>
#include <mutex>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

std::mutex gLock;
std::string gPath;
std::vector<uint64_t> gHits;
std::vector<std::string> gQueries;

using ConsumerRef = std::shared_ptr<objc::Object>;

using objc::addMethod;

std::string sqlLiteral(const std::string& text) {
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'') out += '\'';
        out += ch;
    }
    return out + "'";
}

// The whole unsigned numbers of a comma list; blanks around entries are allowed, anything else
// drops the entry.
std::string rowIDList(const std::string& expression) {
    std::string out;
    size_t start = 0;
    while (start <= expression.size()) {
        size_t end = expression.find(',', start);
        if (end == std::string::npos) end = expression.size();
        std::string_view entry(expression.data() + start, end - start);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        uint64_t value = 0;
        auto [ptr, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), value);
        if (!entry.empty() && ec == std::errc() && ptr == entry.data() + entry.size()) {
            if (!out.empty()) out += ",";
            out += std::to_string(value);
        }
        start = end + 1;
    }
    return out;
}

std::string conditionFor(const CriterionRef& c) {
    if (!c) return "1";  // no criterion: every message
    switch (c->criterionType()) {
        case kCriterionTypeMessageNumber:
            if (c->qualifier() != kCriterionQualifierIsInList) return "0";
            return "messages.ROWID IN (" + rowIDList(c->expression()) + ")";
        case kCriterionTypeIsInMailbox:
            return "messages.mailbox IN (SELECT ROWID FROM mailboxes WHERE url = " + sqlLiteral(c->expression()) + ")";
        case kCriterionTypeNotInJunk:
            return "(messages.flags & 16777216) = 0";
        case kCriterionTypeNotInTrash:
            return "messages.mailbox NOT IN (SELECT ROWID FROM mailboxes WHERE url LIKE '%/Trash')";
        case kCriterionTypeCompound: {
            const bool all = c->allCriteriaMustBeSatisfied();
            std::string out;
            for (const auto& m : c->criteria()) {
                if (!m) continue;
                out += out.empty() ? "(" : (all ? " AND " : " OR ");
                out += conditionFor(m);
            }
            return out.empty() ? (all ? "1" : "0") : out + ")";
        }
        default:
            return "0";
    }
}

void deliver(const ConsumerRef& consumer, const MessageList& messages) {
    if (objc::respondsToSelector(consumer, "newMessagesAvailable:secondaryMessages:options:"))
        objc::send(consumer, "newMessagesAvailable:secondaryMessages:options:", messages, MessageList{}, int64_t{0});
    if (objc::respondsToSelector(consumer, "finishedSendingMessages")) objc::send(consumer, "finishedSendingMessages");
}

}  // namespace

void LibraryQueries::registerClasses() {
    static const bool registered = [] {
        LibraryMessages::registerClasses();
        objc::Class meta = objc::object_getClass(MFLibrary::cls());
        addMethod(meta, "queryForCriterion:options:baseTable:isSubquery:fixUpCriterion:",
                  [](objc::Class, CriterionRef criterion, uint32_t, int64_t, bool isSubquery, bool) {
                      std::string sql = "SELECT messages.ROWID FROM messages WHERE " + conditionFor(criterion);
                      if (!isSubquery) sql += " ORDER BY messages.date_received DESC, messages.ROWID";
                      return sql;
                  });
        addMethod(meta, "sendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:",
                  [](objc::Class, CriterionRef criterion, ConsumerRef consumer, uint32_t options, int64_t searchType,
                     std::string, bool async) {
                      auto run = [criterion, consumer, options, searchType] {
                          MessageList found;
                          if (criterion && criterion->criterionType() == kCriterionTypeSpotlightQuery)
                              found = messagesForRowIDs(SpotlightSearch::run(criterion->expression()));
                          else
                              found = LibrarySearch::messagesMatchingCriterion(criterion, options, searchType);
                          deliver(consumer, found);
                      };
                      if (async)
                          ns::DispatchQueue::global()->async(run);
                      else
                          run();
                  });
        return true;
    }();
    (void)registered;
}

void LibraryQueries::setEnvelopeIndexPath(const std::string& path) {
    std::lock_guard guard(gLock);
    gPath = path;
}

std::string LibraryQueries::envelopeIndexPath() {
    std::lock_guard guard(gLock);
    return gPath;
}

std::optional<std::vector<uint64_t>> LibraryQueries::rowIDsForQuery(const std::string& sql, ns::Error* error) {
    const std::string path = envelopeIndexPath();
    auto fail = [&](const std::string& message) -> std::optional<std::vector<uint64_t>> {
        if (error) *error = ns::Error{"MFLibrary", 1, message};
        ns::SystemLog::log("mail", "library", "search failed: " + message);
        return std::nullopt;
    };
    if (path.empty()) return fail("no library database");
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close(db);
        return fail(message);
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    std::vector<uint64_t> rows;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
    while (rc == SQLITE_OK && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (sqlite3_column_type(statement, 0) != SQLITE_INTEGER) continue;
        const sqlite3_int64 id = sqlite3_column_int64(statement, 0);
        if (id > 0) rows.push_back(static_cast<uint64_t>(id));
        rc = SQLITE_OK;
    }
    std::string message = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (rc != SQLITE_DONE) return fail(message);
    return rows;
}

MessageList LibraryQueries::messagesForRowIDs(const std::vector<uint64_t>& rowIDs) {
    MessageList out;
    for (uint64_t id : rowIDs)
        if (auto message = LibraryMessages::messageWithLibraryID(id)) out.push_back(message);
    return out;
}

MessageList LibraryQueries::messagesForCriterion(const CriterionRef& criterion, int64_t options) {
    if (envelopeIndexPath().empty()) return {};
    auto rows = rowIDsForQuery(queryForCriterion(criterion, static_cast<uint32_t>(options), 0, false, true));
    return rows ? messagesForRowIDs(*rows) : MessageList{};
}

std::string LibraryQueries::queryForCriterion(const CriterionRef& criterion, uint32_t options, int64_t baseTable,
                                              bool isSubquery, bool fixUpCriterion) {
    registerClasses();
    return objc::send<std::string>(MFLibrary::cls(),
                                   "queryForCriterion:options:baseTable:isSubquery:fixUpCriterion:", criterion, options,
                                   baseTable, isSubquery, fixUpCriterion);
}

void LibraryQueries::sendMessagesMatchingCriterion(const CriterionRef& criterion, const ConsumerRef& consumer,
                                                   uint32_t options, int64_t searchType, const std::string& queryLabel,
                                                   bool async) {
    registerClasses();
    objc::send(MFLibrary::cls(), "sendMessagesMatchingCriterion:to:options:searchType:queryLabel:async:", criterion,
               consumer, options, searchType, queryLabel, async);
}

void SpotlightSearch::setHits(std::vector<uint64_t> rowIDs) {
    std::lock_guard guard(gLock);
    gHits = std::move(rowIDs);
}

std::vector<std::string> SpotlightSearch::recordedQueries() {
    std::lock_guard guard(gLock);
    return gQueries;
}

void SpotlightSearch::reset() {
    std::lock_guard guard(gLock);
    gHits.clear();
    gQueries.clear();
}

std::vector<uint64_t> SpotlightSearch::run(const std::string& query) {
    std::lock_guard guard(gLock);
    gQueries.push_back(query);
    return gHits;
}

}  // namespace mail
