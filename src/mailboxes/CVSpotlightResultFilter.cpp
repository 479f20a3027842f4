/*
 * Narrows reported row ids to the ones whose library rows still qualify, in one read. The ids are
 * sorted and made unique, which settles whether they are read as a range or as a JSON array, and
 * the statement runs in a block on the library's own connection. SQL picks the rows by id alone;
 * the deleted, mailbox and message id tests happen in the step loop. The block fills `kept` by
 * reference, so it has to finish before keptIds returns.
 */
#include "src/mailboxes/CVSpotlightResultFilter.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryDatabase.h"

CVIndexSet CVSpotlightResultFilter::keptIds(const std::vector<uint64_t>& ids,
                                            const std::map<uint64_t, std::string>& resultTable,
                                            const std::set<int64_t>& activeMailboxes) {
    CVIndexSet kept;
    if (ids.empty()) return kept;
    std::vector<uint64_t> asked(ids);
    std::sort(asked.begin(), asked.end());
    // The size must count distinct ids, as the density test below compares it with the span, and
    // the walk over the range needs ascending order.
    asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
    // Ids that fill most of their stretch (a whole collection's) are read as that stretch of rows,
    // the ones not asked for passed over; scattered ones go in as one bound array: a statement
    // spelling out thousands of them cost more to compile than to run.
    const uint64_t low = asked.front(), high = asked.back();
    // Takes the range when at least half of its rows were asked for: 10, 11, 13 span 3, below 2 *
    // 3, while 10 and 1000 span 990, not below 2 * 2. Ids above INT64_MAX are kept out of the
    // range form because its bounds are bound as signed integers.
    const bool stretch = high <= static_cast<uint64_t>(INT64_MAX) && high - low < 2 * asked.size();
    std::string list;
    if (!stretch) {
        list = "[";
        for (uint64_t id : asked) {
            if (list.size() > 1) list += ',';
            list += std::to_string(id);
        }
        list += ']';
    }
    static constexpr const char* kListSql =
        "SELECT rowid,mailbox,flags,message_id FROM messages WHERE rowid IN (SELECT value FROM json_each(?1))";
    static constexpr const char* kStretchSql =
        "SELECT rowid,mailbox,flags,message_id FROM messages WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid";
    objc::send(mail::MFLibrary::cls(), "executeBlock:isWriter:useTransaction:isPrivileged:",
               mail::LibraryBlock([&](mail::MFLibraryConnection& connection) {
                   sqlite3_stmt* statement = nullptr;
                   // A failed prepare skips the binds and leaves a null statement, which
                   // sqlite3_finalize accepts. SQLITE_STATIC means SQLite does not copy the array
                   // text, so `list` lives outside the block and outlasts the statement.
                   const bool bound =
                       sqlite3_prepare_v2(connection.db(), stretch ? kStretchSql : kListSql, -1, &statement, nullptr) ==
                           SQLITE_OK &&
                       (stretch ? sqlite3_bind_int64(statement, 1, static_cast<int64_t>(low)) == SQLITE_OK &&
                                      sqlite3_bind_int64(statement, 2, static_cast<int64_t>(high)) == SQLITE_OK
                                : sqlite3_bind_text(statement, 1, list.data(), static_cast<int>(list.size()),
                                                    SQLITE_STATIC) == SQLITE_OK);
                   if (!bound) {
                       sqlite3_finalize(statement);
                       return false;
                   }
                   auto next = asked.begin();
                   while (sqlite3_step(statement) == SQLITE_ROW) {
                       const auto rowid = static_cast<uint64_t>(sqlite3_column_int64(statement, 0));
                       if (stretch) {
                           while (next != asked.end() && *next < rowid) ++next;
                           // Rows and `asked` both ascend, so one forward walk pairs them. With
                           // 10, 11, 13 asked, row 12 moves `next` to 13 and is passed over; row
                           // 13 then matches.
                           if (next == asked.end() || *next != rowid) continue;
                       }
                       const int64_t mailbox = sqlite3_column_int64(statement, 1);
                       const auto flags = static_cast<uint64_t>(sqlite3_column_int64(statement, 2));
                       if (flags & mail::kMessageFlagDeleted) continue;
                       if (!activeMailboxes.count(mailbox)) continue;
                       // A NULL message id passes without a comparison; otherwise a row absent
                       // from resultTable is dropped. The type is read before sqlite3_column_text,
                       // which may convert the value, and the text is compared at once because the
                       // next step invalidates the pointer.
                       if (sqlite3_column_type(statement, 3) != SQLITE_NULL) {
                           const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
                           auto expected = resultTable.find(rowid);
                           if (!text || expected == resultTable.end() || expected->second != text) continue;
                       }
                       kept.addIndex(rowid);
                   }
                   sqlite3_finalize(statement);
                   return false;
               }),
               false, false, false);
    return kept;
}
