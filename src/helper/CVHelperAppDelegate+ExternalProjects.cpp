// The projects of task applications the user runs, and the Finder's tags, as small property lists
// in "ExternalProjects" that the plug-in's vocabularies read. A file is written only when its
// contents change, so the plug-in's readers fire on real changes only.
#include <cstdlib>

#include "platform/application/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/osascript/OSAScript.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/helper/CVHelperAppDelegate.h"

namespace {

// Takes no settings key, unlike HELPER_LOG, so it serves the messages that do not depend on a log
// setting here.
void systemLog(const std::string& message) { ns::SystemLog::log(kCVHelperBundleID, "", message); }

// Two items a and b come out as an opening bracket, one tabbed line for each with a comma after
// the first, and a closing bracket; an empty list gives just the brackets on two lines.
std::string listed(const std::vector<std::string>& items) {
    std::string text = "(";
    for (size_t i = 0; i < items.size(); ++i) text += (i ? ",\n\t" : "\n\t") + items[i];
    return text + "\n)";
}

std::vector<std::string> runningIdentifiers() {
    std::vector<std::string> ids;
    for (const auto& app : ns::Workspace::runningApplications()) ids.push_back(app.bundleIdentifier);
    return ids;
}

// The first identifier of the list, in its order, that is running.
std::optional<std::string> runningInstance(const std::vector<std::string>& running,
                                           std::initializer_list<const char*> preference) {
    // The preference list is the outer loop, so its order wins over the order of the running
    // applications: with both Things identifiers running, the one listed first is chosen.
    for (const char* id : preference)
        for (const auto& r : running)
            if (r == id) return r;
    return std::nullopt;
}

// The non-empty texts of a script's answer.
std::vector<std::string> names(const ns::Value& result) {
    // Order and duplicates are kept. Anything but an array gives an empty list, so callers that
    // must tell a bad answer from an empty one test the value themselves.
    std::vector<std::string> out;
    if (!result.isArray()) return out;
    for (const ns::Value& item : result.asArray())
        if (item.isString() && !item.asString().empty()) out.push_back(item.asString());
    return out;
}

// An empty list becomes an empty array, not a null value, so it can equal a stored empty list.
ns::Value arrayOf(const std::vector<std::string>& items) {
    ns::Array array;
    for (const auto& item : items) array.emplace_back(item);
    return ns::Value(std::move(array));
}

// The array stored in the file, or null when it is missing or unreadable (then it differs).
ns::Value stored(const std::string& path) {
    const auto read = ns::readPropertyListFile(path, ns::ReadOptions{.maxBytes = ns::ReadLimit::kPropertyList});
    return read ? *read : ns::Value();
}

// The scripting class of an element the bridge read ("" for none).
std::string classOf(const ns::Value& element) {
    // The empty answer matches none of the class names tested in fetchHitListProjects, so such
    // elements are skipped there.
    if (!element.isDictionary()) return "";
    auto kind = element.asDictionary().find("class");
    return kind != element.asDictionary().end() && kind->second.isString() ? kind->second.asString() : "";
}

std::string externalPath(const std::string& file) { return CVexternalProjectPathCreateIfNeeded() + "/" + file; }

// The emulated system's minor version ("10.13.6" → 13).
int osMinorVersion() {
    const auto plist = ns::readPropertyListFile(ns::systemPath("/System/Library/CoreServices/SystemVersion.plist"));
    const std::string version = plist ? (*plist)["ProductVersion"].stringValue() : "";
    const size_t dot = version.find('.');
    // In "10.13.6" the first dot is at index 2; atoi starts at "13.6" and stops at the next dot,
    // giving 13. A missing file or a version without a dot gives 0, which keeps fetchFinderTags
    // from running.
    return dot == std::string::npos ? 0 : std::atoi(version.c_str() + dot + 1);
}

// Gathers the to-dos of three lists first, then returns the names of the projects not among them.
// The result is a list of texts, the form names() can read.
constexpr const char* kThingsScript = R"(tell application "Things"
	set excluded to {}
	repeat with listID in {"FocusMaybe", "FocusLogbook", "FocusTrash"}
		set excluded to excluded & (to dos of list id listID)
	end repeat
	set projectNames to {}
	repeat with p in projects
		if excluded does not contain p then set end of projectNames to name of p
	end repeat
	return projectNames
end tell)";

// The same steps as the script above; only the application name and the list identifiers differ.
constexpr const char* kThings3Script = R"(tell application "Things3"
	set excluded to {}
	repeat with listID in {"TMSomedayListSource", "TMLogbookListSource", "TMTrashListSource"}
		set excluded to excluded & (to dos of list id listID)
	end repeat
	set projectNames to {}
	repeat with p in projects
		if excluded does not contain p then set end of projectNames to name of p
	end repeat
	return projectNames
end tell)";

}  // namespace

// The state is made on first use and kept between fetches, which lets a compiled script be used
// again. The map holds a pointer to it, so the returned reference stays good when other entries
// are added.
CVHelperAppDelegate::TaskAppState& CVHelperAppDelegate::taskApp(const std::string& name) {
    auto& state = taskApps_[name];
    if (!state) state = std::make_unique<TaskAppState>();
    return *state;
}

// A macro, so that __func__ and __LINE__ name the place that logs. The message is an ordinary
// argument and is built on each call, whatever the key's setting.
#define HELPER_LOG(key, message) logForKey((key), __func__, __LINE__, (message))

// False covers an unchanged list; otherwise the result of the write is passed on.
bool CVHelperAppDelegate::writeExternalListIfChanged(const std::string& file, const ns::Value& list,
                                                     const char* logKey) {
    const std::string path = externalPath(file);
    const ns::Value current = stored(path);
    // A missing file reads as null and never counts as equal, so even an empty list is written the
    // first time.
    if (current.isArray() && current == list) return false;
    HELPER_LOG(logKey, "writing to File: " + path);
    return ns::writePropertyListFile(path, list);
}

// The settings are read anew on each call, so a switched-off application is skipped from the next
// fetch on. The Finder's tags depend on the system version instead of a setting.
void CVHelperAppDelegate::fetchExternalProjects() {
    if (defaultForKey("showOmniFocusProjects").boolValue()) fetchOmniFocusProjects();
    if (defaultForKey("showHitListProjects").boolValue()) fetchHitListProjects();
    if (defaultForKey("showThingsProjects").boolValue()) {
        fetchThingsProjects(false);
        fetchThingsProjects(true);
    }
    // Finder tags came with OS X 10.9, hence the minor version 9.
    if (osMinorVersion() >= 9) fetchFinderTags();
}

// Keeps one compiled script for as long as the same OmniFocus instance is found running, and
// rebuilds it when that changes. Every early return leaves the stored project list as it was, so
// quitting OmniFocus does not empty it.
void CVHelperAppDelegate::fetchOmniFocusProjects() {
    constexpr const char* kLog = "logOmniFocusProjects";
    TaskAppState& of = taskApp("OmniFocus");
    const auto running = runningIdentifiers();
    HELPER_LOG(kLog, "runningApps " + listed(running));
    const auto found = runningInstance(running, {"com.omnigroup.OmniFocus2", "com.omnigroup.OmniFocus2.MacAppStore",
                                                 "com.omnigroup.OmniFocus.MacAppStore", "com.omnigroup.OmniFocus"});
    if (found) HELPER_LOG(kLog, *found + " is Running");
    // A missing instance never equals the last one, not even another missing one.
    if (!found || found != of.runningIdentifier) {
        // Without a script the next block builds one for the new instance. Clearing the flag gives
        // an application that was quit and started again a fresh try. The old application object
        // may stay, since it is used only together with a script and is replaced before one is
        // built.
        of.script.reset();
        of.runningIdentifier = found;
        of.cantCompileForOF2 = false;
    }
    // A prefix test, so it covers both OmniFocus2 identifiers, while
    // com.omnigroup.OmniFocus.MacAppStore does not match.
    const bool isOF2 = of.runningIdentifier && of.runningIdentifier->rfind("com.omnigroup.OmniFocus2", 0) == 0;
    // For OmniFocus 2 a failed compile is not repeated until the instance changes; for the older
    // identifiers it is tried again on each fetch.
    if (of.runningIdentifier && !of.script && (!isOF2 || !of.cantCompileForOF2)) {
        HELPER_LOG(kLog, "Building OF Script");
        of.application = osascript::Application::withBundleIdentifier(*of.runningIdentifier);
        if (!of.application) {
            HELPER_LOG(kLog, "could not initiate a link to any OmniFocus app");
        } else {
            HELPER_LOG(kLog, "Linked to application: " + *of.runningIdentifier);
            // Dropping two path components leads from Contents/MacOS/name to Contents, beside
            // whose MacOS folder Resources lies.
            const auto source =
                ns::readRegularFile(ns::deletingLastPathComponent(ns::deletingLastPathComponent(executablePath_)) +
                                        "/Resources/OFProjectsScript.txt",
                                    ns::ReadOptions{.maxBytes = ns::ReadLimit::kPropertyList});
            systemLog("scriptSource: " + source.value_or("(null)"));
            auto script = std::make_unique<osascript::AppleScript>(source.value_or(""));
            std::string error;
            if (script->compile(*of.application, &error)) {
                // The script is stored only after it compiled, so a stored script means that the
                // application is set as well; the call to execute relies on this.
                of.script = std::move(script);
            } else {
                if (isOF2) {
                    // The flag also keeps the message below from being logged on every fetch; it
                    // lasts until the instance changes.
                    of.cantCompileForOF2 = true;
                    systemLog(
                        "Cannot access OmniFocus 2 projects.\n\t\tCorvane can only fetch projects from OmniFocus 2 "
                        "Pro.\n\t\tOmniFocus 2 regular edition is not AppleScriptable.\n\t\tThis message will only "
                        "be shown once.");
                } else {
                    systemLog("Can't compile applescript to access OmniFocus projects");
                }
                of.application.reset();
            }
        }
    }
    // Also reached when the link or the compile failed, or when an earlier run of the script
    // failed, not only when OmniFocus is absent.
    if (!of.script || of.cantCompileForOF2) {
        HELPER_LOG(kLog, "OmniFocus is not running");
        return;
    }
    HELPER_LOG(kLog, "OF is running -- sending Script");
    std::string error;
    const auto result = of.script->execute(*of.application, &error);
    if (!result) {
        systemLog("Error requesting OmniFocus projects: " + error);
        // The flag serves for failed runs too, with either generation: the script stays but is not
        // sent again until the instance changes. Returning here keeps the last stored list.
        of.cantCompileForOF2 = true;
        return;
    }
    // An answer that is not a list cannot be read; the job goes on with nothing collected.
    if (!result->isArray()) systemLog("Couldn't get OF projects");
    // An answer that is not a list yields no names, and the file then becomes an empty array.
    const std::vector<std::string> projects = names(*result);
    const std::string path = externalPath("OmniFocusProjects.plist");
    HELPER_LOG(kLog, "found projects: " + listed(projects));
    HELPER_LOG(kLog, "Reading current OF projects from " + path);
    // This read is only for the log; the write below reads the file again for its comparison.
    HELPER_LOG(kLog, "Current Projects " + stored(path).description());
    writeExternalListIfChanged("OmniFocusProjects.plist", arrayOf(projects), kLog);
    HELPER_LOG(kLog, "retrieved OF Projects: " + listed(projects));
}

// Reads the lists through the scripting bridge instead of a script, so there is nothing to compile
// and no running identifier to track.
void CVHelperAppDelegate::fetchHitListProjects() {
    constexpr const char* kLog = "logExternalProjects";
    constexpr const char* kHitList = "com.potionfactory.thehitlist";
    TaskAppState& hitList = taskApp("TheHitList");
    // Once made, the application object stays and answers whether the application runs.
    if (!hitList.application) hitList.application = osascript::Application::withBundleIdentifier(kHitList);
    // Leaves before anything is written, so the lists of the last successful fetch stay on file
    // while the application is closed.
    if (!hitList.application || !hitList.application->isRunning()) {
        HELPER_LOG(kLog, std::string(kHitList) + " is not running");
        return;
    }
    std::vector<std::string> lists;
    // Used for lists at the top level and inside folders alike; an element without a usable name
    // is left out.
    auto addList = [&lists](const ns::Value& element) {
        if (!element.isDictionary()) return;
        const ns::Dictionary& d = element.asDictionary();
        auto name = d.find("name");
        if (name != d.end() && name->second.isString() && !name->second.asString().empty())
            lists.push_back(name->second.asString());
    };
    std::string error;
    // A failed read is passed over silently: the lists collected so far (none) are kept.
    if (const auto tree = hitList.application->get("folders group/lists", &error); tree && tree->isArray()) {
        for (const ns::Value& element : tree->asArray()) {
            const std::string cls = classOf(element);
            // Names keep the order of the tree, with a folder's lists in the folder's place: list
            // A, a folder holding B and C, then list D give A, B, C, D.
            if (cls == "TheHitListList") {
                addList(element);
            } else if (cls == "TheHitListFolder") {
                const ns::Dictionary& d = element.asDictionary();
                auto inner = d.find("lists");
                if (inner == d.end() || !inner->second.isArray()) continue;
                // Goes one level deep: an element inside a folder that is itself a folder is not a
                // TheHitListList and is passed over.
                for (const ns::Value& list : inner->second.asArray())
                    if (classOf(list) == "TheHitListList") addList(list);
            }
        }
    }
    // Runs after a failed read too, and the file then becomes an empty array.
    writeExternalListIfChanged("HitListProjects.plist", arrayOf(lists), kLog);
}

// One routine for both generations; the flag picks the state, the identifiers and the script. The
// states are separate, so a change in one application does not discard the other's script.
void CVHelperAppDelegate::fetchThingsProjects(bool things3) {
    constexpr const char* kLog = "logExternalProjects";
    TaskAppState& things = taskApp(things3 ? "Things3" : "Things");
    const auto running = runningIdentifiers();
    HELPER_LOG(kLog, "runningApps " + listed(running));
    const auto found = things3 ? runningInstance(running, {"com.culturedcode.ThingsMac"})
                               : runningInstance(running, {"com.culturedcode.things", "com.culturedcode.things_beta"});
    if (found) HELPER_LOG(kLog, *found + " is Running");
    // A changed or missing instance drops the script, as a script is tied to the application
    // object it was made with. There is no compile flag to reset here.
    if (!found || found != things.runningIdentifier) {
        things.script.reset();
        things.runningIdentifier = found;
    }
    if (things.runningIdentifier && !things.script) {
        HELPER_LOG(kLog, "Building Things Script");
        // The application is set before the script and the script is made only if the link
        // succeeded, so a script implies an application. After a failed link the script stays null
        // and the next fetch tries again.
        things.application = osascript::Application::withBundleIdentifier(*things.runningIdentifier);
        if (!things.application) {
            HELPER_LOG(kLog, "could not initiate a link to any Things app");
        } else {
            HELPER_LOG(kLog, "Linked to application: " + *things.runningIdentifier);
            // Compiled when first run.
            things.script = std::make_unique<osascript::AppleScript>(things3 ? kThings3Script : kThingsScript);
        }
    }
    // Nothing is written here, so the stored projects outlive the application's quitting.
    if (!things.script) {
        HELPER_LOG(kLog, "Things is not running");
        return;
    }
    HELPER_LOG(kLog, "Things is running -- sending Script");
    std::string error;
    const auto result = things.script->execute(*things.application, &error);
    // Unlike OmniFocus, a failed run does not return: it goes on with an empty list, and the
    // script is kept and sent again on the next fetch.
    if (!result) systemLog("Error requesting Things: " + error);
    // An answer that is not a list cannot be read; the job goes on with nothing collected.
    if (result && !result->isArray()) systemLog("Couldn't get Things projects");
    const std::vector<std::string> projects = result ? names(*result) : std::vector<std::string>{};
    const std::string path = externalPath("ThingsProjects.plist");
    HELPER_LOG(kLog, "found projects: " + listed(projects));
    HELPER_LOG(kLog, (things3 ? "Reading current Things projects from " : "Reading current OF projects from ") + path);
    HELPER_LOG(kLog, "Current Projects " + stored(path).description());
    writeExternalListIfChanged("ThingsProjects.plist", arrayOf(projects), kLog);
    HELPER_LOG(kLog, "retrieved Things Projects: " + listed(projects));
}

// Turns the tag entries in the Finder's synced preferences into keyword dictionaries, stores them
// and announces a change. If the preferences cannot be read, the stored list stays untouched.
void CVHelperAppDelegate::fetchFinderTags() {
    constexpr const char* kLog = "logFinderTags";
    HELPER_LOG(kLog, "fetch finder tags");
    const auto plist =
        ns::readPropertyListFile(ns::homeDirectory() + "/Library/SyncedPreferences/com.apple.finder.plist",
                                 ns::ReadOptions{.maxBytes = ns::ReadLimit::kPropertyList});
    if (!plist) return;
    ns::Value tags = *plist;
    // Steps down one nested dictionary per key. Once a level is missing or is not a dictionary,
    // the value turns null and stays null through the remaining keys.
    for (const char* key : {"values", "FinderTagDict", "value", "FinderTags"})
        tags = tags.isDictionary() ? tags[key] : ns::Value();
    HELPER_LOG(kLog, "finderKeywordsDictionaries " + tags.description());
    ns::Array keywords;
    // Without an array the keyword list stays empty and the method goes on, so tags stored earlier
    // are replaced by an empty list.
    if (tags.isArray()) {
        for (const ns::Value& entry : tags.asArray()) {
            if (!entry.isDictionary()) continue;
            const ns::Dictionary& d = entry.asDictionary();
            // Entries that carry a "v" key are left out, whatever its value.
            if (d.count("v")) continue;
            // An entry without a name cannot be listed.
            auto name = d.find("n");
            if (name == d.end() || !name->second.isString() || name->second.asString().empty()) continue;
            auto label = d.find("l");
            // A missing or non-numeric colour counts as 0, and a negative one is raised to 0
            // below, so -1 is stored as 0.
            const int64_t colour = label != d.end() && label->second.isNumber() ? label->second.integerValue() : 0;
            // Entries keep the Finder's order. The comparison below is between arrays, so merely
            // reordering the tags counts as a change.
            keywords.emplace_back(ns::Dictionary{{"title", name->second},
                                                 {"colorNum", ns::Value(static_cast<int64_t>(colour < 0 ? 0 : colour))},
                                                 {"source", ns::Value(int64_t{2})}});
        }
    }
    const ns::Value list(keywords);
    HELPER_LOG(kLog, "cvFinderKeywordArray " + list.description());
    const std::string path = externalPath("FinderTags.plist");
    const ns::Value current = stored(path);
    // Compared here and not through writeExternalListIfChanged, because an unchanged list must
    // also skip the notification.
    if (current.isArray() && current == list) return;
    HELPER_LOG(kLog,
               "Recording changed Finder Tags current " + current.description() + " -- new " + list.description());
    // The file is written before the notification goes out, so a listener that reads it in
    // response finds the new list.
    ns::writePropertyListFile(path, list);
    // When the hook is set it replaces the distributed notification, so a change is announced by
    // one way only.
    if (postNotification)
        postNotification("CorvaneFinderTagsWereModified");
    else
        ns::DistributedNotificationCenter::defaultCenter().post("CorvaneFinderTagsWereModified");
}

#undef HELPER_LOG
