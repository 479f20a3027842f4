// cv-ui-gallery DIR: draws the interface's windows as a person would see them and writes them as
// PNG files into DIR (console.png, debug-window.png). Runs in a throw-away home folder.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/appkit/Window.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/diagnostics/CVDebugWindowController.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/ui/CVConsoleWindow.h"
#include "src/tagdata/CorvaneData.h"

namespace {

bool writeWindow(const std::shared_ptr<appkit::Window>& window, const std::string& path) {
    bool ok = window && window->snapshot()->writePNG(path);
    std::printf("%s %s\n", ok ? "wrote" : "could not write", path.c_str());
    return ok;
}

bool console(const std::string& dir) {
    CVInstallConsoleWindow();
    CVLogger::registerAsPluginLogger();
    CVLogAlways("database opened at %s", "~/Library/Mail/Quenbry/Corvane5Data.db");
    CVLogAlways("loaded %d tagged messages from 3 mailboxes", 412);
    CVLogAlways("keyword list: Urgent, Invoice, Family");
    auto logger = std::dynamic_pointer_cast<CVLogger>(CVpluginLogger());
    if (!logger) return false;
    logger->waitUntilWritten();
    ns::RunLoop::main().runUntilIdle();
    logger->showConsoleWindow();
    auto view = CVConsoleWindow::forLogger(*logger)->consoleTextView();
    std::string text = view->string();
    size_t at = text.find("loaded");
    if (at != std::string::npos) view->setSelectedRange({appkit::utf16IndexOfUtf8Offset(text, at), 30});
    return writeWindow(CVConsoleWindow::forLogger(*logger)->consoleWindow(), dir + "/console.png");
}

bool debugWindow(const std::string& dir) {
    // The host's messages carry their tag records; this stand-in keeps them in a table.
    static std::map<const objc::Object*, std::shared_ptr<CorvaneData>> records;
    objc::class_addMethod(mail::MCMessage::cls(), objc::sel_registerName("corvaneData"),
                          objc::imp([](mail::MCMessage* self) -> std::shared_ptr<CorvaneData> {
                              auto it = records.find(self);
                              return it == records.end() ? nullptr : it->second;
                          }),
                          "@@:");
    mail::MessageList messages;
    struct Sample {
        uint64_t libraryID;
        const char* subject;
        const char* remoteID;
        uint64_t gmail;
        std::vector<std::string> keywords;
    };
    const Sample samples[] = {{318, "Quarterly <invoice> & receipts", "4411", 1650112233445566778ULL, {"Invoice"}},
                              {27, "Family dinner on Sunday", "902", 0, {"Family", "Urgent"}},
                              {105, "No tags here", "1205", 0, {}}};
    for (const auto& s : samples) {
        auto m = objc::createInstance<mail::MFLibraryMessage>(mail::MFLibraryMessage::cls());
        m->setStoredLibraryID(s.libraryID);
        m->setSubject(s.subject);
        m->setRemoteID(s.remoteID);
        if (s.gmail || !s.keywords.empty()) {
            auto record = std::make_shared<CorvaneData>();
            record->setGmailMsgID(s.gmail);
            if (!s.keywords.empty()) record->setKeywords(s.keywords);
            records[m.get()] = record;
        }
        messages.push_back(m);
    }
    auto controller = CVDebugWindowController::sharedInstance();
    controller->showWindow(nullptr);
    controller->listMessages(messages);
    return writeWindow(controller->window(), dir + "/debug-window.png");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cv-ui-gallery DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    if (!ns::createDirectory(dir, true)) {
        std::fprintf(stderr, "cv-ui-gallery: cannot make %s\n", dir.c_str());
        return 1;
    }
    ns::Thread::markMainThread();
    // The logger's file and the windows' remembered frames go to a home of their own.
    const std::string home = ns::makeTemporaryDirectory("cv-ui-gallery-");
    setenv("HOME", home.c_str(), 1);
    bool ok = console(dir) && debugWindow(dir);
    CVLogger::resetForTesting();
    ns::RunLoop::main().runUntilIdle();
    ns::removeItem(home);
    return ok ? 0 : 1;
}
