// Tag inheritance for replies: the In-Reply-To id of a message, the prior messages it answers in the
// host library, the best of them for a rule's context, and the tag dictionary a reply inherits (for
// an Exchange reply whose prior message is gone from the library, the pending-tag file written
// when it was sent). Methods of the provider "MCMessage_CV".

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMailbox.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/CVPendingTagFiles.h"
#include "src/mail_hooks/MCMessage_CV+Identifiers.h"
#include "src/mail_hooks/MCMessage_CV.h"

namespace {

using mail::MCMessage;
using mail::MessageList;
using mail::MessageRef;

// A registered selector is the same pointer for the same name throughout the process, which makes
// it usable as a key without a variable of its own.
const void* bestPriorMessageKey() { return objc::sel_registerName("bestPriorMessage"); }
const void* ancestorTagsKey() { return objc::sel_registerName("ancestorMessageTagDictionary"); }

// "<", ">" and carriage returns off both ends; blanks and line feeds too, which header parsing
// leaves behind when a field is folded.
std::string trimmedID(const std::string& text) {
    // For example " <a@b>\r\n" becomes "a@b". Text made only of these characters gives an empty
    // string, and after that check the search from the end always finds something.
    const char* const cut = "<>\r\n \t";
    const auto first = text.find_first_not_of(cut);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(cut) - first + 1);
}

// Before 10 the plain header text is read, which may still have its angle brackets; inReplyToID
// and messageIDOf trim the result for that reason.
std::string firstIDOf(const std::shared_ptr<mail::MCMessageHeaders>& headers, const std::string& key) {
    if (!headers) return "";
    if (CV_OSVersion() >= 10) return objc::send<std::string>(headers, "firstMessageIDForKey:", key);
    return objc::send<std::string>(headers, "firstHeaderForKey:", key);
}

// Gives a trimmed id that is never empty, or nothing. A message whose data is not at hand is given
// up at once, with a line in the log.
std::optional<std::string> inReplyToID(MCMessage* self) {
    const MessageRef message = cvhooks::messageRefOf(self);
    if (objc::send<std::string>(self, "cvMessageDataIncludingFromSpace:", false).empty()) {
        CVNSLog("Could not get In-Reply-To header for Message: " +
                CVMessageIdentifiers::descriptionWithDetails(message, 0));
        return std::nullopt;
    }
    std::string id;
    const std::string headerBytes = objc::send<std::string>(self, "cvHeaderData");
    // The parse here only tests whether the bytes form a header block; the id itself is read from
    // the message's own headers. Without a usable block the store is asked, if it knows how.
    if (!headerBytes.empty() && mail::MCMessageHeaders::withHeaderData(headerBytes, true)) {
        id = firstIDOf(objc::send<std::shared_ptr<mail::MCMessageHeaders>>(self, "cvHeaders"), "in-reply-to");
    } else {
        auto store = objc::respondsToSelector(self, "messageStore")
                         ? objc::send<std::shared_ptr<objc::Object>>(self, "messageStore")
                         : nullptr;
        if (!store || !objc::respondsToSelector(store, "fetchInReplyToHeaderForMessage:")) {
            CVLog("logInheritTags", "no header block and no store fetch for the In-Reply-To header");
            return std::nullopt;
        }
        id = objc::send<std::string>(store, "fetchInReplyToHeaderForMessage:", message);
    }
    id = trimmedID(id);
    // Stops allPriorMessages from searching the library with an empty id.
    if (id.empty()) return std::nullopt;
    return id;
}

// The message's own Message-ID, read from its header block (made from its header bytes when the
// block has no keys), trimmed as the In-Reply-To id is.
std::string messageIDOf(const MessageRef& message) {
    auto headers = objc::send<std::shared_ptr<mail::MCMessageHeaders>>(message, "cvHeaders");
    if (!headers || objc::send<std::vector<std::string>>(headers, "allHeaderKeys").empty()) {
        const std::string bytes = objc::send<std::string>(message, "cvHeaderData");
        if (!bytes.empty()) headers = mail::MCMessageHeaders::withHeaderData(bytes);
    }
    // Without headers this is an empty string, which never equals the id looked for, so such a
    // candidate is dropped by allPriorMessages.
    return trimmedID(firstIDOf(headers, "message-id"));
}

std::optional<MessageList> allPriorMessages(MCMessage* self) {
    auto id = objc::send<std::optional<std::string>>(self, "inReplyToIDHeader");
    if (!id) return std::nullopt;
    const auto found = mail::LibraryMessages::messagesWithMessageIDHeader(*id);
    MessageList kept;
    for (const auto& candidate : found) {
        if (!candidate || objc::send<bool>(candidate, "isDeleted")) continue;
        // The library's match may be looser than the id itself.
        if (messageIDOf(candidate) != *id) continue;
        kept.push_back(candidate);
    }
    if (kept.empty()) return std::nullopt;
    // Oldest first, and bestPriorMessage depends on it: it takes the last entry as the newest and
    // walks backwards. Messages with equal dates keep the library's order.
    std::stable_sort(kept.begin(), kept.end(), [](const MessageRef& a, const MessageRef& b) {
        return objc::send<ns::Date>(a, "dateReceived") < objc::send<ns::Date>(b, "dateReceived");
    });
    return kept;
}

bool contains(const mail::MailboxList& list, const mail::MailboxRef& mailbox) {
    return mailbox && std::find(list.begin(), list.end(), mailbox) != list.end();
}

MessageRef bestPriorMessage(MCMessage* self, int32_t context) {
    // When the message has this method, its answer is used as it is, without the cache or the
    // mailbox search.
    if (objc::respondsToSelector(self, "bkoBestPriorMessageForContext:"))
        return objc::send<MessageRef>(self, "bkoBestPriorMessageForContext:", context);
    if (auto cached = objc::associatedValue<MessageRef>(self, bestPriorMessageKey()); cached && *cached) return *cached;
    auto candidates = objc::send<std::optional<MessageList>>(self, "_CVallPriorMessages");
    // Finding nothing is not cached, so a prior message that reaches the library later can still
    // be found.
    if (!candidates || candidates->empty()) return nullptr;
    const bool sent = context == 1;
    const std::string label = sent ? "\\Sent" : "\\Inbox";
    // The newest candidate is the fallback when none lies in a preferred mailbox.
    MessageRef best = candidates->back();
    // Goes from newest to oldest and stops at the first match. With candidates from Monday in the
    // inbox, and Tuesday and Wednesday elsewhere, a context other than 1 chooses Monday's although
    // it is the oldest.
    for (auto it = candidates->rbegin(); it != candidates->rend(); ++it) {
        auto mailbox = mail::LibrarySearch::mailbox(*it);
        if (!mailbox) continue;
        auto account = objc::send<mail::AccountRef>(mailbox, "account");
        mail::MailboxList preferred;
        if (account)
            preferred = objc::send<mail::MailboxList>(account, sent ? "sentMessagesMailboxes" : "inboxMailboxes");
        bool labelled = false;
        // In an all-mail mailbox the mailbox itself does not tell where the message belongs, so
        // its Gmail labels are asked instead.
        if (objc::send<bool>(mailbox, "isAllMailMailbox")) {
            auto labels = objc::send<std::vector<std::string>>(*it, "gmailLabels");
            labelled = std::find(labels.begin(), labels.end(), label) != labels.end();
        }
        if (contains(preferred, mailbox) || labelled) {
            best = *it;
            break;
        }
    }
    // The cached reference keeps the chosen message alive as long as it stays attached to this
    // one.
    objc::objc_setAssociatedObject(self, bestPriorMessageKey(), best);
    return best;
}

// A pending-tag file's dictionary: only a regular file, opened without following a link, within
// the property-list size limit.
std::optional<ns::Dictionary> readPendingTagFile(const std::string& path) {
    auto bytes = CVReadPendingTagFile(path);
    auto plist = bytes && !bytes->empty() ? ns::propertyListFromData(std::string_view(*bytes)) : std::nullopt;
    // An empty file, one that cannot be parsed and one that is not a dictionary all count as no
    // tags, so the caller goes on to the next path.
    if (!plist || !plist->isDictionary()) return std::nullopt;
    return plist->asDictionary();
}

// Applies only to the host's Exchange messages. The first path that yields a dictionary wins, and
// the files are only read here, not removed.
std::optional<ns::Dictionary> exchangeDeliveryTags(MCMessage* self) {
    objc::Class exchange = CVclassFromName("MFEWSMessage");
    if (!exchange || !objc::class_isSubclassOf(objc::object_getClass(self), exchange)) return std::nullopt;
    auto headers = objc::send<std::shared_ptr<mail::MCMessageHeaders>>(self, "cvHeaders");
    const std::string inReplyTo = firstIDOf(headers, "in-reply-to");
    if (inReplyTo.find('@') == std::string::npos)
        CVNSLog("Corvane: Could not find uuid portion of message-id, using full id instead: " + inReplyTo + " ");
    // The shared naming never names a file outside the delivery folder: the whole id's file
    // first, then the one named by its local part.
    for (const std::string& path : CVPendingTagFileReadPathsForMessageID(inReplyTo))
        if (auto tags = readPendingTagFile(path)) return tags;
    return std::nullopt;
}

// A prior message decides alone: if it has no record, nothing is inherited and the pending-tag
// files are not tried. They are read only when no prior message was found.
ns::Dictionary ancestorTags(MCMessage* self, int32_t context) {
    if (auto cached = objc::associatedValue<ns::Dictionary>(self, ancestorTagsKey())) return *cached;
    std::optional<ns::Dictionary> tags;
    if (auto prior = objc::send<MessageRef>(self, "cvBestPriorMessageForContext:", context)) {
        if (auto record = cvhooks::corvaneData(prior.get())) tags = record->dictionaryRepresentation();
    } else {
        tags = exchangeDeliveryTags(self);
    }
    CVLog("logInheritTags", "tags to inherit found: %s", tags ? "yes" : "no");
    ns::Dictionary result = tags.value_or(ns::Dictionary{});
    // An empty result is cached too, so the search is not repeated for a message that inherits
    // nothing.
    objc::objc_setAssociatedObject(self, ancestorTagsKey(), result);
    return result;
}

}  // namespace

// The methods call one another by message send: the ancestor tags ask for the best prior message,
// that asks for all prior messages, and those ask for the In-Reply-To id. Replacing one method
// therefore affects those that build on it.
void MCMessage_CVAddReplyMethods(objc::ClassBuilder& provider) {
    provider.method("inReplyToIDHeader", [](MCMessage* self) { return inReplyToID(self); })
        .method("_CVallPriorMessages", [](MCMessage* self) { return allPriorMessages(self); })
        .method("cvBestPriorMessageForContext:",
                [](MCMessage* self, int32_t context) { return bestPriorMessage(self, context); })
        .method("originatingMessage",
                [](MCMessage* self) { return objc::send<MessageRef>(self, "cvBestPriorMessageForContext:", 3); })
        .method("_CVoriginatingMessage",
                [](MCMessage* self) { return objc::send<MessageRef>(self, "cvBestPriorMessageForContext:", 3); })
        .method("ancestorMessageTagDictionaryForContext:",
                [](MCMessage* self, int32_t context) { return ancestorTags(self, context); })
        .method("relatedTypeForMessage:", [](MCMessage* self, MessageRef other) -> int64_t {
            // The message itself gives 0, one in a mailbox of type 3 gives 1, and everything else
            // gives 2, including a null message or one without a mailbox.
            if (other.get() == self) return 0;
            auto mailbox = other ? mail::LibrarySearch::mailbox(other) : nullptr;
            if (!mailbox) return 2;
            const int64_t type = CV_OSVersion() >= 12 ? mailbox->mailboxType() : mailbox->type();
            return type == 3 ? 1 : 2;
        });
}
