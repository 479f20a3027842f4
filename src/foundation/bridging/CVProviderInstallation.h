#pragma once
// One provider class installed on one host class, and taken out again: what the host class had of
// its own before (both sides), and which of its methods the installation exchanged, so that the
// uninstall puts the host's implementations back and removes what the provider added.
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"

class CVProviderInstallation {
public:
    // Installs through the method-replacement machinery; nothing when either class is missing.
    // Answers whether it installed. quiet: logging off and nothing disabled.
    bool install(objc::Class provider, objc::Class host, bool quiet = false);
    void uninstall();
    bool installed() const { return host_ != nullptr; }

private:
    struct Side {
        objc::Class provider = nullptr, host = nullptr;
        std::map<objc::SEL, objc::IMP> before;
        std::vector<std::string> exchanged;
    };
    static void restore(const Side& side);
    objc::Class host_ = nullptr;
    Side sides_[2];
};
