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
