/*
 * Lays out a small question window from the bottom up, runs it modally and hands the answer to a
 * callback. The button actions write the result through a pointer supplied by the caller and end
 * the modal session; the text is read from the window afterwards.
 */
#include "src/bundle/CVInputWindow.h"

#include <algorithm>

#include "platform/appkit/Text.h"
#include "platform/appkit/TextField.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/foundation/ui/CVBlockButton.h"

namespace {

constexpr double kWidth = 400;
constexpr double kMargin = 25;
constexpr double kFieldHeight = 20;

std::shared_ptr<CVBlockButton> makeButton(const std::string& title, const std::string& key) {
    auto button = CVBlockButton::make();
    button->setButtonType(appkit::ButtonType::MomentaryPushIn);
    button->setBezelStyle(appkit::BezelStyle::Rounded);
    button->setTitle(title);
    button->setKeyEquivalent(key);
    return button;
}

}  // namespace

std::shared_ptr<appkit::Window> CVMakeInputWindow(const std::optional<std::string>& title, const std::string& prompt,
                                                  const std::optional<std::string>& defaultValue, long* result) {
    double height = 20;

    auto ok = makeButton(CVPluginLocalizedString("OK"), "\r");
    const appkit::Size okFit = ok->intrinsicContentSize();
    // The fitted width gets 40 points of padding and is capped at 100: a fit of 30 gives 70, a fit
    // of 75 gives 100.
    const double okWidth = std::min(100.0, okFit.width + 40);
    ok->setFrame(appkit::makeRect(kWidth - kMargin - okWidth, 20, okWidth, okFit.height));

    auto cancel = makeButton(CVPluginLocalizedString("Cancel"), "");
    const double cancelWidth = std::min(100.0, cancel->intrinsicContentSize().width + 40);
    cancel->setFrame(appkit::makeRect(kWidth - kMargin - okWidth - cancelWidth, 20, cancelWidth, okFit.height));

    // Lower margin, button height and a gap of 20: buttons 25 high put the field at y 65.
    height = 20 + okFit.height + 20;

    auto field = appkit::TextField::make(defaultValue.value_or(""), true);
    field->setFrame(appkit::makeRect(kMargin, height, kWidth - 2 * kMargin, kFieldHeight));

    // The prompt's box when wrapped in the label's width (a height limit of 1000 bounds a runaway text).
    const appkit::Font font = appkit::Font::systemFontOfSize(12);
    appkit::TextAttributes attributes;
    attributes.font = font;
    const double promptHeight = std::min(
        1000.0, appkit::TextLayout(appkit::AttributedString(prompt, attributes), kWidth - 2 * kMargin).size().height);
    auto label = appkit::TextField::labelWithString(prompt);
    label->setFont(font);
    label->setDrawsBackground(false);
    label->setBezeled(false);
    // Measured from the field's lower edge, so a field 20 high leaves a gap of 20. With the field
    // at 65 the prompt starts at 105, and a prompt 15 high makes the content 140 high.
    const double promptY = height + 40;
    label->setFrame(appkit::makeRect(kMargin, promptY, kWidth - 2 * kMargin, promptHeight));

    const double contentHeight = promptY + promptHeight + 20;
    auto window = appkit::Window::make(appkit::makeRect(200, 200, kWidth, contentHeight), appkit::WindowStyleMaskTitled,
                                       title.value_or(CVPluginLocalizedString("Value needed")));
    window->setReleasedWhenClosed(true);

    // The actions keep the raw result pointer, so the variable behind it must live for as long as
    // the buttons can be clicked.
    ok->setActionBlock([result](objc::Object*) {
        *result = 1;
        appkit::stopModalWithCode(1);
    });
    cancel->setActionBlock([result](objc::Object*) {
        *result = 0;
        appkit::stopModalWithCode(0);
    });
    auto content = window->contentView();
    content->addSubview(label);
    content->addSubview(field);
    content->addSubview(ok);
    content->addSubview(cancel);
    window->makeFirstResponder(field);
    return window;
}

void displayInputSheetWithTitle(const std::optional<std::string>& title, const std::string& prompt,
                                const std::optional<std::string>& defaultValue, const CVInputCompletion& completion) {
    // Starts as 0, so a session ended by anything but the OK button counts as cancelled.
    long result = 0;
    auto window = CVMakeInputWindow(title, prompt, defaultValue, &result);
    // In front even when the host is not the active application.
    window->orderFrontRegardless();
    appkit::runModalForWindow(window);
    std::string text;
    // The builder returns only the window, so the input field is found again as the editable text
    // field; the prompt's label is not editable.
    for (const auto& view : window->contentView()->subviews())
        if (auto candidate = std::dynamic_pointer_cast<appkit::TextField>(view); candidate && candidate->isEditable())
            text = candidate->stringValue();
    window->orderOut();
    // Called after Cancel as well, with whatever was typed, so the callback has to look at the
    // result before using the text.
    if (completion) completion(result, text);
}
