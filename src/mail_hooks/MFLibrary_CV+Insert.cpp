// The insert path of the library write path (CVLibraryWritePath.h): the older hosts' library
// insert class method.
#include <optional>

#include "platform/mail/MFLibraryMessageWriter.h"
#include "src/mail_hooks/CVLibraryWritePath.h"
#include "src/mail_hooks/MFLibrary_CV.h"

namespace {

using mail::MailboxRef;
using mail::MessageList;
using mail::MessagePairs;
using mail::RowIDs;
using ObjectRef = std::shared_ptr<objc::Object>;
using Result = std::optional<MessageList>;

// The two method names below share this text, so they differ only in their prefix. Its sixteen
// colons match the sixteen parameters after self in both lambdas, in the same order.
constexpr const char* kTail =
    "insertOrUpdateMessages:withMailbox:fetchBodies:isInitialImport:isMailboxRebuild:oldMessagesByNewMessage:"
    "remoteIDs:newDocumentIDs:setFlags:clearFlags:messageFlagsForMessages:copyFiles:progressDelegate:updateRowIDs:"
    "missedMessages:error:";

const std::string kHook = std::string("CV") + kTail;
const std::string kBody = std::string("_CV") + kTail;

}  // namespace

void MFLibrary_CVAddInsertMethods(objc::ClassBuilder& provider) {
    provider
        .classMethod(
            kHook.c_str(),
            [](objc::Class self, MessageList messages, MailboxRef mailbox, bool fetchBodies, bool isInitialImport,
               bool isMailboxRebuild, MessagePairs* pairs, RowIDs remoteIDs, RowIDs documentIDs, uint64_t setFlags,
               uint64_t clearFlags, ns::Value flagsForMessages, bool copyFiles, ObjectRef progress, RowIDs updateRowIDs,
               MessageList* missed, ns::Error* error) {
                // Only forwards: the work is in the kBody method, reached by name through self
                // with the arguments unchanged.
                return objc::send<Result>(self, kBody, messages, mailbox, fetchBodies, isInitialImport,
                                          isMailboxRebuild, pairs, remoteIDs, documentIDs, setFlags, clearFlags,
                                          flagsForMessages, copyFiles, progress, updateRowIDs, missed, error);
            })
        .classMethod(
            kBody.c_str(),
            [](objc::Class self, MessageList messages, MailboxRef mailbox, bool fetchBodies, bool isInitialImport,
               bool isMailboxRebuild, MessagePairs* pairs, RowIDs remoteIDs, RowIDs documentIDs, uint64_t setFlags,
               uint64_t clearFlags, ns::Value flagsForMessages, bool copyFiles, ObjectRef progress, RowIDs updateRowIDs,
               MessageList* missed, ns::Error* error) -> Result {
                // Has to come before the host's insert, which is then given the same messages,
                // mailbox and row ids.
                CVLibraryWritePath::prepareMessages(messages, mailbox, updateRowIDs, CVLibraryWritePath::Path::Insert);
                // The pairs are read afterwards: a caller that passed none gets them kept here.
                MessagePairs own;
                MessagePairs* written = pairs ? pairs : &own;
                // The caller's list may already hold pairs from earlier work; this count marks
                // where the new ones start.
                const size_t before = written->size();
                // The host's insert runs wherever the host has it, whatever the release:
                // skipping it would lose the messages being written.
                if (!objc::respondsToSelector(self, kHook)) return std::nullopt;
                // Here kHook must reach the host's own insert. If it reached the forwarding method
                // above, that would send kBody again, without end.
                Result result =
                    objc::send<Result>(self, kHook, messages, mailbox, fetchBodies, isInitialImport, isMailboxRebuild,
                                       written, remoteIDs, documentIDs, setFlags, clearFlags, flagsForMessages,
                                       copyFiles, progress, updateRowIDs, missed, error);
                // Only pairs added by this call are passed on: with 3 before and 5 after, the last
                // two. The iterators are taken after the insert, as growth may move the list, and
                // the host must not shorten it below the earlier count. This runs even when the
                // result is empty.
                CVLibraryWritePath::carryTags(MessagePairs(written->begin() + before, written->end()), mailbox);
                return result;
            })
        .protocol("MFLibrary_CV", {"+" + kHook});
}
