// The data of a message being sent or saved: drafts, notes and messages whose sender chose to send
// the tags carry the tag header family, written into the message's own header block.
#include <memory>
#include <string>

#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVComposeHooks.h"
#include "src/mail_hooks/MCMessageHeaders_CV.h"
#include "src/tagdata/CorvaneData.h"

namespace {

using mail::MCMessage;
using HeadersRef = std::shared_ptr<mail::MCMessageHeaders>;

// Sends the getter that the running release has, 13 standing for 10.13. The CV-prefixed selectors
// reach the host's own code only once the class's methods have been exchanged with the host's, so
// this call does not come back into messageData. An argument that the chosen getter has no place
// for is dropped: fromSpace from 13 on, fetch below 12.
std::string hostData(MCMessage* self, bool fromSpace, const std::string& documentID, bool fetch) {
    const int64_t os = CV_OSVersion();
    if (os >= 13)
        return objc::send<std::string>(self, "CVmessageDataFetchIfNotAvailable:newDocumentID:", fetch, documentID);
    if (os == 12)
        return objc::send<std::string>(
            self, "CVmessageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:", fromSpace, documentID, fetch);
    // The oldest getter has no fetch argument, so the caller's choice is lost here.
    return objc::send<std::string>(self, "CVmessageDataIncludingFromSpace:newDocumentID:", fromSpace, documentID);
}

// Common body of the replaced getters. It either builds the data itself from the header block and
// the body, with the tags written in, or leaves the work to hostData.
std::string messageData(MCMessage* self, bool fromSpace, const std::string& documentID, bool fetch) {
    auto record = objc::send<CorvaneDataRef>(self, "corvaneData");
    // A message without a record counts as not opted in, but a note or draft still takes the
    // tagged path below.
    const bool include = record && record->flag(kCVMsgFlag_includeDataInOutgoingMessage);
    auto headers = objc::send<HeadersRef>(self, "cvHeaders");
    const bool note = headers && headers->firstHeaderForKey("x-uniform-type-identifier") == mail::kNoteTypeIdentifier;
    // Without a header block there is nowhere to write tags, so even a draft or note then goes to
    // the host. The draft mark is a thread flag: it counts only if it was set on the thread that
    // asks for the data.
    if (headers && (note || include || CVThread::corvaneThreadFlag(kCVSavingDraftThreadFlag))) {
        // Only the log line needs a record; CVSetTagHeaders is called with a null one too.
        if (record)
            CVLogBug(211, "setting x-corvaneHeader to:%s",
                     record->jsonRepresentationForSaveFormat(1).value_or("").c_str());
        // Must come before the block is encoded below, or the encoded text would lack the tags.
        CVSetTagHeaders(headers, record);
        // The document id is not applied on this path: the data is built from the block and the body.
        if (CV_OSVersion() >= 13)
            return objc::send<std::string>(headers, "encodedHeaders") +
                   objc::send<std::string>(self, "bodyDataFetchIfNotAvailable:allowPartial:", false, false);
        // Before 13 the encoder takes the From-space choice. As on the newer branch, the caller's
        // fetch wish is not passed on when the body is read.
        return objc::send<std::string>(headers, "encodedHeadersIncludingFromSpace:", fromSpace) +
               objc::send<std::string>(self, "bodyData");
    }
    // Untagged messages keep the host's full behaviour, including the document id and the fetch
    // choice.
    std::string data = hostData(self, fromSpace, documentID, fetch);
    // Empty data is logged and still returned, so callers have to cope with an empty string.
    if (data.empty()) CVLogAlways("No message data for message: %s", self->subject().c_str());
    return data;
}

// The three public getters differ only in their arguments. They all forward to one underscore
// selector, which fills the gaps and runs messageData, so a change to the tagging belongs there
// and not in a single getter.
objc::Class mcOutgoingMessageBuildProvider() {
    return objc::ClassBuilder("MCOutgoingMessage_CV", CVSwizzle::cls())
        .method("CVmessageDataIncludingFromSpace:newDocumentID:",
                [](MCMessage* self, bool fromSpace, std::string documentID) {
                    // This form has no fetch argument; false asks for no download.
                    return objc::send<std::string>(self,
                                                   "_CVmessageDataIncludingFromSpace:newDocumentID:"
                                                   "fetchIfNotAvailable:",
                                                   fromSpace, documentID, false);
                })
        .method("CVmessageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:",
                [](MCMessage* self, bool fromSpace, std::string documentID, bool fetch) {
                    return objc::send<std::string>(self,
                                                   "_CVmessageDataIncludingFromSpace:newDocumentID:"
                                                   "fetchIfNotAvailable:",
                                                   fromSpace, documentID, fetch);
                })
        .method("CVmessageDataFetchIfNotAvailable:newDocumentID:",
                [](MCMessage* self, bool fetch, std::string documentID) {
                    // The host passes fetch first here, while the common selector takes it last.
                    // From-space does not exist in this form and becomes false.
                    return objc::send<std::string>(self,
                                                   "_CVmessageDataIncludingFromSpace:newDocumentID:"
                                                   "fetchIfNotAvailable:",
                                                   false, documentID, fetch);
                })
        .method("_CVmessageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:",
                [](MCMessage* self, bool fromSpace, std::string documentID, bool fetch) {
                    return messageData(self, fromSpace, documentID, fetch);
                })
        .protocol("MCOutgoingMessage_CV_10_11", {"-CVmessageDataIncludingFromSpace:newDocumentID:"})
        .protocol("MCOutgoingMessage_CV_10_12", {"-CVmessageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:"})
        .protocol("MCOutgoingMessage_CV_10_13", {"-CVmessageDataFetchIfNotAvailable:newDocumentID:"})
        .registerClass();
}

}  // namespace

objc::Class MCOutgoingMessage_CVClass() {
    // The static is initialised once, at the first call, so the class is registered a single time
    // even when threads race to get here.
    static objc::Class cls = mcOutgoingMessageBuildProvider();
    return cls;
}
