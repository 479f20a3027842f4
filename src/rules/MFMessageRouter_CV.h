#pragma once
// MFMessageRouter_CV: the plug-in's rules file beside the host's. Installed on the host's
// "MFMessageRouter" once the host's accounts have loaded (CVInstallMessageRouter, the start-up's
// installMessageRouter); until then nothing is replaced. Then:
//   +CV_readRulesFromDisk  the rules come from "CorvaneInboxRules.plist" (the settings-sync copy first
//        when "settingsSyncMethod" is 2, then the support folder's), a root dictionary's "rules" or a
//        bare array whose first rule has a "RuleId"; the host's junk and calendar-invitation rules are
//        added from its unsynchronised file and "CorvaneInboxRulesActiveStates.plist" gives each rule
//        its "Active". No plug-in file: the host's own rules, unchanged. A debug build's
//        configuration reads only the debug folder's file (missing: no rules but the host's junk
//        and calendar ones), never the host's rules.
//   +CV_synchronouslyWriteRulesToDisk → bool   after the host's own write (skipped in a debug
//        configuration): the previous file to its backup ("CorvaneInboxRules.plist.backup"), the
//        host's representation without "Active" and without the junk and calendar rules to the file
//        and its settings-sync copy, the file pushed ("inbox") under settings sync through a folder,
//        the active states apart. False when the host's files or the plug-in's rules file could not
//        be written (the backup, sync copy and states are not reported).
//   +CV_setupSortRules     the host's set-up, then the rules-read flag (+cvRulesHaveBeenRead) and
//        "CorvaneRulesDidFinishLoading" posted on the main queue
//   -CVrouteMessages:fromStores: (up to 10.9), -CVrouteMessages:fromStores:fetchingBodies:
//        messagesNeedingBodies: (from 10.10)   the host's routing, then the routing thread's tag
//        saves, change notices and rule finalising run at once (also when the host's routing
//        throws); the host's outcome
//   the put-rules forms of each release (+CVputRulesThatWantsToHandleMessage:… up to 10.9,
//        +CV_putRulesThatWantsToHandleMessage:… 10.10, +CV_putRulesThatWantToHandleMessage:… from
//        10.11) go to the added +_CV_putRulesThatWantToHandleMessage:intoArray:colorRulesOnly:
//        fetchingBody:needsBody:, which asks the host's form of the running release; before
//        that, a server message held only in the host's cache (IMAPMessageWithCache) whose tag
//        record is empty takes the tags of its "X-Corvane" headers
//   +CV_sortRuleDictionaryRepresentations, +CV_sortRuleDictionaryRepresentationsIncludingPII:
//        the host's representation, unchanged (its own files keep every rule with its tag keys)
// Installing also installs the rule replacements (CVInstallMessageRuleActions, MFMessageRule_CV.h).
// Added to the host class: +cvRulesHaveBeenRead, +setRulesHaveBeenRead,
// +cv_synchronouslyWriteRulesToDiskAndSync: (bool push) → bool, +cvSettingsFileWasUpdated (a pull
// changed the rules file: on the main queue the application's -_rulesChanged:, then the notice),
// +sortRuleDictionaryRepresentationRemovingCorvane: and
// +_sortRuleDictionaryRepresentationsRemovingCorvane:includingPII: (removing: the rules that test or
// set tags left out).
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
