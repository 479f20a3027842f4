/*
 * Removes a mailbox's messages flagged deleted: the rows yield parallel lists of ids and messages,
 * the library removes the messages, the rows are forgotten after that, and one notice closes the
 * work on the main thread.
 */
#include "platform/foundation/Contracts.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/LibraryNotices.h"

namespace mailhost {

std::vector<uint64_t> HostLibrary::compactMailbox(int64_t rowID) {
    NS_ASSERT_MAIN_THREAD("HostLibrary::compactMailbox");
    std::vector<uint64_t> ids;
    mail::MessageList removed;
    for (const auto& row : rowsOfMailbox(rowID)) {
        if (!(row.flags & kFlagDeleted)) continue;
        auto message = mail::LibraryMessages::messageWithLibraryID(row.libraryID);
        // Skipped for both lists: this row stays, and its id is not returned.
        if (!message) continue;
        ids.push_back(row.libraryID);
        removed.push_back(message);
    }
    if (removed.empty()) return ids;
    mail::LibraryDatabase::removeMessages(removed, true);
    for (uint64_t id : ids) forgetRow(id);
    // One notice for the whole compaction, however many messages it removed.
    postMessagesCompacted(removed);
    return ids;
}

}  // namespace mailhost
