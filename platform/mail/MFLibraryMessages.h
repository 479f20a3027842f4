#pragma once
// The host library's stored messages, as far as the plug-in meets them: the library knows message
// rows by library id; a message object is resident while something holds it, and asking for a
// row's message gives the resident object or makes a new one. When told that messages changed the
// host would rewrite their message files; here each such request is recorded so tests can read it.
//
// The class methods live on the runtime class "MFLibrary" (added once, on first use), so a plug-in
// replacement reaches every caller:
//   +messageWithLibraryID:options:            (uint64_t, int64_t) → LibraryMessageRef or null
//   +residentMessageWithLibraryID:            (uint64_t) → the resident LibraryMessageRef or null
//   +messagesWithMessageIDHeader:             (std::string) → std::vector<LibraryMessageRef>
//   +_queueMessagesChangedNotificationForMessages:flags:oldFlagsByMessage:updateEmlx:
//                                             (MessageList, ns::Dictionary, ns::Dictionary, bool)
//   +queueMessagesChangedNotificationForMessages:flags:oldFlagsByMessage:
//                                             (MessageList, ns::Dictionary, ns::Dictionary)
// The library's data paths and body readers are in MFLibraryLookups.h. Thread safe.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageStore.h"

namespace mail {

// One stored message row.
struct LibraryRow {
    uint64_t libraryID = 0;
    std::string messageIDHeader{};
    std::string subject{};
    uint64_t messageFlags = 0;
    int64_t mailboxID = 0;           // the mailbox row; 0 when unknown (no data paths then)
    std::string path{};              // its message file ("" for none): its data and its "path"
    std::string remoteID{};          // the server's id of the message (an IMAP UID as text); "" for none
    int64_t dateReceived = 0;        // seconds since 1970; 0: not known (no -dateReceived then)
    uint64_t size = 0;               // the message's size as the library recorded it (-messageSize)
    std::optional<int64_t> color{};  // its host colour as 0xRRGGBB (MessageColors.h); none: no colour
};

// What the messages of one mailbox row are made of: the host message class (an IMAP account's
// rows are MFLibraryIMAPMessage), their mailbox object and their store (their "dataSource").
struct MailboxBinding {
    objc::Class messageClass = nullptr;  // null: MFLibraryMessage
    MailboxRef mailbox{};
    StoreRef store{};
};

// One "messages changed" request as the host received it.
struct MessagesChangedRequest {
    std::vector<uint64_t> libraryIDs;  // of the library messages, in order (0 for others)
    ns::Dictionary flags;
    bool updateEmlx = false;
    bool privateForm = false;  // the form with updateEmlx (what macOS 10.12 and later offer)
};

class LibraryMessages {
public:
    // Makes sure the runtime classes and the library's class methods exist.
    static void registerClasses();

    // Adds (or replaces) a row and answers its message, which is then resident while it is held.
    static LibraryMessageRef addMessage(const LibraryRow& row);
    // Adds (or replaces) many rows at once, as a library's opening does: their messages are made
    // when first asked for (a resident one is brought up to date as by addMessage).
    static void addRows(std::vector<LibraryRow> rows);
    // The server id a message's commit stored, so a message made again from its row carries it.
    static void setRowRemoteID(uint64_t libraryID, const std::string& remoteID);
    // A message's colour lives with its row, so the object made again from the row shows it, and the
    // handler (the host's library) keeps it for the next start. The colour setter tells the row;
    // the handler runs on the caller's thread with the colour and whether it is a text colour.
    using ColorHandler = std::function<void(uint64_t libraryID, std::optional<int64_t> color, bool textOnly)>;
    static void setRowColor(uint64_t libraryID, std::optional<int64_t> color, bool textOnly);
    static void setColorHandler(ColorHandler handler);
    // Binds the messages of a mailbox row (those made from now on, and the resident ones).
    static void bindMailbox(int64_t mailboxID, const MailboxBinding& binding);
    // Removes a row; a resident object of it stays valid but is no longer found.
    static void removeMessage(uint64_t libraryID);
    // Lets go of what is kept for message objects no one holds any more (their memory stays with
    // the entry until then): for after a pass that made many messages. Such a message asked for
    // again is made again from its row.
    static void forgetReleasedMessages();
    // The message objects looked after (held or not yet swept), for tests.
    static size_t residentEntryCount();
    // The library ids of a mailbox row's messages, in id order.
    static std::vector<uint64_t> libraryIDsInMailbox(int64_t mailboxID);
    // Forgets every row, resident object and recorded request.
    static void reset();

    // Dispatched to the class methods above.
    static LibraryMessageRef messageWithLibraryID(uint64_t libraryID, int64_t options = 0);
    static LibraryMessageRef residentMessageWithLibraryID(uint64_t libraryID);
    static std::vector<LibraryMessageRef> messagesWithMessageIDHeader(const std::string& header);
    static void queueMessagesChanged(const MessageList& messages, const ns::Dictionary& flags, bool updateEmlx);
    static void queueMessagesChangedLegacy(const MessageList& messages, const ns::Dictionary& flags);

    // The recorded requests, oldest first: only the latest are kept, so that a long session does
    // not keep every request it ever got.
    static constexpr size_t kKeptMessagesChangedRequests = 1000;
    static std::vector<MessagesChangedRequest> messagesChangedRequests();
    static void clearMessagesChangedRequests();
};

}  // namespace mail
