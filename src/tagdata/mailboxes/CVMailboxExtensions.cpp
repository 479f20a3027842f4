/*
 * Lets the tag code use additions on host mailboxes, criteria and messages without linking to
 * them, by sending selectors by name. CVInstallMailboxExtensions registers one provider class and
 * adds its description method to the host's message class, once per process. The CVMailboxCalls
 * functions go through sendIfAnswered, which turns an absent receiver or selector into a default
 * value, and some then fall back to the host's own selectors. MCMessage_CV sends unchecked, so its
 * selector must be in place before it is called.
 */
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/tagdata/CorvaneData.h"

namespace {

// Parts are appended in a fixed order, whatever else the mask holds, and unknown bits are ignored.
// Mask 0x82 (0x80 + 0x2) for a message with id 42 and no follow-up date gives "<MCMessage: 0x... |
// #42 |Tickle: (null)>".
std::string describe(mail::MCMessage* self, uint64_t mask) {
    char head[64];
    std::snprintf(head, sizeof head, "%p", static_cast<void*>(self));
    std::string out = "<" + objc::class_getName(objc::object_getClass(self)) + ": " + head;
    if (mask & kCVMessageDetailSubject) out += " |Subject: " + self->subject() + "...";
    if (mask & kCVMessageDetailLibraryID) out += " | #" + self->messageID();
    if (mask & kCVMessageDetailTickle) {
        std::string date = "(null)";
        // The tag record comes from the host message hooks, when they are installed.
        if (objc::respondsToSelector(self, "corvaneData")) {
            // The selector is matched by name only, so the method found may have another
            // signature. That mismatch is swallowed and the date stays "(null)"; other exceptions
            // still reach the caller.
            try {
                auto record = objc::send<std::shared_ptr<CorvaneData>>(self, "corvaneData");
                if (auto tickle = record ? record->tickleDate() : std::nullopt)
                    date = ns::formatDate(*tickle, "yyyy-MM-dd HH:mm:ss ZZZ");
            } catch (const objc::SignatureMismatch&) {}
        }
        out += " |Tickle: " + date;
    }
    if (mask & kCVMessageDetailMailbox) {
        auto box = objc::send<mail::MailboxRef>(self, "mailbox");
        out += " |mbox: " + (box ? box->displayName() : std::string("(null)"));
    }
    return out + ">";
}

// Written and read only inside the call_once block below, so it needs no lock of its own.
objc::Class gMessageProvider = nullptr;

void registerProviders() {
    mail::registerMailboxClasses();
    // "MCMessage_CV" itself is the message tag interface (src/mail_hooks); this provider only adds
    // the description that the mailbox code logs with, until the identifiers replace it.
    gMessageProvider =
        objc::ClassBuilder("MCMessage_CVMailboxDetails", CVSwizzle::cls())
            .method("descriptionWithDetails:",
                    [](mail::MCMessage* self, int64_t mask) { return describe(self, static_cast<uint64_t>(mask)); })
            .registerClass();
}

}  // namespace

void CVInstallMailboxExtensions() {
    static std::once_flag registered;
    // Threads that arrive during the first call wait here, so the method is installed when any
    // caller returns. If the block throws, the flag stays unset and the next call tries again.
    std::call_once(registered, [] {
        registerProviders();
        CVSwizzle::swizzleMethodsUsingProtocolsToClass(gMessageProvider, CVclassFromName("MCMessage"));
    });
}

namespace {
// The receiver may be an object or a class; for a class the selector is a class method. R() is the
// fallback: empty string, 0, false or null, so a caller can't tell a missing selector from a
// method that answered that value.
template <class R = void, class Receiver, class... A>
R sendIfAnswered(const Receiver& receiver, const char* selector, A... args) {
    if (!receiver || !objc::respondsToSelector(receiver, selector)) return R();
    return objc::send<R>(receiver, selector, args...);
}
}  // namespace

void CVMailboxCalls::cvSetIsSpotlightMailbox(const mail::MailboxRef& mailbox, bool smart) {
    sendIfAnswered(mailbox, "cvSetIsSpotlightMailbox:", smart);
}
std::string CVMailboxCalls::cvPersistentIdentifier(const mail::MailboxRef& mailbox) {
    if (!mailbox) return "";
    // An installed addition has the last word: even an empty answer from it is returned without
    // trying the host's ids.
    if (objc::respondsToSelector(mailbox, "cvPersistentIdentifier"))
        return objc::send<std::string>(mailbox, "cvPersistentIdentifier");
    // Only the branch from 10.12 on falls back to the uuid; on 10.11 an unanswered
    // persistentIdentifier yields an empty string.
    if (CV_OSVersion() < 12) return sendIfAnswered<std::string>(mailbox, "persistentIdentifier");
    auto id = sendIfAnswered<std::string>(mailbox, "persistentID");
    return id.empty() ? mailbox->uuid() : id;
}
bool CVMailboxCalls::cvIsSpotlightMailbox(const mail::MailboxRef& mailbox) {
    if (mailbox && objc::respondsToSelector(mailbox, "cvIsSpotlightMailbox"))
        return objc::send<bool>(mailbox, "cvIsSpotlightMailbox");
    // The host's selector changes at 13 here, not at 12 as for the persistent id, so 10.12 is
    // still asked isSmartMailbox. A null mailbox ends here too and gives false.
    return sendIfAnswered<bool>(mailbox, CV_OSVersion() < 13 ? "isSmartMailbox" : "isSpotlightMailbox");
}
void CVMailboxCalls::setCorvaneMailboxType(const mail::MailboxRef& mailbox, int64_t type) {
    sendIfAnswered(mailbox, "setCorvaneMailboxType:", type);
}
int64_t CVMailboxCalls::corvaneMailboxType(const mail::MailboxRef& mailbox) {
    return sendIfAnswered<int64_t>(mailbox, "corvaneMailboxType");
}
void CVMailboxCalls::setCorvaneMailboxUrlString(const mail::MailboxRef& mailbox, const std::string& address) {
    sendIfAnswered(mailbox, "setCorvaneMailboxUrlString:", address);
}
void CVMailboxCalls::removeMailboxUserInfoForMailboxesWithURLPrefix(const std::string& prefix,
                                                                    const mail::MailboxList& keepingMailboxes) {
    sendIfAnswered(CVclassFromName("MFMailbox"),
                   "removeMailboxUserInfoForMailboxesWithURLPrefix:keepingMailboxes:", prefix, keepingMailboxes);
}
void CVMailboxCalls::tagMailboxesWereRebuilt() {
    sendIfAnswered(CVclassFromName("MFMailbox"), "cvTagMailboxesWereRebuilt");
}

mail::CriterionRef MFMessageCriterion_CV::_CV_messageCriterionWithIdentifer(const std::string& identifier,
                                                                            int64_t qualifier,
                                                                            const std::string& expression) {
    objc::Class leafClass = CVclassFromName("MFMessageCriterion");
    // A null answer from an installed builder is treated like a missing one and leads to the
    // direct construction below.
    if (auto made = sendIfAnswered<mail::CriterionRef>(
            leafClass, "_CV_messageCriterionWithIdentifer:qualifier:expression:", identifier, qualifier, expression))
        return made;
    // Without the criterion builders installed, the same leaf made directly.
    auto criterion = leafClass ? objc::createInstance<mail::MFMessageCriterion>(leafClass) : nullptr;
    // Null when the host has no criterion class, so callers must be ready for a null leaf.
    if (!criterion) return criterion;
    criterion->setCriterionIdentifier(identifier);
    criterion->setQualifier(qualifier);
    criterion->setExpression(expression);
    return criterion;
}

std::string MCMessage_CV::descriptionWithDetails(const mail::MessageRef& message, uint64_t mask) {
    // The mask is cast because the provider's method takes int64_t; describe gets it back as
    // uint64_t with the same bits.
    return objc::send<std::string>(message, "descriptionWithDetails:", static_cast<int64_t>(mask));
}
