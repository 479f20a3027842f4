#pragma once
// The host's application class "MailApp" (a runtime subclass of "NSApplication"; the host makes it
// the principal class, so NSApp is one) with the host's own answers to a click on a link, to the
// should-terminate question and to opening a message file, each dispatched by selector so that a
// plug-in's replacement changes what every caller gets:
//   handleClickOnURL:visibleText:window:dontSwitch:  (url, text, window, bool) -> bool
//   applicationShouldTerminate:                      (asking object) -> ns::TerminateReply
//   _handleOpenMessage:                              (path) -> bool
//   _smartMailboxesChanged:                          (object, up to 10.9): reads the smart
//                                                    mailboxes file again
// Also the host's "WelcomeWindowController", whose instances ask to quit from the welcome window.
#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"

namespace mail {

class MailApp {
public:
    static objc::Class cls();
    static objc::Class welcomeWindowControllerClass();

    // Dispatchers.
    static bool handleClickOnURL(objc::Object* app, const std::string& url, const std::string& visibleText = "",
                                 objc::Object* window = nullptr, bool dontSwitch = false);
    static bool handleOpenMessage(objc::Object* app, const std::string& path);

    // Why the system would open no application for the link: "" when its scheme is one the system
    // always opens (the web, mail, files, the host's own message links) or one an application is
    // registered for; otherwise words naming the scheme and what is taken. The host's own click
    // handler opens nothing else and answers NO.
    static std::string unopenableURLReason(const std::string& url);

    // What the host's own implementations saw: links it opened itself, message files it opened.
    static std::vector<std::string> urlsOpenedByHost();
    static std::vector<std::string> openedMessageFiles();
    // While held, the host's own should-terminate answer is TerminateCancel (it has work that a
    // quit would lose); otherwise TerminateNow.
    static void setTerminationHeld(bool held);
    static void resetForTesting();
};

}  // namespace mail
