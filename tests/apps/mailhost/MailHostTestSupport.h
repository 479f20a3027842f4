#pragma once
// What the mailhost process tests share: the environment a host started on a test home gets, the
// generated mail store they start from and the installed bundle.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/foundation/Task.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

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

// The store the host tests generate under "<mail>/V5", with its Envelope Index: by default the
// mailboxes INBOX and Work of five messages each, seed 16.
inline emlxgen::Options mailStoreOptions(const std::string& mail,
                                         std::vector<std::string> mailboxes = {"INBOX", "Work"},
                                         std::size_t messagesPerMailbox = 5, uint64_t seed = 16) {
    emlxgen::Options options;
    options.outputFolder = mail + "/V5";
    options.mailboxes = std::move(mailboxes);
    options.messagesPerMailbox = messagesPerMailbox;
    options.seed = seed;
    options.envelopeIndex = true;
    return options;
}

// The built bundle copied into "<mail>/<folder>", where the host looks for bundles.
inline void installBundle(const std::string& mail, const std::string& folder = "Bundles") {
    std::filesystem::create_directories(mail + "/" + folder);
    std::filesystem::copy(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle",
                          mail + "/" + folder + "/Corvane.mailbundle", std::filesystem::copy_options::recursive);
}

}  // namespace mailhosttest
