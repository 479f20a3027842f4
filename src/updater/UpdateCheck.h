#pragma once
// One update check of the helper, up to the point where the host must be quit: the feed fetched and
// read, the newest release above the installed build chosen, its archive fetched and verified with
// the installed plug-in's key, unpacked into a private folder, and the bundle inside found and
// checked (the target's identifier, a build above the installed one). Every refusal removes the
// download and leaves the host and the installed bundle untouched.
#include <cstdint>
#include <string>

class UpdaterHelper;

struct UpdateCheckOutcome {
    enum class Kind { ChecksOff, NoUpdate, Refused, ReadyToInstall };
    Kind kind = Kind::Refused;
    std::string why;             // for Refused
    std::string downloadFolder;  // for ReadyToInstall: holds the unpacked update (and the feed)
    int64_t build = 0;           // the release's build
};

UpdateCheckOutcome CVRunUpdateCheck(const std::string& targetBundlePath, bool background, UpdaterHelper& helper);
