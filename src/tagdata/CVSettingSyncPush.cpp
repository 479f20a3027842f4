/*
 * Hands changed settings files to the sync folder, either through a pusher installed in the
 * services table or by running the launcher script and waiting for it. The installed pusher is
 * preferred, and the built-in run is the fallback. Both get the caller's handler.
 */
#include "src/tagdata/CVSettingSyncPush.h"

#include <algorithm>

#include "platform/foundation/Json.h"
#include "src/foundation/settings/CVLogger.h"
#include "platform/foundation/Task.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/tagdata/CVTagDataServices.h"

namespace {

void launcherPush(const std::vector<std::string>& identifiers, const CVSettingSyncCompletion& handler) {
    auto& defaults = CVDefaults::sharedDefaults();
    std::vector<std::string> files = identifiers;
    const ns::Value filter = defaults.objectForKey("syncItemsForWrite");
    // Anything but an array, an absent setting included, means no filtering. With identifiers {a,
    // b} and the setting [b], only b is pushed; an empty array filters out everything.
    if (filter.isArray()) {
        const auto& allowed = filter.asArray();
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [&](const std::string& id) {
                                       return std::find(allowed.begin(), allowed.end(), ns::Value(id)) == allowed.end();
                                   }),
                    files.end());
    }
    // Nothing left to push counts as success: the handler gets no error and an empty answer, and
    // no process is started.
    if (files.empty()) {
        if (handler) handler(std::nullopt, {});
        return;
    }
    const auto launcher = CVHelperLauncherPath();
    if (!launcher) return;
    std::vector<std::string> arguments;
    const std::string syncPath = defaults.stringForKey("syncFolderPath");
    if (!syncPath.empty()) arguments.insert(arguments.end(), {"-d", syncPath});
    arguments.push_back("PUSH");
    arguments.insert(arguments.end(), files.begin(), files.end());
    const ns::TaskResult result = ns::Task::run(*launcher, arguments);
    if (!result.launched) {
        CVLogAlways("%s", ("Couldn't Launch CorvaneHelper " + *launcher).c_str());
        return;
    }
    // A failed run does not end the function here: its output is still parsed, so the handler can
    // receive an error together with an answer.
    std::optional<ns::Error> error;
    if (result.signalled || result.exitStatus != 0)
        error = ns::Error{"CVSettingSync", result.exitStatus,
                          "launcher ended with status " + std::to_string(result.exitStatus)};
    const auto answer = ns::parseJSON(result.stdout);
    if (!answer || !answer->isDictionary()) {
        CVLogAlways("%s", ("could not parse json result from CorvaneHelperlauncher: " + result.stdout).c_str());
        if (handler) handler(error, {});
        return;
    }
    if (handler) handler(error, answer->asDictionary());
}

}  // namespace

void CVSettingSyncPushFiles(const std::vector<std::string>& fileIdentifiers, CVSettingSyncCompletion handler) {
    if (CVDefaults::sharedDefaults().integerForKey("settingsSyncMethod") != 2) return;
    const auto pusher = CVTagDataServicesSlot().get()->settingSyncPusher;
    // An installed pusher gets the identifiers unfiltered, since "syncItemsForWrite" is applied
    // only in launcherPush.
    if (pusher)
        pusher(fileIdentifiers, std::move(handler));
    else
        launcherPush(fileIdentifiers, handler);
}
