/*
 * Runs an external launcher to pull, push or check setting files and passes its JSON answer to the
 * waiting handlers. performSync filters the identifiers, builds the arguments and starts the run
 * on a concurrent queue; a PULL first registers in PullsUnderWay, so that equal pulls share one
 * following run. Back on the main run loop, the owners of changed files read them again, then the
 * handlers are called, and then a waiting pull starts. Installing adds a push function to the
 * tag-data services, and uninstalling restores what was there.
 */
#include "src/preferences/CVSettingSyncManager.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLauncher.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/tagdata/CVKeywordListFile.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/ProjectManager.h"

namespace {

constexpr const char* kLogKey = "logSettingsSync";
// A launcher run that has not ended by then is stopped; its answer counts as unusable.
constexpr double kLauncherTimeout = 120;

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

bool syncingThroughFolder() { return CVDefaults::sharedDefaults().integerForKey("settingsSyncMethod") == 2; }

std::string syncFolderSetting() { return CVDefaults::sharedDefaults().stringForKey("syncFolderPath"); }

// The lists an answer must hold for its verb.
std::vector<std::string> requiredLists(const std::string& verb) {
    // CHECK reports three lists and changes nothing it has to name; other verbs must say which
    // files changed.
    if (verb == "CHECK") return {"needsPull", "needsPush", "conflicts"};
    return {"changedFiles"};
}

void tellOwner(const std::string& fileName) {
    // A tellOwner set in the services slot takes over the whole job, and the built-in owners below
    // are then not told.
    if (auto tell = CVSettingSyncServicesSlot().get()->tellOwner) {
        tell(fileName);
        return;
    }
    if (fileName == "CorvaneProjects.plist") {
        ProjectManager::cvSettingsFileWasUpdated();
    } else if (fileName == "CorvaneKeywords.plist") {
        CVKeywordListFile::cvSettingsFileWasUpdated();
    } else {
        // The rules and smart mailboxes live in the host's own classes, extended by the plug-in.
        const char* owner = fileName == "CorvaneInboxRules.plist" ? "MFMessageRouter" : "MailboxesController";
        // Looked up by name and asked only if it answers the selector, so a class that is absent
        // or has not been extended is passed over silently.
        objc::Class cls = objc::objc_getClass(owner);
        if (cls && objc::respondsToSelector(cls, "cvSettingsFileWasUpdated"))
            objc::send(cls, "cvSettingsFileWasUpdated");
    }
}

// What a finished launcher run hands back: the task's error and the parsed answer.
struct RunOutcome {
    std::optional<ns::Error> error;
    std::optional<ns::Dictionary> answer;  // nullopt: the output was not a JSON object
    std::string output;
    std::vector<std::string> changedFiles;
};

}  // namespace

// Separates two failures: output that is not a JSON object leaves answer empty, while an object
// lacking a required list names the first one missing. In both cases changedFiles stays empty.
CVSettingSyncAnswer CVReadSettingSyncAnswer(const std::string& verb, const std::string& output) {
    CVSettingSyncAnswer read;
    if (auto parsed = ns::parseJSON(output); parsed && parsed->isDictionary()) read.answer = parsed->asDictionary();
    if (!read.answer) return read;
    for (const std::string& list : requiredLists(verb)) {
        auto it = read.answer->find(list);
        if (it == read.answer->end() || !it->second.isArray()) {
            read.missingList = list;
            return read;
        }
    }
    // Optional for CHECK, which does not require this list. Names that are not strings are
    // skipped.
    if (auto changed = read.answer->find("changedFiles"); changed != read.answer->end() && changed->second.isArray())
        for (const auto& name : changed->second.asArray())
            if (name.isString()) read.changedFiles.push_back(name.asString());
    return read;
}

namespace {

RunOutcome runLauncher(const std::string& launcher, const std::vector<std::string>& arguments, bool* launched,
                       std::string* whyNot) {
    ns::TaskOptions options;
    options.timeoutSeconds = kLauncherTimeout;
    // Blocks until the launcher ends or its time is up, which is why runs are made on
    // launcherQueue and not on the main thread.
    const ns::TaskResult result = ns::Task::run(launcher, arguments, options);
    *launched = result.launched;
    *whyNot = result.error.message;
    RunOutcome outcome;
    outcome.output = result.stdout;
    // Tested first because a run stopped for time may have ended by a signal too, and the timeout
    // is the more useful reason.
    if (result.timedOut)
        outcome.error = ns::Error{"CVSettingSync", 1, "the launcher did not end in time"};
    else if (result.signalled)
        outcome.error = ns::Error{"CVSettingSync", result.exitStatus, "signal " + std::to_string(result.exitStatus)};
    else if (result.exitStatus != 0)
        outcome.error =
            ns::Error{"CVSettingSync", result.exitStatus, "exit status " + std::to_string(result.exitStatus)};
    // Error output is added to a failure but does not make one: exit status 3 with "no folder"
    // reads "exit status 3: no folder", while a run that ends with 0 stays without an error.
    if (outcome.error && !result.stderr.empty()) outcome.error->message += ": " + result.stderr;
    return outcome;
}

std::shared_ptr<ns::DispatchQueue> launcherQueue() {
    // Concurrent, so one slow launcher does not hold up runs for other files. Equal PULLs are kept
    // apart by PullsUnderWay, not by this queue.
    static auto queue = ns::DispatchQueue::concurrent("CVSettingSyncManager");
    return queue;
}

// A run that cannot be made answers its handler at once, on the main run loop as every answer does,
// rather than leave its caller waiting for an answer that never comes.
void answerFailure(std::vector<CVSettingSyncCompletion> handlers, const std::string& why) {
    // Empty handlers are allowed, as the helper's notices pass none. Calling one would throw, and
    // with none left no turn of the run loop is needed.
    std::erase_if(handlers, [](const CVSettingSyncCompletion& handler) { return !handler; });
    if (handlers.empty()) return;
    ns::RunLoop::main().performOnNextTurn([handlers = std::move(handlers), why] {
        for (const auto& handler : handlers) handler(ns::Error{"CVSettingSync", 3, why}, {});
    });
}

// One launcher run and the handlers waiting for its answer.
struct LauncherRun {
    // The arguments are also the key in PullsUnderWay, so they must stay unchanged from begin to
    // next.
    std::string launcher, verb;
    std::vector<std::string> arguments;
    std::vector<CVSettingSyncCompletion> handlers;
    bool coalesced = false;  // a PULL: registered in PullsUnderWay under its arguments
};

// PULLs of the same files into the same folder while one runs: a burst of the helper's notices
// must not start a launcher each. A request that comes while its PULL runs waits for one more run,
// started when that one ends (the folder may have changed after it read it), which answers every
// request that joined it.
struct PullsUnderWay {
    struct Waiting {
        // Kept apart from the handlers because a request without a handler still needs the extra
        // run.
        bool again = false;
        std::vector<CVSettingSyncCompletion> handlers;
    };
    std::mutex m;
    std::map<std::vector<std::string>, Waiting> byArguments;

    // Whether the caller starts the run; false: it joined the next one.
    bool begin(const std::vector<std::string>& arguments, CVSettingSyncCompletion handler) {
        std::lock_guard l(m);
        // The entry itself marks the pull as running. The first caller's handler is not stored
        // here; it travels with its own LauncherRun.
        auto [it, first] = byArguments.try_emplace(arguments);
        if (first) return true;
        it->second.again = true;
        if (handler) it->second.handlers.push_back(std::move(handler));
        return false;
    }
    // After a run: the handlers of the next run, or nullopt when none was asked for.
    std::optional<std::vector<CVSettingSyncCompletion>> next(const std::vector<std::string>& arguments) {
        // If A runs while B and C ask for the same files, one more run follows and answers both,
        // two runs for three requests. The entry stays during that run, with its flag cleared, so
        // later requests can ask for another; it is erased when nobody asked.
        std::lock_guard l(m);
        auto it = byArguments.find(arguments);
        if (it == byArguments.end()) return std::nullopt;
        if (!it->second.again) {
            byArguments.erase(it);
            return std::nullopt;
        }
        it->second.again = false;
        return std::exchange(it->second.handlers, {});
    }
};

PullsUnderWay& pullsUnderWay() {
    static auto* pulls = new PullsUnderWay;  // never freed: runs may end during exit
    return *pulls;
}

// Declared ahead because startNextPull and startRun call each other.
void startRun(LauncherRun run);

// After a run's handlers: the run that requests made meanwhile are waiting for.
void startNextPull(const LauncherRun& finished) {
    if (!finished.coalesced) return;
    auto handlers = pullsUnderWay().next(finished.arguments);
    if (!handlers) return;
    // Copies the launcher, verb, arguments and the coalesced mark, so the new run keeps the same
    // key; the finished run's handlers are replaced, as they have had their answer.
    LauncherRun again = finished;
    again.handlers = std::move(*handlers);
    startRun(std::move(again));
}

void startRun(LauncherRun run) {
    launcherQueue()->async([run = std::move(run)]() mutable {
        bool launched = false;
        std::string whyNot;
        RunOutcome outcome = runLauncher(run.launcher, run.arguments, &launched, &whyNot);
        if (!launched) {
            CVLogAlways("Couldn't Launch CorvaneHelper %s", run.launcher.c_str());
            answerFailure(run.handlers, "the launcher could not be started: " + whyNot);
            // Needed on this path as well: without it the entry in PullsUnderWay would remain, and
            // later PULLs with these arguments would join a run that never starts.
            ns::RunLoop::main().performOnNextTurn([run] { startNextPull(run); });
            return;
        }
        if (outcome.error)
            CVLogAlways("CorvaneHelperLauncher Error!  Launch Args: \"%s\" \n Error: %s",
                        joined(run.arguments, "\" \"").c_str(), outcome.error->message.c_str());
        // Read even after a failed run, so the handlers get whatever the launcher reported along
        // with the error.
        const CVSettingSyncAnswer read = CVReadSettingSyncAnswer(run.verb, outcome.output);
        outcome.answer = read.answer;
        outcome.changedFiles = read.changedFiles;
        if (!outcome.answer)
            CVLogAlways("could not parse json result from CorvaneHelperlauncher: %s", outcome.output.c_str());
        // An error from the run itself is kept in preference to a missing list, which is often
        // just its consequence.
        if (outcome.answer && !outcome.error && !read.missingList.empty()) {
            const std::string why = "the launcher's answer has no \"" + read.missingList + "\"";
            CVLogAlways("%s: %s", why.c_str(), (*outcome.answer)["log"].stringValue().c_str());
            outcome.error = ns::Error{"CVSettingSync", 2, why};
        }
        // The owners read their files again on the main thread, where they are used; the handlers
        // follow them there.
        ns::RunLoop::main().performOnNextTurn([run = std::move(run), outcome = std::move(outcome)] {
            const ns::Dictionary answer = outcome.answer.value_or(ns::Dictionary{});
            // Owners are told before the handlers run, so a handler already finds the files read
            // again. A failed or incomplete pull tells nobody.
            if (outcome.answer && !outcome.error && run.verb == "PULL") {
                const std::vector<std::string>& names = outcome.changedFiles;
                CVLog(kLogKey, "PULL FINISHED! ChangedFiles: %s", joined(names, ", ").c_str());
                // Goes through the known files rather than the reported names, so an unknown name
                // is ignored and one reported twice tells its owner once.
                for (const auto& [identifier, fileName] : CVSettingSyncManager::files())
                    if (std::find(names.begin(), names.end(), fileName) != names.end()) tellOwner(fileName);
            }
            for (const auto& handler : run.handlers)
                if (handler) handler(outcome.error, answer);
            CVLogBug(1197, "Syncing... finished%s", joined(run.arguments, " ").c_str());
            // Comes after the handlers, so they see this run's answer before the next pull is
            // started.
            startNextPull(run);
        });
    });
}

// The class the host's "settings sync" command asks.
void registerCommandClass() {
    // Both classes are held in statics, so a repeated installation does not register the same
    // class name again.
    static objc::Class cls =
        objc::ClassBuilder("CVSettingSyncManager", "NSObject")
            .classMethod("cvControlSync:files:",
                         [](objc::Class, std::string verb, std::vector<std::string> identifiers) -> ns::Value {
                             return CVSettingSyncControlRun(verb, identifiers);
                         })
            .registerClass();
    // The host's "helper" command: the helper started again as start-up starts it.
    static objc::Class helper =
        objc::ClassBuilder("CVHelperLaunch", "NSObject")
            .classMethod(
                "cvRelaunchHelper",
                [](objc::Class) -> ns::Value {
                    const auto arguments = CVHelperRelaunchArguments();
                    if (!CVLaunchCorvaneHelper())
                        return ns::Value(ns::Dictionary{{"error", ns::Value("the launcher script could not be run")}});
                    ns::Array list;
                    for (const auto& argument : arguments) list.push_back(ns::Value(argument));
                    return ns::Value(ns::Dictionary{{"launcher", ns::Value(list)}});
                })
            .registerClass();
    (void)cls;
    (void)helper;
}

}  // namespace

// The slot through which other code can supply its own tellOwner. It is made on first use and not
// freed.
CVServiceSlot<CVSettingSyncServices>& CVSettingSyncServicesSlot() {
    static auto* slot = new CVServiceSlot<CVSettingSyncServices>("CVSettingSyncServices");
    return *slot;
}

const std::vector<std::pair<std::string, std::string>>& CVSettingSyncManager::files() {
    // The identifiers go to the launcher as arguments and the file names come back in its
    // changedFiles, so the two columns must stay matched.
    static const std::vector<std::pair<std::string, std::string>> kFiles = {
        {"projects", "CorvaneProjects.plist"},
        {"keywords", "CorvaneKeywords.plist"},
        {"inbox", "CorvaneInboxRules.plist"},
        {"smbs", "CorvaneSmartMailboxes.plist"},
    };
    return kFiles;
}

CVSettingSyncManager& CVSettingSyncManager::manager() {
    // Made once and never freed: the observers below point at it for the life of the process.
    static auto* shared = new CVSettingSyncManager();
    return *shared;
}

CVSettingSyncManager::CVSettingSyncManager() {
    // Registered when manager() is first called. Each notice leads to a PULL of one file through
    // performSync, which ignores it while folder syncing is off.
    auto& center = ns::DistributedNotificationCenter::defaultCenter();
    center.addObserver("CorvaneHelperDidUpdateKeywordsFile",
                       [this](const ns::Notification&) { keywordsWereExternallySynced(); });
    center.addObserver("CorvaneHelperDidUpdateProjectFile",
                       [this](const ns::Notification&) { projectsWereExternallySynced(); });
    center.addObserver("CorvaneHelperDidUpdateInboxRulesFile",
                       [this](const ns::Notification&) { rulesWereExternallySynced(); });
    center.addObserver("CorvaneHelperDidUpdateSmartMailboxesFile",
                       [this](const ns::Notification&) { smartMailboxesWereExternallySynced(); });
}

void CVSettingSyncManager::pullFiles(const std::vector<std::string>& identifiers, CVSettingSyncCompletion handler) {
    performSync("PULL", identifiers, std::move(handler));
}

void CVSettingSyncManager::pushFiles(const std::vector<std::string>& identifiers, CVSettingSyncCompletion handler) {
    performSync("PUSH", identifiers, std::move(handler));
}

void CVSettingSyncManager::performSync(const std::string& verb, const std::vector<std::string>& identifiers,
                                       CVSettingSyncCompletion handler) {
    // The handler is not called when folder syncing is off, so a caller that waits for an answer
    // has to test the setting first, as CVSettingSyncControlRun does.
    if (!syncingThroughFolder()) return;
    manager().performSync(verb, syncFolderSetting(), identifiers, std::move(handler));
}

void CVSettingSyncManager::performInitialSynchronization() {
    // All four are pulled in one launcher run. A later notice for "keywords" alone has other
    // arguments and therefore does not join it.
    pullFiles({"keywords", "projects", "inbox", "smbs"}, [](const std::optional<ns::Error>&, const ns::Dictionary&) {});
}

void CVSettingSyncManager::performSync(const std::string& verb, const std::optional<std::string>& syncPath,
                                       const std::vector<std::string>& identifiers, CVSettingSyncCompletion handler) {
    auto& defaults = CVDefaults::sharedDefaults();
    std::vector<std::string> remaining = identifiers;
    // Reading and writing have separate lists of allowed items; other verbs, such as CHECK, are
    // not filtered.
    const char* filterKey = verb == "PUSH" ? "syncItemsForWrite" : verb == "PULL" ? "syncItemsForRead" : nullptr;
    if (filterKey) {
        const ns::Value filter = defaults.objectForKey(filterKey);
        // Without a list everything asked for goes through, while an empty list lets nothing
        // through. With "keywords" allowed, a request for keywords and projects keeps just
        // keywords.
        if (filter.isArray()) {
            const ns::Array& allowed = filter.asArray();
            std::erase_if(remaining, [&](const std::string& identifier) {
                return std::find(allowed.begin(), allowed.end(), ns::Value(identifier)) == allowed.end();
            });
        }
    }
    CVLog(kLogKey, "command : %s\n\tpath: %s\n\tfiles: %s\n\tsaveLocation %s", verb.c_str(),
          syncPath ? syncPath->c_str() : "(null)", joined(remaining, ", ").c_str(), syncFolderSetting().c_str());
    // Nothing left to do counts as success and is answered right here, before the call returns,
    // unlike a run's answer, which comes on a later turn.
    if (remaining.empty()) {
        if (handler) handler(std::nullopt, {});
        return;
    }
    const auto scripts = CVapplicationScriptsPath();
    if (!scripts) {
        answerFailure({std::move(handler)}, "no Application Scripts folder to run the launcher from");
        return;
    }
    const std::string launcher = ns::resolveSymlinks(*scripts + "/QuenbryScripts/CorvaneHelperLauncher");

    // An argument vector, never shell text: a folder name is only ever a folder name.
    std::vector<std::string> arguments;
    // Pulling keywords from /Sync gives "-d", "/Sync", "PULL", "keywords"; without a path the
    // first two are left out.
    if (syncPath && !syncPath->empty()) arguments.insert(arguments.end(), {"-d", *syncPath});
    arguments.push_back(verb);
    arguments.insert(arguments.end(), remaining.begin(), remaining.end());
    CVLog(kLogKey, "scriptTask args %s", joined(arguments, " ").c_str());
    CVLogBug(1197, "Syncing...%s", joined(arguments, " ").c_str());

    const bool coalesced = verb == "PULL";
    // The handler is copied, not moved: a request that joins leaves the copy waiting there, while
    // one that starts the run still needs the original for the next line.
    if (coalesced && !pullsUnderWay().begin(arguments, handler)) return;
    startRun(LauncherRun{launcher, verb, arguments, {std::move(handler)}, coalesced});
}

void CVSettingSyncManager::keywordsWereExternallySynced() { performSync("PULL", {"keywords"}, nullptr); }
void CVSettingSyncManager::projectsWereExternallySynced() { performSync("PULL", {"projects"}, nullptr); }
void CVSettingSyncManager::rulesWereExternallySynced() { performSync("PULL", {"inbox"}, nullptr); }
void CVSettingSyncManager::smartMailboxesWereExternallySynced() { performSync("PULL", {"smbs"}, nullptr); }

ns::Value CVSettingSyncControlRun(const std::string& verb, const std::vector<std::string>& identifiers) {
    // Tested here because performSync would return without an answer and the wait below would run
    // its full time.
    if (!syncingThroughFolder())
        return ns::Value(
            ns::Dictionary{{"error", ns::Value("folder synchronisation is off (\"settingsSyncMethod\" is not 2)")}});
    bool done = false;
    ns::Dictionary reply;
    CVSettingSyncManager::performSync(verb, identifiers,
                                      [&](const std::optional<ns::Error>& error, const ns::Dictionary& answer) {
                                          reply = answer;
                                          // Replaces an "error" in the launcher's own answer,
                                          // while its other entries stay in the reply.
                                          if (error) reply["error"] = ns::Value(error->message);
                                          done = true;
                                      });
    // Turns the main run loop while waiting, because the answer is delivered on it and plain
    // blocking would keep it from arriving. The limit is 120 + 10 = 130 seconds, so a launcher
    // stopped for time can still report that itself.
    if (!ns::RunLoop::main().runUntil([&] { return done; }, kLauncherTimeout + 10))
        return ns::Value(ns::Dictionary{{"error", ns::Value("the launcher could not be run")}});
    return ns::Value(reply);
}

namespace {
// What the tag-data services slot gave back at installation, kept for uninstalling.
std::optional<CVTagDataServices> gTagDataBefore;
}

void CVInstallSettingSync() {
    registerCommandClass();
    // Sets the pusher alone, so the other services in the slot stay as they were. Pushes go
    // through pushFiles and obey the same setting and filter as others.
    gTagDataBefore = CVTagDataServicesSlot().update([](CVTagDataServices& services) {
        services.settingSyncPusher = [](const std::vector<std::string>& identifiers, CVSettingSyncCompletion handler) {
            CVSettingSyncManager::pushFiles(identifiers, std::move(handler));
        };
    });
}

// The exchange empties the saved value as it is handed over, so it is not restored a second time.
void CVUninstallSettingSync() { CVTagDataServicesSlot().restore(std::exchange(gTagDataBefore, std::nullopt)); }
