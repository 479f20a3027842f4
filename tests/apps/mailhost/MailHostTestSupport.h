#pragma once
// What the mailhost process tests share: the environment a host started on a test home gets.
#include <map>
#include <string>

#include "platform/foundation/Task.h"

extern char** environ;

namespace mailhosttest {

// This process's environment with HOME set to `home`, no bundle override, and the system root
// `systemRoot` (none: the default emulated system).
inline ns::TaskOptions hostTaskOptions(const std::string& home, const std::string& systemRoot = "") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["HOME"] = home;
    env.erase("CORVANE_PLUGIN_BUNDLE");
    if (systemRoot.empty())
        env.erase("CORVANE_SYSTEM_ROOT");
    else
        env["CORVANE_SYSTEM_ROOT"] = systemRoot;
    ns::TaskOptions options;
    options.env = env;
    return options;
}

}  // namespace mailhosttest
