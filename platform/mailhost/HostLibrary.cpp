#include "platform/mailhost/HostLibrary.h"

#include "platform/foundation/Contracts.h"
#include "platform/mail/MFLibraryQueries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <cstring>
#include <thread>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UUID.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibraryLookups.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MessageFiles.h"

namespace mailhost {

namespace {

// For tests of a tag write that goes in while the host rewrites the same file: with
// CORVANE_HOLD_FILE_REWRITE naming a file, a rewrite of a message file (its flags or subject) waits
// after its read while that file is there, having made "<file>.reached".
void holdRewriteWhileAsked() {
    static const char* const marker = std::getenv("CORVANE_HOLD_FILE_REWRITE");
    if (!marker || !*marker || !ns::fileExists(marker)) return;
    ns::writeFileAtomically(std::string(marker) + ".reached", "");
    while (ns::fileExists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool fail(ns::Error* error, long code, const std::string& message) {
    if (error) *error = ns::Error{"mailhost.Library", code, message};
    return false;
}

std::string columnText(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

mail::LibraryRow runtimeRow(const MessageRow& row, std::string path) {
    return {row.libraryID, row.messageID,    row.subject,
            row.flags,     row.mailbox,      std::move(path),
            row.remoteID,  row.dateReceived, static_cast<uint64_t>(row.size),
            row.color};
}

// "<id>.emlx" or "<id>.partial.emlx": the id, else 0.
uint64_t libraryIDOfFileName(const std::string& name) {
    std::string stem = name;
    for (const char* suffix : {".partial.emlx", ".emlx"}) {
        const std::string s = suffix;
        if (stem.size() > s.size() && stem.compare(stem.size() - s.size(), s.size(), s) == 0) {
            stem.resize(stem.size() - s.size());
            break;
        }
    }
    if (stem.empty() || stem.size() > 19 || stem.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoull(stem);
}

// The parts of an .emlx file: the byte-count line, the message, the property list after it.
struct EmlxParts {
    std::string message;
    ns::Value plist;
};

std::optional<EmlxParts> readEmlx(const std::string& bytes) {
    const size_t newline = bytes.find('\n');
    if (newline == std::string::npos || newline == 0 || newline > 20) return std::nullopt;
    size_t length = 0;
    for (size_t i = 0; i < newline; ++i) {
        const char c = bytes[i];
        if (c == ' ' || c == '\t' || c == '\r') continue;
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<size_t>(c - '0');
    }
    if (newline + 1 + length > bytes.size()) return std::nullopt;
    EmlxParts parts;
    parts.message = bytes.substr(newline + 1, length);
    const std::string tail = bytes.substr(newline + 1 + length);
    if (tail.find_first_not_of(" \t\r\n") != std::string::npos) {
        auto plist = ns::propertyListFromData(std::string_view(tail));
        if (!plist) return std::nullopt;
        parts.plist = *plist;
    } else {
        parts.plist = ns::Value(ns::Dictionary{});
    }
    return parts;
}

std::string emlxBytes(const EmlxParts& parts) {
    const ns::Data plist = ns::dataFromPropertyList(parts.plist);
    std::string bytes = std::to_string(parts.message.size()) + "\n" + parts.message;
    bytes.append(reinterpret_cast<const char*>(plist.data()), plist.size());
    return bytes;
}

// The Message-ID of a message file (the row keeps only its digest) and the size of its message,
// from the file's head alone: the length line gives the message's size and only its header block is
// parsed, not the body or the property list after it (at a library's opening that is every file).
// The read starts with a few KB and grows until the block's empty line is in it or the message has
// been read whole. "" and 0 when unreadable.
constexpr size_t kFileHeadRead = 8192;

std::pair<std::string, int64_t> messageIDAndSizeFromHead(int fd, const struct stat& st) {
    const auto fileSize = static_cast<size_t>(st.st_size);
    if (fileSize > ns::ReadLimit::kMessageFile) return {};
    std::string head;
    bool ended = false;  // the file's end was reached
    auto readUpTo = [&](size_t wanted) {
        wanted = std::min(wanted, fileSize);
        while (!ended && head.size() < wanted) {
            const size_t at = head.size();
            head.resize(wanted);
            const ssize_t got = ::pread(fd, head.data() + at, wanted - at, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) {
                head.resize(at);
                continue;
            }
            if (got < 0) return false;
            head.resize(at + static_cast<size_t>(got));
            if (got == 0) ended = true;
        }
        if (head.size() >= fileSize) ended = true;
        return true;
    };
    if (!readUpTo(kFileHeadRead)) return {};
    // "<length>\n<message><property list>"; a file without a valid length line, or one shorter than
    // its length says, is taken whole as the message.
    size_t start = 0, end = fileSize;
    const size_t newline = head.find('\n');
    if (newline != std::string::npos && newline > 0 && newline <= 20) {
        size_t length = 0;
        bool digits = true;
        for (size_t i = 0; i < newline && digits; ++i) {
            const char c = head[i];
            if (c == ' ' || c == '\t' || c == '\r') continue;
            digits = c >= '0' && c <= '9';
            length = length * 10 + static_cast<size_t>(c - '0');
            // Longer than the file: no length of this file (and 20 digits would overflow).
            if (length > fileSize) digits = false;
        }
        if (digits && newline + 1 + length <= fileSize) {
            start = newline + 1;
            end = start + length;
        }
    }
    size_t wanted = kFileHeadRead;
    for (;;) {
        const size_t have = std::min(head.size(), end);
        const std::string_view message =
            std::string_view(head).substr(std::min(start, have), have - std::min(start, have));
        const auto block = mail::headerBlockLength(message);
        if (block || have >= end || ended) {
            auto headers =
                mail::MCMessageHeaders::withHeaderData(std::string(message.substr(0, block.value_or(message.size()))));
            return {headers->firstHeaderForKey("Message-ID"), static_cast<int64_t>(end - start)};
        }
        wanted *= 2;
        if (!readUpTo(wanted)) return {};
    }
}

bool hasColumn(sqlite3* db, const char* table, const char* column) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = std::string("PRAGMA table_info(") + table + ")";
    bool found = false;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
        while (!found && sqlite3_step(statement) == SQLITE_ROW) found = std::string(columnText(statement, 1)) == column;
    sqlite3_finalize(statement);
    return found;
}

bool isASCII(const std::string& text) {
    for (unsigned char c : text)
        if (c >= 0x80 || (c < 0x20 && c != '\t')) return false;
    return true;
}

}  // namespace

HostLibrary::~HostLibrary() { close(); }

void HostLibrary::close() {
    removeLibraryStoreBackend();
    if (db_) mail::MCMessage::setCommitHandler(nullptr);
    if (db_) mail::LibraryMessages::setColorHandler(nullptr);
    if (db_) mail::LibraryQueries::setEnvelopeIndexPath("");
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

bool HostLibrary::open(const std::string& mailFolder, ns::Error* error) {
    NS_ASSERT_MAIN_THREAD("HostLibrary::open");
    close();
    mailFolder_ = mailFolder;
    const std::string dataFolder = ns::appendPathComponent(mailFolder, "MailData");
    if (!ns::createDirectory(dataFolder, true, error)) return false;
    const std::string path = mail::envelopeIndexPath(dataFolder);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "cannot open";
        close();
        return fail(error, 1, path + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
    // The library's file logs its writes ahead, as the host's does: the plug-in's and the host's
    // readers on other threads never hold up a writer. Its commits, like the tag database's, are
    // written to the log without waiting for the disk: a kill of the host loses none of them (only
    // the machine's own end may lose the last), and a move or copy need not wait for several flushes.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    char* message = nullptr;
    if (sqlite3_exec(db_, mail::kEnvelopeIndexSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : "";
        sqlite3_free(message);
        close();
        return fail(error, 2, path + ": " + text);
    }
    // A library made before messages had their size gets the column; its rows' sizes come from
    // their files below.
    if (!hasColumn(db_, "messages", "size") &&
        sqlite3_exec(db_, "ALTER TABLE messages ADD COLUMN size INTEGER DEFAULT 0", nullptr, nullptr, nullptr) !=
            SQLITE_OK) {
        const std::string text = sqlite3_errmsg(db_);
        close();
        return fail(error, 2, path + ": " + text);
    }

    if (!prepareJournal(error)) {
        close();
        return false;
    }

    auto query = [&](const char* sql, auto&& row) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return false;
        while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
        return sqlite3_finalize(statement) == SQLITE_OK;
    };
    uuid_.clear();
    query("SELECT value FROM properties WHERE key = 'UUID'", [&](sqlite3_stmt* s) { uuid_ = columnText(s, 0); });
    if (uuid_.empty()) {
        // A new library gets its identifier, as the host's first start makes one.
        uuid_ = ns::newUUIDString();
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO properties (key, value) VALUES ('UUID', ?)", -1, &statement,
                           nullptr);
        sqlite3_bind_text(statement, 1, uuid_.c_str(), -1, SQLITE_TRANSIENT);
        const int rc = sqlite3_step(statement);
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) {
            close();
            return fail(error, 3, path + ": cannot write the library identifier");
        }
    }

    mailboxes_.clear();
    rows_.clear();
    bool ok = query("SELECT ROWID, url FROM mailboxes", [&](sqlite3_stmt* s) {
        Mailbox mailbox;
        mailbox.rowID = sqlite3_column_int64(s, 0);
        mailbox.url = columnText(s, 1);
        mailbox.folder = mail::mailboxFolderForURL(mailFolder_, mailbox.url);
        mailbox.name = mail::mailboxPathOfURL(mailbox.url);
        if (mailbox.name.empty()) mailbox.name = mailbox.url;
        mailboxes_[mailbox.rowID] = mailbox;
    });
    ok = ok && query(
                   "SELECT ROWID, message_id, remote_id, mailbox, flags, subject, sender, date_received, "
                   "color, size FROM messages",
                   [&](sqlite3_stmt* s) {
                       MessageRow row;
                       row.libraryID = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
                       row.messageIDDigest = columnText(s, 1);
                       row.remoteID = columnText(s, 2);
                       row.mailbox = sqlite3_column_int64(s, 3);
                       row.flags = static_cast<uint64_t>(sqlite3_column_int64(s, 4));
                       row.subject = columnText(s, 5);
                       row.sender = columnText(s, 6);
                       row.dateReceived = sqlite3_column_int64(s, 7);
                       if (sqlite3_column_type(s, 8) != SQLITE_NULL) row.color = sqlite3_column_int64(s, 8);
                       row.size = sqlite3_column_int64(s, 9);
                       const uint64_t id = row.libraryID;
                       rows_.insert_or_assign(rows_.end(), id, std::move(row));
                   });
    if (!ok) {
        std::string text = sqlite3_errmsg(db_);
        close();
        return fail(error, 4, path + ": " + text);
    }
    // Each row's file is found and its Message-ID read from it on every core: one by one, the
    // opening of a large library spends most of its time waiting on them (the look for the file
    // is that of messageFilePath, made from the folders known here without copying each row). The
    // files are looked up in their open folders: the folders above them are not walked again.
    struct MessagesFolder {
        std::string path;
        int fd = -1;
    };
    std::map<int64_t, MessagesFolder> messagesFolders;
    for (const auto& [rowID, box] : mailboxes_)
        if (!box.folder.empty()) {
            MessagesFolder& folder = messagesFolders[rowID];
            folder.path = box.folder + "/" + uuid_ + "/Data/Messages";
            folder.fd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
    // Each reader also makes its rows' runtime rows, so the main thread only hands them over.
    std::vector<MessageRow*> files;
    files.reserve(rows_.size());
    for (auto& [id, row] : rows_) files.push_back(&row);
    std::vector<mail::LibraryRow> runtimeRows(files.size());
    constexpr size_t kPerPart = 512;
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t parts = std::min<size_t>(cores, (files.size() + kPerPart - 1) / kPerPart);
    // The row's file ("" for none), its Message-ID and size read into the row.
    auto fileOfRow = [&](MessageRow& row) -> std::string {
        const auto folder = messagesFolders.find(row.mailbox);
        if (folder == messagesFolders.end() || folder->second.fd < 0) return "";
        for (const char* suffix : {".emlx", ".partial.emlx"}) {
            const std::string name = std::to_string(row.libraryID) + suffix;
            // A file that is there but cannot be read is still the row's (as for
            // messageFilePath), with no Message-ID.
            struct stat st {};
            const int fd = ns::openRegularFileAt(folder->second.fd, name, true, nullptr, &st, folder->second.path);
            if (fd < 0 && ::fstatat(folder->second.fd, name.c_str(), &st, 0) != 0) continue;
            if (fd >= 0) {
                auto [id, size] = messageIDAndSizeFromHead(fd, st);
                ::close(fd);
                row.messageID = std::move(id);
                if (row.size <= 0) row.size = size;
            }
            return folder->second.path + "/" + name;
        }
        return "";
    };
    auto readPart = [&](size_t part) {
        for (size_t i = part; i < files.size(); i += parts)
            runtimeRows[i] = runtimeRow(*files[i], fileOfRow(*files[i]));
    };
    if (parts <= 1)
        readPart(0);
    else
        ns::dispatchApply(parts, ns::DispatchQueue::global(), readPart);
    for (const auto& [rowID, folder] : messagesFolders)
        if (folder.fd >= 0) ::close(folder.fd);
    mail::LibraryMessages::registerClasses();
    for (const auto& [rowID, box] : mailboxes_)
        if (!box.folder.empty())
            mail::MFLibraryLookups::setMessagesFolder(rowID, box.folder + "/" + uuid_ + "/Data/Messages");
    // The library's block executor, look-ups and removals read and change the same file.
    mail::LibraryDatabase::setMailFolder(mailFolder_);
    mail::LibraryMessages::addRows(std::move(runtimeRows));
    // A message's commit writes the server id its store gave it ("_remoteID", else "_uid").
    mail::MCMessage::setCommitHandler([this](mail::MCMessage* message) {
        auto* stored = dynamic_cast<mail::MFLibraryMessage*>(message);
        std::lock_guard guard(lock_);
        if (!stored || !rows_.count(stored->storedLibraryID())) return;
        std::string remoteID = stored->storedRemoteID();
        if (remoteID.empty() && stored->storedUID() != 0) remoteID = std::to_string(stored->storedUID());
        if (updateRow("UPDATE messages SET remote_id = ? WHERE ROWID = ?", stored->storedLibraryID(), &remoteID,
                      nullptr, nullptr)) {
            rows_[stored->storedLibraryID()].remoteID = remoteID;
            mail::LibraryMessages::setRowRemoteID(stored->storedLibraryID(), remoteID);
        }
    });
    // A colour given to a message stays with it at the next start.
    mail::LibraryMessages::setColorHandler([this](uint64_t libraryID, std::optional<int64_t> color, bool textOnly) {
        keepColor(libraryID, color, textOnly);
    });
    // The host's searches read the same database.
    mail::LibraryQueries::setEnvelopeIndexPath(path);
    return true;
}

void HostLibrary::keepColor(uint64_t libraryID, std::optional<int64_t> color, bool textOnly) {
    std::lock_guard guard(lock_);
    auto row = rows_.find(libraryID);
    if (!db_ || row == rows_.end()) return;
    const uint64_t flags =
        textOnly ? row->second.flags | mail::kEnvelopeFlagTextColor : row->second.flags & ~mail::kEnvelopeFlagTextColor;
    if (row->second.color == color && row->second.flags == flags) return;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, "UPDATE messages SET color = ?, flags = ? WHERE ROWID = ?", -1, &statement, nullptr) !=
        SQLITE_OK)
        return;
    if (color)
        sqlite3_bind_int64(statement, 1, *color);
    else
        sqlite3_bind_null(statement, 1);
    sqlite3_bind_int64(statement, 2, static_cast<int64_t>(flags));
    sqlite3_bind_int64(statement, 3, static_cast<int64_t>(libraryID));
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
        ns::SystemLog::log(
            "mailhost", "library",
            "the colour of message " + std::to_string(libraryID) + " was not kept: " + sqlite3_errmsg(db_));
        return;
    }
    row->second.color = color;
    row->second.flags = flags;
}

std::optional<MessageRow> HostLibrary::row(uint64_t libraryID) const {
    std::lock_guard guard(lock_);
    auto it = rows_.find(libraryID);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
}

std::optional<Mailbox> HostLibrary::mailbox(int64_t rowID) const {
    std::lock_guard guard(lock_);
    auto it = mailboxes_.find(rowID);
    if (it == mailboxes_.end()) return std::nullopt;
    return it->second;
}

std::vector<Mailbox> HostLibrary::mailboxes() const {
    std::lock_guard guard(lock_);
    std::vector<Mailbox> all;
    for (const auto& [id, box] : mailboxes_) all.push_back(box);
    return all;
}

std::vector<MessageRow> HostLibrary::rowsOfMailbox(int64_t rowID) const {
    std::lock_guard guard(lock_);
    std::vector<MessageRow> rows;
    for (const auto& [id, row] : rows_)
        if (row.mailbox == rowID) rows.push_back(row);
    return rows;
}

std::size_t HostLibrary::messageCountOfMailbox(int64_t rowID) const {
    std::lock_guard guard(lock_);
    std::size_t count = 0;
    for (const auto& [id, row] : rows_) count += row.mailbox == rowID ? 1 : 0;
    return count;
}

std::optional<Mailbox> HostLibrary::mailboxNamed(const std::string& nameOrURL) const {
    std::lock_guard guard(lock_);
    for (const auto& [id, mailbox] : mailboxes_)
        if (mailbox.url == nameOrURL || mailbox.name == nameOrURL) return mailbox;
    return std::nullopt;
}

std::string HostLibrary::messageFilePath(uint64_t libraryID) const {
    auto found = row(libraryID);
    if (!found) return "";
    auto box = mailbox(found->mailbox);
    if (!box || box->folder.empty()) return "";
    const std::string folder = box->folder + "/" + uuid_ + "/Data/Messages/";
    for (const char* suffix : {".emlx", ".partial.emlx"}) {
        std::string path = folder + std::to_string(libraryID) + suffix;
        if (ns::fileExists(path)) return path;
    }
    return "";
}

std::vector<std::string> HostLibrary::unlistedAmong(int64_t mailboxRowID,
                                                    std::vector<std::pair<uint64_t, std::string>> met) const {
    // A file is listed when it is messageFilePath(libraryID) of its row: looked up for all the files
    // under one hold of the lock, without copying the rows and the mailbox, and without looking at
    // the disk again unless the file is a partial one (listed only while the whole file is not there).
    std::vector<std::string> unlisted;
    std::vector<std::string> partials;  // beside which a whole file makes them unlisted
    {
        std::lock_guard guard(lock_);
        const auto box = mailboxes_.find(mailboxRowID);
        const std::string folder = box == mailboxes_.end() || box->second.folder.empty()
                                       ? std::string()
                                       : box->second.folder + "/" + uuid_ + "/Data/Messages/";
        for (auto& [libraryID, path] : met) {
            const auto found = libraryID ? rows_.find(libraryID) : rows_.end();
            const std::string name = std::to_string(libraryID);
            const bool inFolder = !folder.empty() && found != rows_.end() && found->second.mailbox == mailboxRowID &&
                                  path.size() > folder.size() + name.size() &&
                                  path.compare(0, folder.size(), folder) == 0 &&
                                  path.compare(folder.size(), name.size(), name) == 0;
            const std::string_view suffix =
                inFolder ? std::string_view(path).substr(folder.size() + name.size()) : std::string_view();
            if (suffix == ".emlx") continue;
            (suffix == ".partial.emlx" ? partials : unlisted).push_back(std::move(path));
        }
    }
    for (auto& path : partials)
        if (ns::fileExists(path.substr(0, path.size() - std::string_view(".partial.emlx").size()) + ".emlx"))
            unlisted.push_back(std::move(path));
    return unlisted;
}

std::string HostLibrary::mailboxURL(const std::string& account, const std::string& mailbox) {
    return mail::localMailboxURL(account, mailbox);
}

namespace {

// The message files below a mailbox's folder, with the ids their names give. Each folder is listed
// through its descriptor and each entry taken as its listing types it (looked at only where the
// listing gives no type): a start walks every mailbox, and a path object made and split per entry
// cost more than the listing. Links are not followed: a link in a mailbox folder never brings in a
// file from elsewhere. A folder that cannot be read is passed over.
void listMessageFilesBelow(const std::string& folder, bool top, std::vector<std::pair<uint64_t, std::string>>& met) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return;
    }
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    std::vector<std::string> subfolders;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // A nested mailbox's folder lies inside: its files are its own.
        if (top && name.size() > 5 && name.ends_with(".mbox")) continue;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            subfolders.push_back(prefix + entry->d_name);
        } else if (type == DT_REG && name.size() > 5 && name.ends_with(".emlx")) {
            // As its extension, ".emlx" alone is none.
            const std::string file(name);
            met.emplace_back(libraryIDOfFileName(file), prefix + file);
        }
    }
    ::closedir(listing);
    for (const std::string& subfolder : subfolders) listMessageFilesBelow(subfolder, false, met);
}

}  // namespace

std::vector<std::string> HostLibrary::unlistedMessageFiles(const Mailbox& box) const {
    struct stat st {};
    if (box.folder.empty() || ::lstat(box.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    std::vector<std::pair<uint64_t, std::string>> met;  // the message files, with the ids their names give
    listMessageFilesBelow(box.folder, true, met);
    std::vector<std::string> found = unlistedAmong(box.rowID, std::move(met));
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<uint64_t> HostLibrary::recoverMessageFile(const Mailbox& box, const std::string& path, ns::Error* error) {
    return addRecoveredMessage(box, mail::RecoveredMessage::make(path), error);
}

MessageRow newRowOfMessage(const Mailbox& box, const std::string& bytes) {
    const size_t headerEnd = bytes.find("\n\n");
    auto headers =
        mail::MCMessageHeaders::withHeaderData(headerEnd == std::string::npos ? bytes : bytes.substr(0, headerEnd + 2));
    MessageRow row;
    row.messageID = headers->firstHeaderForKey("Message-ID");
    row.messageIDDigest = mail::envelopeMessageIDDigest(row.messageID).value_or("");
    row.mailbox = box.rowID;
    row.subject = headers->firstHeaderForKey("Subject");
    row.sender = headers->firstHeaderForKey("From");
    row.dateReceived = static_cast<int64_t>(::time(nullptr));
    row.size = static_cast<int64_t>(bytes.size());
    return row;
}

bool HostLibrary::insertRow(MessageRow& row, long errorCode, ns::Error* error) {
    std::lock_guard guard(lock_);
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_,
                                "INSERT INTO messages (message_id, remote_id, mailbox, flags, subject, sender, "
                                "date_received, size) VALUES (?, '', ?, ?, ?, ?, ?, ?)",
                                -1, &statement, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, row.messageIDDigest.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(statement, 2, row.mailbox);
        sqlite3_bind_int64(statement, 3, static_cast<int64_t>(row.flags));
        sqlite3_bind_text(statement, 4, row.subject.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 5, row.sender.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(statement, 6, row.dateReceived);
        sqlite3_bind_int64(statement, 7, row.size);
        rc = sqlite3_step(statement);
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) return fail(error, errorCode, sqlite3_errmsg(db_));
    row.libraryID = static_cast<uint64_t>(sqlite3_last_insert_rowid(db_));
    return true;
}

std::optional<uint64_t> HostLibrary::addRecoveredMessage(const Mailbox& box,
                                                         const std::shared_ptr<mail::RecoveredMessage>& message,
                                                         ns::Error* error) {
    const std::string path = message->path;
    message->loadFileDataIfNeeded();  // through the runtime: a plug-in reads the file's tags here
    if (!message->allData) {
        fail(error, 20, "cannot read " + path);
        return std::nullopt;
    }
    const std::string bytes = mail::messageBytesOfFileData(*message->allData);
    MessageRow added = newRowOfMessage(box, bytes);
    message->setSubject(added.subject);
    message->setMessageIDHeader(added.messageID);

    if (!insertRow(added, 21, error)) return std::nullopt;
    // The new row's place; the host moves the file there when it gives the message its id.
    const std::string folder = box.folder + "/" + uuid_ + "/Data/Messages";
    const std::string place = folder + "/" + std::to_string(added.libraryID) + ".emlx";
    ns::Error placeError;
    // Another message's file at the new place is never replaced.
    const bool taken = place != path && ns::fileExists(place);
    const bool placed = !taken && ns::createDirectory(folder, true, &placeError) &&
                        message->place(added.libraryID, mail::hostOSMinorVersion() < 12 ? folder : place);
    if (!placed) {
        updateRow("DELETE FROM messages WHERE ROWID = ?2", added.libraryID, nullptr, nullptr, nullptr);
        fail(error, 22, "cannot place " + path + " as " + place);
        return std::nullopt;
    }
    rows_[added.libraryID] = added;
    mail::LibraryMessages::addMessage(runtimeRow(added, messageFilePath(added.libraryID)));
    return added.libraryID;
}

std::vector<uint64_t> HostLibrary::recoverMessageFiles(std::vector<std::string>* failures) {
    NS_ASSERT_MAIN_THREAD("HostLibrary::recoverMessageFiles");
    // A removed message's file may still be queued for removal: it is no file to recover.
    mail::LibraryFiles::waitForFileUpdates();
    std::vector<uint64_t> recovered;
    const auto boxes = mailboxes_;
    for (const auto& [rowID, box] : boxes)
        for (const std::string& path : unlistedMessageFiles(box)) {
            ns::Error error;
            if (auto id = recoverMessageFile(box, path, &error))
                recovered.push_back(*id);
            else if (failures)
                failures->push_back(error.message);
        }
    return recovered;
}

bool HostLibrary::setSubject(uint64_t libraryID, const std::string& subject, ns::Error* error) {
    NS_ASSERT_MAIN_THREAD("HostLibrary::setSubject");
    {
        // Observers are told after the lock is let go: one that waits for the library's worker
        // would otherwise wait on a transfer that waits for this lock.
        std::lock_guard guard(lock_);
        if (!rows_.count(libraryID)) return fail(error, 10, "no message " + std::to_string(libraryID));
        // The file first: when it cannot be written the row keeps what the file says.
        if (!rewriteMessageFile(libraryID, subject, std::nullopt, error)) return false;
        if (!updateRow("UPDATE messages SET subject = ? WHERE ROWID = ?", libraryID, &subject, nullptr, error))
            return false;
        MessageRow& row = rows_[libraryID];
        row.subject = subject;
        if (auto message = mail::LibraryMessages::residentMessageWithLibraryID(libraryID)) message->setSubject(subject);
        mail::LibraryMessages::addMessage(runtimeRow(row, messageFilePath(libraryID)));
    }
    if (auto message = mail::LibraryMessages::messageWithLibraryID(libraryID))
        ns::NotificationCenter::defaultCenter().post("LibraryMessagesUpdatedNotification", ns::Value(),
                                                     {{"messages", ns::Value(ns::Array{ns::Value::object(message)})}});
    return true;
}

bool HostLibrary::setFlags(uint64_t libraryID, uint64_t flags, ns::Error* error) {
    NS_ASSERT_MAIN_THREAD("HostLibrary::setFlags");
    uint64_t before = 0;
    {
        // Observers are told after the lock is let go (see setSubject).
        std::lock_guard guard(lock_);
        if (!rows_.count(libraryID)) return fail(error, 10, "no message " + std::to_string(libraryID));
        before = rows_[libraryID].flags;
        if (!writeFlags(libraryID, flags, error)) return false;
        if (auto message = mail::LibraryMessages::residentMessageWithLibraryID(libraryID))
            message->setMessageFlags(flags);
    }
    // The library tells its observers which flags changed, as the host's library does.
    ns::Dictionary changed;
    if ((before ^ flags) & mail::kEnvelopeFlagRead)
        changed["MessageIsRead"] = ns::Value((flags & mail::kEnvelopeFlagRead) != 0);
    if ((before ^ flags) & mail::kEnvelopeFlagFlagged)
        changed["MessageIsFlagged"] = ns::Value((flags & mail::kEnvelopeFlagFlagged) != 0);
    if (auto message = mail::LibraryMessages::messageWithLibraryID(libraryID); message && !changed.empty())
        ns::NotificationCenter::defaultCenter().post(
            "LibraryMessagesFlagsChangedNotification", ns::Value(),
            {{"messages", ns::Value(ns::Array{ns::Value::object(message)})}, {"flags", ns::Value(changed)}});
    return true;
}

bool HostLibrary::storeFlagBit(uint64_t libraryID, uint64_t bit, bool state, ns::Error* error) {
    NS_ASSERT_MAIN_THREAD("HostLibrary::storeFlagBit");
    std::lock_guard guard(lock_);
    auto row = rows_.find(libraryID);
    if (row == rows_.end()) return fail(error, 10, "no message " + std::to_string(libraryID));
    const uint64_t flags = state ? row->second.flags | bit : row->second.flags & ~bit;
    return flags == row->second.flags || writeFlags(libraryID, flags, error);
}

bool HostLibrary::writeFlags(uint64_t libraryID, uint64_t flags, ns::Error* error) {
    std::lock_guard guard(lock_);
    // The file first: when it cannot be written the row keeps what the file says.
    if (!rewriteMessageFile(libraryID, std::nullopt, flags, error)) return false;
    if (!updateRow("UPDATE messages SET flags = ? WHERE ROWID = ?", libraryID, nullptr, &flags, error)) return false;
    MessageRow& row = rows_[libraryID];
    row.flags = flags;
    mail::LibraryMessages::addMessage(runtimeRow(row, messageFilePath(libraryID)));
    return true;
}

bool HostLibrary::setRemoteID(uint64_t libraryID, uint32_t uid, ns::Error* error) {
    NS_ASSERT_MAIN_THREAD("HostLibrary::setRemoteID");
    std::lock_guard guard(lock_);
    if (!rows_.count(libraryID)) return fail(error, 10, "no message " + std::to_string(libraryID));
    const std::string text = std::to_string(uid);
    const uint64_t number = uid;
    if (!updateRow("UPDATE messages SET remote_id = ? WHERE ROWID = ?", libraryID, &text, nullptr, error)) return false;
    if (!updateRow("INSERT OR REPLACE INTO imap_messages (uid, message) VALUES (?, ?)", libraryID, nullptr, &number,
                   error))
        return false;
    MessageRow& row = rows_[libraryID];
    row.remoteID = text;
    mail::LibraryMessages::addMessage(runtimeRow(row, messageFilePath(libraryID)));
    return true;
}

bool HostLibrary::setServerItemID(uint64_t libraryID, const std::string& itemID, ns::Error* error) {
    NS_ASSERT_MAIN_THREAD("HostLibrary::setServerItemID");
    std::lock_guard guard(lock_);
    if (!rows_.count(libraryID)) return fail(error, 10, "no message " + std::to_string(libraryID));
    if (itemID.empty()) return fail(error, 11, "no item id");
    if (!updateRow("UPDATE messages SET remote_id = ? WHERE ROWID = ?", libraryID, &itemID, nullptr, error))
        return false;
    MessageRow& row = rows_[libraryID];
    row.remoteID = itemID;
    mail::LibraryMessages::addMessage(runtimeRow(row, messageFilePath(libraryID)));
    return true;
}

bool HostLibrary::setDateReceived(uint64_t libraryID, int64_t date, ns::Error* error) {
    NS_ASSERT_MAIN_THREAD("HostLibrary::setDateReceived");
    std::lock_guard guard(lock_);
    if (!rows_.count(libraryID)) return fail(error, 10, "no message " + std::to_string(libraryID));
    if (date <= 0) return fail(error, 11, "no date");
    const uint64_t number = static_cast<uint64_t>(date);
    if (!updateRow("UPDATE messages SET date_received = ? WHERE ROWID = ?", libraryID, nullptr, &number, error))
        return false;
    MessageRow& row = rows_[libraryID];
    row.dateReceived = date;
    mail::LibraryMessages::addMessage(runtimeRow(row, messageFilePath(libraryID)));
    return true;
}

bool HostLibrary::updateRow(const char* sql, uint64_t libraryID, const std::string* text, const uint64_t* number,
                            ns::Error* error) {
    std::lock_guard guard(lock_);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) return fail(error, 5, sqlite3_errmsg(db_));
    if (text) sqlite3_bind_text(statement, 1, text->c_str(), -1, SQLITE_TRANSIENT);
    if (number) sqlite3_bind_int64(statement, 1, static_cast<int64_t>(*number));
    sqlite3_bind_int64(statement, 2, static_cast<int64_t>(libraryID));
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? true : fail(error, 5, sqlite3_errmsg(db_));
}

bool HostLibrary::rewriteMessageFile(uint64_t libraryID, const std::optional<std::string>& subject,
                                     const std::optional<uint64_t>& flags, ns::Error* error) {
    const std::string path = messageFilePath(libraryID);
    if (path.empty()) return true;  // a row without its file: only the row changes
    // The file's bytes with the subject or the flags changed; none when they are not a message file.
    auto rewritten = [&](const std::string& bytes) -> std::optional<std::string> {
        auto parts = readEmlx(bytes);
        if (!parts) return std::nullopt;
        if (subject) parts->message = replacingSubjectHeader(parts->message, *subject);
        if (flags) {
            if (!parts->plist.isDictionary()) parts->plist = ns::Value(ns::Dictionary{});
            ns::Dictionary dictionary = parts->plist.asDictionary();
            // The file's flags are the low 32 bits the host keeps in its files.
            dictionary["flags"] = ns::Value(static_cast<int64_t>(*flags & 0xFFFFFFFFULL));
            parts->plist = ns::Value(dictionary);
        }
        return emlxBytes(*parts);
    };
    // The file read, and which file it was.
    struct stat identity {};
    std::optional<std::string> bytes;
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(error, errno, "Cannot read " + path + ": " + std::strerror(errno));
        if (::fstat(fd, &identity) == 0) {
            std::string all(static_cast<size_t>(identity.st_size), '\0');
            ssize_t got = 0;
            size_t at = 0;
            while (at < all.size() && (got = ::read(fd, all.data() + at, all.size() - at)) > 0)
                at += static_cast<size_t>(got);
            if (got >= 0 && at == all.size()) bytes = std::move(all);
        }
        ::close(fd);
    }
    if (!bytes) return fail(error, 5, "Cannot read " + path);
    holdRewriteWhileAsked();
    auto changed = rewritten(*bytes);
    if (!changed) return fail(error, 6, path + " is not a message file");
    // The message's tag writes put its file in place on the library's file thread, at any moment: one
    // that went in since the read above is read again under the file's turn, just before the rename
    // (no other writer of the process renames that file meanwhile), and the change is made on top of
    // it, so the file keeps the tags it wrote instead of the bytes read before them.
    ns::ReplaceOptions options{.keepAttributes = true, .temporaryInfix = ".new"};
    options.afterStep = [&](ns::ReplaceStep step, const std::string& temporary) {
        if (step != ns::ReplaceStep::TemporaryWritten) return;
        struct stat now {};
        if (::stat(path.c_str(), &now) != 0 || (now.st_dev == identity.st_dev && now.st_ino == identity.st_ino)) return;
        const auto newer = ns::readFile(path);
        const auto again = newer ? rewritten(*newer) : std::nullopt;
        // A newer file that is not a message file stays as the other writer left it.
        const std::string& put = again ? *again : newer ? *newer : *changed;
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) return;
        size_t at = 0;
        ssize_t wrote = 0;
        while (at < put.size() && (wrote = ::write(fd, put.data() + at, put.size() - at)) > 0)
            at += static_cast<size_t>(wrote);
        ::fsync(fd);
        ::close(fd);
    };
    ns::Error failure;
    if (ns::replaceFile(path, *changed, options, &failure)) return true;
    return fail(error, failure.code, failure.message);
}

std::string replacingSubjectHeader(const std::string& message, const std::string& subject) {
    std::string value;
    if (isASCII(subject)) {
        value = subject;
    } else {
        // One encoded word per line, at most 45 bytes of text each (60 of Base64), folded;
        // a cut never splits a UTF-8 sequence.
        size_t at = 0;
        while (at < subject.size()) {
            size_t end = std::min(subject.size(), at + 45);
            while (end < subject.size() && end > at && (static_cast<unsigned char>(subject[end]) & 0xC0) == 0x80) --end;
            if (!value.empty()) value += "\n ";
            value += "=?utf-8?B?" + ns::base64Encode(std::string_view(subject).substr(at, end - at)) + "?=";
            at = end;
        }
    }
    const std::string header = "Subject: " + value + "\n";
    size_t headerEnd = message.find("\n\n");
    if (headerEnd == std::string::npos) headerEnd = message.size();
    size_t lineStart = 0;
    while (lineStart < headerEnd) {
        size_t lineEnd = message.find('\n', lineStart);
        if (lineEnd == std::string::npos) lineEnd = message.size();
        if (strncasecmp(message.c_str() + lineStart, "Subject:", 8) == 0) {
            size_t end = lineEnd;
            while (end + 1 < message.size() && (message[end + 1] == ' ' || message[end + 1] == '\t')) {
                const size_t next = message.find('\n', end + 1);  // a continuation line
                end = next == std::string::npos ? message.size() : next;
            }
            std::string result = message.substr(0, lineStart) + header;
            if (end < message.size()) result += message.substr(end + 1);
            return result;
        }
        lineStart = lineEnd + 1;
    }
    const size_t insertAt = std::min(headerEnd + 1, message.size());
    return message.substr(0, insertAt) + header + message.substr(insertAt);
}

bool replaceFileBeside(const std::string& path, const std::string& bytes, ns::Error* error) {
    // The replaced file's extended attributes (tags the plug-in keeps there) go with its content.
    ns::Error failure;
    if (ns::replaceFile(path, bytes, {.keepAttributes = true, .temporaryInfix = ".new"}, &failure)) return true;
    return fail(error, failure.code, failure.message);
}

}  // namespace mailhost
