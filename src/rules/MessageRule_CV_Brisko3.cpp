// The before-delivery values of an outbox rule (the sibling rule-actions plug-in tags a message
// before it is delivered), as methods added to the host's rule class: the accessors the rules
// editor writes and reads, and the two entry points that turn the values into the delivery
// dictionary the sibling plug-in hands to the delivery hook. Nothing is replaced. The values live
// in the rule's other-info dictionary under the lower-case keys; a value set to nothing removes its
// key.
#include <mutex>

#include "platform/mail/MFLibraryDatabase.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/rules/MFMessageRule_CV.h"
#include "src/tagdata/CVTagKeys.h"

namespace {

using Rule = mail::MFMessageRule;

constexpr const char* kNoteKey = "corvaneNote";
constexpr const char* kNoteLocationKey = "corvaneAnnotationLocation";

ns::Dictionary otherInfoOf(Rule* rule) { return objc::send<ns::Dictionary>(rule, "_otherInfo"); }

ns::Value valueOf(Rule* rule, const char* key) { return CVRuleActions::valueForAction(otherInfoOf(rule), key); }

void store(Rule* rule, const ns::Value& value, const char* key) {
    ns::Dictionary info = otherInfoOf(rule);
    CVRuleActions::setValueForAction(info, value, key);
    objc::send(rule, "_setOtherInfo:", info);
}

// One entry of the note dictionary ({"corvaneAnnotation", "corvaneAnnotationLocation"}).
ns::Value noteEntry(Rule* rule, const char* entry) {
    const ns::Value note = valueOf(rule, kNoteKey);
    if (!note.isDictionary()) return ns::Value();
    auto it = note.asDictionary().find(entry);
    return it == note.asDictionary().end() ? ns::Value() : it->second;
}

objc::Class messageRuleBrisko3Provider() {
    static objc::Class cls =
        objc::ClassBuilder("MessageRule_CV_Brisko3", CVSwizzle::cls())
            .method("keywordsToIncludeBeforeDelivery", [](Rule* self) { return valueOf(self, kCVKeywordDataKey); })
            .method("setKeywordsToIncludeBeforeDelivery:",
                    [](Rule* self, ns::Value keywords) { store(self, keywords, kCVKeywordDataKey); })
            .method("projectToSetBeforeDelivery", [](Rule* self) { return valueOf(self, kCVProjectDataKey); })
            .method("setProjectToSetBeforeDelivery:",
                    [](Rule* self, ns::Value project) { store(self, project, kCVProjectDataKey); })
            .method("priorityToSetBeforeDelivery", [](Rule* self) { return valueOf(self, kCVPriorityDataKey); })
            .method("setPriorityToSetBeforeDelivery:",
                    [](Rule* self, ns::Value priority) { store(self, priority, kCVPriorityDataKey); })
            .method("tickleDateToSetBeforeDelivery", [](Rule* self) { return valueOf(self, kCVTickleDateDataKey); })
            .method("setTickleDateToSetBeforeDelivery:",
                    [](Rule* self, ns::Value date) { store(self, date, kCVTickleDateDataKey); })
            // The getter answers the note's text; the setter stores the whole note dictionary.
            .method("noteToSetBeforeDelivery", [](Rule* self) { return noteEntry(self, kCVNoteDataKey); })
            .method("setNoteToSetBeforeDelivery:", [](Rule* self, ns::Value note) { store(self, note, kNoteKey); })
            .method("noteLocationToSetBeforeDelivery", [](Rule* self) { return noteEntry(self, kNoteLocationKey); })
            .method("corvaneDeliveryDictionaryForOutboxRule",
                    [](Rule* self) { return CVRuleActions::deliveryDictionaryForOutboxRule(otherInfoOf(self)); })
            // Adds `add` into `into` and answers it, changed; none to add into: the dictionary made
            // from `add` alone.
            .method("corvaneAppendDictionary:toDeliveryDictionaryForOutboxRule:",
                    [](Rule* self, ns::Dictionary add, ns::Dictionary* into) {
                        ns::Dictionary none;
                        return CVRuleActions::appendDeliveryDictionary(otherInfoOf(self), add, into ? *into : none);
                    })
            .registerClass();
    return cls;
}

std::mutex gMessageRuleBrisko3InstallLock;
CVProviderInstallation gMessageRuleBrisko3Installation;

}  // namespace

void CVInstallBeforeDeliveryRuleValues() {
    std::lock_guard guard(gMessageRuleBrisko3InstallLock);
    if (gMessageRuleBrisko3Installation.installed()) return;
    gMessageRuleBrisko3Installation.install(messageRuleBrisko3Provider(), CVclassFromName("MFMessageRule"));
}

void CVUninstallBeforeDeliveryRuleValues() {
    std::lock_guard guard(gMessageRuleBrisko3InstallLock);
    gMessageRuleBrisko3Installation.uninstall();
}
