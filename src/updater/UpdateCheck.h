#pragma once
// One update check of the helper, up to the point where the host must be quit: the feed fetched and
// read, the newest release above the installed bundle version chosen (versions compared by their
// parts, build number included), its archive fetched and verified with the installed plug-in's key,
// unpacked into a private folder, and the bundle inside (or inside the package there) found and
// checked (the target's identifier, a version above the installed one). Every refusal removes the
// download and leaves the host and the installed bundle untouched; a SIGTERM removes it too.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/softwareupdate/UpdateFeed.h"

class UpdaterHelper;

// What a person answers to the offer of a newer release (the update alert of a foreground check),
// asked before its archive is fetched. Skip: background checks leave that build alone from then on
// ("UPSkippedVersion" in the plug-in's settings).
enum class UpdateOfferAnswer { Install, Later, Skip };
using UpdateOfferQuestion =
    std::function<UpdateOfferAnswer(const softwareupdate::FeedItem& release, const std::string& installedVersion)>;

struct UpdateCheckOutcome {
    enum class Kind { ChecksOff, NoUpdate, Declined, Refused, ReadyToInstall };
    Kind kind = Kind::Refused;
    std::string why;             // for Refused
    std::string downloadFolder;  // for ReadyToInstall: holds the unpacked update (and the feed)
    std::string build;           // the release's build (bundle version)
};

// A foreground check asks `ask` (when given) before fetching; a background check never asks.
UpdateCheckOutcome CVRunUpdateCheck(const std::string& targetBundlePath, bool background, UpdaterHelper& helper,
                                    const UpdateOfferQuestion& ask = {});
