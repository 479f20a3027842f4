/*
 * Runs one update check from reading the settings to a checked bundle in a private folder, without
 * installing anything. Each stage must succeed before the next begins: feed, choice of release,
 * the person's answer, archive, signature, unpacking and the check of the bundle inside. Failures
 * go through refused(), which logs the reason and, once a folder exists, deletes it. The helper's
 * settings supply the automatic-check switch and the skipped build, and receive the time of the
 * check.
 */
#include "src/updater/UpdateCheck.h"

#include <sys/stat.h>

#include <cstdlib>

#include "platform/foundation/AddressCredentials.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/PropertyList.h"
#include "platform/softwareupdate/ArchiveUnpack.h"
#include "platform/softwareupdate/Transport.h"
#include "platform/softwareupdate/UpdateFeed.h"
#include "platform/softwareupdate/VersionComparator.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/updater/UpdateInstall.h"
#include "src/updater/UpdaterHelper.h"
#include "src/updater/UpdaterSignals.h"

namespace {

// 512 shifted left by 20 bits is 536,870,912 bytes, or 512 MiB.
constexpr size_t kMaxArchiveBytes = size_t{512} << 20;
constexpr const char* kSkippedVersionKey = "UPSkippedVersion";

// Callers pass the folder once it exists, so the download goes with the refusal; without one there
// is nothing to remove.
UpdateCheckOutcome refused(const std::string& why, const std::string& folder = "") {
    CVLogAlways("update refused: %s", why.c_str());
    if (!folder.empty()) {
        ns::removeItem(folder);
        // Forgotten after the removal, so a termination in between still finds the folder on its
        // list.
        CVUpdaterForgetOnTermination(folder);
    }
    UpdateCheckOutcome outcome;
    outcome.kind = UpdateCheckOutcome::Kind::Refused;
    outcome.why = why;
    return outcome;
}

}  // namespace

UpdateCheckOutcome CVRunUpdateCheck(const std::string& target, bool background, UpdaterHelper& helper,
                                    const UpdateOfferQuestion& ask) {
    auto bundle = ns::Bundle::bundleWithPath(target);
    if (!bundle) return refused("no bundle at " + target);
    const ns::Value& info = bundle->infoDictionary();
    const std::string identifier = bundle->bundleIdentifier();
    const std::string installed = bundle->version();
    const ns::Dictionary preferences = UpdaterHelper::readPreferences(identifier);
    const std::string feedURL = UpdaterHelper::feedURL(info, preferences);
    CVLogAlways("%s check of Corvane.mailbundle, feed %s", background ? "background" : "foreground",
                ns::addressWithoutCredentials(feedURL).c_str());
    // The switch governs background checks; a foreground check goes ahead even when automatic
    // checks are off.
    if (background && !helper.defaultForKey("UPEnableAutomaticChecks", identifier).boolValue()) {
        UpdateCheckOutcome off;
        off.kind = UpdateCheckOutcome::Kind::ChecksOff;
        return off;
    }
    // Tested before any request goes out. Credentials in the address are stripped from both the
    // log and the reason.
    if (!UpdaterHelper::isAcceptableFeedURL(feedURL))
        return refused("the feed is not an https address: " + ns::addressWithoutCredentials(feedURL));

    auto feed = softwareupdate::fetch(feedURL, {.maxBytes = softwareupdate::kMaxFeedBytes});
    if (!feed.ok) return refused("feed: " + feed.error);
    std::string why;
    auto items = softwareupdate::parseFeed(feed.body, &why);
    // The check time is recorded after this point, so a feed that could not be fetched or read
    // does not count as a completed check.
    if (!items) return refused("feed: " + why);
    // The framework's record of the last completed check, in the plug-in's settings.
    helper.setDefault(ns::Value(ns::Clock::now()), "UPLastCheckTime", identifier);
    auto release = softwareupdate::newestRelease(*items, installed);
    if (!release) {
        CVLogAlways("updater did not find update");
        UpdateCheckOutcome none;
        none.kind = UpdateCheckOutcome::Kind::NoUpdate;
        return none;
    }
    const std::string skipped = helper.defaultForKey(kSkippedVersionKey, identifier).stringValue();
    // A skip covers the named build and everything below it. With build 120 skipped, 118 and 120
    // are passed over and 121 goes on. A foreground check ignores the record and offers the build
    // again.
    if (background && !skipped.empty() && softwareupdate::compareVersions(release->build, skipped) <= 0) {
        CVLogAlways("updater skips build %s, as the user asked", release->build.c_str());
        UpdateCheckOutcome none;
        none.kind = UpdateCheckOutcome::Kind::NoUpdate;
        return none;
    }
    if (!background && ask) {
        // The alert shows the short version string if the bundle has a non-empty one, otherwise
        // the bundle version.
        const ns::Value shortVersion = info["CFBundleShortVersionString"];
        const std::string installedVersion = shortVersion.isString() && !shortVersion.stringValue().empty()
                                                 ? shortVersion.stringValue()
                                                 : bundle->version();
        const UpdateOfferAnswer answer = ask(*release, installedVersion);
        if (answer != UpdateOfferAnswer::Install) {
            CVLogAlways("update alert: %s build %s", answer == UpdateOfferAnswer::Skip ? "skip" : "later",
                        release->build.c_str());
            // Later leaves no record, so the same build can come up again at the next check.
            if (answer == UpdateOfferAnswer::Skip)
                helper.setDefault(ns::Value(release->build), kSkippedVersionKey, identifier);
            UpdateCheckOutcome declined;
            declined.kind = UpdateCheckOutcome::Kind::Declined;
            return declined;
        }
        CVLogAlways("update alert: install build %s", release->build.c_str());
    }
    // The key comes from the bundle already installed, so a download cannot bring the key it is
    // verified with. A missing key ends the run before the archive is fetched.
    const std::string key = info["CVUpdatePublicKey"].stringValue();
    if (key.empty()) return refused("the installed plug-in ships no update key");
    if (release->length > kMaxArchiveBytes) return refused("the archive is too large");
    // The length announced in the feed, already held under the limit above, caps the transfer.
    auto archive = softwareupdate::fetch(release->archiveURL, {.maxBytes = static_cast<size_t>(release->length)});
    if (!archive.ok) return refused("archive: " + archive.error);
    // Verified in memory, before any byte of the archive is written to disk or unpacked.
    if (!softwareupdate::verifyArchive(archive.body, *release, key, &why)) return refused("archive: " + why);

    // A private folder of this run: nobody else can swap what was verified.
    const std::string folder = ns::makeTemporaryDirectory("CorvaneUpdater-");
    if (folder.empty()) return refused("no temporary folder");
    // Registered while the folder is still empty, so a termination during the later steps leaves
    // no download behind.
    CVUpdaterRemoveOnTermination(folder);
    ::chmod(folder.c_str(), 0700);
    // The run goes on if the feed copy cannot be written, whereas the archive below is needed for
    // unpacking and its failure refuses the update.
    ns::replaceFile(folder + "/Corvane.mailbundle_UpdateFeed.xml", feed.body);
    const std::string archivePath = folder + "/update.archive";
    if (!ns::replaceFile(archivePath, archive.body)) return refused("cannot keep the archive", folder);
    if (!softwareupdate::unpackArchive(archivePath, folder + "/unpacked", &why))
        return refused("archive: " + why, folder);
    ns::removeItem(archivePath);

    // The signature covers the archive; this step checks that the bundle inside belongs to the
    // target and is newer than it.
    if (!CVCheckedUpdateInFolder(folder + "/unpacked", target, "Mail", &why)) return refused(why, folder);
    UpdateCheckOutcome ready;
    ready.kind = UpdateCheckOutcome::Kind::ReadyToInstall;
    // This is the unpacked subfolder; the feed copy lies one level up. The folder stays on disk
    // and on the termination list, because only a refusal takes it off.
    ready.downloadFolder = folder + "/unpacked";
    ready.build = release->build;
    return ready;
}
