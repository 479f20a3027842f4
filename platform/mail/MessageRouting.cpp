#include "platform/mail/MessageRouting.h"

#include <optional>
#include <set>
#include <utility>

#include "platform/foundation/SystemLog.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

// The keys of a stored rule that the host knows; every other entry is other-info.
const std::set<std::string>& hostKeys() {
    static const std::set<std::string> keys{"RuleId",
                                            "RuleName",
                                            "Active",
                                            "Criteria",
                                            "AllCriteriaMustBeSatisfied",
                                            "MarkRead",
                                            "MarkFlagged",
                                            "Color",
                                            "Mailbox",
                                            "CopyToMailbox",
                                            "Deletes",
                                            "StopEvaluatingRules",
                                            "IsOneAndOnlyJunkRule",
                                            "IsOneAndOnlyICalRule",
                                            "Version"};
    return keys;
}

const ns::Value& entry(const ns::Dictionary& d, const char* key) {
    static const ns::Value none;
    auto it = d.find(key);
    return it == d.end() ? none : it->second;
}

CriterionRef compoundOf(const ns::Dictionary& rule) {
    CriterionList members;
    for (const auto& form : entry(rule, "Criteria").asArray())
        if (auto c = MFCriterion::criterionWithDictionary(form)) members.push_back(c);
    auto compound = MFCriterion::makeLike(nullptr, kCriterionTypeCompound, 0, "");
    const ns::Value& all = entry(rule, "AllCriteriaMustBeSatisfied");
    compound->setAllCriteriaMustBeSatisfied(all.isNull() || all.boolValue());
    compound->setCriteria(members);
    return compound;
}

void setFlag(const MessageRef& message, uint64_t bit) { message->setMessageFlags(message->messageFlags() | bit); }

// The routing under way on this thread: what its rules' actions asked to move, copy or delete.
thread_local RoutingOutcome* tOutcome = nullptr;

std::string destinationOf(const ns::Dictionary& rule, const char* key) {
    const ns::Value& value = entry(rule, key);
    return value.isString() ? value.asString() : "";
}

}  // namespace

namespace MessageRouting {

void addRuleMethods(objc::Class rule) {
    using objc::addClassMethod;
    using objc::addMethod;
    addClassMethod(rule, "ruleWithDictionaryRepresentation:", [](objc::Class cls, ns::Dictionary d) {
        auto made = objc::createInstance<MFMessageRule>(cls);
        made->setDictionary(std::move(d));
        return made;
    });
    addMethod(rule, "dictionaryRepresentation", [](MFMessageRule* self) { return self->dictionary(); });
    addMethod(rule, "initWithRule:", [](MFMessageRule* self, std::shared_ptr<MFMessageRule> other) {
        if (other) self->setDictionary(other->dictionary());
        return std::static_pointer_cast<MFMessageRule>(self->shared_from_this());
    });
    // The host's own test of a rule: it needs criteria, each of which reads as a criterion.
    addMethod(rule, "isValid:options:", [](MFMessageRule* self, std::optional<ns::Error>* error, int64_t) {
        const ns::Dictionary d = self->dictionary();
        const ns::Value& criteria = entry(d, "Criteria");
        bool valid = criteria.isArray() && !criteria.asArray().empty();
        if (valid)
            for (const auto& form : criteria.asArray())
                valid = valid && MFCriterion::criterionWithDictionary(form) != nullptr;
        if (!valid && error) *error = ns::Error{"MFMessageRuleErrorDomain", 1, "the rule has no criteria to test"};
        return valid;
    });
    // Tells the rule's observers that it changed; this host has none.
    addMethod(rule, "handleDidChange", [](MFMessageRule*) {});
    addMethod(rule, "uniqueId", [](MFMessageRule* self) { return entry(self->dictionary(), "RuleId").stringValue(); });
    addMethod(rule, "name", [](MFMessageRule* self) { return entry(self->dictionary(), "RuleName").stringValue(); });
    addMethod(rule, "isActive", [](MFMessageRule* self) {
        const ns::Value active = entry(self->dictionary(), "Active");
        return active.isNull() || active.boolValue();
    });
    addMethod(rule, "_otherInfo", [](MFMessageRule* self) {
        ns::Dictionary other;
        for (const auto& [key, value] : self->dictionary())
            if (!hostKeys().count(key)) other.emplace(key, value);
        return other;
    });
    addMethod(rule, "_setOtherInfo:", [](MFMessageRule* self, ns::Dictionary other) {
        ns::Dictionary d = self->dictionary();
        std::erase_if(d, [](const auto& e) { return !hostKeys().count(e.first); });
        for (auto& [key, value] : other)
            if (!hostKeys().count(key)) d[key] = value;
        self->setDictionary(std::move(d));
    });
    addMethod(rule, "flagsToApply", [](MFMessageRule* self) {
        const ns::Dictionary d = self->dictionary();
        return int64_t{(entry(d, "MarkRead").boolValue() ? 1 : 0) | (entry(d, "MarkFlagged").boolValue() ? 16 : 0)};
    });
    addMethod(rule, "shouldTransferMessage", [](MFMessageRule* self) {
        const ns::Dictionary d = self->dictionary();
        return !destinationOf(d, "Mailbox").empty() || entry(d, "Deletes").boolValue();
    });
    addMethod(rule, "destinationMailbox", [](MFMessageRule* self) {
        const std::string url = destinationOf(self->dictionary(), "Mailbox");
        if (url.empty()) return MailboxRef();
        auto mailbox = MFMailbox::make();
        mailbox->setURLString(url);
        return mailbox;
    });
    addMethod(rule, "doesMessageSatisfyCriteria:", [](MFMessageRule* self, MessageRef message) {
        auto compound = compoundOf(self->dictionary());
        return objc::send<bool>(compound, "doesMessageSatisfyRuleEvaluationCriterion:", message);
    });
    addMethod(rule,
              "performActionsOnMessages:sourceStores:destinationStores:transferredOrDeleted:rejectedMessages:"
              "messagesToBeDeleted:",
              [](MFMessageRule* self, MessageList messages, ns::Array, ns::Array, bool* transferred, MessageList*,
                 MessageList* toDelete) {
                  const ns::Dictionary d = self->dictionary();
                  const int64_t flags = objc::send<int64_t>(self, "flagsToApply");
                  const std::string copyTo = destinationOf(d, "CopyToMailbox");
                  const std::string moveTo = destinationOf(d, "Mailbox");
                  const bool deletes = entry(d, "Deletes").boolValue();
                  for (const auto& m : messages) {
                      if (!m) continue;
                      if (flags & 1) setFlag(m, kEnvelopeFlagRead);
                      if (flags & 16) setFlag(m, kEnvelopeFlagFlagged);
                      if (!copyTo.empty() && tOutcome) tOutcome->transfers.push_back({m, copyTo, true});
                      if (!moveTo.empty() && tOutcome) tOutcome->transfers.push_back({m, moveTo, false});
                      if (moveTo.empty() && deletes) {
                          if (toDelete) toDelete->push_back(m);
                          if (tOutcome) tOutcome->deletions.push_back(m);
                      }
                  }
                  if (transferred && (!moveTo.empty() || deletes)) *transferred = true;
              });
}

void addRouterMethods(objc::Class router) {
    // The rule class is there with the router, so a plug-in finds both when it installs.
    MFMessageRule::cls();
    objc::addClassMethod(router, "routeMessages:", [](objc::Class, MessageList messages) {
        RoutingOutcome outcome;
        struct Current {
            explicit Current(RoutingOutcome* o) : before(std::exchange(tOutcome, o)) {}
            ~Current() { tOutcome = before; }
            RoutingOutcome* before;
        } current(&outcome);
        std::set<MCMessage*> stopped;
        for (const auto& form : MessageRouterRules::rules()) {
            if (!form.isDictionary()) continue;
            auto rule = objc::send<std::shared_ptr<MFMessageRule>>(
                MFMessageRule::cls(), "ruleWithDictionaryRepresentation:", form.asDictionary());
            if (!objc::send<bool>(rule, "isActive")) continue;
            MessageList matched;
            for (const auto& m : messages)
                if (m && !stopped.count(m.get()) && objc::send<bool>(rule, "doesMessageSatisfyCriteria:", m))
                    matched.push_back(m);
            if (matched.empty()) continue;
            bool transferred = false;
            MessageList rejected, toDelete;
            objc::send(rule,
                       "performActionsOnMessages:sourceStores:destinationStores:transferredOrDeleted:rejectedMessages:"
                       "messagesToBeDeleted:",
                       matched, ns::Array(), ns::Array(), &transferred, &rejected, &toDelete);
            // A message moved or deleted has left: no later rule meets it.
            if (transferred || entry(form.asDictionary(), "StopEvaluatingRules").boolValue())
                for (const auto& m : matched) stopped.insert(m.get());
        }
        return outcome;
    });
}

}  // namespace MessageRouting

}  // namespace mail
