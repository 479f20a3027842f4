#pragma once
// The process as the platform describes it: its raw argument list and the settings the platform
// parses from it (the argument domain), and the user-defaults domains of the host application.
//
// A program's main() hands its argv to setArguments(); tests set the list they need.
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace ns {

class ProcessInfo {
public:
    // The raw argument list, program path first; empty until set.
    static std::vector<std::string> arguments();
    static void setArguments(std::vector<std::string> arguments);
    static void setArguments(int argc, const char* const* argv);
    static int processIdentifier();

    // Sudden termination: while work is under way that must not be cut off (a settings file half
    // written), its owner disables it, and enables it again when done; the calls nest, from any
    // thread. An orderly quit waits while the count of disables is above zero.
    static void disableSuddenTermination();
    static void enableSuddenTermination();
    static int suddenTerminationDisableCount();
    // Waits until the count is zero, at most timeoutSeconds of real time; true when it is. Called
    // on the main thread, the main run loop keeps turning meanwhile, so work that finishes there
    // (or that a holder waits for there) can end.
    static bool waitUntilSuddenTerminationEnabled(double timeoutSeconds);
};

// Disables sudden termination for its own life.
class SuddenTerminationHold {
public:
    SuddenTerminationHold() { ProcessInfo::disableSuddenTermination(); }
    ~SuddenTerminationHold() { ProcessInfo::enableSuddenTermination(); }
    SuddenTerminationHold(const SuddenTerminationHold&) = delete;
    SuddenTerminationHold& operator=(const SuddenTerminationHold&) = delete;
};

class UserDefaults {
public:
    // The argument domain: each argument "-key" followed by another argument gives key = that
    // argument (its text; an XML property list text is read as its value). A "-key" that is the
    // last argument gives nothing. The first occurrence of a key wins.
    static Dictionary argumentDomain();
    // A persistent domain: the property-list dictionary ~/Library/Preferences/<name>.plist
    // (empty when missing or not a dictionary).
    static Dictionary persistentDomainForName(const std::string& name);
    // The host application's settings as its standard defaults see them: its persistent domain
    // (the main bundle's identifier) with the argument domain over it.
    static Dictionary standardDictionaryRepresentation();
};

}  // namespace ns
