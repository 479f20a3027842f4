// The writer path of the library write path (CVLibraryWritePath.h): the host's bulk writer.
#include <memory>

#include "platform/mail/MFLibraryMessageWriter.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/mail_hooks/CVLibraryWritePath.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/CVThreadMarkers.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using mail::InsertCompletion;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;

// Each inserted message's new id gets a record of its own at once, before the host's completion
// runs, so the id never meets the tag cache without its tags.
InsertCompletion carryingCompletion(InsertCompletion host) {
    // The closure owns the host's completion, which may run after the wrapping call has returned.
    // That completion is called without a test, so only a block that exists may be passed in.
    return [host = std::move(host)](ObjectRef object, int64_t number, uint64_t libraryID, MessageRef written) {
        if (written) {
            objc::send(written, "set_cvDescendentLibraryId:", libraryID);
            if (auto record = cvhooks::corvaneData(written.get())) {
                // A separate record is built from the tags' dictionary under the new id, so later
                // changes to it do not touch the record of the message it came from.
                auto added = std::make_shared<CorvaneData>(libraryID, record->dictionaryRepresentation(), std::nullopt);
                CVDataLibrary::setTagData(added, libraryID);
                // Zero means no Gmail id. A message written as library id 4711 with Gmail id 0 is
                // filed once, under 4711; with a Gmail id of 98765 it is filed under 98765 as
                // well, after the id has been set on the record.
                if (const uint64_t gmailID = record->gmailMsgID()) {
                    added->set_gmailID_(gmailID);
                    CVDataLibrary::setTagData(*added, gmailID);
                }
                // The marks go on the new record, not on the one read from the message; database
                // and file are separate saves, so both are needed.
                added->addInternalFlag(kCVInternalFlag_saveToDatabase);
                added->addInternalFlag(kCVInternalFlag_saveToFile);
            }
        }
        // Runs last and in every case, also when no message was written or it has no record, and
        // the host's answer is passed back as it is.
        return host(object, number, libraryID, written);
    };
}

}  // namespace

objc::Class MFLibraryMessageWriter_CVClass() {
    // Built at the first call and kept, so the provider class is registered once.
    static objc::Class provider =
        objc::ClassBuilder("MFLibraryMessageWriter_CV", CVSwizzle::cls())
            .method("CVinitWithMessagesToWrite:destinationMailbox:",
                    [](objc::Object* self, mail::MessageList messages, mail::MailboxRef mailbox) {
                        // Hands both arguments on as they came; after the exchange of methods this
                        // name stands for the host's initialiser.
                        return objc::send<ObjectRef>(self, "CVinitWithMessagesToWrite:destinationMailbox:", messages,
                                                     mailbox);
                    })
            .method("CVwriteMessagesWithError:",
                    [](objc::Object* self, ns::Error* error) {
                        // Both are read from the writer before the host runs, because the steps
                        // before and after the write need them.
                        const auto messages = objc::send<mail::MessageList>(self, "messagesToWrite");
                        const auto destination = objc::send<mail::MailboxRef>(self, "destinationMailbox");
                        // Has to precede the host's write, which takes the messages as they stand
                        // at that point.
                        CVLibraryWritePath::prepareMessages(messages, destination,
                                                            objc::send<mail::RowIDs>(self, "updateRowIDs"),
                                                            CVLibraryWritePath::Path::Writer);
                        // A writer without a completion stays without one, since the wrapper would
                        // have nothing to call. The wrapper must be in place before the write
                        // starts.
                        if (auto host = objc::send<InsertCompletion>(self, "insertCompletionBlock"))
                            objc::send(self, "setInsertCompletionBlock:", carryingCompletion(std::move(host)));
                        // Declared outside the block so that the result outlives the thread flag.
                        mail::MessagePairs pairs;
                        {
                            // Read by the library message's data hook; off again on every way out.
                            CVScopedThreadFlag writing(kCVWritingMessagesFlag);
                            pairs = objc::send<mail::MessagePairs>(self, "CVwriteMessagesWithError:", error);
                        }
                        // Runs once the flag is off, with whatever pairs the host returned; the
                        // error is not looked at here but left to the caller.
                        CVLibraryWritePath::carryTags(pairs, destination);
                        return pairs;
                    })
            .protocol("MFLibraryMessageWriter_CV",
                      {"-CVinitWithMessagesToWrite:destinationMailbox:", "-CVwriteMessagesWithError:"})
            .registerClass();
    return provider;
}
