/*
 * Shows a logger's collected text in a window and lets the user copy or save it. forLogger ties a
 * console object to its logger, and the console refers back only weakly, so the two do not keep
 * each other alive. consoleWindow builds the window and its text view together, and until then
 * refresh and copyButton do nothing. showConsoleWindow and refresh replace the whole text from the
 * logger, whereas copying and exporting take what the text view holds.
 */
#include "src/foundation/ui/CVConsoleWindow.h"

#include <cfloat>

#include "platform/appkit/Button.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/ScrollView.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVConsoleServices.h"
#include "src/foundation/settings/CVLogger.h"

using namespace appkit;

objc::Class CVConsoleWindow::cls() {
    static objc::Class cls =
        objc::ClassBuilder("PXPluginLoggerConsole", "NSObject")
            .instancesAre<CVConsoleWindow>()
            .method("okButton:", [](CVConsoleWindow* self, objc::Object* sender) { self->okButton(sender); })
            .method("copyButton:", [](CVConsoleWindow* self, objc::Object* sender) { self->copyButton(sender); })
            .method("export:", [](CVConsoleWindow* self, objc::Object* sender) { self->exportLog(sender); })
            .registerClass();
    return cls;
}

CVConsoleWindow::CVConsoleWindow(objc::Class cls) : Object(cls) {}

std::shared_ptr<CVConsoleWindow> CVConsoleWindow::forLogger(CVLogger& logger) {
    // static_pointer_cast does not check the type, so nothing but a CVConsoleWindow may be set as
    // the logger's console interface.
    if (auto existing = std::static_pointer_cast<CVConsoleWindow>(logger.consoleInterface())) return existing;
    auto console = objc::createInstance<CVConsoleWindow>(cls());
    console->logger_ = std::static_pointer_cast<CVLogger>(logger.shared_from_this());
    logger.setConsoleInterface(console);
    std::weak_ptr<CVConsoleWindow> weak = console;
    // The callback holds the console weakly and does nothing once it is gone.
    logger.setConsoleRefresh([weak] {
        if (auto c = weak.lock()) c->refresh();
    });
    return console;
}

std::shared_ptr<Window> CVConsoleWindow::consoleWindow() {
    // Checked before window_ is looked at, so even a finished window is not handed out on another
    // thread. Callers have to expect null.
    if (!ns::Thread::isMainThread()) {
        CVLogAlways("*** Assertion failure in PXPluginLogger: Must be called on MainThread");
        return nullptr;
    }
    if (window_) return window_;
    auto logger = logger_.lock();

    window_ = Window::make(
        makeRect(0, 0, 800, 600),
        WindowStyleMaskTitled | WindowStyleMaskClosable | WindowStyleMaskMiniaturizable | WindowStyleMaskResizable,
        PXPluginNonLocalizedString("Pellmar Console"));
    // window_ keeps the window for the next showing; without this, closing it would also release
    // it.
    window_->setReleasedWhenClosed(false);
    auto content = window_->contentView();

    auto scroll = ScrollView::make(makeRect(25, 50, 750, 525));
    scroll->setHasVerticalScroller(true);
    scroll->setHasHorizontalScroller(true);
    scroll->setAutohidesScrollers(false);
    // Off here and for each button, because the constraints a view would otherwise get from its
    // frame could conflict with those activated below.
    scroll->setTranslatesAutoresizingMaskIntoConstraints(false);
    scroll->setAutoresizesSubviews(true);
    // Taken after the scrollers are set up, as they can reduce the area left for the text.
    Size contentSize = scroll->contentSize();

    textView_ = TextView::make(makeRect(0, 0, contentSize.width, contentSize.height));
    textView_->setMinSize({0, contentSize.height});
    textView_->setMaxSize({FLT_MAX, FLT_MAX});
    textView_->setFont(Font::fontWithName("Menlo", 11));
    textView_->setSelectable(true);
    textView_->setEditable(false);
    textView_->setAutoresizingMask(ViewWidthSizable | ViewHeightSizable);
    textView_->setVerticallyResizable(true);
    // Long lines wrap, since the view cannot grow sideways and the text width follows it. It can
    // still grow downwards, which is what gives the scroll view something to scroll.
    textView_->setHorizontallyResizable(false);
    textView_->setWidthTracksTextView(true);
    textView_->setString(logger ? logger->consoleLog() : std::string());
    scroll->setDocumentView(textView_);

    // The frames passed in are only starting values. Copy and Export begin with the same one, and
    // the constraints below move them apart.
    auto button = [&](const char* title, Rect frame, const char* action) {
        auto b = Button::make(ButtonType::MomentaryPushIn, PXPluginNonLocalizedString(title), 0, this, action);
        b->setFrame(frame);
        b->setBezelStyle(BezelStyle::Rounded);
        b->setTranslatesAutoresizingMaskIntoConstraints(false);
        return b;
    };
    auto ok = button("OK", makeRect(700, 15, 80, 24), "okButton:");
    ok->setKeyEquivalent("\r");
    auto copy = button("Copy to Clipboard", makeRect(550, 15, 150, 24), "copyButton:");
    auto exportButton = button("Export Log", makeRect(550, 15, 150, 24), "export:");
    content->addSubview(scroll);
    content->addSubview(ok);
    content->addSubview(copy);
    content->addSubview(exportButton);
    window_->setInitialFirstResponder(ok);

    // OK sits 16 points from the right edge with Copy 10 points to its left, and Export starts 10
    // points from the left edge; the last constraint keeps Export and Copy from meeting. The
    // scroll view gets the height that is left: in content 600 high with a button 24 high, 600 -
    // 16 - 24 - 16 = 544.
    LayoutConstraint::activateConstraints({
        topAnchor(scroll).constraintEqualToAnchor(topAnchor(content)),
        leadingAnchor(scroll).constraintEqualToAnchor(leadingAnchor(content)),
        trailingAnchor(scroll).constraintEqualToAnchor(trailingAnchor(content)),
        heightAnchor(scroll).constraintGreaterThanOrEqualToConstant(100),
        bottomAnchor(ok).constraintEqualToAnchor(bottomAnchor(content), -16),
        trailingAnchor(ok).constraintEqualToAnchor(trailingAnchor(content), -16),
        topAnchor(ok).constraintEqualToAnchor(bottomAnchor(scroll), 16),
        widthAnchor(ok).constraintGreaterThanOrEqualToConstant(75),
        trailingAnchor(copy).constraintEqualToAnchor(leadingAnchor(ok), -10),
        lastBaselineAnchor(copy).constraintEqualToAnchor(lastBaselineAnchor(ok)),
        leadingAnchor(exportButton).constraintEqualToAnchor(leadingAnchor(content), 10),
        lastBaselineAnchor(exportButton).constraintEqualToAnchor(lastBaselineAnchor(ok)),
        leadingAnchor(copy).constraintGreaterThanOrEqualToAnchor(trailingAnchor(exportButton), 16),
    });
    window_->layoutIfNeeded();
    // Worked out from the constraints, so it has to come after they are active; it stops the user
    // from making the window too small for them.
    window_->setMinSize(window_->minimumSizeFromConstraints());
    // Named last: a frame remembered from an earlier run moves the finished window there.
    window_->setFrameAutosaveName("PellmarConsoleLogWindow");
    return window_;
}

void CVConsoleWindow::showConsoleWindow() {
    auto logger = logger_.lock();
    std::string log = logger ? logger->consoleLog() : std::string();
    auto window = consoleWindow();
    if (!window) return;
    window->makeKeyAndOrderFront();
    // consoleWindow fills the text view only when it builds the window, so an existing one is
    // brought up to date here. Unlike refresh, this does not scroll to the end.
    textView_->setString(log);
}

void CVConsoleWindow::okButton(objc::Object*) {
    if (window_) window_->orderOut();
}

void CVConsoleWindow::copyButton(objc::Object*) {
    if (!textView_) return;
    const auto& ranges = textView_->selectedRanges();
    std::string text = textView_->string();
    auto& pasteboard = Pasteboard::general();
    // A single range of length 0 is just the insertion point, so nothing is selected and the whole
    // text is copied.
    if (ranges.size() == 1 && ranges.front().length == 0) {
        if (text.empty()) return;  // an empty console leaves the clipboard as it was
        pasteboard.declareTypes({PasteboardTypeString}, nullptr);
        pasteboard.setString(text, PasteboardTypeString);
        return;
    }
    // Selected pieces are joined in order with a divider line: "ab" and "cd" become "ab\n ------
    // \ncd".
    std::string joined;
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0) joined += "\n ------ \n";
        joined += substringWithRange(text, ranges[i]);
    }
    // declareTypes clears the old contents and announces the type, so it must come before
    // setString.
    pasteboard.declareTypes({PasteboardTypeString}, nullptr);
    pasteboard.setString(joined, PasteboardTypeString);
}

void CVConsoleWindow::exportLog(objc::Object*) {
    auto window = consoleWindow();
    if (!window) return;
    auto panel = SavePanel::savePanel();
    panel->setExtensionHidden(true);
    panel->setNameFieldStringValue("Pellmar.log");
    panel->setAllowedFileTypes({"log"});
    panel->setAllowsOtherFileTypes(false);
    std::weak_ptr<CVConsoleWindow> weak = std::static_pointer_cast<CVConsoleWindow>(shared_from_this());
    // The sheet answers later, when the console may be gone, so the console is held weakly; panel
    // is captured by value so that its URL can still be read. textView_ is set by then, because
    // consoleWindow has returned a window.
    panel->beginSheetModalForWindow(window, [weak, panel](long result) {
        auto self = weak.lock();
        if (!self || result != ModalResponseOK || !panel->URL()) return;
        ns::Error error;
        const std::string path = *panel->URL();
        // What the window shows, not the in-memory log. A failure is only logged: no alert.
        if (!ns::writeFileAtomically(path, self->textView_->string(), &error))
            CVLogAlways("Could not export the console log to %s: %s", path.c_str(), error.message.c_str());
    });
}

// The logger's refresh callback ends up here. Before the window exists there is nothing to update,
// and consoleWindow loads the log itself when it builds the view. The empty range at the text's
// end is what brings the newest line into sight.
void CVConsoleWindow::refresh() {
    auto logger = logger_.lock();
    if (!textView_ || !logger) return;
    std::string log = logger->consoleLog();
    textView_->setString(log);
    textView_->scrollRangeToVisible({textView_->length(), 0});
}

void CVInstallConsoleWindow() {
    CVConsoleServices services;
    // The console is made when it is first asked for, not at installation. The logger must be
    // owned by a shared_ptr, because forLogger calls shared_from_this on it.
    services.showConsoleWindow = [](CVLogger& logger) { CVConsoleWindow::forLogger(logger)->showConsoleWindow(); };
    CVConsoleServicesSlot().install(std::move(services));
}
