/*
 * Builds the log sheet from fixed frames with autoresizing masks, and runs it on a parent window
 * or on its own. The two steps share one remembered rectangle behind a mutex: the end handler in
 * run writes it and the next make reads it. The buttons only send their actions to the target, and
 * nothing here ends the sheet, so the target has to.
 */
#include "src/viewer/ui/CVLogSheet.h"

#include <limits>
#include <mutex>

#include "platform/appkit/Button.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/Text.h"
#include "platform/appkit/TextView.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/viewer/ui/CorvaneExtraDialogsOwner.h"

using namespace appkit;

namespace CVLogSheet {

namespace {

std::mutex gLock;
Rect gRemembered{};

}  // namespace

Rect rememberedRect() {
    std::lock_guard guard(gLock);
    return gRemembered;
}

void forgetRememberedRectForTesting() {
    std::lock_guard guard(gLock);
    gRemembered = Rect{};
}

std::shared_ptr<Window> make(const std::string& text, objc::Object* target) {
    Rect rect = rememberedRect();
    if (rect.width() <= 0 || rect.height() <= 0) rect = makeRect(0, 0, 800, 600);
    const double width = rect.width(), height = rect.height();
    auto window = Window::make(makeRect(0, 0, width, height), WindowStyleMaskTitled | WindowStyleMaskResizable, "Log");
    // At 800 by 600 this is (25, 50, 750, 525), which leaves 50 points below for the buttons and
    // 25 at the other edges.
    auto scroll = ScrollView::make(makeRect(25, 50, width - 50, height - 75));
    scroll->setAutoresizingMask(ViewWidthSizable | ViewHeightSizable);
    scroll->setHasVerticalScroller(true);
    scroll->setHasHorizontalScroller(true);
    scroll->setAutohidesScrollers(false);
    const TextAttributes attributes = CVDebugTextAttributes();
    const AttributedString shown(text, attributes);
    const Size measured = TextLayout(shown, -1).size();
    auto view = TextView::make(makeRect(0, 0, measured.width + 50, measured.height + 50));
    view->setMinSize(Size{0, scroll->contentSize().height});
    const double largest = std::numeric_limits<float>::max();
    view->setMaxSize(Size{largest, largest});
    // With the huge maximum size this lets long lines run sideways under the scroller instead of
    // wrapping at the view's width.
    view->setWidthTracksTextView(false);
    view->setHorizontallyResizable(true);
    view->setVerticallyResizable(true);
    view->setFont(*attributes.font);
    view->setAttributedString(shown);
    view->setSelectable(true);
    view->setEditable(false);
    view->setIdentifier("logText");
    scroll->setDocumentView(view);
    window->contentView()->addSubview(scroll);
    auto ok =
        Button::make(ButtonType::MomentaryPushIn, CVPluginLocalizedString("OK"), 0, target, "cvConsoleSheetOkButton:");
    ok->setFrame(makeRect(width - 100, 15, 80, 24));
    ok->setBezelStyle(BezelStyle::Rounded);
    ok->setKeyEquivalent("\r");
    // The free margins are left and above, so the buttons keep to the lower right corner as the
    // window grows.
    ok->setAutoresizingMask(ViewMinXMargin | ViewMaxYMargin);
    auto copy = Button::make(ButtonType::MomentaryPushIn, CVPluginLocalizedString("Copy to Clipboard"), 0, target,
                             "cvCopyConsoleLogButton:");
    copy->setFrame(makeRect(width - 250, 15, 150, 24));
    copy->setBezelStyle(BezelStyle::Rounded);
    copy->setAutoresizingMask(ViewMinXMargin | ViewMaxYMargin);
    window->contentView()->addSubview(ok);
    window->contentView()->addSubview(copy);
    window->makeFirstResponder(ok);
    return window;
}

void run(const std::shared_ptr<Window>& sheet, const std::shared_ptr<Window>& parent) {
    // Held weakly, so the handler does not keep the window alive; if it is gone, no size is
    // recorded.
    std::weak_ptr<Window> weak = sheet;
    auto ended = [weak](long) {
        auto window = weak.lock();
        if (!window) return;
        {
            std::lock_guard guard(gLock);
            // The content's bounds, since make takes this as the content size and adds the title
            // bar itself.
            gRemembered = window->contentView()->bounds();
        }
        window->orderOut();
    };
    if (parent) {
        parent->beginSheet(sheet, ended);
    } else {
        // No window to hang it on: shown on its own until its OK.
        sheet->makeKeyAndOrderFront();
    }
}

}  // namespace CVLogSheet
