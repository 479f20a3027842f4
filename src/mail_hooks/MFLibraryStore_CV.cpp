#include "src/mail_hooks/MFLibraryStore_CV.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/NotificationQueue.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFMessageStore.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/database/CVDatabaseServices.h"
#include "src/foundation/CVIndexSet.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVTagSaveIdleWaiter.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"

namespace {

using mail::MessageList;
using ObjectRef = std::shared_ptr<objc::Object>;

const char kRebuildDataKey = 0;  // the mailbox's "CorvaneRebuildData" slot
const char kTagIndexesKey = 0;   // the store's "messageIndexesMatchingCorvaneCriteria"
const char kInitialOpenKey = 0;  // the store's "corvaneInitialOpenIsComplete"

// One lock for the tag index sets of every store: the search that sets one and the result
// collector that reads and replaces it run on different threads.
std::mutex gTagIndexesLock;

using TagIndexes = std::shared_ptr<CVIndexSet>;

TagIndexes tagIndexesLocked(const objc::Object* store) {
    auto value = objc::objc_getAssociatedObject(store, &kTagIndexesKey);
    auto* set = std::any_cast<TagIndexes>(&value);
    return set ? *set : nullptr;
}

void setTagIndexesLocked(objc::Object* store, const TagIndexes& set) {
    // A copy: the caller keeps its set to itself.
    objc::objc_setAssociatedObject(store, &kTagIndexesKey,
                                   set ? std::any(std::make_shared<CVIndexSet>(*set)) : std::any());
}

// Clears a thread flag however the scope is left.
struct ThreadFlagScope {
    explicit ThreadFlagScope(const char* flag) : flag_(flag) { CVThread::setCorvaneThreadFlag(flag_, true); }
    ~ThreadFlagScope() { CVThread::setCorvaneThreadFlag(flag_, false); }
    const char* flag_;
};

// Takes "RebuildData" out of the thread's dictionary however the host's rebuild ends: while it is
// there, routing on this thread is suppressed, so leaving it would stop rules on the thread for good.
// It is then the mailbox's (one copy at a time: it holds every tagged message's tags). The ids and
// tags of the files go with it: they are those of the rows the rebuild drops.
struct RebuildDataScope {
    RebuildDataScope(ns::Value data, ns::Value files, mail::MailboxRef mailbox) : mailbox_(std::move(mailbox)) {
        auto& entries = ns::Thread::current().threadDictionary();
        entries[kCVRebuildDataThreadKey] = std::move(data);
        entries[kCVRebuildFilesThreadKey] = std::move(files);
    }
    ~RebuildDataScope() {
        auto& entries = ns::Thread::current().threadDictionary();
        entries.erase(kCVRebuildFilesThreadKey);
        auto data = entries.find(kCVRebuildDataThreadKey);
        if (data == entries.end()) return;
        ns::Value kept = std::move(data->second);
        entries.erase(data);
        if (mailbox_) objc::objc_setAssociatedObject(mailbox_.get(), &kRebuildDataKey, std::move(kept));
    }
    mail::MailboxRef mailbox_;
};

// The message files of the library messages of the mailbox being rebuilt, each with the library id
// of its message and the message's tags (empty for none): [id, tags]. Messages that share a
// Message-ID (a resend, a list's copy of a message) are told apart by their files.
ns::Dictionary filesBefore(const MessageList& messages) {
    ns::Dictionary out;
    for (const auto& message : messages) {
        auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message);
        if (!stored || !objc::respondsToSelector(stored, "path")) continue;
        const std::string path = objc::send<std::string>(stored, "path");
        if (path.empty()) continue;
        ns::Value tags;
        if (objc::respondsToSelector(stored, "corvaneDictionary"))
            tags = ns::Value(objc::send<ns::Dictionary>(stored, "corvaneDictionary"));
        out[path] = ns::Value(ns::Array{ns::Value(static_cast<int64_t>(stored->libraryID())), std::move(tags)});
    }
    return out;
}

// The entry of filesBefore for the file, on the thread whose rebuild runs.
const ns::Array* fileBeforeRebuild(const std::string& path) {
    const ns::Dictionary& entries = ns::Thread::current().threadDictionary();
    auto files = entries.find(kCVRebuildFilesThreadKey);
    if (path.empty() || files == entries.end() || !files->second.isDictionary()) return nullptr;
    auto found = files->second.asDictionary().find(path);
    if (found == files->second.asDictionary().end() || !found->second.isArray() || found->second.asArray().size() != 2)
        return nullptr;
    return &found->second.asArray();
}

std::string mfLibraryStoreMessageIDOf(const mail::MessageRef& message) {
    if (objc::respondsToSelector(message, "cvHeaders")) {
        auto headers = objc::send<std::shared_ptr<mail::MCMessageHeaders>>(message, "cvHeaders");
        if (headers) {
            const char* selector = CV_OSVersion() >= 10 && objc::respondsToSelector(headers, "firstMessageIDForKey:")
                                       ? "firstMessageIDForKey:"
                                       : "firstHeaderForKey:";
            auto id = objc::send<std::string>(headers, selector, std::string("message-id"));
            if (!id.empty()) return id;
        }
    }
    // A message whose header block is not at hand still knows its Message-ID.
    return message->messageIDHeader();
}

bool isGmailMessage(const mail::MessageRef& message) {
    return objc::respondsToSelector(message, "isGMailIMAPmessage") && objc::send<bool>(message, "isGMailIMAPmessage");
}

ns::Array messageValues(const MessageList& messages) {
    ns::Array out;
    for (const auto& m : messages)
        if (m) out.push_back(ns::Value::object(std::static_pointer_cast<objc::Object>(m)));
    return out;
}

void commonNewMessages(objc::Object* self, const MessageList& messages, const MessageList& secondary,
                       const ObjectRef& consumer, int64_t options) {
    std::set<std::string> ids;
    for (const auto& m : messages)
        if (m) ids.insert(m->messageID());
    for (const auto& m : secondary)
        if (m) ids.insert(m->messageID());
    ids.erase("");
    if (!ids.empty()) CVDataLibraryLoading::loadTagsForLibraryIds({ids.begin(), ids.end()});

    const int64_t os = CV_OSVersion();
    if (os >= 13)
        objc::send(self,
                   "CVnewMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:fromUpdate:", messages,
                   secondary, consumer, options != 0);
    else if (os >= 11)
        objc::send(self, "CVnewMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:options:", messages,
                   secondary, consumer, options);
    else
        objc::send(self,
                   "CVnewMessagesAvailable:conversationsMembers:fromLibraryStoreMessageConsumer:options:", messages,
                   secondary, consumer, options);

    auto store = dynamic_cast<mail::MFMessageStore*>(self);
    auto mailbox = store ? store->mailbox() : nullptr;
    ns::NotificationCenter::defaultCenter().post(
        kCVLibraryStoreNewMessagesMadeAvailable, ns::Value::object(self->shared_from_this()),
        ns::Dictionary{{"messages", ns::Value(messageValues(messages))},
                       {"mailboxPersistentIdentifier",
                        ns::Value(mailbox ? CVMailboxCalls::cvPersistentIdentifier(mailbox) : std::string())}});
}

void logMessagesAdded(mail::MFMessageStore* self, const ns::Notification& note) {
    if (!CVLogKeyIsOn("logMailboxNewMessagesAvailable")) return;
    std::string boxes, subjects;
    for (const auto& v : note.userInfo.count("mailboxes") ? note.userInfo.at("mailboxes").asArray() : ns::Array{})
        if (auto box = v.asObject<objc::Object>(); box && objc::respondsToSelector(box, "displayName"))
            boxes += (boxes.empty() ? "" : ", ") + objc::send<std::string>(box, "displayName");
    for (const auto& v : note.userInfo.count("messages") ? note.userInfo.at("messages").asArray() : ns::Array{})
        if (auto m = v.asObject<objc::Object>(); m && objc::respondsToSelector(m, "subject"))
            subjects += (subjects.empty() ? "" : ", ") + objc::send<std::string>(m, "subject");
    const std::string name = objc::send<std::string>(self, "displayName");
    CVLog("logMailboxNewMessagesAvailable", "Messages were Added to library: %s\n\t\tMailBox (%s)\n\t\tmessages (%s)",
          name.c_str(), boxes.c_str(), subjects.c_str());
}

// Waits on the calling thread until the tags of the messages are loaded: the load completes on
// the database's thread, and no host work may run there.
void loadTagsAndWait(const MessageList& messages) {
    struct Done {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    CVDataLibraryLoading::loadTagsForMessages(messages, [done](const CVIdSet&) {
        std::lock_guard guard(done->lock);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock guard(done->lock);
    ns::waitForWork(guard, done->cv, [&] { return done->done; });
}

void rebuild(mail::MFMessageStore* self) {
    MessageList messages;
    if (CV_OSVersion() < 10)
        messages = objc::send<MessageList>(self, "copyOfAllMessages");
    else
        messages = objc::send<MessageList>(mail::MFLibrary::cls(), "messagesMatchingCriterion:options:searchType:",
                                           objc::send<mail::CriterionRef>(self, "criterion"), int64_t{0}, int64_t{2});
    loadTagsAndWait(messages);
    ns::Dictionary data = CVRebuildDataForMessages(messages);
    data[kCVRebuildingKey] = ns::Value(true);
    RebuildDataScope scope(ns::Value(std::move(data)), ns::Value(filesBefore(messages)), self->mailbox());
    // What the rebuild needs of the old messages is taken: held on, they (and all they loaded)
    // would outlive the rows the rebuild drops, beside every message it adds.
    MessageList().swap(messages);
    objc::send(self, "CV_rebuildTableOfContentsSynchronously");
    // Each message it made took a full copy of its record into the cache: once saved, the cache
    // lets go of them, as a start holds none of them until asked.
    std::set<std::string> rebuilt;
    for (const auto& message : self->messages())
        if (auto stored = std::dynamic_pointer_cast<mail::MFLibraryMessage>(message);
            stored && stored->libraryID() != 0)
            rebuilt.insert(std::to_string(stored->libraryID()));
    CVLetGoOfRebuiltTagsAtIdle(std::move(rebuilt));
}

// The store has been sent all its messages: a log line, for a smart mailbox the opened state and an
// empty batch through the new-messages hook, the host's implementation, then one idle-time notice
// per name from the main queue (several stores finishing in one turn give one notice).
void finishedSending(mail::MFMessageStore* self, const ObjectRef& consumer) {
    auto mailbox = self->mailbox();
    const bool smart = mailbox && CVMailboxCalls::cvIsSpotlightMailbox(mailbox);
    if (CVLogKeyIsOn("logMailboxNewMessagesAvailable")) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<const void*>(self));
        const std::string name = objc::send<std::string>(self, "displayName");
        CVLog("logMailboxNewMessagesAvailable", "libStore <%s> \"%s\" %s  hasfinishedOpening ", address, name.c_str(),
              smart ? "(SMB)" : "(MBX)");
    }
    if (smart) {
        if (objc::respondsToSelector(self, "cvSetLibraryStoreHasFinishedOpening:"))
            objc::send(self, "cvSetLibraryStoreHasFinishedOpening:", true);
        commonNewMessages(self, {}, {}, consumer, 0);
    }
    objc::send(self, "CVlibraryFinishedSendingMessagesToLibraryStoreMessageConsumer:", consumer);
    ns::Notification note{
        kCVLibraryStoreHasFinishedOpening, ns::Value::object(self->shared_from_this()),
        ns::Dictionary{{"mailboxPersistentIdentifier",
                        ns::Value(mailbox ? CVMailboxCalls::cvPersistentIdentifier(mailbox) : std::string())}}};
    ns::DispatchQueue::main()->async([note] {
        ns::NotificationQueue::defaultQueue().enqueue(note, ns::NotificationQueue::PostWhenIdle,
                                                      ns::NotificationQueue::CoalescingOnName);
    });
}

void shouldNotBeHere(const char* selector) { CVLogAlways("-[MFLibraryStore %s]: Should not be here!", selector); }

}  // namespace

ns::Dictionary CVRebuildDataForMessages(const MessageList& messages) {
    ns::Dictionary data;
    // A key that messages with different tags share names none of them: whichever were entered, a
    // message would take another's tags. Their files tell them apart (CVTagsBeforeRebuild).
    std::set<std::string> shared;
    for (const auto& message : messages) {
        if (!message || !objc::respondsToSelector(message, "corvaneDictionary")) continue;
        const auto tags = objc::send<ns::Dictionary>(message, "corvaneDictionary");
        const std::string messageID = mfLibraryStoreMessageIDOf(message);
        if (tags.empty() || messageID.empty()) continue;
        const std::string remoteID = message->remoteID();
        if (!remoteID.empty() && !isGmailMessage(message)) continue;
        const std::string& key = remoteID.empty() ? messageID : remoteID;
        auto [entry, added] = data.emplace(key, ns::Value(tags));
        if (!added && entry->second != ns::Value(tags)) shared.insert(key);
    }
    for (const auto& key : shared) data.erase(key);
    return data;
}

ns::Value CVRebuildDataOfMailbox(const objc::Object* mailbox) {
    return objc::associatedValue<ns::Value>(mailbox, &kRebuildDataKey).value_or(ns::Value());
}

std::optional<ns::Dictionary> CVTagsBeforeRebuild(const std::string& path) {
    const ns::Array* file = fileBeforeRebuild(path);
    if (!file || !(*file)[1].isDictionary()) return std::nullopt;
    return (*file)[1].asDictionary();
}

std::optional<uint64_t> CVLibraryIDBeforeRebuild(const std::string& path) {
    const ns::Array* file = fileBeforeRebuild(path);
    if (!file || !(*file)[0].isInteger() || (*file)[0].asInteger() <= 0) return std::nullopt;
    return static_cast<uint64_t>((*file)[0].asInteger());
}

void CVAddLibraryStoreHooks(objc::ClassBuilder& builder) {
    using S = mail::MFMessageStore;
    builder
        .method("CVinitWithCriterion:mailbox:readOnly:",
                [](S* self, mail::CriterionRef criterion, mail::MailboxRef mailbox, bool readOnly) {
                    ThreadFlagScope flag("CVInitLibraryStore");
                    return objc::send<bool>(self, "CVinitWithCriterion:mailbox:readOnly:", criterion, mailbox,
                                            readOnly);
                })
        .method("CV_messagesAddedToLibrary:",
                [](S* self, ns::Notification note) {
                    logMessagesAdded(self, note);
                    objc::send(self, "CV_messagesAddedToLibrary:", note);
                })
        .method("CVnewMessagesAvailable:conversationsMembers:fromLibraryStoreMessageConsumer:options:",
                [](S* self, MessageList messages, MessageList members, ObjectRef consumer, int64_t options) {
                    commonNewMessages(self, messages, members, consumer, options);
                })
        .method("CVnewMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:options:",
                [](S* self, MessageList messages, MessageList secondary, ObjectRef consumer, int64_t options) {
                    commonNewMessages(self, messages, secondary, consumer, options);
                })
        .method("CVnewMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:fromUpdate:",
                [](S* self, MessageList messages, MessageList secondary, ObjectRef consumer, bool fromUpdate) {
                    commonNewMessages(self, messages, secondary, consumer, fromUpdate ? 1 : 0);
                })
        .method("_CV_newMessagesAvailable:conversationsMembers:fromLibraryStoreMessageConsumer:options:",
                [](S* self, MessageList messages, MessageList members, ObjectRef consumer, int64_t options) {
                    commonNewMessages(self, messages, members, consumer, options);
                })
        .method("CV_rebuildTableOfContentsSynchronously", [](S* self) { rebuild(self); })
        .method("messageIndexesMatchingCorvaneCriteria",
                [](S* self) {
                    std::lock_guard guard(gTagIndexesLock);
                    return tagIndexesLocked(self);
                })
        .method("setMessageIndexesMatchingCorvaneCriteria:",
                [](S* self, TagIndexes set) {
                    std::lock_guard guard(gTagIndexesLock);
                    setTagIndexesLocked(self, set);
                })
        .method("addMessageIndexesMatchingCorvaneCriteria:",
                [](S* self, TagIndexes added) {
                    std::lock_guard guard(gTagIndexesLock);
                    auto current = tagIndexesLocked(self);
                    if (!current || !added) return;
                    auto joined = std::make_shared<CVIndexSet>(*current);
                    joined->cvUnionIndexSet(*added);
                    objc::objc_setAssociatedObject(self, &kTagIndexesKey, std::any(joined));
                })
        .method("cvLibraryStoreHasFinishedOpening",
                [](S* self) {
                    auto value = objc::objc_getAssociatedObject(self, &kInitialOpenKey);
                    auto* opened = std::any_cast<bool>(&value);
                    return opened && *opened;
                })
        .method("cvSetLibraryStoreHasFinishedOpening:",
                [](S* self, bool opened) { objc::objc_setAssociatedObject(self, &kInitialOpenKey, std::any(opened)); })
        .method("CVlibraryFinishedSendingMessagesToLibraryStoreMessageConsumer:",
                [](S* self, ObjectRef consumer) { finishedSending(self, consumer); })
        .method("queueMessagesForRemoteTagUpdate:",
                [](S*, MessageList messages) {
                    shouldNotBeHere("queueMessagesForRemoteTagUpdate:");
                    if (auto dequeue = CVDatabaseServicesSlot().get()->remoteDequeue) dequeue(messages);
                })
        .method("unqueueMessagesForRemoteTagUpdate:",
                [](S*, MessageList) { shouldNotBeHere("unqueueMessagesForRemoteTagUpdate:"); })
        .method("unqueueMessagesForRemoteTagUpdate:tryAgain:",
                [](S*, MessageList, bool) { shouldNotBeHere("unqueueMessagesForRemoteTagUpdate:tryAgain:"); })
        .method("messageIsQueuedForRemoteTagUpdate:",
                [](S*, mail::MessageRef) {
                    shouldNotBeHere("messageIsQueuedForRemoteTagUpdate:");
                    return false;
                })
        .method("startRemoteTagUpdate", [](S*) { shouldNotBeHere("startRemoteTagUpdate"); })
        .method("remoteTagUpdateQueue",
                [](S*) {
                    shouldNotBeHere("remoteTagUpdateQueue");
                    return MessageList{};
                })
        .method("remoteTagDeletionQueue",
                [](S*) {
                    shouldNotBeHere("remoteTagDeletionQueue");
                    return MessageList{};
                })
        .method("queueMessagesForRemoteDeletion:",
                [](S*, MessageList) { shouldNotBeHere("queueMessagesForRemoteDeletion:"); })
        .method("unqueueMessagesForRemoteDeletion:tryAgain:",
                [](S*, MessageList, bool) { shouldNotBeHere("unqueueMessagesForRemoteDeletion:tryAgain:"); })
        .method("messageIsQueuedForRemoteDeletion:",
                [](S*, mail::MessageRef) {
                    shouldNotBeHere("messageIsQueuedForRemoteDeletion:");
                    return false;
                })
        .protocol("MFLibraryStore_CV", {"-CVinitWithCriterion:mailbox:readOnly:", "-CV_messagesAddedToLibrary:",
                                        "-CV_rebuildTableOfContentsSynchronously",
                                        "-CVlibraryFinishedSendingMessagesToLibraryStoreMessageConsumer:"})
        .protocol("MFLibraryStore_LURequired",
                  {"-messageIndexesMatchingCorvaneCriteria",
                   "-setMessageIndexesMatchingCorvaneCriteria:", "-cvLibraryStoreHasFinishedOpening"})
        .protocol("MFLibraryStore_CV_10_10_MAX",
                  {"-CVnewMessagesAvailable:conversationsMembers:fromLibraryStoreMessageConsumer:options:"})
        // 10.11 and 10.12 alike: a method named by a protocol that does not apply is never exchanged,
        // so the range is the overlap of a _MIN and a _MAX protocol, not two single releases.
        .protocol("MFLibraryStore_CV_10_11_MIN",
                  {"-CVnewMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:options:"})
        .protocol("MFLibraryStore_CV_10_12_MAX",
                  {"-CVnewMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:options:"})
        .protocol("MFLibraryStore_CV_10_13_MIN",
                  {"-CVnewMessagesAvailable:secondaryMessages:fromLibraryStoreMessageConsumer:fromUpdate:"});
}

objc::Class MFLibraryStore_CVClass() {
    static objc::Class cls = [] {
        objc::ClassBuilder builder("MFLibraryStore_CV", CVSwizzle::cls());
        CVAddLibraryStoreHooks(builder);
        return builder.registerClass();
    }();
    return cls;
}
