/*
 * Keeps the host's answers for reply look-ups as associated objects and serves them through
 * runtime methods. The setters write a value under the address of a key, and the registered
 * methods read it back through one template, so a value never set comes out as a default.
 * Registration has to run before these methods can be reached by selector, while the setters don't
 * depend on it. The message-id method instead works out its answer from the header text on each
 * call.
 */
#include "platform/mail/MCMessageReplies.h"

#include <any>

#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

// Associated-object keys of the values below.
const char kDateReceivedKey = 0;
// The address is the key and the zero is never read, so each value needs a constant of its own.
const char kGmailLabelsKey = 0;
const char kAccountKey = 0;
const char kAllMailKey = 0;
const char kInboxesKey = 0;
const char kSentKey = 0;

// T must be the type the setter stored under the key, such as a weak_ptr for the account; the
// fallback covers an object that has no value yet.
template <class T>
T stored(const objc::Object* object, const void* key, T fallback = T{}) {
    return objc::associatedValue<T>(object, key).value_or(std::move(fallback));
}

using objc::addMethod;

}  // namespace

std::string firstMessageIDOfValue(const std::string& value) {
    const auto open = value.find('<');
    // The search for '>' starts at the '<', so "a> <b@c> <d@e>" gives "<b@c>"; a '<' that is never
    // closed falls through to the trimming.
    if (open != std::string::npos) {
        const auto close = value.find('>', open);
        if (close != std::string::npos) return value.substr(open, close - open + 1);
    }
    const auto first = value.find_first_not_of(" \t\r\n");
    // Text of blanks alone has to leave here, because substr would throw for a start of npos.
    if (first == std::string::npos) return "";
    return value.substr(first, value.find_last_not_of(" \t\r\n") - first + 1);
}

void registerReplyLookupMethods() {
    static const bool registered = [] {
        // Comes first because the loop below looks the header classes up by name.
        MCMessageHeaders::registerClasses();
        for (const char* name : {"MCMessageHeaders", "MessageHeaders"}) {
            objc::Class headers = objc::objc_getClass(name);
            if (!headers) continue;
            addMethod(headers, "firstMessageIDForKey:", [](MCMessageHeaders* self, std::string key) {
                requireHostOS("firstMessageIDForKey:", 10);
                return firstMessageIDOfValue(self->firstHeaderForKey(key));
            });
        }
        objc::Class message = MCMessage::cls();
        addMethod(message, "dateReceived", [](MCMessage* self) { return stored<ns::Date>(self, &kDateReceivedKey); });
        addMethod(message, "gmailLabels",
                  [](MCMessage* self) { return stored<std::vector<std::string>>(self, &kGmailLabelsKey); });
        objc::Class mailbox = MFMailbox::cls();
        // lock() gives null both when no account was set and when the account has been destroyed
        // since.
        addMethod(mailbox, "account",
                  [](MFMailbox* self) { return stored<std::weak_ptr<MFMailAccount>>(self, &kAccountKey).lock(); });
        addMethod(mailbox, "isAllMailMailbox", [](MFMailbox* self) { return stored<bool>(self, &kAllMailKey); });
        objc::Class account = MFMailAccount::cls();
        addMethod(account, "inboxMailboxes",
                  [](MFMailAccount* self) { return stored<MailboxList>(self, &kInboxesKey); });
        addMethod(account, "sentMessagesMailboxes",
                  [](MFMailAccount* self) { return stored<MailboxList>(self, &kSentKey); });
        return true;
    }();
    (void)registered;
}

AccountRef makeAccount() { return objc::createInstance<MFMailAccount>(MFMailAccount::cls()); }

void setDateReceived(const MessageRef& message, ns::Date date) {
    if (message) objc::objc_setAssociatedObject(message.get(), &kDateReceivedKey, date);
}

void setGmailLabels(const MessageRef& message, std::vector<std::string> labels) {
    if (message) objc::objc_setAssociatedObject(message.get(), &kGmailLabelsKey, std::move(labels));
}

void setMailboxAccount(const MailboxRef& mailbox, const AccountRef& account) {
    // Weak: the account holds its mailboxes, so a strong back reference would keep both for ever.
    if (mailbox) objc::objc_setAssociatedObject(mailbox.get(), &kAccountKey, std::weak_ptr<MFMailAccount>(account));
}

void setAllMailMailbox(const MailboxRef& mailbox, bool isAllMail) {
    if (mailbox) objc::objc_setAssociatedObject(mailbox.get(), &kAllMailKey, isAllMail);
}

void setAccountMailboxes(const AccountRef& account, MailboxList inboxes, MailboxList sent) {
    if (!account) return;
    objc::objc_setAssociatedObject(account.get(), &kInboxesKey, std::move(inboxes));
    objc::objc_setAssociatedObject(account.get(), &kSentKey, std::move(sent));
}

}  // namespace mail
