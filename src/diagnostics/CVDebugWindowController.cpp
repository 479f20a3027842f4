/*
 * Shows a list of mail messages with their tag records as an HTML table in a debug window, and
 * copies the same list as tab-separated text on request. listMessages builds both forms in one
 * pass and stores them under lock_; the page goes on to the web view, while the text waits for the
 * Copy button. isActive_ ties the parts together: showing the window sets it, closing clears it,
 * and without it listMessages does nothing. One shared controller listens for the application
 * losing and gaining focus, hiding the window and bringing it back.
 */
#include "src/diagnostics/CVDebugWindowController.h"

#include <algorithm>
#include <cinttypes>

#include "platform/foundation/MarkupEscape.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/StringCompare.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CorvaneData.h"

using namespace appkit;

namespace {
// Guards gShared, which stays null until sharedInstance is first called and becomes null again
// after resetForTesting.
std::mutex gSharedLock;
std::shared_ptr<CVDebugWindowController> gShared;
}  // namespace

objc::Class CVDebugWindowController::cls() {
    // Registered once, on the first call. The "export:" entry is what connects the Copy button to
    // exportList, and the class method "load" creates the shared controller, so its observers
    // exist before the window is ever asked for.
    static objc::Class cls =
        objc::ClassBuilder("CVDebugWindowController", "NSObject")
            .instancesAre<CVDebugWindowController>()
            .method("showWindow:",
                    [](CVDebugWindowController* self, objc::Object* sender) { self->showWindow(sender); })
            .method("export:", [](CVDebugWindowController* self, objc::Object* sender) { self->exportList(sender); })
            .classMethod("load", [](objc::Class) { CVDebugWindowController::sharedInstance(); })
            .registerClass();
    return cls;
}

std::shared_ptr<CVDebugWindowController> CVDebugWindowController::sharedInstance() {
    // Fetched before the lock is taken, so that class registration does not run while gSharedLock
    // is held.
    objc::Class c = cls();
    std::lock_guard guard(gSharedLock);
    if (!gShared) {
        gShared = objc::createInstance<CVDebugWindowController>(c);
        // Subscribing needs shared_from_this, which works only once a shared_ptr owns the object;
        // that is why this is not done in the constructor.
        gShared->subscribe();
    }
    return gShared;
}

void CVDebugWindowController::resetForTesting() {
    std::shared_ptr<CVDebugWindowController> old;
    {
        std::lock_guard guard(gSharedLock);
        // Only the pointer is moved out under the lock. Hiding the window, and destroying the
        // controller if this was its last owner, happen after the lock is released. The next
        // sharedInstance call makes a new controller.
        old = std::move(gShared);
    }
    if (old && old->window_) old->window_->orderOut();
}

CVDebugWindowController::CVDebugWindowController(objc::Class cls) : Object(cls) {}
CVDebugWindowController::~CVDebugWindowController() = default;

void CVDebugWindowController::subscribe() {
    auto& center = ns::NotificationCenter::defaultCenter();
    // The observer blocks hold a weak reference, so they do not keep the controller alive, and a
    // notification that comes after its end does nothing.
    std::weak_ptr<CVDebugWindowController> weak = std::static_pointer_cast<CVDebugWindowController>(shared_from_this());
    resignObserver_ =
        ns::ScopedObserver(center, center.addObserver(ApplicationWillResignActiveNotification, [weak](const auto&) {
            if (auto self = weak.lock()) self->applicationWillResignActive();
        }));
    activeObserver_ =
        ns::ScopedObserver(center, center.addObserver(ApplicationDidBecomeActiveNotification, [weak](const auto&) {
            if (auto self = weak.lock()) self->applicationDidBecomeActive();
        }));
}

std::string CVDebugWindowController::webViewHtml() const {
    std::lock_guard guard(lock_);
    return webViewHtml_;
}

// Stores the page under the lock, then loads it with the lock released. A page stored before the
// window is built is not lost: loadWindow reads it back.
void CVDebugWindowController::setWebViewHtml(std::string html) {
    {
        std::lock_guard guard(lock_);
        webViewHtml_ = html;
    }
    // The observed property: a new page is loaded at once.
    if (auto view = webView()) view->mainFrame()->loadHTMLString(html, "");
}

std::string CVDebugWindowController::webViewExport() const {
    std::lock_guard guard(lock_);
    return webViewExport_;
}

void CVDebugWindowController::setWebViewExport(std::string text) {
    std::lock_guard guard(lock_);
    webViewExport_ = std::move(text);
}

// The window's definition: a web view over a Copy button that sends export: to the controller.
void CVDebugWindowController::loadWindow() {
    // Sizes add up from the bottom: the web view starts at 44 and is 376 high, filling the 420 of
    // the content, and the button occupies 12 to 36 in the strip below.
    window_ = Window::make(makeRect(200, 200, 720, 420),
                           WindowStyleMaskTitled | WindowStyleMaskClosable | WindowStyleMaskResizable, "Corvane Debug");
    // window_ keeps the window for later showings, so closing must not release it.
    window_->setReleasedWhenClosed(false);
    auto content = window_->contentView();
    auto web = webkit::WebView::make(makeRect(0, 44, 720, 376));
    web->setAutoresizingMask(ViewWidthSizable | ViewHeightSizable);
    content->addSubview(web);
    auto copy = Button::make(ButtonType::MomentaryPushIn, "Copy", 0, this, "export:");
    copy->setFrame(makeRect(720 - 16 - 100, 12, 100, 24));
    // Flexible left and top margins keep the button in the lower right corner as the window is
    // resized.
    copy->setAutoresizingMask(ViewMinXMargin | ViewMaxYMargin);
    content->addSubview(copy);
    webView_ = web;
    // As the window's delegate, the controller gets windowWillClose, which clears isActive_.
    window_->setDelegate(std::static_pointer_cast<CVDebugWindowController>(shared_from_this()));
    std::string html = webViewHtml();
    if (!html.empty()) web->mainFrame()->loadHTMLString(html, "");
}

// Builds the window on first use; later calls return the same one, even after it was closed.
std::shared_ptr<Window> CVDebugWindowController::window() {
    if (!window_) loadWindow();
    return window_;
}

void CVDebugWindowController::showWindow(objc::Object*) {
    window()->makeKeyAndOrderFront();
    isActive_ = true;
}

void CVDebugWindowController::windowWillClose(Window&) { isActive_ = false; }

// Hides the window but leaves isActive_ set, which is how applicationDidBecomeActive knows to show
// it again. A window the user closed stays closed.
void CVDebugWindowController::applicationWillResignActive() { window()->orderOut(); }

void CVDebugWindowController::applicationDidBecomeActive() {
    if (isActive_) window()->makeKeyAndOrderFront();
}

std::string CVEscapeHTML(const std::string& text) { return ns::escapeMarkup(text, ns::MarkupQuotes::DoubleAndSingle); }

// Escapes both parts itself, so callers pass plain text; text escaped beforehand would be escaped
// twice.
std::string CVDebugWindowController::htmlTableRowForField(const std::string& field, const std::string& value) {
    return "<tr><td>" + CVEscapeHTML(field) + "</td><td>" + CVEscapeHTML(value) + "</td></tr>";
}

namespace {

// Gives 0 for a message without the selector, which places it ahead of messages with higher IDs in
// the list.
uint64_t libraryIDOf(const mail::MessageRef& m) {
    return objc::respondsToSelector(m, "libraryID") ? objc::send<uint64_t>(m, "libraryID") : 0;
}

// The message's tag record (by selector, so the hook that adds it decides); an empty one when none.
std::shared_ptr<CorvaneData> recordOf(const mail::MessageRef& m) {
    std::shared_ptr<CorvaneData> record;
    if (objc::respondsToSelector(m, "corvaneData")) record = objc::send<std::shared_ptr<CorvaneData>>(m, "corvaneData");
    return record ? record : std::make_shared<CorvaneData>();
}

}  // namespace

void CVDebugWindowController::listMessages(const mail::MessageList& input) {
    // Without an open window the records are not read, and the earlier page and export text stay
    // as they were. While the window is merely hidden by a focus change, listing goes on.
    if (!isActive_) return;
    mail::MessageList messages;
    for (const auto& m : input)
        if (m) messages.push_back(m);
    // Ascending by library ID, with equal IDs left in input order: 7, 0, 3, 0 becomes 0, 0, 3, 7.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const auto& a, const auto& b) { return libraryIDOf(a) < libraryIDOf(b); });

    std::string exportText = "#\tLibId\tRemoteId\tGmailID\tSubj\ttags\n";
    std::string page =
        "<html>\n<head>\n<style TYPE=\"text/css\">\n"
        "   body {font-family: menlo; font-size:8pt;}\n"
        "   table {table-layout:fixed; margin-left:25px; border:1px solid grey; border-collapse:collapse; "
        "border-spacing:0px;}\n"
        "   td {font-family: menlo; font-size:8pt; vertical-align:text-top; border:1px solid grey;}\n"
        "   .fieldName {background-color: #EEE; width:40px; font-weight:bold}\n"
        "   .idx {background-color: #EEE; width:10px; text-decoration:italic;}\n"
        "</style>\n</head>\n<body>\n";
    page += "<table>\n";
    page +=
        "<colgroup><col class=\"idx\"><col class=\"fieldName\"><col class=\"value\"><col class=\"value\">"
        "<col class=\"value\"><col class=\"value\"></colgroup>\n";
    page +=
        "<tr><td>&nbsp;</td><td>LibID</td><td>RemoteID</td><td>Gmail ID</td><td width=\"75\">Subj</td>"
        "<td>Tags</td></tr>\n";
    long index = 0;
    for (const auto& message : messages) {
        auto record = recordOf(message);
        // Cut by composed characters, not bytes, so a multi-byte character is not split. The cut
        // comes before escaping, so it cannot fall inside an entity either.
        std::string subject = ns::prefixOfComposedCharacters(message->subject(), 10);
        std::string json = record->jsonRepresentationForSaveFormat(1).value_or("");
        // Newlines are removed so that the JSON does not break a message's export row into several
        // lines. A record that gives no JSON leaves the cell empty.
        json.erase(std::remove(json.begin(), json.end(), '\n'), json.end());
        std::string messageID = message->messageID(), remoteID = message->remoteID();
        auto gmail = static_cast<long long>(record->gmailMsgID());
        // The page gets escaped text, the export below the raw values, since that is pasted as
        // plain text. Row numbers start at 0 and are the same in both.
        page += CVStringWithFormat("<tr><td>%ld</td><td>%s</td><td>%s</td><td>%lld</td><td>%s</td><td>%s</td></tr>",
                                   index, CVEscapeHTML(messageID).c_str(), CVEscapeHTML(remoteID).c_str(), gmail,
                                   CVEscapeHTML(subject).c_str(), CVEscapeHTML(json).c_str());
        exportText += CVStringWithFormat("%ld\t%s\t%s\t%lld\t%s\t%s\n", index, messageID.c_str(), remoteID.c_str(),
                                         gmail, subject.c_str(), json.c_str());
        ++index;
    }
    page += "</table></body></html>";
    setWebViewHtml(page);
    setWebViewExport(exportText);
}

void CVDebugWindowController::exportList(objc::Object*) {
    std::string text = webViewExport();
    // With nothing listed yet, the pasteboard keeps its present contents.
    if (text.empty()) return;
    auto& pasteboard = Pasteboard::general();
    // The type has to be declared before the string is set for it; declaring also replaces what
    // the pasteboard held.
    pasteboard.declareTypes({PasteboardTypeString}, nullptr);
    pasteboard.setString(text, PasteboardTypeString);
}
