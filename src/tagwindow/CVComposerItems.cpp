/*
 * Builds and runs two rows of the tagging window: the composer's options and the button that
 * clears all tags. Each cls() registers a nib builder, which makes the views, stores them in the
 * controller and aims the buttons at the actions registered beside it. The options row keeps one
 * flag, which the switch, key-value access and the tag data all reach through the same setter.
 * Both push buttons hand their work to the delegate and then give the focus back to the control
 * that had it.
 */
#include "src/tagwindow/CVComposerItems.h"

#include <cmath>

#include "platform/appkit/Text.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/TextView.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagwindow/CVPopUpTaggingWindowController.h"
#include "src/tagwindow/CorvaneController.h"
#include "src/tagwindow/CVWindowItems.h"

namespace {

std::shared_ptr<CVItemView> rowWithTitle(const std::string& identifier, double height) {
    auto view = CVItemView::make(appkit::makeRect(0, 0, 320, height));
    auto title = appkit::TextField::make(CVWindowItems::localizedLabelForIdentifier(identifier), false, 1);
    title->setFrame(appkit::makeRect(8, 6, 80, 17));
    title->setBezeled(false);
    title->setDrawsBackground(false);
    view->addSubview(title);
    return view;
}

// "ComposerOptionsViews.nib": the send-in-message switch and the tag-original button.
std::vector<std::shared_ptr<objc::Object>> buildComposerOptionsViews(objc::Object& owner) {
    auto& item = dynamic_cast<CVComposerOptionsController&>(owner);
    auto view = rowWithTitle("ComposerOptions", 30);
    // Small controls side by side: the button as wide as its title, the switch's title in the rest.
    const appkit::Font small = appkit::Font::systemFontOfSize(appkit::Font::smallSystemFontSize());
    auto original = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, CVPluginLocalizedString("Tag Original"),
                                         0, &item, "tagOriginal:");
    original->setFont(small);
    // The button is laid out from the right edge at 314. A title 70.3 wide gives 71 + 12 = 83, so
    // the button starts at 231; the switch then gets 314 - 83 - 2 - 90 = 139 and ends at 229, two
    // points before it.
    const double originalWidth = std::ceil(appkit::sizeOfString(original->title(), small).width) + 12;
    original->setFrame(appkit::makeRect(314 - originalWidth, 3, originalWidth, 22));
    original->setIdentifier("tagOriginal");
    auto option = appkit::Button::make(appkit::ButtonType::Switch, CVPluginLocalizedString("Send tags in message"), 0,
                                       &item, "optionChanged:");
    option->setFont(small);
    option->setFrame(appkit::makeRect(90, 6, 314 - originalWidth - 2 - 90, 17));
    option->setIdentifier("sendInMessage");
    view->addSubview(option);
    view->addSubview(original);
    // The row's key loop enters at the switch and leaves at the button, with the link between them
    // set below.
    view->setFirstKeyView(option);
    view->setLastKeyView(original);
    option->setNextKeyView(original);
    item.windowItemView = view;
    item.sendInMessageSwitch = option;
    item.tagOriginalButton = original;
    return {view};
}

// "ClearTagsViews.nib": one button.
std::vector<std::shared_ptr<objc::Object>> buildClearTagsViews(objc::Object& owner) {
    auto& item = dynamic_cast<CVClearTagsController&>(owner);
    auto view = CVItemView::make(appkit::makeRect(0, 0, 320, 30));
    auto clear = appkit::Button::make(appkit::ButtonType::MomentaryPushIn, CVPluginLocalizedString("Clear All Tags"), 0,
                                      &item, "clearTags:");
    clear->setFrame(appkit::makeRect(90, 4, 130, 22));
    clear->setIdentifier("clearTags");
    view->addSubview(clear);
    // With a single control in the row, the same button is both ends of its key loop.
    view->setFirstKeyView(clear);
    view->setLastKeyView(clear);
    item.windowItemView = view;
    return {view};
}

// The view that has the focus, the text field behind a field editor rather than the editor.
std::shared_ptr<appkit::Responder> focusedControl(const appkit::Window& window) {
    // While a text field is being edited, the first responder is the window's shared field editor
    // and not the field. Giving the focus back to the editor would not resume editing in that
    // field, so its client is returned; an editor without a client is returned itself.
    auto responder = window.firstResponder();
    if (auto editor = std::dynamic_pointer_cast<appkit::TextView>(responder); editor && editor->isFieldEditor())
        if (auto client = editor->fieldEditorClient()) return client;
    return responder;
}

}  // namespace

// ---- Composer options ----------------------------------------------------------------------------------

objc::Class CVComposerOptionsController::cls() {
    static objc::Class cls = [] {
        appkit::Nib::registerNib("ComposerOptionsViews.nib", buildComposerOptionsViews);
        return objc::ClassBuilder("CVComposerOptionsController", CVInterfaceItemController::cls())
            .instancesAre<CVComposerOptionsController>()
            .method("tagOriginal:", [](CVComposerOptionsController* self, objc::Object* s) { self->tagOriginal(s); })
            .method("optionChanged:",
                    [](CVComposerOptionsController* self, objc::Object* s) { self->optionChanged(s); })
            .registerClass();
    }();
    return cls;
}

void CVComposerOptionsController::setSendInMessageOption(bool on) {
    // Setting the same value again notifies nobody. Past this test the old value must be the
    // opposite of the new one, which is why !on can be reported as the old value.
    if (on == sendInMessageOption_) return;
    sendInMessageOption_ = on;
    didChangeValueForKey("sendInMessageOption", ns::Value(!on));
    if (sendInMessageSwitch) sendInMessageSwitch->setState(on ? appkit::ControlState::On : appkit::ControlState::Off);
}

ns::Value CVComposerOptionsController::valueForKey(const std::string& key) const {
    if (key == "sendInMessageOption") return ns::Value(sendInMessageOption_);
    if (key == "tagData") return ns::Value(tagData());
    return ns::Value();
}

bool CVComposerOptionsController::setValueForKey(const ns::Value& value, const std::string& key) {
    // Only this one key can be written; any other returns false and changes nothing.
    if (key != "sendInMessageOption") return false;
    setSendInMessageOption(value.boolValue());
    return true;
}

void CVComposerOptionsController::setTagData(const ns::Dictionary& tags) {
    auto it = tags.find("corvaneComposerOptions");
    // Tag data without the entry switches the option off and does not keep the earlier setting.
    setSendInMessageOption(it != tags.end() && it->second.boolValue());
}

ns::Dictionary CVComposerOptionsController::tagData() const {
    return {{"corvaneComposerOptions", ns::Value(sendInMessageOption_)}};
}

void CVComposerOptionsController::configureWindowItem() {
    if (sendInMessageSwitch)
        sendInMessageSwitch->setState(sendInMessageOption_ ? appkit::ControlState::On : appkit::ControlState::Off);
    // The composer that owns the window decides whether there is an original to tag.
    auto controller = std::dynamic_pointer_cast<CorvaneController>(delegate());
    // The answer comes by way of the delegate and that controller's own delegate. If either link
    // is missing, or the host returns no answer, the button keeps its present visibility.
    auto host = controller ? controller->delegate() : nullptr;
    if (const auto enable = host ? host->shouldEnableTagOriginal() : std::nullopt; enable && tagOriginalButton)
        tagOriginalButton->setHidden(!*enable);
}

void CVComposerOptionsController::optionChanged(objc::Object* sender) {
    if (auto* button = dynamic_cast<appkit::Button*>(sender))
        setSendInMessageOption(button->state() == appkit::ControlState::On);
}

void CVComposerOptionsController::tagOriginal(objc::Object* sender) {
    auto* view = dynamic_cast<appkit::View*>(sender);
    auto window = view ? view->window() : nullptr;
    // The focus is noted before the delegate runs, as its work may move it, and is restored
    // afterwards.
    auto focused = window ? focusedControl(*window) : nullptr;
    if (auto d = delegate()) d->tagOriginal();
    if (window && focused) window->makeFirstResponder(focused);
}

// ---- Clear all -------------------------------------------------------------------------------------------

objc::Class CVClearTagsController::cls() {
    static objc::Class cls = [] {
        appkit::Nib::registerNib("ClearTagsViews.nib", buildClearTagsViews);
        return objc::ClassBuilder("CVClearTagsController", CVInterfaceItemController::cls())
            .instancesAre<CVClearTagsController>()
            .method("clearTags:", [](CVClearTagsController* self, objc::Object* s) { self->clearTags(s); })
            .registerClass();
    }();
    return cls;
}

// The order matters here. The focused control is noted first, because the next step takes the
// focus away. Giving up the first responder ends any editing in progress, so text still being
// typed is handed over before the clearing and cannot come back after it. Then the items are
// cleared, and the delegate hears of it once, when they are already empty.
void CVClearTagsController::clearTags(objc::Object*) {
    auto window = windowItemView ? windowItemView->window() : nullptr;
    auto focused = window ? focusedControl(*window) : nullptr;
    if (window) window->makeFirstResponder(nullptr);
    // All the window's items are told, this one included. With a window delegate of another class
    // no item is cleared here, and only the delegate below gets the message.
    if (auto controller = std::dynamic_pointer_cast<CVPopUpTaggingWindowController>(windowDelegate()))
        for (const auto& item : controller->items()) item->tagDataWasCleared();
    if (auto d = delegate()) d->tagDataWasChanged({{"corvaneClearTags", ns::Value(true)}});
    if (window && focused) window->makeFirstResponder(focused);
}
