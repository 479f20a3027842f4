/*
 * Builds the composer, its back end and their helpers as runtime classes, and adds the
 * compose-related methods to message, account, mailbox and store classes. A composer holds its
 * back end as an associated object, while the back end refers to the composer only weakly.
 * Contents become a header block and body, then an outgoing message, which goes either into the
 * Drafts store or into the delivery queue. State the runtime classes have no fields for hangs on
 * the objects as associated values under the keys below. registerComposeClasses has to run before
 * these classes are looked up by name, so the functions that create objects call it first.
 */
#include "platform/mail/ComposeBackEnd.h"

#include <any>
#include <atomic>
#include <ctime>
#include <map>

#include "platform/foundation/Date.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/UUID.h"
#include "platform/mail/DeliveryQueue.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using HeadersRef = std::shared_ptr<MCMessageHeaders>;

// Each key is used by its address, not its value, so every associated value needs a constant of
// its own even though all of them are 0.
const char kHeadersKey = 0;       // an outgoing message's header block
const char kBodyKey = 0;          // its body
const char kSpecialKey = 0;       // an account's special mailboxes by type
const char kStoreKey = 0;         // a mailbox's store
const char kStoreCallsKey = 0;    // what a store was sent
const char kFlagMessagesKey = 0;  // the messages of its flag updates
const char kBackEndKey = 0;       // a composer's back end
// Guards the call list and the flag-message list of every store, because adding to one is a read,
// a change and a write back of the whole value.
std::mutex gStoreCallsLock;

// Puts a method on a class that is already registered, replacing one of the same selector. The
// type encoding is derived from the callable, so the parameters and return type written in a
// lambda are what the runtime records for the selector.
template <class F>
void add(objc::Class cls, const char* selector, F f) {
    objc::class_replaceMethod(cls, objc::sel_registerName(selector), objc::imp(f), objc::typeEncodingOf(f));
}

// A missing key and a value that is not a string both read as "", which headerBlockFor in turn
// takes as a reason to leave the header out.
std::string text(const ns::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->second.isString() ? it->second.asString() : "";
}

// Appends to the lists by copying them out, extending them and storing them again, all under one
// lock. Flag messages of successive updates run together in one flat list, and only the counts in
// the call texts tell them apart: updates of 2 and then 1 messages leave two texts ending in
// "forMessages:2" and "forMessages:1", and 3 messages.
void record(objc::Object* store, std::string call, const MessageList* messages = nullptr) {
    std::lock_guard guard(gStoreCallsLock);
    auto calls =
        objc::associatedValue<std::vector<std::string>>(store, &kStoreCallsKey).value_or(std::vector<std::string>{});
    calls.push_back(std::move(call));
    objc::objc_setAssociatedObject(store, &kStoreCallsKey, std::move(calls));
    if (!messages) return;
    auto held = objc::associatedValue<MessageList>(store, &kFlagMessagesKey).value_or(MessageList{});
    held.insert(held.end(), messages->begin(), messages->end());
    objc::objc_setAssociatedObject(store, &kFlagMessagesKey, std::move(held));
}

// Null when the message has no header block. Callers get the message's own block, not a copy, so a
// change made through it shows in the data getters afterwards.
HeadersRef headersOf(MCMessage* message) {
    return objc::associatedValue<HeadersRef>(message, &kHeadersKey).value_or(nullptr);
}
std::string bodyOf(MCMessage* message) { return objc::associatedValue<std::string>(message, &kBodyKey).value_or(""); }
// Header bytes and body are joined with nothing in between, so the blank line that separates them
// has to come from the header block itself.
std::string dataOf(MCMessage* message) {
    auto headers = headersOf(message);
    return (headers ? headers->encoded() : std::string()) + bodyOf(message);
}

// "message:%3C<id>%3E", the host's URL of a message by its Message-ID.
std::string urlOf(MCMessage* message) { return message->messageURLString(); }

std::string newMessageID() {
    static std::atomic<uint64_t> counter{0};
    return "<" + ns::newUUIDString() + "-" + std::to_string(++counter) + "@mailhost.local>";
}

// Builds the block makeOutgoingMessage parses. The date is taken from the clock at each call, so
// saving the same contents twice gives two different blocks. The newline added at the end is the
// blank line that closes the headers.
std::string headerBlockFor(const ns::Dictionary& contents, const std::string& messageID, bool draft) {
    std::string block;
    // An empty value writes no header at all, so a message without a subject has no Subject line
    // instead of an empty one.
    auto field = [&block](const char* name, const std::string& value) {
        if (!value.empty()) block += encodeHeaderField(name, value);
    };
    field("From", text(contents, "from"));
    field("To", text(contents, "to"));
    field("Subject", text(contents, "subject"));
    field("Date", ns::formatDate(ns::Clock::now(), "EEE, d MMM yyyy HH:mm:ss Z"));
    field("Message-ID", messageID);
    field("Mime-Version", "1.0 (Mac OS X Mail)");
    field("Content-Type", "text/plain; charset=utf-8");
    if (draft) field("X-Apple-Mail-Remote-Attachments", "NO");
    // The presence test comes first, so contents without the key are simply not a note.
    if (contents.count("note") && contents.at("note").boolValue())
        field("X-Uniform-Type-Identifier", kNoteTypeIdentifier);
    return block + "\n";
}

// Looks a mailbox up without ever creating one; null means the account has none of that type.
MailboxRef specialMailbox(objc::Object* account, int64_t type) {
    auto special = objc::associatedValue<std::map<int64_t, MailboxRef>>(account, &kSpecialKey)
                       .value_or(std::map<int64_t, MailboxRef>{});
    // An entry that was set wins even when its mailbox is null: after type 3 is set to null the
    // answer is null, although the account may list sent mailboxes. The fallback below serves only
    // a type with no entry.
    if (auto it = special.find(type); it != special.end()) return it->second;
    if (type == kMailboxTypeSent && objc::respondsToSelector(account, "sentMessagesMailboxes")) {
        auto sent = objc::send<MailboxList>(account, "sentMessagesMailboxes");
        if (!sent.empty()) return sent.front();
    }
    return nullptr;
}

// The contents a draft save without an argument uses: the back end's own.
ns::Dictionary contentsOf(ComposeBackEnd* self) { return objc::send<ns::Dictionary>(self, "contents"); }

}  // namespace

// Friend of ComposeBackEnd, so the method bodies below can reach its private fields. They hold
// lock_ just for the field access and send no message meanwhile: lock_ is not recursive, and the
// getters reached by a send take it again.
struct ComposeAccess {
    using B = ComposeBackEnd;

    // Shared by the draft saves of all releases. It makes the message, finds the Drafts store,
    // adds the message on the library thread and then drops the draft saved before. Without a
    // message, a mailbox or a store it returns early, leaving draft_ and hasChanges_ as they were,
    // so the composer still counts as changed.
    static void saveDraft(B* self, const ns::Dictionary& contents) {
        auto message = objc::send<MessageRef>(self,
                                              "_makeMessageWithContents:isDraft:shouldSign:shouldEncrypt:"
                                              "shouldSkipSignature:shouldBePlainText:",
                                              contents, true, false, false, false, true);
        if (!message) return;
        auto mailbox = objc::send<MailboxRef>(self, "saveThreadMailbox");
        auto store = mailbox ? objc::send<StoreRef>(mailbox, "store") : nullptr;
        if (!store) return;
        MessageRef previous;
        {
            // The earlier draft is copied out and the lock released before the store is touched,
            // so no lock is held across the sends that follow.
            std::lock_guard guard(self->lock_);
            previous = self->draft_;
        }
        // The count before the add shows whether the store took the message. With 4 messages
        // before and 5 after, the last one is the stored form of the draft. With 4 before and
        // after, added stays the message as made, and the test below then leaves the previous
        // draft in place.
        const size_t before = store->messages().size();
        objc::send(LibraryStore::libraryThread(), "addMessages:toStore:", MessageList{message},
                   std::static_pointer_cast<objc::Object>(store));
        MessageList held = store->messages();
        MessageRef added = held.size() > before ? held.back() : message;
        // The new draft replaces the one this composer saved before: in the store's list and in the
        // library (its row and its file), once the new one is stored.
        if (previous && added != message) {
            MessageList kept;
            for (auto& m : held)
                if (m != previous) kept.push_back(m);
            // The list is filtered from the snapshot taken after the add, so the new draft is kept
            // and only the previous one falls out.
            store->replaceMessages(kept);
            // Only a library message is handed to the database for removal; a previous draft of
            // another kind just leaves the store's list.
            if (std::dynamic_pointer_cast<MFLibraryMessage>(previous))
                LibraryDatabase::removeMessages({previous}, true);
        }
        // Remembering the stored object, not the one that was made, lets the next save find it in
        // the store's list by pointer and remove it.
        std::lock_guard guard(self->lock_);
        self->draft_ = added;
        self->hasChanges_ = false;
    }

    // Registers the class, so it must run once; cls() sees to that. Getters return copies made
    // under the lock, and callers can use them after it is released.
    static objc::Class makeClass() {
        return objc::ClassBuilder("ComposeBackEnd", "NSObject")
            .instancesAre<B>()
            .method("delegate",
                    [](B* self) {
                        std::lock_guard guard(self->lock_);
                        // Null once the composer is gone, since locking the weak reference then
                        // yields nothing.
                        return ObjectRef(self->delegate_.lock());
                    })
            .method("setDelegate:",
                    [](B* self, ObjectRef delegate) {
                        std::lock_guard guard(self->lock_);
                        // Kept weakly because the composer already owns the back end through
                        // kBackEndKey; a strong reference here would keep both alive for good.
                        self->delegate_ = delegate;
                    })
            .method("account",
                    [](B* self) {
                        std::lock_guard guard(self->lock_);
                        return self->account_;
                    })
            .method("contents",
                    [](B* self) {
                        std::lock_guard guard(self->lock_);
                        return self->contents_;
                    })
            .method("originalMessage",
                    [](B* self) {
                        std::lock_guard guard(self->lock_);
                        return self->original_;
                    })
            .method("type",
                    [](B* self) {
                        std::lock_guard guard(self->lock_);
                        return self->type_;
                    })
            .method("setContents:",
                    [](B* self, ns::Dictionary contents) {
                        std::lock_guard guard(self->lock_);
                        self->contents_ = std::move(contents);
                        // Set on each call, even when the new contents equal the old. make() fills
                        // the field directly, so a fresh back end starts without changes.
                        self->hasChanges_ = true;
                    })
            .method("hasChanges",
                    [](B* self) {
                        std::lock_guard guard(self->lock_);
                        return self->hasChanges_;
                    })
            .method("setHasChanges:",
                    [](B* self, bool changed) {
                        std::lock_guard guard(self->lock_);
                        self->hasChanges_ = changed;
                    })
            .method("saveThreadMailbox",
                    [](B* self) -> MailboxRef {
                        // Asked through the selector instead of the field, so a replaced -account
                        // is respected. A composer without an account has no Drafts mailbox, and
                        // its draft saves end without storing anything.
                        auto account = objc::send<ObjectRef>(self, "account");
                        if (!account) return nullptr;
                        // The selector must suit the release, because each one checks the version:
                        // from minor version 9 the first is valid, on 8 the second.
                        if (hostOSMinorVersion() >= 9)
                            return objc::send<MailboxRef>(account,
                                                          "_specialMailboxWithType:create:", kMailboxTypeDrafts, false);
                        return objc::send<MailboxRef>(account, "_specialMailboxUidWithType:create:", kMailboxTypeDrafts,
                                                      false);
                    })
            .method(
                "_makeMessageWithContents:isDraft:shouldSign:shouldEncrypt:shouldSkipSignature:"
                "shouldBePlainText:",
                [](B*, ns::Dictionary contents, bool draft, bool, bool, bool, bool) {
                    // A new id is made on every call, so each save of one draft gets its own
                    // Message-ID. The signing, encryption, signature and plain-text arguments have
                    // no effect; the draft flag only adds a header.
                    const std::string id = newMessageID();
                    auto message = makeOutgoingMessage(headerBlockFor(contents, id, draft), text(contents, "body"));
                    return message;
                })
            .method("_saveThreadSaveContents:",
                    [](B* self, ns::Dictionary contents) {
                        // The numbers are the first and last minor release that has the selector;
                        // a single number leaves the upper end open. Thus 9 uses this save, 10 and
                        // 11 the next, and 12 onward the last one. The contents passed in are
                        // saved, while the back end's own stay as they are.
                        requireHostOS("_saveThreadSaveContents:", 9, 9);
                        saveDraft(self, contents);
                    })
            .method("_saveThreadSaveContents",
                    [](B* self) {
                        requireHostOS("_saveThreadSaveContents", 10, 11);
                        saveDraft(self, contentsOf(self));
                    })
            .method("_saveThreadSaveContentsUserInitiated:",
                    [](B* self, bool) {
                        // Both values of the argument save in the same way.
                        requireHostOS("_saveThreadSaveContentsUserInitiated:", 12);
                        saveDraft(self, contentsOf(self));
                    })
            .method("_synchronouslyAppendMessageToOutboxWithContents:",
                    [](B* self, ns::Dictionary contents) {
                        // The message is made as a non-draft and queued before it is remembered,
                        // so outgoing_ names only a message already handed to the queue. The draft
                        // and the changed flag are not touched.
                        auto message = objc::send<MessageRef>(self,
                                                              "_makeMessageWithContents:isDraft:shouldSign:"
                                                              "shouldEncrypt:shouldSkipSignature:shouldBePlainText:",
                                                              contents, false, false, false, false, true);
                        if (!message) return;
                        DeliveryQueue::shared()->enqueue(message, objc::send<ObjectRef>(self, "account"));
                        std::lock_guard guard(self->lock_);
                        self->outgoing_ = message;
                    })
            .method("backgroundSaveEnded:", [](B*, ObjectRef) {})
            .method("dealloc", [](B*) {})
            .registerClass();
    }
};

// The function-local static registers the class on the first call, and the language makes
// concurrent first calls wait for it.
objc::Class ComposeBackEnd::cls() {
    static objc::Class c = ComposeAccess::makeClass();
    return c;
}

// Null until a save gets as far as the store. If the store did not grow, this is the message as
// made and not a stored one.
MessageRef ComposeBackEnd::lastDraft() const {
    std::lock_guard guard(lock_);
    return draft_;
}

// Null until a message has been put into the outbox; a later append replaces it.
MessageRef ComposeBackEnd::lastOutgoingMessage() const {
    std::lock_guard guard(lock_);
    return outgoing_;
}

// Sets the fields directly under the lock, without -setContents:, so that hasChanges_ stays false.
ComposeBackEndRef ComposeBackEnd::make(std::shared_ptr<objc::Object> account, ns::Dictionary contents) {
    registerComposeClasses();
    auto backEnd = objc::createInstance<ComposeBackEnd>(cls());
    std::lock_guard guard(backEnd->lock_);
    backEnd->account_ = std::move(account);
    backEnd->contents_ = std::move(contents);
    return backEnd;
}

// Registration comes first because the class is looked up by name. The subject and Message-ID are
// read from the parsed headers once, here; a later change to the header block does not carry over
// to those two properties of the message.
MessageRef makeOutgoingMessage(const std::string& headerBytes, const std::string& body) {
    registerComposeClasses();
    auto message = objc::createInstance<MCMessage>(objc::objc_getClass("MCOutgoingMessage"));
    auto headers = MCMessageHeaders::withHeaderData(headerBytes, true);
    message->setSubject(headers->firstHeaderForKey("subject"));
    message->setMessageIDHeader(headers->firstHeaderForKey("message-id"));
    objc::objc_setAssociatedObject(message.get(), &kHeadersKey, headers);
    objc::objc_setAssociatedObject(message.get(), &kBodyKey, body);
    return message;
}

// Replaces an earlier mailbox of the same type and leaves other types alone. A null mailbox is
// stored as an entry, not erased; a null account is ignored.
void setAccountSpecialMailbox(const std::shared_ptr<objc::Object>& account, int64_t type, MailboxRef mailbox) {
    if (!account) return;
    auto special = objc::associatedValue<std::map<int64_t, MailboxRef>>(account.get(), &kSpecialKey)
                       .value_or(std::map<int64_t, MailboxRef>{});
    special[type] = std::move(mailbox);
    objc::objc_setAssociatedObject(account.get(), &kSpecialKey, std::move(special));
}

void setMailboxStore(const MailboxRef& mailbox, StoreRef store) {
    // Only a store that points back to this very mailbox is switched to a weak hold; a store made
    // for another mailbox keeps its reference as it is.
    if (!mailbox) return;
    // The mailbox keeps its store; the store's way back to it must not keep the mailbox.
    if (store && store->mailbox() == mailbox) store->holdMailboxWeakly();
    objc::objc_setAssociatedObject(mailbox.get(), &kStoreKey, std::move(store));
}

// Returns a copy taken under the lock, so calls recorded later do not alter it. A store that was
// sent nothing recorded gives an empty list.
std::vector<std::string> storeCalls(const objc::Object* store) {
    std::lock_guard guard(gStoreCallsLock);
    return objc::associatedValue<std::vector<std::string>>(store, &kStoreCallsKey).value_or(std::vector<std::string>{});
}

MessageList storeFlagMessages(const objc::Object* store) {
    std::lock_guard guard(gStoreCallsLock);
    return objc::associatedValue<MessageList>(store, &kFlagMessagesKey).value_or(MessageList{});
}

// Leaves the contents and the changed flag alone, so opening a reply does not by itself count as
// an edit.
void ComposeBackEnd::setOriginalMessage(MessageRef original, int64_t type) {
    std::lock_guard guard(lock_);
    original_ = std::move(original);
    type_ = type;
}

// The returned editor is the only owner of the new back end, so the caller must hold on to it. The
// back end is attached and the delegate set before -finishLoadingEditor is sent, so code that runs
// on that message can already go from either object to the other.
std::shared_ptr<objc::Object> openComposer(std::shared_ptr<objc::Object> account, ns::Dictionary contents) {
    registerComposeClasses();
    auto backEnd = ComposeBackEnd::make(std::move(account), std::move(contents));
    auto editor = objc::class_createInstance(objc::objc_getClass("DocumentEditor"));
    objc::objc_setAssociatedObject(editor.get(), &kBackEndKey, backEnd);
    objc::send(backEnd, "setDelegate:", editor);
    objc::send(editor, "finishLoadingEditor");
    return editor;
}

// Null for a null composer, for an object that does not answer -backEnd, and for a back end of
// another class, so any object may be passed in.
ComposeBackEndRef backEndOf(const std::shared_ptr<objc::Object>& composer) {
    if (!composer || !objc::respondsToSelector(composer, "backEnd")) return nullptr;
    return std::dynamic_pointer_cast<ComposeBackEnd>(objc::send<ObjectRef>(composer, "backEnd"));
}

void registerComposeClasses() {
    // The static's initialiser does the work once for the process. Nothing called inside it may
    // call registerComposeClasses again, since re-entering the initialisation of a function-local
    // static is undefined; that is why ComposeBackEnd::cls() is used here and not make().
    static const bool done = [] {
        // Comes first because classes such as MCOutgoingMessage are looked up or extended further
        // down and have to exist by then.
        registerMessageAndStoreClasses();
        registerMessageDataMethods();
        ComposeBackEnd::cls();
        objc::ClassBuilder("DocumentEditor", "NSObject")
            .method(
                "backEnd",
                [](objc::Object* self) {
                    return ObjectRef(objc::associatedValue<ComposeBackEndRef>(self, &kBackEndKey).value_or(nullptr));
                })
            .method("finishLoadingEditor", [](objc::Object*) {})
            .registerClass();
        objc::ClassBuilder("ComposeContext", "NSObject").registerClass();
        // Registered after ComposeContext, which it names as its superclass.
        objc::ClassBuilder("_WarmupComposeContext", "ComposeContext").registerClass();
        objc::ClassBuilder("ComposeManager", "NSObject")
            .method("createControllerWithContext:",
                    [](objc::Object*, ObjectRef context) -> ObjectRef {
                        requireHostOS("createControllerWithContext:", 11);
                        // The context is only tested for null; its class and state play no part.
                        // The composer opens without an account and with empty contents, so its
                        // draft saves find no mailbox until an account is there.
                        if (!context) return nullptr;
                        return openComposer(nullptr, ns::Dictionary{});
                    })
            .registerClass();
        objc::ClassBuilder("MCMessageGenerator", "NSObject")
            .method("newMessageByRemovingAttachmentsFromMessage:",
                    [](objc::Object*, MessageRef message) -> MessageRef {
                        if (!message) return nullptr;
                        // The body's text stays; in this host no message carries attachments.
                        auto headers = headersOf(message.get());
                        // Parsing the raw header bytes again gives the copy a header block of its
                        // own, so editing one message's headers leaves the other's alone. A
                        // message without headers yields a copy with an empty block.
                        return makeOutgoingMessage(headers ? headers->rawData() : std::string(), bodyOf(message.get()));
                    })
            .registerClass();

        // The getters come in sets by release: the plain selectors hold for minor versions 8 to
        // 12, the "FetchIfNotAvailable" ones from 13 on. Both read the same associated values, and
        // the fetch and partial arguments are ignored because headers and body are already in
        // memory.
        objc::Class outgoing = objc::objc_getClass("MCOutgoingMessage");
        add(outgoing, "headers", [](MCMessage* self) {
            requireHostOS("headers", 8, 12);
            return headersOf(self);
        });
        add(outgoing, "headersIfAvailable", [](MCMessage* self) {
            requireHostOS("headersIfAvailable", 8, 12);
            return headersOf(self);
        });
        add(outgoing, "headersFetchIfNotAvailable:", [](MCMessage* self, bool) {
            requireHostOS("headersFetchIfNotAvailable:", 13);
            return headersOf(self);
        });
        add(outgoing, "bodyData", [](MCMessage* self) {
            requireHostOS("bodyData", 8, 12);
            return bodyOf(self);
        });
        add(outgoing, "bodyDataFetchIfNotAvailable:allowPartial:", [](MCMessage* self, bool, bool) {
            requireHostOS("bodyDataFetchIfNotAvailable:allowPartial:", 13);
            return bodyOf(self);
        });
        add(outgoing, "headerData", [](MCMessage* self) {
            requireHostOS("headerData", 8, 12);
            auto headers = headersOf(self);
            // The encoded block, or "" for a message that has no headers.
            return headers ? headers->encoded() : std::string();
        });
        add(outgoing, "headerDataFetchIfNotAvailable:allowPartial:", [](MCMessage* self, bool, bool) {
            requireHostOS("headerDataFetchIfNotAvailable:allowPartial:", 13);
            auto headers = headersOf(self);
            return headers ? headers->encoded() : std::string();
        });
        // The whole message has three selectors, split by release: this one from 13 on, the next
        // for 12 alone, the last for 8 to 11. All return the same bytes, whatever the flags and
        // the document id.
        add(outgoing, "messageDataFetchIfNotAvailable:newDocumentID:", [](MCMessage* self, bool, std::string) {
            requireHostOS("messageDataFetchIfNotAvailable:newDocumentID:", 13);
            return dataOf(self);
        });
        add(outgoing, "messageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:",
            [](MCMessage* self, bool, std::string, bool) {
                requireHostOS("messageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:", 12, 12);
                return dataOf(self);
            });
        add(outgoing, "messageDataIncludingFromSpace:newDocumentID:", [](MCMessage* self, bool, std::string) {
            requireHostOS("messageDataIncludingFromSpace:newDocumentID:", 8, 11);
            return dataOf(self);
        });
        add(outgoing, "URLString", [](MCMessage* self) {
            requireHostOS("URLString", 9);
            return urlOf(self);
        });
        // Unlike -URLString this has no version check, so it answers on every release.
        add(outgoing, "URL", [](MCMessage* self) { return urlOf(self); });

        objc::Class account = MFMailAccount::cls();
        // The create argument is ignored here and in the older selector: a type without a mailbox
        // answers null.
        add(account, "_specialMailboxWithType:create:", [](MFMailAccount* self, int64_t type, bool) {
            requireHostOS("_specialMailboxWithType:create:", 9);
            return specialMailbox(self, type);
        });
        add(account, "_specialMailboxUidWithType:create:", [](MFMailAccount* self, int64_t type, bool) {
            requireHostOS("_specialMailboxUidWithType:create:", 8, 8);
            return specialMailbox(self, type);
        });

        add(MFMailbox::cls(), "store", [](MFMailbox* self) -> StoreRef {
            // A store already made or set is returned as it is, so a mailbox keeps one store until
            // setMailboxStore changes it.
            if (auto store = objc::associatedValue<StoreRef>(self, &kStoreKey)) return *store;
            // shared_from_this requires that the mailbox is already owned by a shared_ptr.
            auto mailbox = std::static_pointer_cast<MFMailbox>(self->shared_from_this());
            // A mailbox without an -account method counts as having no account, and then kind is
            // null and the plain library store is chosen.
            auto account = objc::respondsToSelector(self, "account")
                               ? ObjectRef(objc::send<std::shared_ptr<MFMailAccount>>(self, "account"))
                               : nullptr;
            objc::Class exchange = objc::objc_getClass("MFEWSAccount");
            objc::Class imap = objc::objc_getClass("MFIMAPAccount");
            objc::Class kind = account ? objc::object_getClass(account.get()) : nullptr;
            // The account's class decides: one under MFEWSAccount gets an MFEWSStore, one under
            // MFIMAPAccount a library store of class MFLibraryIMAPStore, and anything else the
            // default library store.
            StoreRef store = kind && objc::class_isSubclassOf(kind, exchange)
                                 ? MFMessageStore::make(hostClass("MFEWSStore"), mailbox)
                             : kind && objc::class_isSubclassOf(kind, imap)
                                 ? LibraryStore::make(mailbox, "MFLibraryIMAPStore")
                                 : LibraryStore::make(mailbox);
            // Kept by the mailbox, so its way back to the mailbox is weak (no cycle between them).
            store->holdMailboxWeakly();
            objc::objc_setAssociatedObject(self, &kStoreKey, store);
            return store;
        });

        objc::Class store = MFMessageStore::cls();
        // This and the two methods after it only note the call; nothing is compacted, fetched or
        // flagged.
        add(store, "doCompact", [](MFMessageStore* self) { record(self, "doCompact"); });
        add(store, "fetchSynchronously", [](MFMessageStore* self) { record(self, "fetchSynchronously"); });
        // The flags go into the text as JSON with the message count behind them, and the messages
        // themselves are kept in the second list. An empty message list is still recorded, with
        // the count 0.
        add(store, "async_setFlagsFromDictionary:forMessages:",
            [](MFMessageStore* self, ns::Dictionary flags, MessageList messages) {
                record(self,
                       "async_setFlagsFromDictionary:" + ns::toJSON(ns::Value(flags)) +
                           " forMessages:" + std::to_string(messages.size()),
                       &messages);
            });
        registerDeliveryClasses();
        return true;
    }();
    (void)done;
}

}  // namespace mail
