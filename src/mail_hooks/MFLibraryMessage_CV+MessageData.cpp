// The full data of a tagged library message, as the host hands it out (to copies, exports and the
// server re-append): the message with the current tag header family in place of its own headers.
#include <optional>
#include <string>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVHeaderBlock.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVFileTagReread.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/CVTagHeaders.h"
#include "src/mail_hooks/MFLibraryMessage_CV.h"
#include "src/mail_hooks/MFLibrary_CV.h"

namespace {

using mail::MFLibraryMessage;

inline constexpr const char* kWritingMessagesFlag = "pellmar.cv.writingMessages";
// Set on the thread when a message's data with tags cannot be had (its header is missing).
inline constexpr const char* kAbortAppendFlag = "kCVabortAppend";

// The host's own message data, through whichever entry point the release has (the replaced ones
// reach the host under their "CV" names).
std::string hostMessageData(MFLibraryMessage* self, bool fromSpace, const std::string& documentID, bool fetch) {
    const int64_t os = CV_OSVersion();
    auto call = [&](const char* replaced, const char* plain, auto... args) {
        const char* selector = objc::respondsToSelector(self, replaced) ? replaced : plain;
        if (!objc::respondsToSelector(self, selector)) return std::string();
        return objc::send<std::string>(self, selector, args...);
    };
    if (os >= 13)
        return call("CVmessageDataFetchIfNotAvailable:newDocumentID:", "messageDataFetchIfNotAvailable:newDocumentID:",
                    fetch, documentID);
    if (os == 12)
        return call("CVmessageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:",
                    "messageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:", fromSpace, documentID, fetch);
    return call("CVmessageDataIncludingFromSpace:newDocumentID:", "messageDataIncludingFromSpace:newDocumentID:",
                fromSpace, documentID);
}

// Where the header block of whole message data ends (after its empty line).
size_t headerLength(MFLibraryMessage* self, const std::string& data) {
    if (objc::respondsToSelector(self, "rangeOfRFC822HeaderData"))
        return std::min(data.size(), objc::send<size_t>(self, "rangeOfRFC822HeaderData"));
    return CVHeaderBlockEnd(data).value_or(data.size());
}

std::string libraryBody(MFLibraryMessage* self) {
    objc::Class library = MFLibrary_CVHostClass();
    const char* selector = "bodyDataForMessage:andHeaderDataIfReadilyAvailable:";
    if (!library || !objc::respondsToSelector(library, selector)) return "";
    return objc::send<std::string>(library, selector, cvhooks::messageRefOf(self), static_cast<std::string*>(nullptr));
}

std::string storeBody(MFLibraryMessage* self) {
    if (!objc::respondsToSelector(self, "dataSource")) return "";
    auto store = objc::send<std::shared_ptr<objc::Object>>(self, "dataSource");
    if (!store) return "";
    auto message = cvhooks::messageRefOf(self);
    if (CV_OSVersion() >= 13) {
        const char* selector = "bodyDataForMessage:fetchIfNotAvailable:allowPartial:";
        return objc::respondsToSelector(store, selector)
                   ? objc::send<std::string>(store, selector, message, true, false)
                   : std::string();
    }
    const char* selector = "fullBodyDataForMessage:andHeaderDataIfReadilyAvailable:fetchIfNotAvailable:";
    return objc::respondsToSelector(store, selector)
               ? objc::send<std::string>(store, selector, message, static_cast<std::string*>(nullptr), true)
               : std::string();
}

// The header block encoded as the host sends it, with the From-space line when asked for.
std::string encodeHeaders(const std::shared_ptr<mail::MCMessageHeaders>& headers, bool fromSpace) {
    if (CV_OSVersion() >= 13) return objc::send<std::string>(headers, "encodedHeaders");
    if (fromSpace && objc::respondsToSelector(headers, "addFromSpaceIfMissing"))
        objc::send(headers, "addFromSpaceIfMissing");
    return objc::send<std::string>(headers, "encodedHeadersIncludingFromSpace:", fromSpace);
}

// Header and body of the message file, the header block carrying the tags; "" when the file has
// no usable header block.
std::string dataFromFile(MFLibraryMessage* self) {
    objc::Class library = MFLibrary_CVHostClass();
    const std::string path = objc::send<std::string>(self, "cvEmlxPath");
    const char* reader = CV_OSVersion() >= 12 ? "_bodyDataAtPath:headerData:" : "bodyDataAtPath:headerData:";
    if (path.empty() || !library || !objc::respondsToSelector(library, reader)) return "";
    std::string header;
    const std::string body = objc::send<std::string>(library, reader, path, &header);
    if (header.empty()) return "";
    auto headers = mail::MCMessageHeaders::withHeaderData(header, true);
    if (objc::respondsToSelector(headers, "appendCorvaneDataFromMessage:"))
        objc::send(headers, "appendCorvaneDataFromMessage:", cvhooks::messageRefOf(self));
    const std::string encoded = encodeHeaders(headers, true);
    return encoded.size() > 5 ? encoded + body : "";
}

std::optional<std::string> corvaneMessageData(MFLibraryMessage* self, bool fromSpace) {
    auto header = objc::send<std::optional<std::string>>(self, "headerDataIncludingCorvane");
    if (!header || header->empty()) {
        CVThread::setCorvaneThreadFlag(kAbortAppendFlag, true);
        return std::nullopt;
    }

    // The longest of the bodies the library, the store and the host's own data offer.
    std::string body = libraryBody(self);
    if (std::string fromStore = storeBody(self); fromStore.size() > body.size()) body = std::move(fromStore);
    const std::string whole = hostMessageData(self, fromSpace, std::string(), true);
    if (whole.size() - headerLength(self, whole) > body.size()) body = whole.substr(headerLength(self, whole));

    if (fromSpace) *header = encodeHeaders(mail::MCMessageHeaders::withHeaderData(*header, true), true);
    if (body.empty())
        CVLogAlways("IMAP update: Body data size is 0? (%s) This may be ok if message intentionally has no body",
                    self->messageID().c_str());
    std::string result;
    result.reserve(header->size() + body.size());
    result.append(*header).append(body);
    if (result.empty()) result = dataFromFile(self);
    return result;
}

// A record still waiting for its file's tags takes them first: data built from it would carry a
// header family without them, and a later request (after the scan) different data.
void completeRecord(MFLibraryMessage* self) {
    auto record = objc::send<CorvaneDataRef>(self, "corvaneData");
    if (record && (record->internalFlags() & kCVInternalFlag_rereadFromFile))
        CVRereadTagsFromMessageFile(record, objc::send<std::string>(self, "cvEmlxPath"), self->libraryID());
}

// The data with no tag header family in its header block (the rest as it is).
std::string withoutTagLines(MFLibraryMessage* self, const std::string& data, bool fromSpace) {
    const size_t end = headerLength(self, data);
    if (end == 0 || end > data.size()) return data;
    auto headers = mail::MCMessageHeaders::withHeaderData(data.substr(0, end), true);
    bool had = false;
    for (const char* name : {kCVTagHeaderTimeStamp, kCVTagHeaderVersionName, kCVTagHeader}) {
        if (headers->firstHeaderForKey(name).empty()) continue;
        had = true;
        objc::send(headers, "removeHeaderForKey:", std::string(name));
    }
    return had ? encodeHeaders(headers, fromSpace) + data.substr(end) : data;
}

// Tagged messages hand out their data with the tags; the library's own file writes get the host's
// data unchanged. So does the tag header writer, which reads the host's headers through here: the
// tagged data would need that writer again, which answers nothing while it runs.
std::string messageData(MFLibraryMessage* self, bool fromSpace, const std::string& documentID, bool fetch) {
    if (CVThread::corvaneThreadFlag(kWritingMessagesFlag) || CVThread::corvaneThreadFlag(kCVHeaderWriterRecursionGuard))
        return hostMessageData(self, fromSpace, documentID, fetch);
    completeRecord(self);
    if (!objc::send<bool>(self, "hasCorvaneDataIncludingColorData:", true))
        return hostMessageData(self, fromSpace, documentID, fetch);
    // A message whose tag lines cannot be written (its header missing, or none of its key fields)
    // goes out as it is, never as nothing: a copy of no bytes would be no copy at all. Without key
    // fields its tags stay on this computer: the tag lines its file carries do not go out with it
    // (a server copy with them would show tags no later change reaches).
    CVThread::setCorvaneThreadFlag(kCVHeadersMissingKeyFieldsFlag, false);
    auto tagged = objc::send<std::optional<std::string>>(self, "corvaneMessageDataIncludingFromSpace:", fromSpace);
    if (tagged && !tagged->empty()) return *std::move(tagged);
    std::string data = hostMessageData(self, fromSpace, documentID, fetch);
    if (CVThread::corvaneThreadFlag(kCVHeadersMissingKeyFieldsFlag)) data = withoutTagLines(self, data, fromSpace);
    return data;
}

}  // namespace

// The host's three data getters, one per release, all reach the common body; each reaches the
// host's own getter under its "CV" name.
void MFLibraryMessage_CVAddMessageDataMethods(objc::ClassBuilder& provider) {
    provider
        .method("CVmessageDataIncludingFromSpace:newDocumentID:",
                [](MFLibraryMessage* self, bool fromSpace, std::string documentID) {
                    return objc::send<std::string>(
                        self, "_CVmessageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:", fromSpace,
                        documentID, false);
                })
        .method("CVmessageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:",
                [](MFLibraryMessage* self, bool fromSpace, std::string documentID, bool fetch) {
                    return objc::send<std::string>(
                        self, "_CVmessageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:", fromSpace,
                        documentID, fetch);
                })
        .method("CVmessageDataFetchIfNotAvailable:newDocumentID:",
                [](MFLibraryMessage* self, bool fetch, std::string documentID) {
                    return objc::send<std::string>(
                        self, "_CVmessageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:", false, documentID,
                        fetch);
                })
        .method("corvaneMessageDataIncludingFromSpace:",
                [](MFLibraryMessage* self, bool fromSpace) { return corvaneMessageData(self, fromSpace); })
        .method("_CVmessageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:",
                [](MFLibraryMessage* self, bool fromSpace, std::string documentID, bool fetch) {
                    return messageData(self, fromSpace, documentID, fetch);
                })
        .protocol("MFLibraryMessage_CV_10_11", {"-CVmessageDataIncludingFromSpace:newDocumentID:"})
        .protocol("MFLibraryMessage_CV_10_12", {"-CVmessageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:"})
        .protocol("MFLibraryMessage_CV_10_13", {"-CVmessageDataFetchIfNotAvailable:newDocumentID:"});
}
