// Links a to-do and an event to a sample message and follows what another program does to them.
//
//   cv-calendar-demo [--watch]
//
// HOME is the sample home: the calendar files are its ~/Library/Calendars/*.ics, the tag database
// its ~/Library/Mail/Quenbry/Corvane5Data.db (made when missing). The demo adds a sample message to
// the host's library, links a to-do and an event to it, prints the files that hold them, rewrites
// the to-do's SUMMARY as another calendar program would, waits for the store-change handling and
// prints the title the tag database now holds. Then it reveals both items (the reveal script is
// installed under the home's Application Scripts folder when none is there).
// With --watch it keeps running and prints every change of the linked items as a person edits
// the files, until Ctrl-C.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/application/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MFLibraryMessages.h"
#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarModel.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/database/CVLibraryHostMessages.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"

namespace {

constexpr uint64_t kSampleLibraryID = 900001;
const char* const kSampleMessageID = "<calendar-demo@sample.example>";

std::atomic<bool> gInterrupted{false};

// The linked items as the tag database holds them: "to-do "Call Ann"", one line each.
std::string storedItems(CVDBController& controller) {
    auto tags = CVDBCore::tagDictionaryForLibraryID(controller, kSampleLibraryID);
    std::string out;
    for (const auto& [key, kind] : {std::pair{kCVTasksDataKey, "to-do"}, std::pair{kCVEventsDataKey, "event"}}) {
        if (!tags || !tags->count(key)) continue;
        for (const auto& item : tags->at(key).asArray()) {
            const auto& d = item.asDictionary();
            const auto title = d.count("title") ? d.at("title").stringValue() : std::string();
            out += std::string("   ") + kind + " \"" + title + "\"\n";
        }
    }
    return out.empty() ? "   (no linked items)\n" : out;
}

// Lets the save queues, the database and the main thread finish what a pass started.
void settle(CVDBController& controller) {
    CVThreadQueue::saveChangesImmediately();
    CVDBCore::waitUntilAllOperationsAreFinished(controller);
    for (int i = 0; i < 3; ++i) ns::RunLoop::main().runUntilIdle();
}

// Rewrites the calendar file with the SUMMARY changed, as another program saves a file: a new
// file renamed over the old one.
bool editSummary(const std::string& path, const std::string& from, const std::string& to) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    std::string ics = text.str();
    const auto at = ics.find("SUMMARY:" + from + "\r\n");
    if (at == std::string::npos) return false;
    ics.replace(at, from.size() + 8, "SUMMARY:" + to);
    std::ofstream(path + ".tmp", std::ios::binary) << ics;
    return std::rename((path + ".tmp").c_str(), path.c_str()) == 0;
}

// What the stand-in reveal script writes: the script's output is not read by whoever runs it.
std::string revealLogPath() { return ns::homeDirectory() + "/Library/Logs/CorvaneRevealCalendarItem.log"; }

// A stand-in for the installer's reveal script: it notes what Calendar would show.
void installRevealScript() {
    auto script = CVEventKitCalendarStore::revealScriptPath();
    if (!script || ns::fileExists(*script)) return;
    ns::createDirectory(ns::deletingLastPathComponent(*script), true);
    std::ofstream(*script) << "#!/bin/sh\n"
                              "# Shows an event in Calendar: event <external identifier> <calendar identifier>\n"
                              "kind=\"$1\"; item=\"$2\"; calendar=\"$3\"\n"
                              "mkdir -p \"$HOME/Library/Logs\"\n"
                              "printf 'Calendar shows %s %s of calendar %s\\n' \"$kind\" \"$item\" \"$calendar\" "
                              ">> \"$HOME/Library/Logs/CorvaneRevealCalendarItem.log\"\n";
    chmod(script->c_str(), 0755);
}

// The demo's steps that need a thread of their own end it with an error when the system has none.
int noThread() {
    std::fprintf(stderr, "Error: cannot start a thread (the process's limit on threads)\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    ns::ProcessInfo::setArguments(argc, argv);
    ns::Thread::markMainThread();
    bool watch = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--watch") {
            watch = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs("usage: cv-calendar-demo [--watch]\n", stdout);
            return 0;
        } else {
            std::fprintf(stderr, "cv-calendar-demo: unknown %s %s\nusage: cv-calendar-demo [--watch]\n",
                         arg.rfind("-", 0) == 0 ? "option" : "argument", arg.c_str());
            return 2;
        }
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        std::fprintf(stderr, "Error: HOME names no sample home\n");
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // The host's library: the sample home's own, or a fresh one with no messages.
    const auto envelope = mail::envelopeIndexPath(CVmailV2MailDataPath());
    if (!ns::fileExists(envelope)) mail::createEnvelopeIndex(envelope, "CALENDAR-DEMO-LIBRARY");
    const auto database = ns::appendPathComponent(CVdatabasePathCreateIfNeeded(), kCVDatabaseFileName);
    auto controller = CVDBController::initWithDatabasePath(database);
    if (!controller || !controller->mainDatabase()) {
        std::fprintf(stderr, "Error: cannot open the tag database %s\n", database.c_str());
        return 1;
    }
    CVDataLibrary::install(controller);
    const auto host = std::make_shared<CVLibraryHostMessages>();
    CVTagDataServicesSlot().update([&host](CVTagDataServices& services) {
        services.hostMessages = host;
        services.hostMessagesSaveRoad = host;
    });
    CVInstallSaveRoad();
    CVInstallCalendarModel();
    auto calendars = ek::EventStore::create();
    auto store = CVEventKitCalendarStore::make(calendars);
    CVRemoteCalendarStore::registerIdentifier("EVENTKIT", store);

    std::printf("== a sample message, library id %llu, %s\n", static_cast<unsigned long long>(kSampleLibraryID),
                kSampleMessageID);
    mail::LibraryMessages::addMessage({kSampleLibraryID, kSampleMessageID, "Quarterly report", 0});
    auto record = std::make_shared<CorvaneData>(kSampleLibraryID, 0, std::nullopt, ns::Dictionary{}, std::nullopt);
    record->setMessageIDHeader(kSampleMessageID);
    record->addInternalFlag(kCVInternalFlag_saveToDatabase);
    CVDataLibrary::setTagData(record, kSampleLibraryID);

    const std::string messageURL = "message:%3Ccalendar-demo@sample.example%3E";
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(
        {{"storeType", "EVENTKIT"},
         {"title", "Call Ann"},
         {"URL", messageURL},
         {"calendarIdentifier", *store->defaultTaskCalendarIdentifier()}});
    const ns::Date start{ns::Clock::now().seconds + 86400};
    auto event = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(
        {{"storeType", "EVENTKIT"},
         {"title", "Review the report"},
         {"URL", messageURL},
         {"startDate", start},
         {"endDate", ns::Date{start.seconds + 3600}},
         {"calendarIdentifier", *store->defaultEventCalendarIdentifier()}});
    record->setTasks(CVCalendarItemList{task});
    record->setEvents(CVCalendarItemList{event});
    // Pushes never run on the main thread.
    std::thread pusher = ns::Thread::startJoinable("calendar pushes", [&] {
        store->pushTaskUpdates({task});
        store->pushEventsUpdates({event});
    });
    if (!pusher.joinable()) return noThread();
    pusher.join();
    settle(*controller);

    const auto taskFile = calendars->pathForCalendarIdentifier(*task->calendarIdentifier());
    const auto eventFile = calendars->pathForCalendarIdentifier(*event->calendarIdentifier());
    std::printf("== linked: to-do %s in %s\n", task->identifier()->c_str(), taskFile.c_str());
    std::printf("           event %s in %s\n", event->identifier()->c_str(), eventFile.c_str());
    std::printf("== the tag database holds\n%s", storedItems(*controller).c_str());

    std::printf("== another program renames the to-do in %s\n", taskFile.c_str());
    if (!editSummary(taskFile, "Call Ann", "Call Ann back about the report")) {
        std::fprintf(stderr, "Error: no SUMMARY:Call Ann in %s\n", taskFile.c_str());
        return 1;
    }
    // The file watcher posts the change notice; the store's pass runs on its fetch queue.
    calendars->flushFileEvents();
    const bool changed = ns::RunLoop::main().runUntil(
        [&] {
            store->calendarFetchQueue()->sync([] {});
            settle(*controller);
            return storedItems(*controller).find("Call Ann back") != std::string::npos;
        },
        10);
    std::printf("== after the store-change handling%s, the tag database holds\n%s",
                changed ? "" : " (not seen within 10 s)", storedItems(*controller).c_str());

    std::printf("== revealing both items\n");
    installRevealScript();
    std::thread revealer = ns::Thread::startJoinable("calendar reveals", [&] {
        store->viewItemExternally(task);
        store->viewItemExternally(event);
    });
    if (!revealer.joinable()) return noThread();
    revealer.join();
    CVEventKitCalendarStore::waitUntilRevealsFinish();
    for (const auto& url : ns::Workspace::openedURLs()) std::printf("   workspace opened %s\n", url.c_str());
    std::ifstream revealLog(revealLogPath());
    for (std::string line; std::getline(revealLog, line);) std::printf("   reveal script: %s\n", line.c_str());

    if (watch) {
        signal(SIGINT, [](int) { gInterrupted = true; });
        signal(SIGTERM, [](int) { gInterrupted = true; });
        std::printf("== watching %s and %s; edit them, Ctrl-C ends\n", taskFile.c_str(), eventFile.c_str());
        std::string last = storedItems(*controller);
        while (!gInterrupted) {
            ns::RunLoop::main().runOnce(0.25);
            settle(*controller);
            auto now = storedItems(*controller);
            if (now == last) continue;
            std::printf("== changed: the tag database holds\n%s", now.c_str());
            last = std::move(now);
        }
    }
    store->calendarFetchQueue()->sync([] {});
    settle(*controller);
    controller->closeMainDatabase();
    return changed ? 0 : 1;
}
