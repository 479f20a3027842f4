/*
 * Pairs the messages of Gmail mailboxes with their server UIDs and packs each mailbox with a
 * callback that starts a fetch for such pairs. Control runs from the active accounts to their
 * mailboxes, then to a list of row ids as text, then to one query whose rows are grouped by
 * mailbox URL. That URL is the only link between the query's rows, the host's mailbox objects and
 * the later callback. Ids stay text until the callback turns them into numbers. Host classes and
 * selectors are looked up at run time, and a missing one ends in an empty result or no fetch.
 */
#include "src/mail_hooks/MFLibrary_CV+GmailIds.h"

#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

using GmailAccountList = std::vector<std::shared_ptr<objc::Object>>;
using UidsByLibraryID = std::map<uint64_t, uint64_t>;

// The host's mailbox list text is spliced into the statement: only row ids and commas may pass.
bool isIdList(const std::string& text) {
    // Empty text is refused too, so the query never runs with an empty list: "12,45" passes, "12,
    // 45" fails on its space.
    return !text.empty() && text.find_first_not_of("0123456789,") == std::string::npos;
}

// The whole text must be one positive decimal number that fits 64 bits. "57" gives 57; "", "57a",
// "-5", "0" and a number too large give nothing.
std::optional<uint64_t> wholeNumber(const std::string& text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

mail::MailboxList activeGmailMailboxes(objc::Class accountClass) {
    mail::MailboxList mailboxes;
    if (!accountClass || !objc::respondsToSelector(accountClass, "activeAccounts")) return mailboxes;
    for (const auto& account : objc::send<GmailAccountList>(accountClass, "activeAccounts")) {
        if (!objc::respondsToSelector(account, "isGmailAccount") || !objc::send<bool>(account, "isGmailAccount"))
            continue;
        // Null entries are dropped here because the caller dereferences each mailbox unchecked.
        for (auto& mailbox : objc::send<mail::MailboxList>(account, "mailboxes"))
            if (mailbox) mailboxes.push_back(std::move(mailbox));
    }
    return mailboxes;
}

// Library id → server UID (both as text) of the messages of the listed mailbox rows, by mailbox URL.
std::map<std::string, std::map<std::string, std::string>> uidsByMailboxURL(const std::string& mailboxIDs) {
    std::map<std::string, std::map<std::string, std::string>> found;
    const std::string sql = std::string(
                                "SELECT msg.rowid, msg.remote_id, mbox.url"
                                "                             FROM mailboxes mbox"
                                "                              JOIN messages msg"
                                "                             ON msg.mailbox = mbox.rowid"
                                "                            WHERE mailbox in (") +
                            mailboxIDs + ")";
    CVLogBug(717, "ExecuteLibraryBlock for fetchMissingGmailIds started");
    // The block fills found by reference, so it has to have finished before found is returned
    // below.
    mail::LibraryDatabase::executeBlock(
        [&](mail::MFLibraryConnection& connection) {
            sqlite3_stmt* statement = nullptr;
            // A failed prepare leaves the statement null, so this early return has nothing to
            // finalize.
            if (!connection.db() ||
                sqlite3_prepare_v2(connection.db(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
                return false;
            // SQLite gives a null pointer for a NULL column, which becomes empty text here. The
            // copy is needed because the pointer holds only until the next step.
            auto text = [statement](int column) {
                const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
                return value ? std::string(value) : std::string();
            };
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const std::string url = text(2);
                if (url.empty()) continue;
                // A NULL remote_id is kept as empty text at this point; fetchGmailIDs drops it
                // when it converts the table.
                found[url][std::to_string(sqlite3_column_int64(statement, 0))] = text(1);
            }
            sqlite3_finalize(statement);
            return false;
        },
        false, false, false);
    CVLogBug(717, "ExecuteLibraryBlock for fetchMissingGmailIds FINISHED");
    return found;
}

// The store of the mailbox the host knows by url fetches the Gmail ids of the messages' UIDs.
void fetchGmailIDs(const std::string& url, const std::map<std::string, std::string>& uidByLibraryID) {
    UidsByLibraryID uids;
    for (const auto& [library, uid] : uidByLibraryID) {
        // A pair counts only when both sides convert: {"812": "57", "813": ""} leaves just 812 →
        // 57.
        const auto libraryID = wholeNumber(library);
        const auto serverUID = wholeNumber(uid);
        if (libraryID && serverUID) uids[*libraryID] = *serverUID;
    }
    objc::Class accountClass = CVclassFromName("MFMailAccount");
    if (uids.empty() || !objc::respondsToSelector(accountClass, "mailboxForURL:forceCreation:syncableURL:")) return;
    auto mailbox =
        objc::send<mail::MailboxRef>(accountClass, "mailboxForURL:forceCreation:syncableURL:", url, false, false);
    // The mailbox may be null, so it is tested before it is asked for its store.
    auto store =
        mailbox && objc::respondsToSelector(mailbox, "store") ? objc::send<mail::StoreRef>(mailbox, "store") : nullptr;
    if (store && objc::respondsToSelector(store, "fetchGmailIDForLibraryUidDictionary:"))
        objc::send(store, "fetchGmailIDForLibraryUidDictionary:", uids);
}

}  // namespace

std::vector<CVDBMaintenance::GmailMailbox> MFLibrary_CVGmailMailboxes() {
    const auto mailboxes = activeGmailMailboxes(CVclassFromName("MFMailAccount"));
    objc::Class library = CVclassFromName("MFLibrary");
    if (mailboxes.empty() || !library || !objc::respondsToSelector(library, "_mailboxIDsStringForMailboxes:"))
        return {};
    const std::string mailboxIDs = objc::send<std::string>(library, "_mailboxIDsStringForMailboxes:", mailboxes);
    if (!isIdList(mailboxIDs)) return {};
    const auto found = uidsByMailboxURL(mailboxIDs);
    std::vector<CVDBMaintenance::GmailMailbox> out;
    // Walking the host's list, not the map, keeps the order of the accounts. A mailbox whose URL
    // matches no row, or that has no messages, is left out.
    for (const auto& mailbox : mailboxes) {
        const std::string url = mailbox->URLString();
        auto entries = found.find(url);
        if (entries == found.end() || entries->second.empty()) continue;
        // The callback owns a copy of the URL, since it can run after this function has returned,
        // and it finds the mailbox afresh then. It fetches for the table it is handed, not for the
        // one stored beside it.
        out.push_back({url, entries->second, [url](const std::map<std::string, std::string>& uidByLibraryID) {
                           fetchGmailIDs(url, uidByLibraryID);
                       }});
    }
    return out;
}
