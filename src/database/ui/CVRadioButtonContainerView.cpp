/*
 * Turns one button on and the others off in a group of radio buttons. The group is stored nowhere:
 * each call walks the direct subviews again and takes the buttons with the action radioClicked:,
 * so a button belongs as soon as it is added, and the choice lives in the buttons' own states.
 */
#include "src/database/ui/CVRadioButtonContainerView.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "platform/runtime/ClassBuilder.h"

objc::Class CVRadioButtonContainerView::cls() {
    static objc::Class cls = objc::ClassBuilder("CVRadioButtonContainerView", appkit::View::cls())
                                 .instancesAre<CVRadioButtonContainerView>()
                                 .method("radioClicked:", [](CVRadioButtonContainerView* self,
                                                             objc::Object* sender) { self->radioClicked(sender); })
                                 .registerClass();
    return cls;
}

std::shared_ptr<CVRadioButtonContainerView> CVRadioButtonContainerView::make() {
    return objc::createInstance<CVRadioButtonContainerView>(cls());
}

CVRadioButtonContainerView::CVRadioButtonContainerView(objc::Class cls) : View(cls) {}

std::vector<std::shared_ptr<appkit::Button>> CVRadioButtonContainerView::radioButtons() const {
    std::vector<std::shared_ptr<appkit::Button>> buttons;
    for (const auto& view : subviews())
        if (auto button = std::dynamic_pointer_cast<appkit::Button>(view);
            button && button->action() == "radioClicked:")
            buttons.push_back(button);
    return buttons;
}

void CVRadioButtonContainerView::awakeFromNib() {
    std::set<long> tags;
    // insert answers false in second for a tag already in the set, which is how a duplicate is
    // found. The set is sorted, so its first element below is the smallest tag; a group without
    // buttons selects nothing.
    for (const auto& button : radioButtons())
        if (!tags.insert(button->tag()).second) throw std::logic_error("Multiple Radio buttons with same tag!");
    if (!tags.empty()) selectTag(*tags.begin());
}

void CVRadioButtonContainerView::selectTag(long tag) {
    for (const auto& button : radioButtons())
        button->setState(button->tag() == tag ? appkit::ControlState::On : appkit::ControlState::Off);
}

long CVRadioButtonContainerView::selectedTag() const {
    for (const auto& button : radioButtons())
        if (button->state() == appkit::ControlState::On) return button->tag();
    return -1;
}

void CVRadioButtonContainerView::radioClicked(objc::Object* sender) {
    // Compares the button itself, not its tag, so a sender outside the group turns all of them
    // off.
    for (const auto& button : radioButtons())
        button->setState(button.get() == sender ? appkit::ControlState::On : appkit::ControlState::Off);
}
