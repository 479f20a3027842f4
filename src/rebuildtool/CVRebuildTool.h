#pragma once
// The rebuild tool's program:
//
//   CVRebuildTool -options <bits> [-restorePath <older database>] -db <new database> <root folder>
//
// builds a new tag database from the message files under the root folder, optionally restoring
// tags from an older database, and reports progress on standard output, one flushed line each:
//   progressMaxValue: <files taken so far>     first line of every pass
//   progressValue: <files handled so far>      after it, every 250 files and after each mailbox
//   progressMessage: <mailbox> (<n> Messages)  at the start of each mailbox
//   progressComplete                           once, at the end
//   recoveryCount: <files restored>            right after it, followed by an empty line
// "--help" prints the usage on standard output (status 0); no arguments, or an "-options" value that
// is not a whole number from 0 up, print it on standard error (status 2); neither does anything else.
// Bits of "-options" other than 2, 4 and 8 get a "Warning: ..." line on standard error and the run
// goes on. One tool at a time writes one database: "<database>.lock" is held for the run (and removed
// when it ends), and a second tool for the same "-db" path ends with an "Error: ..." line before it
// removes anything. The library's identifier comes from "<root folder>/MailData/Envelope Index",
// else from the home's mail folder. A root without message files gets a "Warning: ..." line. A
// finished run leaves no first-reading mark beside the database. Failures that stop the run are one "Error: ..." line on
// standard error and a non-zero exit status; so is a root folder that is not an existing folder,
// and a "-db" path naming a folder, the older database or a file that is not a tag database
// (checked before anything is removed). A folder or message file that exists but cannot be read
// gets an "Error: ..." line when met; the run goes on, and ends with a non-zero status after
// "progressComplete", since the new database lacks those files' tags. What the scan logs along the
// way goes to standard error as system-log lines.
#include <string>
#include <vector>

// Exit statuses.
inline constexpr int kCVRebuildExitOK = 0;
inline constexpr int kCVRebuildExitFailure = 1;
inline constexpr int kCVRebuildExitUsage = 2;  // "--help" or no arguments: the usage is printed

// The values of "-key value" pairs among the arguments (the program name excluded), as the
// argument domain reads them; the last argument is the root folder.
struct CVRebuildArguments {
    std::string rootFolder;
    std::string databasePath;  // "-db", "~" expanded and symbolic links resolved; "" when absent
    std::string restorePath;   // "-restorePath", unchanged
    long long options = 0;     // "-options", leading decimal integer; 0 when absent
};
// Whether the arguments (after the program's name) have the tool's shape: "-<key> <value>" pairs
// and then the root folder, each key one the tool reads (CVRebuildOptionIsKnown). Anything else
// ("--bogus", "-x", a key without its value) gets the usage.
bool CVRebuildArgumentsAreWellFormed(const std::vector<std::string>& arguments);
// "-options", "-restorePath", "-db", or a launch-argument setting "-CV<key>".
bool CVRebuildOptionIsKnown(const std::string& option);
// What is wrong with arguments that are not well formed, naming the word: "unknown option --bogus
// …", "-db needs a value …"; "" for well-formed ones.
std::string CVRebuildArgumentsProblem(const std::vector<std::string>& arguments);
CVRebuildArguments CVParseRebuildArguments(const std::vector<std::string>& arguments);

// Why the "-db" path must not be used, or "" when it may: something other than a file is there
// (it would be deleted), the file given with "-restorePath" (the older database) is, or a file that
// is not a tag database (the host's library, say) is.
std::string CVRebuildDatabasePathProblem(const CVRebuildArguments& arguments);

// The whole run; answers the exit status.
int CVRebuildToolMain(int argc, const char* const* argv);
