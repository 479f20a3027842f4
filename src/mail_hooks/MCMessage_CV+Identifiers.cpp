/*
 * Adds methods to the host's message class at run time and offers typed functions that call them.
 * CVInstallMessageIdentifiers has to run first; after that the functions in CVMessageIdentifiers
 * reach the methods by message send, and the methods forward to the helpers in the anonymous
 * namespace. Host methods that differ between releases are probed for or chosen by CV_OSVersion().
 * The two cached identifiers share one lock and are kept as associated objects on the message, so
 * each stays as it was when first asked for.
 */
#include "src/mail_hooks/MCMessage_CV+Identifiers.h"

#include <cstdio>
#include <mutex>

#include "platform/foundation/Date.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"

namespace {

// Associated-object keys.
const char kUniqueIDKey = 0;           // "CorvaneUniqueIdentifier"
// The variables serve as keys by their address alone, so each stored value needs a variable of its
// own, though all hold zero.
const char kUniqueIDMessageIDKey = 0;  // "CVUID_MessageID": the messageID the unique id was made for
const char kCountIDKey = 0;            // "CorvaneMessageCountIdentifier"
// Holds an ns::Value, unlike the strings under the other keys; reading it with another type
// through stored() would find nothing.
const char kDescendentKey = 0;         // "CVdescendentLibraryId"

// A 64-bit pointer needs at most 19 bytes here: "0x", 16 digits and the ending zero. The text
// tells objects apart only while they are alive.
std::string address(const objc::Object* object) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<const void*>(object));
    return text;
}

bool answers(objc::Object* self, const char* selector) { return objc::respondsToSelector(self, selector); }

// Gives null when the host class lacks the method, so the identifiers and descriptions work
// without a record too.
CorvaneDataRef recordOf(objc::Object* self) {
    return answers(self, "corvaneData") ? objc::send<CorvaneDataRef>(self, "corvaneData") : nullptr;
}

// The first n characters (code points) of UTF-8 text; a character is never cut.
std::string firstCharacters(const std::string& text, size_t n) {
    // Each round steps over one lead byte and then over its continuation bytes (10xxxxxx). For
    // "Größe" and n = 3 the position goes 1, 2, 4, so "Grö" comes back as four bytes. A text
    // shorter than n is returned whole.
    size_t at = 0;
    for (size_t count = 0; at < text.size() && count < n; ++count) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

// Reads a value stored under a key while holding no lock of the message: associated objects
// carry their own.
template <class T>
std::optional<T> stored(objc::Object* self, const char* key) {
    // The pointer form of any_cast gives null for an empty value or another type instead of
    // throwing, so both read as absent.
    auto value = objc::objc_getAssociatedObject(self, key);
    if (auto* v = std::any_cast<T>(&value)) return *v;
    return std::nullopt;
}

// Held while the host and the record are asked. Neither countIdentifier nor uniqueID may therefore
// be called, even indirectly, from the other or from those calls: the mutex is not recursive.
std::mutex gIdentifierLock;  // makes each cached identifier once

// The first answer is final: if only the address was available then, a digest that appears later
// is not used. Messages with the same digest share one identifier, while the address keeps those
// without any id apart. The result is never empty.
std::string countIdentifier(mail::MCMessage* self) {
    std::lock_guard guard(gIdentifierLock);
    if (auto cached = stored<std::string>(self, &kCountIDKey)) return *cached;
    std::string id;
    if (answers(self, "messageIDHeaderDigest")) id = objc::send<std::string>(self, "messageIDHeaderDigest");
    if (id.empty() && answers(self, "messageID")) id = objc::send<std::string>(self, "messageID");
    if (id.empty()) id = address(self);
    objc::objc_setAssociatedObject(self, &kCountIDKey, std::any(id));
    return id;
}

// A Gmail id of 0 means there is none; 123 gives "GM123". An empty messageID is cached like any
// other, because stored() tells an empty string from no value, so later calls do not try again.
std::string uniqueID(mail::MCMessage* self) {
    std::lock_guard guard(gIdentifierLock);
    if (auto cached = stored<std::string>(self, &kUniqueIDKey)) return *cached;
    const std::string messageID = answers(self, "messageID") ? objc::send<std::string>(self, "messageID") : "";
    auto record = recordOf(self);
    std::string id = record && record->gmailMsgID() != 0 ? "GM" + std::to_string(record->gmailMsgID()) : messageID;
    objc::objc_setAssociatedObject(self, &kUniqueIDKey, std::any(id));
    // Kept beside the unique id even when that came from the Gmail number, and left unset when the
    // host has no messageID.
    if (answers(self, "messageID")) objc::objc_setAssociatedObject(self, &kUniqueIDMessageIDKey, std::any(messageID));
    return id;
}

// An empty result means the host lacks the method or gave no address. The calendar code relies on
// this when it decides whether an item gets a link.
std::string urlString(mail::MCMessage* self) {
    const char* selector = CV_OSVersion() <= 8 ? "URL" : "URLString";
    return answers(self, selector) ? objc::send<std::string>(self, selector) : "";
}

// Each mask bit adds one part, in the order of the code and not of the bits. Mask 0 gives only
// class and address. Mask 0x3 with library id 42 and subject "Hello world" adds " | #42 |Subject:
// Hello..." before the closing bracket.
std::string describe(mail::MCMessage* self, int64_t mask) {
    std::string out = "<" + std::string(objc::class_getName(objc::object_getClass(self))) + ": " + address(self);
    if ((mask & 0x2) && answers(self, "libraryID"))
        out += " | #" + std::to_string(static_cast<int64_t>(objc::send<uint64_t>(self, "libraryID")));
    if ((mask & 0x200) && answers(self, "mailbox")) {
        auto mailbox = objc::send<mail::MailboxRef>(self, "mailbox");
        out += " |mbox: " + (mailbox ? mailbox->displayName() : std::string("(null)"));
    }
    // The dots are added even when the whole subject fits in five characters.
    if (mask & 0x1) out += " |Subject: " + firstCharacters(self->subject(), 5) + "...";
    // Prefers the host's own answers and falls back on the flag bits. The words are joined without
    // a space, so a deleted message that was read shows "DeletedRead".
    if (mask & 0x800) {
        const bool deleted = answers(self, "isDeleted") ? objc::send<bool>(self, "isDeleted")
                                                        : (self->messageFlags() & mail::kMessageFlagDeleted) != 0;
        const bool read = answers(self, "isRead") ? objc::send<bool>(self, "isRead") : (self->messageFlags() & 1) != 0;
        out += std::string(" |Status: ") + (deleted ? "Deleted" : "") + (read ? "Read" : "Unread");
    }
    if (mask & 0x8)
        out += " |IDDigest: " +
               (answers(self, "messageIDHeaderDigest") ? objc::send<std::string>(self, "messageIDHeaderDigest") : "");
    // This bit may create and cache the identifier, and it takes gIdentifierLock, so the
    // description must not be asked for while that lock is held.
    if (mask & 0x400) out += " |CountID: " + countIdentifier(self);
    // The record is fetched once, and only when one of the four parts that need it is wanted.
    if (mask & (0x40 | 0x100 | 0x80 | 0x20)) {
        auto record = recordOf(self);
        if (mask & 0x40) {
            std::string joined;
            // Kept in a variable: a range over *record->keywords() would outlive its temporary.
            if (const auto keywords = record ? record->keywords() : std::nullopt)
                for (const auto& k : *keywords) joined += (joined.empty() ? "" : ", ") + k;
            out += " |Keywords: " + joined;
        }
        if (mask & 0x100) out += " |Project: " + (record ? record->project().value_or("(null)") : "(null)");
        if (mask & 0x80) {
            auto due = record ? record->tickleDate() : std::nullopt;
            out += " |Tickle: " + (due ? ns::formatDate(*due, "yyyy-MM-dd HH:mm:ss Z") : std::string("(null)"));
        }
        if (mask & 0x20) {
            std::string json = record ? record->jsonRepresentationForSaveFormat(0).value_or("") : "";
            // Line breaks in the JSON become blanks, which keeps the description on one line.
            for (char& c : json)
                if (c == '\n') c = ' ';
            out += " |Corvane: " + json;
        }
    }
    return out + ">";
}

// Has no mask and shows the full subject. A missing library id or record shows as 0, a missing
// mailbox as "(null)".
std::string describeWithMailboxAndTagCount(mail::MCMessage* self) {
    const int64_t libraryID =
        answers(self, "libraryID") ? static_cast<int64_t>(objc::send<uint64_t>(self, "libraryID")) : 0;
    const auto record = recordOf(self);
    std::string mailboxName = "(null)";
    if (answers(self, "mailbox"))
        if (auto mailbox = objc::send<mail::MailboxRef>(self, "mailbox")) mailboxName = mailbox->displayName();
    return "LibraryMessage: " + address(self) + ", id: " + std::to_string(libraryID) +
           ", uid: " + std::to_string(self->storedUID()) + ", subj: " + self->subject() +
           ", tagsCount: " + std::to_string(record ? record->count() : 0) + ", Mailbox: " + mailboxName;
}

// Adds the method, or replaces it if the class already has it. The type encoding comes from the
// lambda's signature, so its parameter and return types are what callers must name in objc::send.
template <class F>
void put(objc::Class cls, const char* selector, F f) {
    objc::class_replaceMethod(cls, objc::sel_registerName(selector), objc::imp(f), objc::typeEncodingOf(f));
}

// A missing class ends the installation quietly. As std::call_once counts that as done, the first
// call has to come after the host class is loaded.
void installOnce() {
    objc::Class message = CVclassFromName("MCMessage");
    if (!message) return;
    using M = mail::MCMessage;
    put(message, "descriptionWithDetails:", [](M* self, int64_t mask) { return describe(self, mask); });
    put(message, "descriptionWithMailBoxAndTagCount", [](M* self) { return describeWithMailboxAndTagCount(self); });
    put(message, "corvaneUniqueID", [](M* self) { return uniqueID(self); });
    put(message, "messageCountIdentifier", [](M* self) { return countIdentifier(self); });
    put(message, "_CV_URLString", [](M* self) { return urlString(self); });
    // Goes through the other method, so replacing _CV_URLString changes both.
    put(message, "messageUrl", [](M* self) { return objc::send<std::string>(self, "_CV_URLString"); });
    put(message, "_CVmessageInfoDictionary", [](M* self) {
        ns::Dictionary info;
        info["subject"] = ns::Value(answers(self, "subjectNotIncludingReAndFwdPrefix")
                                        ? objc::send<std::string>(self, "subjectNotIncludingReAndFwdPrefix")
                                        : self->subject());
        info["sender"] = ns::Value(answers(self, "sender") ? objc::send<std::string>(self, "sender") : "");
        std::string url;
        // Both branches use the form that does not fetch, so building the dictionary starts no
        // download; an unknown address is entered as an empty string.
        if (CV_OSVersion() < 12) {
            if (answers(self, "_URLFetchIfNotAvailable:"))
                url = objc::send<std::string>(self, "_URLFetchIfNotAvailable:", false);
        } else if (answers(self, "URLStringIfAvailable")) {
            url = objc::send<std::string>(self, "URLStringIfAvailable");
        }
        info["message-url"] = ns::Value(url);
        info["gmailMessage"] =
            ns::Value(answers(self, "isGMailIMAPmessage") && objc::send<bool>(self, "isGMailIMAPmessage"));
        // The only key that can be missing; the other four are always entered.
        if (answers(self, "dateReceived")) {
            // The host answers a date (the reply look-ups read it the same way).
            info["date"] = ns::Value(objc::send<ns::Date>(self, "dateReceived"));
        }
        return info;
    });
    // Zero stands for "no copy" and stores an empty value, which the reader below turns back into
    // 0.
    put(message, "set_cvDescendentLibraryId:", [](M* self, uint64_t libraryID) {
        if (libraryID == 0)
            objc::objc_setAssociatedObject(self, &kDescendentKey, std::any());
        else
            objc::objc_setAssociatedObject(self, &kDescendentKey, std::any(ns::Value(static_cast<int64_t>(libraryID))));
    });
    put(message, "_cvDescendentLibraryId", [](M* self) {
        // Stored as a signed number; read back as the unsigned id it was.
        auto value = stored<ns::Value>(self, &kDescendentKey);
        // The cast undoes the one made on storing: an id of 2^63 or more is held as a negative
        // number and comes back unchanged.
        return value ? static_cast<uint64_t>(value->asInteger()) : uint64_t{0};
    });
    // The releases differ in method name and argument order. From 12 on, fetching is switched off
    // explicitly; from 13 on, the host method takes no such choice for the "From" line, so
    // fromSpace has no effect there.
    put(message, "cvMessageDataIncludingFromSpace:", [](M* self, bool fromSpace) {
        const int64_t os = CV_OSVersion();
        if (os >= 13)
            return objc::send<std::string>(self, "messageDataFetchIfNotAvailable:newDocumentID:", false, std::string());
        if (os == 12)
            return objc::send<std::string>(self, "messageDataIncludingFromSpace:newDocumentID:fetchIfNotAvailable:",
                                           fromSpace, std::string(), false);
        return objc::send<std::string>(self, "messageDataIncludingFromSpace:newDocumentID:", fromSpace, std::string());
    });
    put(message, "cvHeaderData", [](M* self) {
        if (CV_OSVersion() >= 13)
            return objc::send<std::string>(self, "headerDataFetchIfNotAvailable:allowPartial:", false, false);
        return objc::send<std::string>(self, "headerData");
    });
    using HeadersRef = std::shared_ptr<mail::MCMessageHeaders>;
    put(message, "cvHeaders", [](M* self) {
        if (CV_OSVersion() >= 13) return objc::send<HeadersRef>(self, "headersFetchIfNotAvailable:", false);
        return objc::send<HeadersRef>(self, "headers");
    });
    // From 13 on this sends the same message as cvHeaders; only older releases tell the two apart.
    put(message, "cvHeadersIfAvailable", [](M* self) {
        if (CV_OSVersion() >= 13) return objc::send<HeadersRef>(self, "headersFetchIfNotAvailable:", false);
        return objc::send<HeadersRef>(self, "headersIfAvailable");
    });
}

}  // namespace

void CVInstallMessageIdentifiers() {
    // The tag mailboxes add a shorter description first; this one replaces it.
    CVInstallMailboxExtensions();
    // Guards only the methods of this file; the call above runs every time. Threads that arrive
    // during the first installation wait until it is finished.
    static std::once_flag once;
    std::call_once(once, installOnce);
}

namespace CVMessageIdentifiers {
// These wrappers need the methods installed, and the type named in each send has to match what the
// installed lambda returns.
std::string descriptionWithDetails(const mail::MessageRef& m, int64_t mask) {
    return objc::send<std::string>(m, "descriptionWithDetails:", mask);
}
std::string corvaneUniqueID(const mail::MessageRef& m) { return objc::send<std::string>(m, "corvaneUniqueID"); }
std::string messageCountIdentifier(const mail::MessageRef& m) {
    return objc::send<std::string>(m, "messageCountIdentifier");
}
ns::Dictionary messageInfoDictionary(const mail::MessageRef& m) {
    return objc::send<ns::Dictionary>(m, "_CVmessageInfoDictionary");
}
void setDescendentLibraryId(const mail::MessageRef& m, uint64_t id) { objc::send(m, "set_cvDescendentLibraryId:", id); }
uint64_t descendentLibraryId(const mail::MessageRef& m) { return objc::send<uint64_t>(m, "_cvDescendentLibraryId"); }
std::string messageData(const mail::MessageRef& m, bool fromSpace) {
    return objc::send<std::string>(m, "cvMessageDataIncludingFromSpace:", fromSpace);
}
std::string headerData(const mail::MessageRef& m) { return objc::send<std::string>(m, "cvHeaderData"); }
std::shared_ptr<mail::MCMessageHeaders> headers(const mail::MessageRef& m) {
    return objc::send<std::shared_ptr<mail::MCMessageHeaders>>(m, "cvHeaders");
}
std::shared_ptr<mail::MCMessageHeaders> headersIfAvailable(const mail::MessageRef& m) {
    return objc::send<std::shared_ptr<mail::MCMessageHeaders>>(m, "cvHeadersIfAvailable");
}
}  // namespace CVMessageIdentifiers
