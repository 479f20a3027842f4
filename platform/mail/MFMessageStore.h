#pragma once
// The host's message and store classes that the plug-in tells apart by class, as runtime classes:
//   messages  MCOutgoingMessage, MCMemoryMessage (MCMessage); MFLibraryIMAPMessage, MFPOPMessage,
//             MFEWSMessage (MFLibraryMessage)
//   messages  IMAPMessage → IMAPMessageWithCache (MCMessage): a server's messages without a row
//   stores    MFMessageStore → MFLibraryStore → MFRemoteStore → MFLibraryIMAPStore, MFEWSStore
//   accounts  MFIMAPAccount (MFMailAccount) answering lastKnownCapabilities
// A store holds the messages it has opened (strongly), so the mailbox a viewer selected keeps its
// message objects alive, and through them the one object per library id.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mail {

class MFMessageStore : public objc::Object {
public:
    static objc::Class cls();
    explicit MFMessageStore(objc::Class cls) : Object(cls) {}

    // A new store of the given runtime class (MFLibraryStore, MFLibraryIMAPStore, …) on a mailbox.
    static std::shared_ptr<MFMessageStore> make(objc::Class cls, MailboxRef mailbox);

    MailboxRef mailbox() { return objc::send<MailboxRef>(this, "mailbox"); }
    MessageList messages() { return objc::send<MessageList>(this, "messages"); }
    void addMessages(const MessageList& messages);
    // What a library store's initialiser and rebuild set.
    void setStoredMailbox(MailboxRef mailbox);
    // The mailbox that keeps this store (as its "store") is held weakly, so the two do not keep
    // each other alive; a store made on its own keeps its mailbox.
    void holdMailboxWeakly();
    void replaceMessages(const MessageList& messages);

private:
    friend struct StoreAccess;
    mutable std::mutex lock_;
    MailboxRef mailbox_;
    std::weak_ptr<MFMailbox> weakMailbox_;  // instead of mailbox_ once held weakly
    MessageList messages_;
};

using StoreRef = std::shared_ptr<MFMessageStore>;

// Registers the classes above (idempotent); MCMessage and MFLibraryMessage come with them.
void registerMessageAndStoreClasses();
objc::Class hostClass(const char* name);  // one of the classes above, registered on first use

// A message of the named host message class (a library message class gets its library id).
MessageRef makeMessageOfClass(const char* className, uint64_t libraryID = 0);

// The account of a server message (IMAPMessage -account; held weakly).
void setIMAPMessageAccount(objc::Object* message, const std::shared_ptr<objc::Object>& account);

// The IMAP account's server capabilities ("IMAP4rev1", "X-GM-EXT-1", …).
void setIMAPCapabilities(objc::Object* account, std::vector<std::string> capabilities);

}  // namespace mail
