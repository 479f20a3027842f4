// A rules file of any shape (a root dictionary with "rules", a bare list, anything else): every rule
// in it runs its tag actions on a staged record and gives its before-delivery dictionary, never
// crashing, whatever kinds its keys hold; a due date stays a finite date.
#include <cmath>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/PropertyList.h"
#include "src/rules/MFMessageRule_CV.h"

namespace {

void runRule(const ns::Value& rule) {
    if (!rule.isDictionary()) return;
    const ns::Dictionary& info = rule.asDictionary();
    auto details = RuleActionDetails::initWithMessage(nullptr);
    CVRuleActions::MessageContext context{
        .details = details.get(), .ancestorTags = info, .ownKeywords = {}, .messageDescription = "fuzz"};
    CVRuleActions::performActions(info, "fuzz", "fuzz", context);
    if (auto due = details->tagData()->tickleDate(); due && !std::isfinite(due->seconds)) std::abort();
    ns::Dictionary delivered = CVRuleActions::deliveryDictionaryForOutboxRule(info);
    CVRuleActions::appendDeliveryDictionary(info, info, delivered);
    (void)CVRuleActions::sortedActionKeys(info);
    (void)CVRuleActions::ruleColor(info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool fixed = [] {
        ns::Clock::setNowForTesting(ns::Date{0});
        return true;
    }();
    (void)fixed;
    auto root = ns::propertyListFromData(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!root) return 0;
    const ns::Value* rules = &*root;
    if (root->isDictionary())
        if (auto it = root->asDictionary().find("rules"); it != root->asDictionary().end()) rules = &it->second;
    if (rules->isArray())
        for (const auto& rule : rules->asArray()) runRule(rule);
    else
        runRule(*rules);
    return 0;
}
