#pragma once
// MFMessageRouter_CV: the plug-in's rules file beside the host's. Installed on the host's
// "MFMessageRouter" once the host's accounts have loaded (CVInstallMessageRouter, the start-up's
// installMessageRouter); until then nothing is replaced. Then:
//   +CV_readRulesFromDisk  the rules come from "CorvaneInboxRules.plist" (the settings-sync copy first
//        when "settingsSyncMethod" is 2, then the support folder's), a root dictionary's "rules" or a
//        bare array whose first rule has a "RuleId"; the host's junk and calendar-invitation rules are
//        added from its unsynchronised file and "CorvaneInboxRulesActiveStates.plist" gives each rule
//        its "Active". No plug-in file: the host's own rules, unchanged.
//   +CV_synchronouslyWriteRulesToDisk   after the host's own write: the previous file to its backup
//        ("CorvaneInboxRules.plist.backup"), the host's representation without "Active" and without
//        the junk and calendar rules to the file and its settings-sync copy, the active states apart
//   +CV_setupSortRules     the host's set-up, then the rules-read flag (+cvRulesHaveBeenRead) and
//        "CorvaneRulesDidFinishLoading" posted on the main queue
//   +CVrouteMessages:      the host's routing, then the routing thread's tag saves, change notices and
//        rule finalising run at once (also when the host's routing throws)
// Installing also installs the rule replacements (CVInstallMessageRuleActions, MFMessageRule_CV.h).
// Added to the host class: +cvRulesHaveBeenRead, +setRulesHaveBeenRead,
// +cv_synchronouslyWriteRulesToDiskAndSync:, +sortRuleDictionaryRepresentationRemovingCorvane:.
#include <string>

inline constexpr const char* kCorvaneRulesDidFinishLoading = "CorvaneRulesDidFinishLoading";
inline constexpr const char* kCVRulesFileName = "CorvaneInboxRules.plist";
inline constexpr const char* kCVRulesActiveStatesFileName = "CorvaneInboxRulesActiveStates.plist";

// Installs the replacements (once per process; later calls do nothing); CVUninstallMessageRouter
// puts the host's methods back (tests).
void CVInstallMessageRouter();
void CVUninstallMessageRouter();

// Whether the rules have been set up through the replacement (false before installation).
bool CVRulesHaveBeenRead();
