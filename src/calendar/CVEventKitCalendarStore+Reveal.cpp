// Showing a linked item in Reminders or Calendar.
#include <unistd.h>

#include "platform/application/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Task.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/foundation/settings/CVLauncher.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"

namespace {

// Used for the error log only: the arguments event and A become "event" "A". Quotes inside an
// argument are not escaped, so the result is not fit for a shell.
std::string quotedArguments(const std::vector<std::string>& arguments) {
    std::string joined;
    for (const auto& argument : arguments) joined += (joined.empty() ? "\"" : " \"") + argument + "\"";
    return joined;
}

bool isRunnableFile(const std::string& path) {
    bool isDirectory = false;
    // Directories are ruled out first because X_OK on a directory means that it may be searched,
    // not run.
    return ns::fileExists(path, &isDirectory) && !isDirectory && ::access(path.c_str(), X_OK) == 0;
}

// Runs the script without waiting; false when it cannot be started.
bool runRevealScript(const std::string& script, const std::vector<std::string>& arguments) {
    // The handler captures its own copy of the arguments, since it may run after this function has
    // returned.
    return CVRunDetachedTask(script, arguments, [arguments](const std::string& error) {
               CVLogAlways("CorvaneHelperLauncher Error!  Launch Args: %s\n Error: %s",
                           quotedArguments(arguments).c_str(), error.c_str());
           }) != nullptr;
}

}  // namespace

std::optional<std::string> CVEventKitCalendarStore::revealScriptPath() {
    auto scripts = CVapplicationScriptsPath();
    if (!scripts) return std::nullopt;
    // Symbolic links are resolved here, so the check and the launch both work on the same target
    // path.
    return ns::resolveSymlinks(*scripts + "/QuenbryScripts/CorvaneRevealCalendarItem");
}

void CVEventKitCalendarStore::viewItemExternally(const std::shared_ptr<CVCalendarItem>& item) {
    if (!item) return;
    if (auto task = std::dynamic_pointer_cast<CVCalendarTask>(item)) {
        // Without an identifier there is no reminder to name, and the script's reminder form needs
        // its URL: nothing is shown.
        auto url = task->itemURLString();
        if (!url) {
            CVLog("logCalendarActivity", "Couldn't reveal Reminder - the to-do %s has no identifier",
                  task->title().value_or("(null)").c_str());
            return;
        }
        ns::Workspace::openURL(*url);
        return;
    }
    // Events need the store's own object for the script's arguments. lookUpEvent finds nothing on
    // the main thread, so this branch has an effect only when called from another one.
    if (!std::dynamic_pointer_cast<CVCalendarEvent>(item) || !item->identifier()) return;
    auto storeEvent = lookUpEvent(*item->identifier()).item;
    if (!storeEvent) return;

    auto script = revealScriptPath();
    if (!script || script->empty()) return;
    // A missing identifier goes as an empty string, which keeps the script's three arguments in
    // their places: the word event, the external identifier, the calendar identifier.
    const std::string externalIdentifier = storeEvent->calendarItemExternalIdentifier().value_or("");
    const std::string calendarIdentifier = storeEvent->calendar() ? storeEvent->calendar()->calendarIdentifier() : "";
    if (!isRunnableFile(*script)) {
        CVLog("logCalendarActivity", "Couldn't reveal Reminder - Could not find CorvaneRevealCalendarItem %s",
              script->c_str());
        return;
    }
    CVLog("logCalendarActivity", "opening event %s of calendar %s", externalIdentifier.c_str(),
          calendarIdentifier.c_str());
    // The start can still fail after the check has passed, for example when the file is removed in
    // between.
    if (!runRevealScript(*script, {"event", externalIdentifier, calendarIdentifier}))
        CVLog("logCalendarActivity", "Couldn't reveal Reminder - Could not find CorvaneRevealCalendarItem %s",
              script->c_str());
}

void CVEventKitCalendarStore::waitUntilRevealsFinish() { CVWaitForDetachedTasks(); }
