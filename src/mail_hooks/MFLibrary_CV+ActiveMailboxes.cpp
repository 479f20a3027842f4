#include "src/mail_hooks/MFLibrary_CV+ActiveMailboxes.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>

#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVSmartMailboxServices.h"

namespace {

// "quenbry.Corvane.cachedActiveAccountsAndMailboxes" on the MFLibrary class object, under the
// class object's lock.
const char kCacheKey = 0;
std::mutex gClassLock;

objc::Class libraryClass() { return mail::MFLibrary::cls(); }

// The host's executor takes its own block type and answers nothing.
void runReadBlock(const CVLibraryBlock& block) {
    objc::send(libraryClass(), "executeBlock:isWriter:useTransaction:isPrivileged:",
               mail::LibraryBlock([&](mail::MFLibraryConnection& connection) { return block(connection.db()); }), false,
               false, false);
}

std::string identifierOf(sqlite3_stmt* statement, int column, uint64_t rowID) {
    if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::to_string(rowID);
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? text : "";
}

std::optional<uint64_t> mailboxIDOf(const ns::Value& value) {
    if (value.isInteger()) {
        if (value.asInteger() >= 0) return static_cast<uint64_t>(value.asInteger());
        return std::nullopt;
    }
    if (!value.isString()) return std::nullopt;
    const std::string& text = value.asString();
    uint64_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// The ids joined with ",", in the set's order; ids that are not unsigned 64-bit numbers are left
// out, so nothing but digits and commas reaches the statement.
std::string joinedMailboxIDs(const mail::MailboxIDSet& mailboxIDs) {
    std::string joined;
    for (const ns::Value& value : mailboxIDs) {
        auto id = mailboxIDOf(value);
        if (!id) {
            CVLogAlways("mailbox id dropped from a count query: %s", value.description().c_str());
            continue;
        }
        if (!joined.empty()) joined += ",";
        joined += std::to_string(*id);
    }
    return joined;
}

// Runs the statement (its text ends in the mailbox list) and hands each row to `row`.
template <typename Row>
void forEachCountRow(const char* format, const mail::MailboxIDSet& mailboxIDs, Row&& row) {
    const std::string sql = std::string(format) + "(" + joinedMailboxIDs(mailboxIDs) + ")";
    runReadBlock([&](sqlite3* db) {
        sqlite3_stmt* statement = nullptr;
        if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK || !statement) {
            if (statement) sqlite3_finalize(statement);
            return false;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
        sqlite3_finalize(statement);
        return false;
    });
}

CVCountIdentifiers countIdentifiers(const char* format, const mail::MailboxIDSet& mailboxIDs) {
    CVCountIdentifiers result;
    forEachCountRow(format, mailboxIDs, [&](sqlite3_stmt* statement) {
        const auto rowID = static_cast<uint64_t>(sqlite3_column_int64(statement, 0));
        result[rowID] = identifierOf(statement, 1, rowID);
    });
    return result;
}

// Ascending by row id, each once (the first row of an id kept): a table scan gives that order
// already, anything else is put in it.
void sortByRowID(std::vector<std::pair<uint64_t, std::string>>& rows) {
    const auto byID = [](const auto& a, const auto& b) { return a.first < b.first; };
    if (std::is_sorted(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first <= b.first; }))
        return;
    std::stable_sort(rows.begin(), rows.end(), byID);
    rows.erase(std::unique(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               rows.end());
}

std::set<uint64_t> activeMailboxIDs() {
    objc::send(libraryClass(), "_rebuildActiveMailboxesCacheIfNecessary");
    std::set<uint64_t> ids;
    for (const ns::Value& value : objc::send<mail::MailboxIDSet>(libraryClass(), "_copyActiveMailboxesCache"))
        if (auto id = mailboxIDOf(value)) ids.insert(*id);
    return ids;
}

void getActiveURLs(objc::Class self, std::vector<std::string>* accounts, std::set<std::string>* mailboxes) {
    if (ns::Thread::isMainThread()) {
        objc::send(self, "CV_getActiveAccountURLs:andActiveMailboxURLs:", accounts, mailboxes);
        return;
    }
    if (auto cached = MFLibrary_CV::cvActiveAccountAndMailboxCache()) {
        if (accounts) accounts->insert(accounts->end(), cached->accountURLS.begin(), cached->accountURLS.end());
        if (mailboxes) mailboxes->insert(cached->mailboxURLS.begin(), cached->mailboxURLS.end());
        return;
    }
    objc::send(self, "CV_getActiveAccountURLs:andActiveMailboxURLs:", accounts, mailboxes);
    MFLibrary_CV::cvCacheActiveAccounts(accounts ? *accounts : std::vector<std::string>{},
                                        mailboxes ? *mailboxes : std::set<std::string>{});
}

}  // namespace

std::optional<CVActiveAccountsAndMailboxes> MFLibrary_CV::cvActiveAccountAndMailboxCache() {
    std::lock_guard guard(gClassLock);
    auto entry = objc::associatedValue<CVActiveAccountsAndMailboxes>(libraryClass(), &kCacheKey);
    if (!entry) return std::nullopt;
    if (ns::Clock::now().seconds - entry->cacheTime.seconds > kCVActiveMailboxCacheSeconds) {
        objc::objc_setAssociatedObject(libraryClass(), &kCacheKey, std::any());
        return std::nullopt;
    }
    return entry;
}

void MFLibrary_CV::cvCacheActiveAccounts(const std::vector<std::string>& accounts,
                                         const std::set<std::string>& mailboxes) {
    CVActiveAccountsAndMailboxes entry{accounts, mailboxes, ns::Clock::now()};
    std::lock_guard guard(gClassLock);
    objc::objc_setAssociatedObject(libraryClass(), &kCacheKey, std::move(entry));
}

void MFLibrary_CV::cvClearActiveAccountAndMailboxCache() {
    std::lock_guard guard(gClassLock);
    objc::objc_setAssociatedObject(libraryClass(), &kCacheKey, std::any());
}

CVCountIdentifiers MFLibrary_CV::cvReadCountIdentifiersForMailboxes(const mail::MailboxIDSet& mailboxIDs) {
    return countIdentifiers("SELECT rowid,message_id FROM messages where flags & 3 = 1 AND mailbox in ", mailboxIDs);
}

CVCountIdentifiers MFLibrary_CV::cvUnreadCountIdentifiersForMailboxes(const mail::MailboxIDSet& mailboxIDs) {
    return countIdentifiers("SELECT rowid,message_id FROM messages where flags & 3 = 0 AND mailbox in ", mailboxIDs);
}

CVCountIdentifierRows MFLibrary_CV::cvCountIdentifierRowsForMailboxes(const mail::MailboxIDSet& mailboxIDs) {
    // Read (flags & 3 = 1) and unread (flags & 3 = 0) in one scan of the rows instead of two.
    CVCountIdentifierRows rows;
    forEachCountRow("SELECT rowid,message_id,flags & 1 FROM messages where flags & 2 = 0 AND mailbox in ", mailboxIDs,
                    [&](sqlite3_stmt* statement) {
                        const auto rowID = static_cast<uint64_t>(sqlite3_column_int64(statement, 0));
                        auto& list = sqlite3_column_int64(statement, 2) ? rows.read : rows.unread;
                        list.emplace_back(rowID, identifierOf(statement, 1, rowID));
                    });
    sortByRowID(rows.unread);
    sortByRowID(rows.read);
    return rows;
}

CVCountIdentifiers MFLibrary_CV::cvActiveCountIdentifiersForMessageIndexes(const CVIndexSet& indexes, bool unreadOnly) {
    CVCountIdentifiers result;
    if (indexes.empty()) return result;
    const auto started = std::chrono::steady_clock::now();
    const std::set<uint64_t> active = activeMailboxIDs();
    const std::string sql =
        "SELECT rowid,mailbox,flags,message_id FROM messages where rowid in (" + indexes.cvStringList() + ") ";
    runReadBlock([&](sqlite3* db) {
        sqlite3_stmt* statement = nullptr;
        if (!db || sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK || !statement) {
            if (statement) sqlite3_finalize(statement);
            return false;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            const auto rowID = static_cast<uint64_t>(sqlite3_column_int64(statement, 0));
            const auto mailbox = static_cast<uint64_t>(sqlite3_column_int64(statement, 1));
            const auto flags = static_cast<uint64_t>(sqlite3_column_int64(statement, 2));
            if ((flags & 2) || !active.count(mailbox)) continue;
            if (unreadOnly && (flags & 1)) continue;
            result[rowID] = identifierOf(statement, 3, rowID);
        }
        sqlite3_finalize(statement);
        return false;
    });
    CVLog("logMailBoxCountTimes", "cvActiveCountIdentifiersForMessageNumbers in:%ld out:%ld %0.4f seconds",
          static_cast<long>(indexes.count()), static_cast<long>(result.size()),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    return result;
}

void CVAddActiveMailboxMethods(objc::ClassBuilder& builder) {
    builder
        .classMethod("CV_getActiveAccountURLs:andActiveMailboxURLs:",
                     [](objc::Class self, std::vector<std::string>* accounts, std::set<std::string>* mailboxes) {
                         getActiveURLs(self, accounts, mailboxes);
                     })
        .classMethod("CV_rebuildActiveMailboxesCache",
                     [](objc::Class self) { objc::send(self, "CV_rebuildActiveMailboxesCache"); })
        .classMethod(
            "CV_copyActiveMailboxesCache",
            [](objc::Class self) { return objc::send<mail::MailboxIDSet>(self, "CV_copyActiveMailboxesCache"); })
        .classMethod("CV_mailAccountsDidChange:",
                     [](objc::Class self, ns::Notification note) {
                         objc::send(self, "CV_mailAccountsDidChange:", note);
                         if (auto manager = CVSmartMailboxServicesSlot().get()->countManager)
                             manager->recountAllCorvaneMailboxes();
                     })
        .classMethod("CVrenameMailboxes:to:",
                     [](objc::Class self, mail::MailboxList mailboxes, std::vector<std::string> names) {
                         MFLibrary_CV::cvClearActiveAccountAndMailboxCache();
                         return objc::send<bool>(self, "CVrenameMailboxes:to:", mailboxes, names);
                     })
        .classMethod("CVdeleteMailboxes:forRebuild:",
                     [](objc::Class self, mail::MailboxList mailboxes, bool forRebuild) {
                         MFLibrary_CV::cvClearActiveAccountAndMailboxCache();
                         objc::send(self, "CVdeleteMailboxes:forRebuild:", mailboxes, forRebuild);
                     })
        .protocol("MFLibrary_CV", {"+CV_getActiveAccountURLs:andActiveMailboxURLs:", "+CVrenameMailboxes:to:",
                                   "+CVdeleteMailboxes:forRebuild:"})
        .protocol("MFLibrary_CV_10_11_MIN",
                  {"+CV_rebuildActiveMailboxesCache", "+CV_copyActiveMailboxesCache", "+CV_mailAccountsDidChange:"});
}
