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

// Associated-object keys of what a tag mailbox keeps.
const char kTypeKey = 0;
const char kAddressKey = 0;

// The per-mailbox information of tag mailboxes, under the class's lock.
std::mutex gInfoLock;
std::map<std::string, ns::Dictionary> gInfo;

int64_t storedType(mail::MFMailbox* mailbox) {
    std::lock_guard guard(mailbox->mailboxLock());
    return objc::associatedValue<int64_t>(mailbox, &kTypeKey).value_or(0);
}

std::string prefixForType(int64_t type) {
    switch (type) {
        case kCVMailboxTypeKeyword:
            return "CVKeyword://";
        case kCVMailboxTypeProject:
            return "CVProject://";
        case kCVMailboxTypeTickle:
            return "CVTickle://";
        default:
            return "";
    }
}

std::string tagURLString(mail::MFMailbox* self) {
    const int64_t type = storedType(self);
    if (type < 1 || CVThread::corvaneThreadFlag("CVInitLibraryStore"))
        return objc::send<std::string>(self, "CVURLString");
    std::lock_guard guard(self->mailboxLock());
    if (auto stored = objc::associatedValue<std::string>(self, &kAddressKey)) return *stored;
    std::string address;
    if (type == kCVMailboxTypeCount)
        address = "CVCount://" + self->uuid();
    else if (auto prefix = prefixForType(type); !prefix.empty())
        address = prefix + self->displayName();
    else
        return objc::send<std::string>(self, "CVURLString");
    objc::objc_setAssociatedObject(self, &kAddressKey, address);
    return address;
}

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

// The mailbox provider replaces a host method, so it comes out again (CVUninstallMailboxExtensions):
// the host's own methods of the names it installed, as they were before.
std::mutex gInstallLock;
bool gMailboxInstalled = false;
std::map<objc::SEL, objc::IMP> gMailboxHostBefore[2];  // instance side, class side
std::vector<std::string> gMailboxExchanged[2];         // host selectors whose implementation was traded

objc::Class gMailboxProvider = nullptr;
objc::Class gCriterionProvider = nullptr;
objc::Class gMessageProvider = nullptr;

std::map<objc::SEL, objc::IMP> ownMethods(objc::Class cls) {
    std::map<objc::SEL, objc::IMP> methods;
    for (objc::Method m : objc::class_copyMethodList(cls))
        methods[objc::method_getName(m)] = objc::method_getImplementation(m);
    return methods;
}

void registerProviders() {
    mail::registerMailboxClasses();
    gMailboxProvider =
        objc::ClassBuilder("MFMailbox_CV", CVSwizzle::cls())
            .method("cvSetIsSpotlightMailbox:",
                    [](mail::MFMailbox* self, bool smart) {
                        if (CV_OSVersion() < 13) self->setValueForKey(ns::Value(smart), "isSmartMailbox");
                    })
            .method("cvPersistentIdentifier",
                    [](mail::MFMailbox* self) {
                        if (CV_OSVersion() < 12) return objc::send<std::string>(self, "persistentIdentifier");
                        auto id = objc::respondsToSelector(self, "persistentID")
                                      ? objc::send<std::string>(self, "persistentID")
                                      : std::string();
                        return id.empty() ? self->uuid() : id;
                    })
            .method("cvIsSpotlightMailbox",
                    [](mail::MFMailbox* self) {
                        return objc::send<bool>(self, CV_OSVersion() < 13 ? "isSmartMailbox" : "isSpotlightMailbox");
                    })
            .method("setCorvaneMailboxType:",
                    [](mail::MFMailbox* self, int64_t type) {
                        std::lock_guard guard(self->mailboxLock());
                        objc::objc_setAssociatedObject(self, &kTypeKey, type);
                    })
            .method("corvaneMailboxType", [](mail::MFMailbox* self) { return storedType(self); })
            .method("setCorvaneMailboxUrlString:",
                    [](mail::MFMailbox* self, std::string address) {
                        std::lock_guard guard(self->mailboxLock());
                        objc::objc_setAssociatedObject(self, &kAddressKey, address);
                    })
            .method("corvaneMailboxUrlString",
                    [](mail::MFMailbox* self) {
                        std::lock_guard guard(self->mailboxLock());
                        return objc::associatedValue<std::string>(self, &kAddressKey).value_or("");
                    })
            .method("CVURLString", [](mail::MFMailbox* self) { return tagURLString(self); })
            .classMethod("removeMailboxUserInfoForMailboxesWithURLPrefix:keepingMailboxes:",
                         [](objc::Class, std::string prefix, mail::MailboxList keeping) {
                             std::vector<std::string> kept;
                             for (const auto& m : keeping)
                                 if (m) kept.push_back(m->URLString());
                             std::lock_guard guard(gInfoLock);
                             std::erase_if(gInfo, [&](const auto& entry) {
                                 return entry.first.rfind(prefix, 0) == 0 &&
                                        std::find(kept.begin(), kept.end(), entry.first) == kept.end();
                             });
                         })
            .protocol("MFMailbox_CV", {"-CVURLString"})
            .registerClass();
    gCriterionProvider =
        objc::ClassBuilder("MFMessageCriterion_CV", CVSwizzle::cls())
            .classMethod("_CV_messageCriterionWithIdentifer:qualifier:expression:",
                         [](objc::Class self, std::string identifier, int64_t qualifier, std::string expression) {
                             auto criterion = objc::createInstance<mail::MFMessageCriterion>(self);
                             if (!criterion) return criterion;
                             criterion->setCriterionIdentifier(identifier);
                             criterion->setQualifier(qualifier);
                             criterion->setExpression(expression);
                             return criterion;
                         })
            .registerClass();
    // "MCMessage_CV" itself is the message tag interface (src/mail_hooks); this provider only adds
    // the description that the mailbox code logs with, until the identifiers replace it.
    gMessageProvider =
        objc::ClassBuilder("MCMessage_CVMailboxDetails", CVSwizzle::cls())
            .method("descriptionWithDetails:",
                    [](mail::MCMessage* self, int64_t mask) { return describe(self, static_cast<uint64_t>(mask)); })
            .registerClass();
}

// The criterion and message providers only add methods, which stay for the process (the message
// identifiers replace the description later).
void installAdditions() {
    CVSwizzle::swizzleMethodsUsingProtocolsToClass(gCriterionProvider, CVclassFromName("MFMessageCriterion"));
    CVSwizzle::swizzleMethodsUsingProtocolsToClass(gMessageProvider, CVclassFromName("MCMessage"));
}

}  // namespace

void CVInstallMailboxExtensions() {
    static std::once_flag registered;
    std::call_once(registered, registerProviders);
    {
        std::lock_guard guard(gInstallLock);
        if (!gMailboxInstalled) {
            objc::Class host = CVclassFromName("MFMailbox");
            for (int side : {0, 1}) {
                gMailboxHostBefore[side] =
                    host ? ownMethods(side ? objc::object_getClass(host) : host) : std::map<objc::SEL, objc::IMP>{};
                gMailboxExchanged[side].clear();
            }
            for (const auto& key : CVSwizzle::swizzleMethodsUsingProtocolsToClass(gMailboxProvider, host).swizzles)
                gMailboxExchanged[key[0] == '+' ? 1 : 0].push_back(key.substr(3));  // "-CVURLString" → "URLString"
            gMailboxInstalled = host != nullptr;
        }
    }
    static std::once_flag added;
    std::call_once(added, installAdditions);
}

void CVUninstallMailboxExtensions() {
    std::lock_guard guard(gInstallLock);
    if (!std::exchange(gMailboxInstalled, false)) return;
    objc::Class host = CVclassFromName("MFMailbox");
    if (!host) return;
    for (int side : {0, 1}) {
        objc::Class target = side ? objc::object_getClass(host) : host;
        objc::Class provider = side ? objc::object_getClass(gMailboxProvider) : gMailboxProvider;
        std::vector<objc::SEL> names;
        for (objc::Method m : objc::class_copyMethodList(provider)) names.push_back(objc::method_getName(m));
        for (const auto& selector : gMailboxExchanged[side]) names.push_back(objc::sel_registerName(selector));
        for (objc::SEL name : names) {
            objc::Method own = objc::class_getOwnMethod(target, name);
            if (!own) continue;
            auto before = gMailboxHostBefore[side].find(name);
            if (before == gMailboxHostBefore[side].end())
                objc::class_removeMethod(target, name);
            else
                objc::method_setImplementation(own, before->second);
        }
    }
}

void MFMailbox_CV::cvSetIsSpotlightMailbox(const mail::MailboxRef& mailbox, bool smart) {
    objc::send(mailbox, "cvSetIsSpotlightMailbox:", smart);
}
std::string MFMailbox_CV::cvPersistentIdentifier(const mail::MailboxRef& mailbox) {
    CVInstallMailboxExtensions();
    return objc::send<std::string>(mailbox, "cvPersistentIdentifier");
}
bool MFMailbox_CV::cvIsSpotlightMailbox(const mail::MailboxRef& mailbox) {
    CVInstallMailboxExtensions();
    return objc::send<bool>(mailbox, "cvIsSpotlightMailbox");
}
void MFMailbox_CV::setCorvaneMailboxType(const mail::MailboxRef& mailbox, int64_t type) {
    objc::send(mailbox, "setCorvaneMailboxType:", type);
}
int64_t MFMailbox_CV::corvaneMailboxType(const mail::MailboxRef& mailbox) {
    return objc::send<int64_t>(mailbox, "corvaneMailboxType");
}
void MFMailbox_CV::setCorvaneMailboxUrlString(const mail::MailboxRef& mailbox, const std::string& address) {
    objc::send(mailbox, "setCorvaneMailboxUrlString:", address);
}
void MFMailbox_CV::removeMailboxUserInfoForMailboxesWithURLPrefix(const std::string& prefix,
                                                                  const mail::MailboxList& keepingMailboxes) {
    objc::send(CVclassFromName("MFMailbox"), "removeMailboxUserInfoForMailboxesWithURLPrefix:keepingMailboxes:", prefix,
               keepingMailboxes);
}

void MFMailbox_CV::setMailboxUserInfo(const std::string& address, ns::Dictionary info) {
    std::lock_guard guard(gInfoLock);
    gInfo[address] = std::move(info);
}
std::optional<ns::Dictionary> MFMailbox_CV::mailboxUserInfo(const std::string& address) {
    std::lock_guard guard(gInfoLock);
    auto it = gInfo.find(address);
    if (it == gInfo.end()) return std::nullopt;
    return it->second;
}
std::vector<std::string> MFMailbox_CV::mailboxUserInfoAddresses() {
    std::lock_guard guard(gInfoLock);
    std::vector<std::string> out;
    for (const auto& [address, info] : gInfo) out.push_back(address);
    return out;
}

mail::CriterionRef MFMessageCriterion_CV::_CV_messageCriterionWithIdentifer(const std::string& identifier,
                                                                            int64_t qualifier,
                                                                            const std::string& expression) {
    return objc::send<mail::CriterionRef>(CVclassFromName("MFMessageCriterion"),
                                          "_CV_messageCriterionWithIdentifer:qualifier:expression:", identifier,
                                          qualifier, expression);
}

std::string MCMessage_CV::descriptionWithDetails(const mail::MessageRef& message, uint64_t mask) {
    return objc::send<std::string>(message, "descriptionWithDetails:", static_cast<int64_t>(mask));
}
