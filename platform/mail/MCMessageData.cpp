#include <memory>

#include "platform/foundation/FileManager.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MessageFiles.h"
#include "platform/runtime/Implementation.h"
#include "platform/spotlight/MessageIndex.h"

namespace mail {

namespace {

// The header block through its empty line (LF or CR LF), or all the data when it has none. A copy
// of the block alone: the header objects made from it keep it, not the message's bytes.
std::string headerPart(MCMessage* message) {
    std::string data = message->storedMessageData();
    if (const auto end = headerBlockLength(data)) return data.substr(0, *end);
    return data;
}

template <class F>
void add(const char* selector, F f) {
    objc::class_addMethod(MCMessage::cls(), objc::sel_registerName(selector), objc::imp(f), objc::typeEncodingOf(f));
}

}  // namespace

void MCMessage::setMessageData(std::string data) {
    std::lock_guard guard(valuesLock_);
    data_ = std::move(data);
}

std::string MCMessage::storedMessageData() const {
    std::string path;
    {
        std::lock_guard guard(valuesLock_);
        if (!data_.empty() || filePath_.empty()) return data_;
        path = filePath_;
    }
    return messageBytesOfFile(path).value_or("");
}

void MCMessage::setMessageFilePath(std::string path) {
    std::lock_guard guard(valuesLock_);
    filePath_ = std::move(path);
}

std::string MCMessage::storedMessageFilePath() const {
    std::lock_guard guard(valuesLock_);
    return filePath_;
}

// Besides the data and header methods, on every release: isMessageContentsLocallyAvailable (bool)
// and stringForIndexingUpdatingBodyFlags: (bool) → the message's decoded text parts.
void registerMessageDataMethods() {
    static const bool done = [] {
        MCMessageHeaders::registerClasses();
        add("messageDataFetchIfNotAvailable:newDocumentID:", [](MCMessage* self, bool, std::string) {
            requireHostOS("messageDataFetchIfNotAvailable:newDocumentID:", 13);
            return self->storedMessageData();
        });
        add("messageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:",
            [](MCMessage* self, bool, std::string, bool) {
                requireHostOS("messageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:", 12, 12);
                return self->storedMessageData();
            });
        add("messageDataIncludingFromSpace:newDocumentID:", [](MCMessage* self, bool, std::string) {
            requireHostOS("messageDataIncludingFromSpace:newDocumentID:", 8, 11);
            return self->storedMessageData();
        });
        // Whether the whole message is here without asking the server: its data is held or its
        // message file is on disk.
        add("isMessageContentsLocallyAvailable", [](MCMessage* self) {
            const std::string path = self->storedMessageFilePath();
            return (!path.empty() && ns::fileExists(path)) || !self->storedMessageData().empty();
        });
        // The text the host indexes a message by: its decoded text parts (quoted-printable and
        // base64 undone, HTML tags left out), as the system's index keeps them. The body flags
        // the host would update are not kept here.
        add("stringForIndexingUpdatingBodyFlags:",
            [](MCMessage* self, bool) { return spotlight::messageTextOfEmlx(self->storedMessageData()).body; });
        add("headerData", [](MCMessage* self) {
            requireHostOS("headerData", 8, 12);
            return headerPart(self);
        });
        add("headerDataFetchIfNotAvailable:allowPartial:", [](MCMessage* self, bool, bool) {
            requireHostOS("headerDataFetchIfNotAvailable:allowPartial:", 13);
            return headerPart(self);
        });
        add("headers", [](MCMessage* self) {
            requireHostOS("headers", 8, 12);
            return MCMessageHeaders::withHeaderData(headerPart(self));
        });
        add("headersIfAvailable", [](MCMessage* self) {
            requireHostOS("headersIfAvailable", 8, 12);
            return MCMessageHeaders::withHeaderData(headerPart(self));
        });
        add("headersFetchIfNotAvailable:", [](MCMessage* self, bool) {
            requireHostOS("headersFetchIfNotAvailable:", 13);
            return MCMessageHeaders::withHeaderData(headerPart(self));
        });
        return true;
    }();
    (void)done;
}

std::string messageDataOf(const std::shared_ptr<MCMessage>& message) {
    if (!message) return "";
    registerMessageDataMethods();
    const int os = hostOSMinorVersion();
    if (os >= 13)
        return objc::send<std::string>(message, "messageDataFetchIfNotAvailable:newDocumentID:", false, std::string());
    if (os == 12)
        return objc::send<std::string>(
            message, "messageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:", false, std::string(), false);
    return objc::send<std::string>(message, "messageDataIncludingFromSpace:newDocumentID:", false, std::string());
}

}  // namespace mail
