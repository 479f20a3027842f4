#pragma once
// Build facts of the plug-in and the older logger.
//
// Every build records the branch it was made from in the plug-in bundle's Info.plist
// ("QUENBRYBuildBranch"); a build made from the branch of one bug ("bugs/#1202_list-sort")
// carries that bug number and switches on the extra lines written for it. A release build has
// no bug number, so those lines stay off. The branch, the bug-number text and the number are
// read once per process.
#include <cstdint>
#include <optional>
#include <string>

// The build branch (Info.plist "QUENBRYBuildBranch"), or nullopt.
std::optional<std::string> CVgitBranch();
// True when the build branch equals `branch` exactly (case-sensitive); false without a branch.
bool CVisGitBranch(const std::string& branch);
// The bug-number text of the branch: after "bugs/#", "bugs/", "rm/#" or "rm/" (any case) up to
// the first "_"; nullopt when the branch has no such form.
std::optional<std::string> CVgitBugNumString();
// The bug number read from the text (leading blanks, sign, digits); 0 = none.
int64_t CVgitBugNum();
// True when the build's bug number equals `bug` (so 0 on a release build).
bool CVisGitBugNum(int64_t bug);
// The build commit (Info.plist "QUENBRYBuildSHA"), or nullopt.
std::optional<std::string> CVgitCommit();

// Derives the bug-number text from a branch name; exposed for callers that hold another branch.
std::optional<std::string> CVbugNumStringFromBranch(const std::optional<std::string>& branch);

// Forgets the values read once, so a test can point the plug-in bundle at another Info.plist.
void CVResetBuildInfoForTesting();

// Named log keys: each is the setting whose boolean switches a family of log lines on.
inline constexpr const char* kLogSearches = "logSearches";
inline constexpr const char* kLogExchangeTraffic = "logExchangeTraffic";
inline constexpr const char* kLogIMAPupdating = "logIMAPupdating";
inline constexpr const char* kLogFileUpdating = "logFileUpdating";
inline constexpr const char* kLogDataReads = "logDataReads";
inline constexpr const char* kLogSMBio = "logSMBio";
inline constexpr const char* kLogInheritTags = "logInheritTags";
inline constexpr const char* kLogRuleEvaluation = "logRuleEvaluation";
inline constexpr const char* kLogRuleApplication = "logRuleApplication";
inline constexpr const char* kLogInvocations = "logInvocations";
inline constexpr const char* kLogSQLUpdates = "logSQLUpdates";
inline constexpr const char* kLogOpenMetaListener = "logOpenMetaListener";
inline constexpr const char* kLogLoadProjectsKeywords = "logLoadProjectsKeywords";
inline constexpr const char* kLogExternalProjects = "logExternalProjects";
inline constexpr const char* kLogIMAPtraffic = "logIMAPTraffic";
inline constexpr const char* kLogTickleDateNotifications = "logTickleNotifications";
inline constexpr const char* kLogAwaitingReplies = "logAwaitingReplies";
inline constexpr const char* kLogRuleActions = "logRuleActions";
inline constexpr const char* kLogRuleReadWrite = "logRuleReadWrite";
inline constexpr const char* kLogSettingsSync = "logSettingsSync";

// The process-wide level mask of the older logger (read and set by the log-level sheet).
int64_t logLevel();
void setLogLevel(int64_t level);

// The older, smaller logger. Nothing in the plug-in sends to it any more; it stays for the
// log-level sheet and for diagnostics. It keeps its own gates and hands the finished line to the
// plug-in log as an always-on line (CVLogForPlugin), like every other caller.
class MLog {
public:
    // Runs once on first use: the level comes from the setting "corvaneDebugLogging" unless the
    // environment variable "MLogOn" is "NO".
    static void initialize();
    static void setLogOn(bool on);
    static bool logOn();
    // Logs "(key)function line N\n     message" for the last of the
    // "|"-separated keys that is switched on in the host's "quenbry.Corvane" defaults domain.
    static void logForKey(const std::string& keys, const char* file, const char* function, int64_t line,
                          const char* format, ...) __attribute__((format(printf, 5, 6)));
    // Logs "function line N\n     message" when `options` is 0 or shares a bit with the level,
    // and the log-on flag is on.
    static void logWithOptions(int64_t options, const char* file, const char* function, int64_t line,
                               const char* format, ...) __attribute__((format(printf, 5, 6)));
    // Header on standard error, up to 128 frames on standard output.
    static void logStackTrace();
    // Forgets the one-time initialisation (tests).
    static void resetForTesting();
};

// Thread and thread dictionary to the plug-in log, then up to 128 frames on standard output.
void CVbacktrace(bool unused = false);
