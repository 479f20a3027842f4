// cv-ui-gallery DIR: draws the interface's windows as a person would see them and writes them as
// PNG files into DIR (console.png, debug-window.png, tokens.png, token-completion.png). Runs in a
// throw-away home folder.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/appkit/Driver.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/controls/CVTokenField.h"
#include "src/controls/_CVTokenCompletionWindowController.h"
#include "src/controls/_CVTokenTextAttachment.h"
#include "src/controls/_CVTokenTextView.h"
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

// Token looks: each style, a coloured token, a selected one and a long title; then an editor with
// an inline completion and its pop-up of three rows.
bool tokens(const std::string& dir) {
    using namespace appkit;
    struct Look {
        const char* title;
        uint64_t style;
        std::optional<Color> color;
        bool selected;
    };
    const Color orange = Color::calibratedRGB(1.0, 0.62, 0.25);
    const Look looks[] = {{"Standard", 0, std::nullopt, false},
                          {"Rectangular", 1, orange, false},
                          {"Rounded colour", 2, orange, false},
                          {"Left side colour", 3, orange, false},
                          {"Coloured", 0, orange, false},
                          {"Selected", 0, std::nullopt, true},
                          {"A rather long keyword title that keeps going", 0, std::nullopt, false}};
    auto window = Window::make(makeRect(200, 400, 320, 30 + 24 * std::size(looks)), "Tokens");
    window->setBackgroundColor(Color::whiteColor());
    double y = window->frame().size.height - 30;
    std::vector<std::shared_ptr<_CVTokenTextAttachment>> keep;
    for (const Look& look : looks) {
        auto token = _CVTokenTextAttachment::initWithTitle(look.title);
        token->setStyle(look.style);
        token->setColor(look.color);
        token->tokenCell()->setSelected(look.selected);
        auto view = ImageView::make(makeRect(12, y, 300, 20));
        auto image = token->tokenCell()->image();
        view->setImage(image);
        view->setFrame(makeRect(12, y, image->size().width, image->size().height));
        window->contentView()->addSubview(view);
        keep.push_back(token);
        y -= 24;
    }
    window->orderFront();
    bool ok = writeWindow(window, dir + "/tokens.png");
    window->orderOut();
    return ok;
}

bool tokenCompletion(const std::string& dir) {
    using namespace appkit;
    struct Keywords : CVTokenFieldDelegate {
        std::optional<std::vector<std::string>> tokenField_completionsForSubstring(CVTokenField&,
                                                                                   const std::string&) override {
            return std::vector<std::string>{"Invoice", "Invited", "Inventory"};
        }
        std::optional<Color> tokenField_colorForToken(CVTokenField&, const std::string& t) override {
            if (t == "Family") return Color::calibratedRGB(0.55, 0.85, 0.55);
            return std::nullopt;
        }
        std::optional<uint64_t> tokenField_styleForToken(CVTokenField&, const std::string& t) override {
            return t == "Family" ? 2 : 0;
        }
    };
    auto delegate = std::make_shared<Keywords>();
    auto window = Window::make(makeRect(200, 400, 360, 60), "Keywords");
    auto field = CVTokenField::make(makeRect(10, 20, 340, 22));
    field->setTokenizingCharacterSet(ns::CharacterSet::characters(std::string_view(",")));
    field->setDelegate(delegate);
    field->setTokenArray(CVMakeTokenArray({"Urgent", "Family"}));
    window->contentView()->addSubview(field);
    window->makeKeyAndOrderFront();
    window->makeFirstResponder(field);
    Driver::type("in");
    bool ok = _CVTokenCompletionWindowController::sharedController()->isDisplayingCompletions() &&
              writeWindow(window, dir + "/token-completion.png");
    _CVTokenCompletionWindowController::sharedController()->tearDownWindow();
    window->makeFirstResponder(nullptr);
    window->orderOut();
    return ok;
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
    bool ok = console(dir) && debugWindow(dir) && tokens(dir) && tokenCompletion(dir);
    CVLogger::resetForTesting();
    ns::RunLoop::main().runUntilIdle();
    ns::removeItem(home);
    return ok ? 0 : 1;
}
