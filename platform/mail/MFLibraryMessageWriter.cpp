/*
 * Writes messages into a mailbox one by one and pairs each new library message with the one it
 * came from. LibraryWriter::writeMessages picks the entry point by release, either a writer object
 * or the insert class method, and both end in writeAll. That function reads the bytes of a
 * message, gives them to the backend or, when none is set, to an in-memory row, and puts the new
 * message in the destination. The backend has a lock of its own, and each writer guards its fields
 * with another.
 */
#include "platform/mail/MFLibraryMessageWriter.h"

#include <atomic>

#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MessageFiles.h"
#include "platform/runtime/ClassBuilder.h"

namespace mail {

namespace {

std::mutex gMFLibraryMessageWriterLock;
LibraryWriteBackend gBackend;

// Answers a copy, so the lock is not held while messages are written, and a backend set in the
// meantime does not change a batch under way.
LibraryWriteBackend backend() {
    std::lock_guard guard(gMFLibraryMessageWriterLock);
    return gBackend;
}

// Without a library on disk: a new row held in memory, its bytes as its data.
LibraryMessageRef writeInMemory(const std::string& bytes, const MailboxRef& mailbox) {
    // Shared by all threads; the atomic increment gives each row an id of its own, 1000000, then
    // 1000001.
    static std::atomic<uint64_t> next{1000000};
    const size_t end = bytes.find("\n\n");
    // The empty line stays with the headers: in "A: b\n\nhi" the break is at 4, so the first 6
    // bytes are the header block. Without a break all bytes are read as headers.
    auto headers = MCMessageHeaders::withHeaderData(end == std::string::npos ? bytes : bytes.substr(0, end + 2));
    LibraryRow row;
    row.libraryID = next++;
    row.messageIDHeader = headers->firstHeaderForKey("Message-ID");
    row.subject = headers->firstHeaderForKey("Subject");
    row.mailboxID = mailbox ? mailbox->mailboxID() : 0;
    auto message = LibraryMessages::addMessage(row);
    // The bytes are kept by this object, not by its row, and LibraryMessages refers to it weakly.
    // A message made again from the row comes without them, so the caller has to hold on to this
    // one.
    message->setMessageData(bytes);
    return message;
}

// Writes each message in order and answers what was written; a message that cannot be written is
// passed over (the first failure goes to *error, the message to *missed), so one unreadable file
// does not keep the rest of a mailbox out. `written` sees each new message with its index.
MessagePairs writeAll(const MessageList& messages, const MailboxRef& mailbox, ns::Error* error, MessageList* missed,
                      const std::function<void(int64_t, const LibraryMessageRef&, const MessageRef&)>& written) {
    MessagePairs pairs;
    // Checked before anything is read: without a destination no message's data is fetched and the
    // pairs are empty.
    if (!mailbox) {
        ns::setError(error, "MFLibrary", 1, "no destination mailbox");
        return pairs;
    }
    const auto b = backend();
    bool failed = false;
    // Counts the messages written, not the places in the list. For A, null, B and C with B
    // failing, A gets index 0 and C gets 1.
    int64_t index = 0;
    for (const auto& message : messages) {
        if (!message) continue;
        const std::string bytes = LibraryWriter::messageBytes(message);
        // Fresh for each message, so that an error left by one cannot be reported for another.
        ns::Error failure;
        LibraryMessageRef added =
            b.writeMessage ? b.writeMessage(bytes, message, mailbox, &failure) : writeInMemory(bytes, mailbox);
        if (!added) {
            // A later failure must not replace the first error, which is what `failed` guards.
            if (error && !failed) *error = failure;
            failed = true;
            if (missed) missed->push_back(message);
            continue;
        }
        LibrarySearch::setMailbox(added, mailbox);  // the new message lives in the destination
        // Called after the mailbox is set, so a completion finds the new message already in its
        // destination.
        if (written) written(index, added, message);
        pairs.emplace_back(added, message);
        ++index;
    }
    return pairs;
}

}  // namespace

// The friend through which the runtime methods reach the writer's private fields, each access
// under the writer's lock.
struct WriterAccess {
    using W = MFLibraryMessageWriter;
    // Answers a copy made under the lock; the caller then uses it with the lock released.
    template <class T>
    static T get(W* self, T W::*field) {
        std::lock_guard guard(self->lock_);
        return self->*field;
    }
    // T is deduced from the field and from the value alike, so the value must have exactly the
    // field's type.
    template <class T>
    static void set(W* self, T W::*field, T value) {
        std::lock_guard guard(self->lock_);
        self->*field = std::move(value);
    }
    static objc::Class makeClass() {
        return objc::ClassBuilder("MFLibraryMessageWriter", "NSObject")
            .instancesAre<W>()
            .method("initWithMessagesToWrite:destinationMailbox:",
                    [](W* self, MessageList messages, MailboxRef mailbox) {
                        requireHostOS("initWithMessagesToWrite:destinationMailbox:", 12);
                        set(self, &W::messages_, std::move(messages));
                        set(self, &W::mailbox_, std::move(mailbox));
                        // Needs a writer that is already owned by a shared_ptr, as the one created
                        // in make is.
                        return ObjectRef(self->shared_from_this());
                    })
            .method("messagesToWrite", [](W* self) { return get(self, &W::messages_); })
            .method("destinationMailbox", [](W* self) { return get(self, &W::mailbox_); })
            .method("updateRowIDs", [](W* self) { return get(self, &W::updateRowIDs_); })
            .method("setUpdateRowIDs:", [](W* self, RowIDs ids) { set(self, &W::updateRowIDs_, std::move(ids)); })
            .method("insertCompletionBlock", [](W* self) { return get(self, &W::completion_); })
            .method("setInsertCompletionBlock:",
                    [](W* self, InsertCompletion block) { set(self, &W::completion_, std::move(block)); })
            .method("writeMessagesWithError:",
                    [](W* self, ns::Error* error) {
                        requireHostOS("writeMessagesWithError:", 12);
                        // The completion is read through the runtime: a plug-in may have replaced it.
                        const auto completion = objc::send<InsertCompletion>(self, "insertCompletionBlock");
                        // Keeps the writer alive for the whole batch, even if a completion drops
                        // the last other reference; it is also the first argument of each
                        // completion.
                        const ObjectRef writer = self->shared_from_this();
                        // The list and the mailbox are asked for through the runtime as well, so
                        // replaced getters decide what is written and where. No list of missed
                        // messages is passed, because this method has no argument for one.
                        return writeAll(objc::send<MessageList>(self, "messagesToWrite"),
                                        objc::send<MailboxRef>(self, "destinationMailbox"), error, nullptr,
                                        [&](int64_t index, const LibraryMessageRef& added, const MessageRef& from) {
                                            // The completion's answer is not looked at: the
                                            // message is already written, and its pair is added
                                            // either way.
                                            if (completion) completion(writer, index, added->storedLibraryID(), from);
                                        });
                    })
            .registerClass();
    }
};

objc::Class MFLibraryMessageWriter::cls() {
    static objc::Class c = WriterAccess::makeClass();
    return c;
}

// Answers what the init method returned, not the object created before it. A replaced init may
// hand back another writer, and anything that is not a writer becomes null.
std::shared_ptr<MFLibraryMessageWriter> MFLibraryMessageWriter::make(const MessageList& messages,
                                                                     const MailboxRef& mailbox) {
    LibraryWriter::registerClasses();
    auto writer = objc::class_createInstance(cls());
    auto initialised = objc::send<ObjectRef>(writer, "initWithMessagesToWrite:destinationMailbox:", messages, mailbox);
    return std::dynamic_pointer_cast<MFLibraryMessageWriter>(initialised);
}

void LibraryWriter::registerClasses() {
    // Runs once. Nothing called from in here may call registerClasses again, since entering the
    // initialisation of the same static recursively is undefined.
    static const bool done = [] {
        registerMessageDataMethods();
        registerMessageFileClasses();
        LibraryMessages::registerClasses();
        LibrarySearch::registerClasses();
        registerComposeClasses();  // the outgoing message's own header block and data
        MFLibraryMessageWriter::cls();
        // The lambda names the five arguments it works with: messages, mailbox, pairs, missed and
        // error. The others keep the signature in step with the selector.
        objc::addClassMethod(
            MFLibrary::cls(),
            "insertOrUpdateMessages:withMailbox:fetchBodies:isInitialImport:isMailboxRebuild:oldMessagesByNewMessage:"
            "remoteIDs:newDocumentIDs:setFlags:clearFlags:messageFlagsForMessages:copyFiles:progressDelegate:"
            "updateRowIDs:missedMessages:error:",
            [](objc::Class, MessageList messages, MailboxRef mailbox, bool, bool, bool, MessagePairs* pairs, RowIDs,
               RowIDs, uint64_t, uint64_t, ns::Value, bool, ObjectRef, RowIDs, MessageList* missed,
               ns::Error* error) -> std::optional<MessageList> {
                requireHostOS("insertOrUpdateMessages:…", 0, 11);
                MessagePairs written = writeAll(messages, mailbox, error, missed, nullptr);
                MessageList added;
                for (const auto& [to, from] : written) added.push_back(to);
                // Appended, so pairs the caller already had in the vector stay in front.
                if (pairs) pairs->insert(pairs->end(), written.begin(), written.end());
                return added;
            });
        return true;
    }();
    (void)done;
}

// A backend with an empty writeMessage brings back the in-memory rows.
void LibraryWriter::setBackend(LibraryWriteBackend b) {
    registerClasses();
    std::lock_guard guard(gMFLibraryMessageWriterLock);
    gBackend = std::move(b);
}

// The type of the message decides the source of its bytes. writeAll has passed over null messages
// before it calls this.
std::string LibraryWriter::messageBytes(const MessageRef& message) {
    if (auto file = std::dynamic_pointer_cast<RecoveredMessage>(message)) {
        // The data has to be loaded before allData is looked at; if there is still none, the
        // answer is "".
        file->loadFileDataIfNeeded();
        return file->allData ? messageBytesOfFileData(*file->allData) : std::string();
    }
    if (std::dynamic_pointer_cast<MFLibraryMessage>(message)) return message->storedMessageData();
    // The getter's name and arguments differ by release: 13 and later take the fetch flag first,
    // 12 takes it last, and earlier ones have none. Sending the selector of the running release is
    // what lets hooks on it run.
    const int os = hostOSMinorVersion();
    if (os >= 13)
        return objc::send<std::string>(message, "messageDataFetchIfNotAvailable:newDocumentID:", true, std::string());
    if (os == 12)
        return objc::send<std::string>(
            message, "messageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:", false, std::string(), true);
    return objc::send<std::string>(message, "messageDataIncludingFromSpace:newDocumentID:", false, std::string());
}

MessageList LibraryWriter::writeMessages(const MessageList& messages, const MailboxRef& mailbox, MessagePairs* pairs,
                                         ns::Error* error) {
    registerClasses();
    MessagePairs written;
    if (hostOSMinorVersion() >= 12) {
        auto writer = MFLibraryMessageWriter::make(messages, mailbox);
        // The host's own completion: the message is in the library once its row exists.
        writer->setInsertCompletionBlock([](ObjectRef, int64_t, uint64_t, MessageRef) { return true; });
        written = writer->writeMessages(error);
    } else {
        // Needed for the call but not handed on; the caller sees which messages were written from
        // the pairs.
        MessageList missed;
        objc::send<std::optional<MessageList>>(
            MFLibrary::cls(),
            "insertOrUpdateMessages:withMailbox:fetchBodies:isInitialImport:isMailboxRebuild:oldMessagesByNewMessage:"
            "remoteIDs:newDocumentIDs:setFlags:clearFlags:messageFlagsForMessages:copyFiles:progressDelegate:"
            "updateRowIDs:missedMessages:error:",
            messages, mailbox, true, false, false, &written, RowIDs{}, RowIDs{}, uint64_t{0}, uint64_t{0}, ns::Value(),
            true, ObjectRef(), RowIDs{}, &missed, error);
    }
    MessageList added;
    for (const auto& [to, from] : written) added.push_back(to);
    // Replaces what the caller's vector held, unlike the insert method. It comes after the loop
    // because the move empties `written`.
    if (pairs) *pairs = std::move(written);
    return added;
}

}  // namespace mail
