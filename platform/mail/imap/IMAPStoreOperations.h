#pragma once
// The host IMAP library store's own operations on its server that a plug-in hooks:
//   IMAPAppendContext   -messages (MessageList), -addedMessageIDs / -setAddedMessageIDs:
//                       (optional<vector<string>>), -addedMessages / -setAddedMessages:
//                       (optional<MessageList>), -addedDocumentIDsByOld / -setAddedDocumentIDsByOld:
//                       (optional<map<string,string>>); "none" until set
//   MFLibraryIMAPStore  -_doAppend:fromStore:error: (context, source store, ns::Error*) → bool: the
//                       host's own append (up to 10.11): a message whose server copy is on the
//                       store's own server is copied there by the server (UID COPY, where it
//                       names the new UIDs: UIDPLUS), which keeps its bytes, flags, keywords,
//                       labels and arrival date; -_appendToServerWithContext:error: → bool: the
//                       whole message appended. Every other message is APPENDed (its bytes, never
//                       none: the stored bytes where the message hands out no data) with the
//                       flags (keywords too) and INTERNALDATE its server copy holds when the
//                       append starts, or without one, the library's marks and date received;
//                       where the context has the lists, each copy is recorded there: its new
//                       UID, an added message carrying the source's documentID and the new UID as
//                       its remoteID, and the documentID map
//                       -_fetchForCheckingNewMail: (bool) the store's part of a new-mail check
//                       (recorded; the mailhost's check mail syncs the mailbox itself)
//   MFRemoteStore       -addMessages:withMailbox:fetchBodies:oldMessagesByNewMessage:
//                       (MessageList, MailboxRef, bool, optional<map<MCMessage*,MessageRef>>) →
//                       MessageList: the library add (recorded, answers the messages)
//   MCMessage           -documentID / -setDocumentID: (string, "" for none)
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"

namespace mail {

using AddedIDs = std::optional<std::vector<std::string>>;
using AddedMessages = std::optional<MessageList>;
using DocumentIDsByOld = std::optional<std::map<std::string, std::string>>;
using OldMessagesByNew = std::optional<std::map<const MCMessage*, MessageRef>>;

class IMAPAppendContext : public objc::Object {
public:
    static objc::Class cls();
    explicit IMAPAppendContext(objc::Class c) : Object(c) {}
    static std::shared_ptr<IMAPAppendContext> make(MessageList messages);
    MessageList messages;
    AddedIDs addedMessageIDs;
    AddedMessages addedMessages;
    DocumentIDsByOld addedDocumentIDsByOld;
};
using AppendContextRef = std::shared_ptr<IMAPAppendContext>;

void registerIMAPStoreOperationClasses();

// For crash tests: with CORVANE_KILL_AT_TRANSFER_STEP naming a step of a move or copy into a
// server mailbox ("append 3": the third message of an append context appended or copied; "server copies":
// every copy appended and noted; "library originals": a move's originals gone from the library),
// the process kills itself right after that step, as a kill at that moment would leave it.
void transferStepDone(const std::string& step);

struct StoreOperationRecord {
    std::string operation;  // "_doAppend", "_appendToServer", "_fetchForCheckingNewMail", "addMessages"
    std::string mailbox;
    size_t count = 0;            // messages
    bool hadOldByNewMap = true;  // addMessages: whether the map was given
};
std::vector<StoreOperationRecord> storeOperationRecords();
void clearStoreOperationRecords();

}  // namespace mail
