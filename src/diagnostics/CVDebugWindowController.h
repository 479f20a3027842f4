#pragma once
// The debug window: the internals of the messages selected in the viewer (library id, remote id,
// Gmail id, the start of the subject and the tag JSON) as an HTML table in a web view, and the same
// rows as tab-separated text that the window's Copy button puts on the clipboard. One shared
// controller exists from plug-in load; it builds lists only while the window is open. The window is
// hidden while the application is inactive and comes back when it is active again, if it was open.
//
// Every cell of the page is HTML-escaped (subjects and tags come from outside); the export text
// stays as the values are. The subject is cut after 10 UTF-16 units, never inside a character.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/appkit/Window.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"
#include "platform/webkit/WebView.h"

class CVDebugWindowController : public objc::Object, public appkit::WindowDelegate {
public:
    static objc::Class cls();  // "CVDebugWindowController"
    // The shared instance (made on first use; the class's load makes it at plug-in load).
    static std::shared_ptr<CVDebugWindowController> sharedInstance();
    explicit CVDebugWindowController(objc::Class cls);
    ~CVDebugWindowController() override;

    // copyWithZone: the receiver itself.
    std::shared_ptr<CVDebugWindowController> copy() {
        return std::static_pointer_cast<CVDebugWindowController>(shared_from_this());
    }

    bool isActive() const { return isActive_; }
    std::string webViewHtml() const;
    // Setting the page loads it into the web view's main frame.
    void setWebViewHtml(std::string html);
    std::string webViewExport() const;
    void setWebViewExport(std::string text);
    std::shared_ptr<webkit::WebView> webView() const { return webView_.lock(); }

    // The window, made from its definition the first time it is needed.
    std::shared_ptr<appkit::Window> window();
    bool isWindowLoaded() const { return window_ != nullptr; }
    void showWindow(objc::Object* sender);
    void windowWillClose(appkit::Window& window) override;
    void applicationWillResignActive();
    void applicationDidBecomeActive();

    void showInternalsForMessages(const mail::MessageList& messages) { listMessages(messages); }
    void listMessages(const mail::MessageList& messages);
    static std::string htmlTableRowForField(const std::string& field, const std::string& value);
    void exportList(objc::Object* sender);  // "export:"

    // Tests: a fresh controller (window dropped, notifications re-subscribed).
    static void resetForTesting();

private:
    void loadWindow();
    void subscribe();

    bool isActive_ = false;
    mutable std::mutex lock_;  // the two atomic properties
    std::string webViewHtml_;
    std::string webViewExport_;
    std::weak_ptr<webkit::WebView> webView_;
    std::shared_ptr<appkit::Window> window_;
    ns::ScopedObserver resignObserver_, activeObserver_;
};

// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string CVEscapeHTML(const std::string& text);
