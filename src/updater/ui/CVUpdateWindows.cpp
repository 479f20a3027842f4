/*
 * Lays out the alert and status windows from fixed offsets and runs the alert as a modal session.
 * CVRunUpdateAlert has the window made, points its buttons at a small runtime object, and that
 * object ends the session with the pressed button's tag, which is then turned into the choice. The
 * tag is thus the only link between the code that makes a button and the switch that reads the
 * answer. Frames count from the bottom left corner, so the upper rows are placed by subtracting
 * from the height.
 */
#include "src/updater/ui/CVUpdateWindows.h"

#include "platform/appkit/Button.h"
#include "platform/appkit/ProgressIndicator.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/webkit/WebView.h"
#include "src/updater/UpdateInstall.h"

namespace {

using appkit::makeRect;

std::shared_ptr<appkit::TextField> text(const std::string& value, const appkit::Rect& frame, bool bold = false) {
    auto field = appkit::TextField::make(value);
    field->setFrame(frame);
    field->setBezeled(false);
    field->setDrawsBackground(false);
    field->setFont(bold ? appkit::Font::boldSystemFontOfSize(13) : appkit::Font::systemFontOfSize(12));
    return field;
}

// The button gets no target here: CVRunUpdateAlert wires the alert's buttons, and the status
// window's button is left for its caller to wire.
std::shared_ptr<appkit::Button> push(const std::string& title, long tag, const appkit::Rect& frame) {
    auto button = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, title, tag, nullptr, "");
    button->setFrame(frame);
    return button;
}

}  // namespace

std::shared_ptr<appkit::Window> CVMakeUpdateAlertWindow(const CVUpdateAlertContent& content) {
    const auto [width, height] = CVUpdateAlertSize(content.releaseNotes);
    auto window = appkit::Window::make(makeRect(0, 0, width, height), "Software Update");
    window->setContentSize({width, height});
    auto view = window->contentView();
    const double margin = 20, buttonHeight = 28;
    // From the top: the headline, the offer, the notes' label, the notes, then the buttons.
    view->addSubview(text("A new version of " + content.productName + " is available!",
                          makeRect(margin, height - 40, width - 2 * margin, 20), true));
    view->addSubview(text(content.productName + " " + content.newVersion + " is now available" + "\u2014you have " +
                              content.installedVersion + ". Would you like to install it now?",
                          makeRect(margin, height - 66, width - 2 * margin, 18)));
    view->addSubview(text("Release Notes:", makeRect(margin, height - 92, width - 2 * margin, 18), true));
    // Leaves 16 points above the buttons. At 800 by 600 the notes start at 20 + 28 + 16 = 64 and
    // are 600 - 100 - 64 = 436 high, so they end at 500, 8 points under their label at 508.
    const double notesBottom = margin + buttonHeight + 16;
    auto notes = webkit::WebView::make(makeRect(margin, notesBottom, width - 2 * margin, height - 100 - notesBottom));
    // Switched off before the load, so that scripts in the notes' HTML do not run.
    notes->setJavaScriptEnabled(false);
    notes->mainFrame()->loadHTMLString(content.releaseNotes);
    view->addSubview(notes);
    // At a width of 800 the three buttons span 20 to 170, 490 to 630 and 640 to 780. The first two
    // touch at a width of 480 and would overlap below it.
    view->addSubview(push("Skip This Version", 2, makeRect(margin, margin, 150, buttonHeight)));
    view->addSubview(push("Remind Me Later", 0, makeRect(width - margin - 290, margin, 140, buttonHeight)));
    auto install = push("Install Update", 1, makeRect(width - margin - 140, margin, 140, buttonHeight));
    install->setKeyEquivalent("\r");
    view->addSubview(install);
    window->center();
    return window;
}

namespace {

// The alert's buttons end its session with their tag.
objc::Class alertAnswerClass() {
    // The runtime knows classes by name, so the static keeps a second alert from registering the
    // same name again.
    static objc::Class cls = objc::ClassBuilder("CVUpdateAlertAnswer", "NSObject")
                                 .method("answer:",
                                         [](objc::Object*, objc::Object* sender) {
                                             // A sender that is not a button counts as tag 0, the
                                             // answer that installs nothing.
                                             auto* button = dynamic_cast<appkit::Button*>(sender);
                                             appkit::stopModalWithCode(button ? button->tag() : 0);
                                         })
                                 .registerClass();
    return cls;
}

}  // namespace

CVUpdateAlertChoice CVRunUpdateAlert(const CVUpdateAlertContent& content) {
    auto window = CVMakeUpdateAlertWindow(content);
    // Held here until the session is over, because the buttons are given it as a plain pointer.
    auto answer = objc::class_createInstance(alertAnswerClass());
    // Only direct subviews are looked at: pressing a button nested deeper would not end the
    // session.
    for (const auto& view : window->contentView()->subviews())
        if (auto button = std::dynamic_pointer_cast<appkit::Button>(view)) {
            button->setTarget(answer.get());
            button->setAction("answer:");
        }
    const long code = appkit::runModalForWindow(window);
    window->close();
    switch (code) {
        case 1:
            return CVUpdateAlertChoice::Install;
        case 2:
            return CVUpdateAlertChoice::Skip;
        // Tag 0 lands here together with every code that no button carries, such as that of an
        // aborted session.
        default:
            return CVUpdateAlertChoice::RemindLater;
    }
}

std::shared_ptr<appkit::Window> CVMakeUpdateStatusWindow(const std::string& productName) {
    const double width = 420, height = 130, margin = 20;
    auto window = appkit::Window::make(makeRect(0, 0, width, height), "Updating " + productName);
    window->setContentSize({width, height});
    auto view = window->contentView();
    view->addSubview(text("Installing update...", makeRect(margin, height - 40, width - 2 * margin, 20), true));
    auto progress = appkit::ProgressIndicator::make();
    progress->setFrame(makeRect(margin, height - 70, width - 2 * margin, 16));
    progress->setIndeterminate(true);
    progress->startAnimation();
    view->addSubview(progress);
    view->addSubview(push("Cancel Update", 0, makeRect(width - margin - 130, margin, 130, 28)));
    window->center();
    return window;
}
