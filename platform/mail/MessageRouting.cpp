#include "platform/mail/MessageRouting.h"

#include <optional>
#include <set>
#include <utility>

#include "platform/foundation/SystemLog.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFCriterion.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/mail/MessageFlagging.h"
#include "platform/mail/MessageRouterRules.h"
#include "platform/runtime/ClassBuilder.h"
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

// The rule's compound, made once per stored form: the routing tests every message with it.
CriterionRef compoundOf(MFMessageRule* rule) {
    return std::static_pointer_cast<MFMessageCriterion>(rule->madeFromDictionary(
        [](const ns::Dictionary& form) -> std::shared_ptr<objc::Object> { return compoundOf(form); }));
}

// Sets the bit in memory; answers whether it changed.
bool setFlag(const MessageRef& message, uint64_t bit) {
    const uint64_t before = message->messageFlags();
    if (before & bit) return false;
    message->setMessageFlags(before | bit);
    return true;
}

// The routing under way on this thread: what its rules' actions asked to move, copy or delete.
thread_local RoutingOutcome* tOutcome = nullptr;

std::string destinationOf(const ns::Dictionary& rule, const char* key) {
    const ns::Value& value = entry(rule, key);
    return value.isString() ? value.asString() : "";
}

// The host's own actions ("MarkRead"/"MarkFlagged" as the message's flags); a move, copy or
// deletion is noted in the routing under way.
void performHostActions(MFMessageRule* self, const MessageList& messages, bool* transferred, MessageList* toDelete) {
    const ns::Dictionary d = self->dictionary();
    const int64_t flags = objc::send<int64_t>(self, "flagsToApply");
    const std::string copyTo = destinationOf(d, "CopyToMailbox");
    const std::string moveTo = destinationOf(d, "Mailbox");
    const bool deletes = entry(d, "Deletes").boolValue();
    MessageList markedRead, markedFlagged;
    for (const auto& m : messages) {
        if (!m) continue;
        if ((flags & 1) && setFlag(m, kEnvelopeFlagRead)) markedRead.push_back(m);
        if ((flags & 16) && setFlag(m, kEnvelopeFlagFlagged)) markedFlagged.push_back(m);
        if (!copyTo.empty() && tOutcome) tOutcome->transfers.push_back({m, copyTo, true});
        if (!moveTo.empty() && tOutcome) tOutcome->transfers.push_back({m, moveTo, false});
        if (moveTo.empty() && deletes) {
            if (toDelete) toDelete->push_back(m);
            if (tOutcome) tOutcome->deletions.push_back(m);
        }
    }
    // The marks are the library's to keep, as a mark made by hand is.
    if (!markedRead.empty()) MessageFlagging::storeFlagChange(markedRead, kEnvelopeFlagRead, true);
    if (!markedFlagged.empty()) MessageFlagging::storeFlagChange(markedFlagged, kEnvelopeFlagFlagged, true);
    if (transferred && (!moveTo.empty() || deletes)) *transferred = true;
}

constexpr const char* kSatisfy12 = "doesMessageSatisfyCriteria:fetchBody:needsBody:successfullyEvaluated:";
constexpr const char* kPerform8 = "performActionsOnMessages:destinationStores:rejectedMessages:messagesToBeDeleted:";
constexpr const char* kPerform9 =
    "performActionsOnMessages:sourceStores:destinationStores:rejectedMessages:messagesToBeDeleted:";
constexpr const char* kPerform10 =
    "performActionsOnMessages:sourceStores:destinationStores:transferredOrDeleted:rejectedMessages:"
    "messagesToBeDeleted:";

}  // namespace

std::vector<std::string> MessageRouterRules::hostRuleKeys() { return {hostKeys().begin(), hostKeys().end()}; }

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
    addMethod(rule, "uniqueId", [](MFMessageRule* self) { return self->entry("RuleId").stringValue(); });
    addMethod(rule, "name", [](MFMessageRule* self) { return self->entry("RuleName").stringValue(); });
    addMethod(rule, "isActive", [](MFMessageRule* self) {
        const ns::Value active = self->entry("Active");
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
        return int64_t{(self->entry("MarkRead").boolValue() ? 1 : 0) |
                       (self->entry("MarkFlagged").boolValue() ? 16 : 0)};
    });
    addMethod(rule, "shouldTransferMessage", [](MFMessageRule* self) {
        const ns::Value mailbox = self->entry("Mailbox");
        return (mailbox.isString() && !mailbox.asString().empty()) || self->entry("Deletes").boolValue();
    });
    addMethod(rule, "destinationMailbox", [](MFMessageRule* self) {
        const std::string url = destinationOf(self->dictionary(), "Mailbox");
        if (url.empty()) return MailboxRef();
        auto mailbox = MFMailbox::make();
        mailbox->setURLString(url);
        return mailbox;
    });
    addMethod(rule, "doesMessageSatisfyCriteria:", [](MFMessageRule* self, MessageRef message) {
        auto compound = compoundOf(self);
        return objc::send<bool>(compound, "doesMessageSatisfyRuleEvaluationCriterion:", message);
    });
    addMethod(rule, kSatisfy12,
              [](MFMessageRule* self, MessageRef message, bool fetch, bool* needsBody, bool* evaluated) {
                  requireHostOS(kSatisfy12, 12);
                  auto compound = compoundOf(self);
                  return objc::send<bool>(compound,
                                          "doesMessageSatisfyRuleEvaluationCriterion:fetchBody:needsBody:"
                                          "successfullyEvaluated:",
                                          message, fetch, needsBody, evaluated);
              });
    // The members of the rule's compound: made once per stored form, as the host keeps its
    // criteria objects; they change through setCriteria:.
    addMethod(rule, "criteria", [](MFMessageRule* self) { return compoundOf(self)->criteria(); });
    // The criteria are kept in their stored form, so the rule's dictionary stays the one truth.
    addMethod(rule, "setCriteria:", [](MFMessageRule* self, CriterionList criteria) {
        ns::Array forms;
        for (const auto& c : criteria)
            if (c) forms.push_back(ns::Value(MFCriterion::dictionaryRepresentation(c)));
        ns::Dictionary d = self->dictionary();
        d["Criteria"] = ns::Value(std::move(forms));
        self->setDictionary(std::move(d));
    });
    addMethod(rule, "allCriteriaMustBeSatisfied", [](MFMessageRule* self) {
        const ns::Value all = self->entry("AllCriteriaMustBeSatisfied");
        return all.isNull() || all.boolValue();
    });
    // The criterion class of rules: a message criterion under its own name.
    objc::ClassBuilder("MFMessageRuleCriterion", MFMessageCriterion::cls())
        .instancesAre<MFMessageCriterion>()
        .registerClass();
    MessageFlagging::addMethods(rule);
    // Each release has its own form of the rule's actions; a call of another release's form fails.
    addMethod(rule, kPerform8,
              [](MFMessageRule* self, MessageList messages, ns::Array, MessageList*, MessageList* toDelete) {
                  requireHostOS(kPerform8, 0, 8);
                  performHostActions(self, messages, nullptr, toDelete);
              });
    addMethod(rule, kPerform9,
              [](MFMessageRule* self, MessageList messages, ns::Array, ns::Array, MessageList*, MessageList* toDelete) {
                  requireHostOS(kPerform9, 9, 9);
                  performHostActions(self, messages, nullptr, toDelete);
              });
    addMethod(rule, kPerform10,
              [](MFMessageRule* self, MessageList messages, ns::Array, ns::Array, bool* transferred, MessageList*,
                 MessageList* toDelete) {
                  requireHostOS(kPerform10, 10);
                  performHostActions(self, messages, transferred, toDelete);
              });
}

namespace {

using RuleList = std::vector<std::shared_ptr<MFMessageRule>>;

// The rules of the routing under way on this thread (made once per routing).
thread_local const RuleList* tRules = nullptr;

constexpr const char* kPut9 = "putRulesThatWantsToHandleMessage:intoArray:colorRulesOnly:";
constexpr const char* kPut10 = "_putRulesThatWantsToHandleMessage:intoArray:colorRulesOnly:fetchingBody:needsBody:";
constexpr const char* kPut11 = "_putRulesThatWantToHandleMessage:intoArray:colorRulesOnly:fetchingBody:needsBody:";

RuleList rulesInUse() {
    RuleList rules;
    for (const auto& form : MessageRouterRules::rules())
        if (form.isDictionary())
            rules.push_back(objc::send<std::shared_ptr<MFMessageRule>>(
                MFMessageRule::cls(), "ruleWithDictionaryRepresentation:", form.asDictionary()));
    return rules;
}

// From 10.12 the host asks the rule's criteria through the form with the body and evaluation flags.
bool satisfies(const std::shared_ptr<MFMessageRule>& rule, const MessageRef& m) {
    if (hostOSMinorVersion() < 12) return objc::send<bool>(rule, "doesMessageSatisfyCriteria:", m);
    bool needsBody = false, evaluated = true;
    return objc::send<bool>(rule, kSatisfy12, m, false, &needsBody, &evaluated);
}

// The active rules that want the message, in order, up to one that stops the walk, moves or deletes.
void putRules(const MessageRef& m, RuleList* into, bool colorRulesOnly) {
    if (!m || !into) return;
    const RuleList made = tRules ? RuleList() : rulesInUse();
    for (const auto& rule : tRules ? *tRules : made) {
        if (!objc::send<bool>(rule, "isActive")) continue;
        if (colorRulesOnly && rule->entry("Color").isNull()) continue;
        if (!satisfies(rule, m)) continue;
        into->push_back(rule);
        if (rule->entry("StopEvaluatingRules").boolValue() || objc::send<bool>(rule, "shouldTransferMessage")) break;
    }
}

// Asked through the running release's form, so a plug-in's replacement of it runs.
RuleList rulesWantingMessage(objc::Class router, const MessageRef& m) {
    RuleList wanted;
    bool needsBody = false;
    const int os = hostOSMinorVersion();
    if (os >= 11)
        objc::send(router, kPut11, m, &wanted, false, true, &needsBody);
    else if (os == 10)
        objc::send(router, kPut10, m, &wanted, false, true, &needsBody);
    else
        objc::send(router, kPut9, m, &wanted, false);
    return wanted;
}

constexpr const char* kRoute9 = "routeMessages:fromStores:";
constexpr const char* kRoute10 = "routeMessages:fromStores:fetchingBodies:messagesNeedingBodies:";

// Each message's rules first, then each rule's actions on its messages, in the rules' order; each
// rule is asked through the running release's form of its actions.
RoutingOutcome route(const MessageList& messages) {
    const objc::Class router = MFMessageRouter::cls();
    RoutingOutcome outcome;
    const RuleList rules = rulesInUse();
    struct Current {
        Current(RoutingOutcome* o, const RuleList* r)
            : outcomeBefore(std::exchange(tOutcome, o)), rulesBefore(std::exchange(tRules, r)) {}
        ~Current() {
            tOutcome = outcomeBefore;
            tRules = rulesBefore;
        }
        RoutingOutcome* outcomeBefore;
        const RuleList* rulesBefore;
    } current(&outcome, &rules);
    std::vector<MessageList> perRule(rules.size());
    for (const auto& m : messages) {
        if (!m) continue;
        for (const auto& rule : rulesWantingMessage(router, m))
            for (size_t i = 0; i < rules.size(); ++i)
                if (rules[i] == rule) perRule[i].push_back(m);
    }
    const int os = hostOSMinorVersion();
    for (size_t i = 0; i < rules.size(); ++i) {
        if (perRule[i].empty()) continue;
        bool transferred = false;
        MessageList rejected, toDelete;
        if (os >= 10)
            objc::send(rules[i], kPerform10, perRule[i], ns::Array(), ns::Array(), &transferred, &rejected, &toDelete);
        else if (os == 9)
            objc::send(rules[i], kPerform9, perRule[i], ns::Array(), ns::Array(), &rejected, &toDelete);
        else
            objc::send(rules[i], kPerform8, perRule[i], ns::Array(), &rejected, &toDelete);
    }
    return outcome;
}

}  // namespace

void addRouterMethods(objc::Class router) {
    // The rule class is there with the router, so a plug-in finds both when it installs.
    MFMessageRule::cls();
    objc::addClassMethod(router, kPut9, [](objc::Class, MessageRef m, RuleList* into, bool colorOnly) {
        requireHostOS(kPut9, 0, 9);
        putRules(m, into, colorOnly);
    });
    objc::addClassMethod(router, kPut10, [](objc::Class, MessageRef m, RuleList* into, bool colorOnly, bool, bool*) {
        requireHostOS(kPut10, 10, 10);
        putRules(m, into, colorOnly);
    });
    objc::addClassMethod(router, kPut11, [](objc::Class, MessageRef m, RuleList* into, bool colorOnly, bool, bool*) {
        requireHostOS(kPut11, 11);
        putRules(m, into, colorOnly);
    });
    objc::addMethod(router, kRoute9, [](objc::Object*, MessageList messages, ns::Array) {
        requireHostOS(kRoute9, 0, 9);
        return route(messages);
    });
    objc::addMethod(router, kRoute10, [](objc::Object*, MessageList messages, ns::Array, bool, MessageList*) {
        requireHostOS(kRoute10, 10);
        return route(messages);
    });
    // For callers without a router of their own: a router made for the call, through the running
    // release's form (so a plug-in's replacement of it runs).
    objc::addClassMethod(router, "routeMessages:", [](objc::Class self, MessageList messages) {
        auto instance = objc::class_createInstance(self);
        if (hostOSMinorVersion() >= 10)
            return objc::send<RoutingOutcome>(instance, kRoute10, messages, ns::Array(), true,
                                              static_cast<MessageList*>(nullptr));
        return objc::send<RoutingOutcome>(instance, kRoute9, messages, ns::Array());
    });
}

}  // namespace MessageRouting

}  // namespace mail
