#pragma once
// The host router's rules as far as reading and writing them goes, class methods of
// "MFMessageRouter" (added when the class is made, so a plug-in replacement reaches every caller):
//   +_readRulesFromDisk → ns::Array        the rule dictionaries of the host's rules file
//        "<mail folder>/MailData/SyncedRules.plist" (a root array; none for a missing or other file),
//        followed by those of its unsynchronised file (the junk-mail and calendar-invitation rules)
//   +_setupSortRules → ns::Array           the rules the router applies become +_readRulesFromDisk's
//   +_synchronouslyWriteRulesToDisk → bool  the rules in use, written atomically: the junk and
//        calendar rules ("IsOneAndOnlyJunkRule"/"IsOneAndOnlyICalRule") to the unsynchronised file,
//        the others to the rules file; false (logged) when a file could not be written
//   +_sortRuleDictionaryRepresentationsIncludingPII: (bool) / +_sortRuleDictionaryRepresentations
//        → ns::Dictionary {"rules": the rules in use, "version": 1}
// the application's (MailApp) -_rulesChanged: (objc::Object*, nil) sets the rules up again,
// and "MFMessageRouterUtilities" +unsyncedRulesPath → "<mail folder>/MailData/UnsyncedRules.plist".
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"

namespace mail {

namespace MessageRouterRules {

void addRouterMethods(objc::Class router);  // MFMessageRouter::cls() calls it

// The rules in use (what the last set-up read), and a replacement of them (a rule edit).
ns::Array rules();
void setRules(ns::Array rules);

// A plug-in's check of a rule a script adds (its own action keys): why the rule cannot be kept,
// or nullopt. It may put a value into the form its actions read (a date written as text becomes
// a date). One at a time; an empty check removes it.
using RuleCheck = std::function<std::optional<std::string>(ns::Dictionary& rule)>;
void setRuleCheck(RuleCheck check);
std::optional<std::string> checkRule(ns::Dictionary& rule);  // nullopt without a check

// Whether the rule does anything to the mail it matches: one of the host's own actions (marks,
// colour, move, copy, delete, stop evaluating) is on, or the plug-in's test (one at a time; an
// empty one removes it) finds one of its actions.
using RuleActionTest = std::function<bool(const ns::Dictionary& rule)>;
void setPluginActionTest(RuleActionTest test);
bool hasAction(const ns::Dictionary& rule);
std::vector<std::string> hostActionKeys();

// The keys of a rule the host reads, and those a plug-in says its actions read (one source at a
// time; an empty one removes it): a script's rule holding any other key is refused.
std::vector<std::string> hostRuleKeys();
using RuleKeySource = std::function<std::vector<std::string>()>;
void setPluginRuleKeys(RuleKeySource source);
std::vector<std::string> pluginRuleKeys();

std::string rulesPath();     // "" without a mail folder
std::string unsyncedPath();  // "" without a mail folder

}  // namespace MessageRouterRules

}  // namespace mail
