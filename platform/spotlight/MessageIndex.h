#pragma once
// The emulated system's metadata index of message files: one entry per ".emlx" file below the
// user's mail folder (~/Library/Mail), kept in an SQLite database of the home
// (~/.Spotlight-V100/MessageIndex.sqlite) so a new process reads only the files that changed.
// Queries read the entries from that database; the process holds only each file's entry number and
// signature (size, times, inode), as the mail program holds none of the system's index.
//
// An entry holds the file-system attributes (kMDItemFSName, kMDItemPath, kMDItemFSSize …), the
// content type "com.apple.mail.emlx", the account folder as kMDItemAccountIdentifier, the message's
// subject (kMDItemSubject), sender (kMDItemAuthors) and Message-ID (com_apple_mail_messageID), every metadata attribute of the file's
// extended attributes (the tag attributes: kMDItemKeywords, kMDItemProjects, kMDItemComment …),
// kMDItemIsJunk / kMDItemIsInTrash from the mailbox folder holding the file, and the message's
// text parts as kMDItemTextContent (kept in the database, read only by queries that ask for it).
//
// The index follows the files as the system's indexer does: it watches the folders (inotify) and,
// before each query, takes in every change made so far (writes, removals, renames, attribute
// changes, touches), so a query sees every file change that happened before it. A file is read
// through the size-limited reader; links are not followed. Thread safe: queries run side by side
// and see an update whole or not at all.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/spotlight/MDQueryText.h"

namespace spotlight {

struct IndexedItem {
    int64_t itemID = 0;  // the entry's number in the index (not a library id)
    std::string path;
    ns::Dictionary attributes;  // without kMDItemTextContent
};

class MessageIndex {
public:
    // The index of the current home's mail folder (a new home opens its own).
    static std::shared_ptr<MessageIndex> current();
    // The same for a mail folder named beforehand ("<home>/Library/Mail"), for a thread that opens
    // the index on another's behalf.
    static std::shared_ptr<MessageIndex> forMailFolder(const std::string& mailFolder);
    static std::string currentMailFolder();

    ~MessageIndex();
    MessageIndex(const MessageIndex&) = delete;
    MessageIndex& operator=(const MessageIndex&) = delete;

    // Takes in the file changes made so far.
    void update();
    // Every entry the query matches, in the order of their paths' entry numbers, after an update.
    std::vector<IndexedItem> search(const QueryNodeRef& query);
    // The entry of a file, after an update (nullopt when the index holds none).
    std::optional<IndexedItem> itemAtPath(const std::string& path);
    // Every entry the query matches as the index holds them now, without taking in changes (what a
    // change observer uses: it runs inside an update); with onlyPaths, only among those files.
    std::vector<IndexedItem> searchAsHeld(const QueryNodeRef& query, const std::set<std::string>* onlyPaths = nullptr);
    // The same matches handed to `visit` one by one, in the same order, as the index holds them: a
    // caller that keeps a few attributes of each (a query's fetched ones) copies no whole entry.
    // `visit` runs under the index's read lock and must not call the index. `reads` names the
    // attributes `visit` asks for: only those and the query's are read from each entry. When
    // `goOn` is given and answers false (it is asked every few entries), the visit ends there: a
    // query stopped while it gathers reads no further.
    using AttributeReader = std::function<ns::Value(const std::string& attribute)>;
    void visitAsHeld(const QueryNodeRef& query, const std::set<std::string>* onlyPaths,
                     const std::vector<std::string>& reads,
                     const std::function<void(const std::string& path, const AttributeReader& attribute)>& visit,
                     const std::function<bool()>& goOn = {});
    size_t itemCount();
    // How many times this index has changed its entries (each update that wrote counts once):
    // entries read with the same count before and after are as they were.
    uint64_t writeCount();

    // Called (on the updating thread, outside the index's locks) with the paths whose entries an
    // update added, changed or removed; live queries re-run on it. Returns a token for removal.
    using ChangeObserver = std::function<void(const std::vector<std::string>& paths)>;
    uint64_t addChangeObserver(ChangeObserver observer);
    void removeChangeObserver(uint64_t token);

    // While a token is held, a thread of the index waits for file events and takes the changes in
    // once 50 ms pass without a new one (at most 500 ms after the first of a burst), so the observers hear of them without a query. Released on
    // the last token.
    std::shared_ptr<void> follow();
    // Takes in the changes so far when the current index is followed (what the host's idle
    // waits for: each change has reached the observers when it returns); nothing otherwise.
    static void updateFollowedIndex();
    // Folds the current index's write-ahead log into its database and empties it, so the next
    // process to open the index has no log to replay (what the host does as it quits). It never
    // waits: while an update writes it is skipped, and a reader still in the log leaves the log as
    // far as that reader needs it. A kill before it only leaves the log to be replayed.
    static void checkpointCurrentIndex();

    const std::string& mailFolder() const;

    struct State;

private:
    explicit MessageIndex(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The text of a message the way the index keeps it: headers and the decoded text parts
// (quoted-printable and base64 undone, HTML tags left out). Exposed for the fuzz target.
struct MessageText {
    std::string subject;
    std::string from;
    std::string messageID;  // the Message-ID header as written
    std::string body;
};
MessageText messageTextOfEmlx(std::string_view fileBytes);

}  // namespace spotlight
