/*
 * Supplies the host application's own answers to link clicks, quit requests and opened message
 * files, and remembers what it opened. The static dispatchers send a selector to the application
 * object, and the methods registered here are what runs unless they have been replaced. Those
 * methods and the query functions meet in one State object, read and written under its lock.
 * Whether a link counts as opened is decided by unopenableURLReason, where an empty string means
 * yes.
 */
#include "platform/mail/MailApp.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/application/Application.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail {

namespace {

struct State {
    std::mutex lock;
    std::vector<std::string> urls;
    std::vector<std::string> messageFiles;
    bool terminationHeld = false;
};

State& state() {
    // Deliberately not deleted, so a call that arrives while static objects are being destroyed at
    // exit still finds a valid lock.
    static auto* s = new State();  // lives as long as the process
    return *s;
}

}  // namespace

objc::Class MailApp::cls() {
    static objc::Class c = [] {
        // The superclass has to be registered before the builder names it.
        ns::Application::cls();
        return objc::ClassBuilder("MailApp", "NSApplication")
            .method("handleClickOnURL:visibleText:window:dontSwitch:",
                    [](objc::Object*, std::string url, std::string, objc::Object*, bool) {
                        // Runs before the lock is taken, as it may ask LaunchServices. A refused
                        // link answers false and is not recorded.
                        if (!unopenableURLReason(url).empty()) return false;
                        std::lock_guard guard(state().lock);
                        state().urls.push_back(url);
                        return true;
                    })
            .method("applicationShouldTerminate:",
                    [](objc::Object*, objc::Object*) -> int64_t {
                        std::lock_guard guard(state().lock);
                        // The held flag alone decides; the asking object is not looked at.
                        return state().terminationHeld ? ns::TerminateCancel : ns::TerminateNow;
                    })
            // Up to 10.9 the host hears of a changed smart-mailbox file this way and reads it again.
            .method("_smartMailboxesChanged:",
                    [](objc::Object*, std::shared_ptr<objc::Object>) {
                        // Throws from 10.10 on, before anything is read again.
                        requireHostOS("_smartMailboxesChanged:", 0, 9);
                        objc::send(MailboxesController::shared(), "_readSmartMailboxesFromDisk");
                    })
            .method("_handleOpenMessage:",
                    [](objc::Object*, std::string path) {
                        std::lock_guard guard(state().lock);
                        state().messageFiles.push_back(path);
                        return true;
                    })
            .registerClass();
    }();
    return c;
}

objc::Class MailApp::welcomeWindowControllerClass() {
    static objc::Class c = objc::ClassBuilder("WelcomeWindowController", "NSObject").registerClass();
    return c;
}

bool MailApp::handleClickOnURL(objc::Object* app, const std::string& url, const std::string& visibleText,
                               objc::Object* window, bool dontSwitch) {
    return objc::send<bool>(app, "handleClickOnURL:visibleText:window:dontSwitch:", url, visibleText, window,
                            dontSwitch);
}

std::string MailApp::unopenableURLReason(const std::string& url) {
    static const char* const kAlwaysOpened[] = {"http", "https", "ftp", "file", "mailto", "message"};
    std::string takes;
    // Builds "http:, https:, ftp:" and so on; the separator is left out while the text is still
    // empty. Both refusal texts end with it.
    for (const char* scheme : kAlwaysOpened) takes += std::string(takes.empty() ? "" : ", ") + scheme + ":";
    takes = "; a link opens when its scheme is " + takes + " or one an application is registered for";
    const size_t colon = url.find(':');
    // A link without a colon and one that starts with a colon both end up with an empty scheme and
    // are refused as having none.
    std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
    // The empty test must stay first, since scheme[0] is read next. A digit in front fails, so
    // "3a:x" has no scheme, while "localhost:8080" passes with the scheme "localhost". The casts
    // matter because isalpha and isalnum are undefined for negative char values.
    const bool named = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                       std::all_of(scheme.begin(), scheme.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                       });
    if (!named) return "\"" + url + "\" has no scheme" + takes;
    // The fixed list is in lower case, so without this step "Mailto:" would miss it.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    for (const char* opened : kAlwaysOpened)
        if (scheme == opened) return "";
    // Asked last, so the schemes in the fixed list open even when no application is registered for
    // them.
    if (launchservices::LSCopyDefaultHandlerForURLScheme(scheme)) return "";
    return "no application opens \"" + scheme + ":\" links" + takes;
}

bool MailApp::handleOpenMessage(objc::Object* app, const std::string& path) {
    return objc::send<bool>(app, "_handleOpenMessage:", path);
}

std::vector<std::string> MailApp::urlsOpenedByHost() {
    std::lock_guard guard(state().lock);
    return state().urls;
}

std::vector<std::string> MailApp::openedMessageFiles() {
    std::lock_guard guard(state().lock);
    return state().messageFiles;
}

void MailApp::setTerminationHeld(bool held) {
    std::lock_guard guard(state().lock);
    state().terminationHeld = held;
}

// Clears the hold as well as both logs; a hold left on would keep cancelling later quit requests.
void MailApp::resetForTesting() {
    std::lock_guard guard(state().lock);
    state().urls.clear();
    state().messageFiles.clear();
    state().terminationHeld = false;
}

}  // namespace mail
