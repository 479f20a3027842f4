#pragma once
// A group of radio buttons: the direct subviews that are buttons whose action is "radioClicked:".
// Exactly one of them is on after loading (the smallest tag); the group answers the tag of the one
// that is on.
#include <memory>
#include <vector>

#include "platform/appkit/Button.h"
#include "platform/appkit/View.h"

class CVRadioButtonContainerView : public appkit::View {
public:
    static objc::Class cls();  // "CVRadioButtonContainerView", a view
    static std::shared_ptr<CVRadioButtonContainerView> make();
    explicit CVRadioButtonContainerView(objc::Class cls);

    // Collects the radio buttons' tags and selects the smallest. Two radio buttons with one tag stop
    // the loading (std::logic_error "Multiple Radio buttons with same tag!").
    void awakeFromNib() override;
    // Turns on every radio button with the tag and off all others (none on when none matches).
    void selectTag(long tag);
    // The tag of the first radio button, in subview order, that is on; -1 when none is.
    long selectedTag() const;
    // The action of the radio buttons: the clicked one on, all others off.
    void radioClicked(objc::Object* sender);

    std::vector<std::shared_ptr<appkit::Button>> radioButtons() const;
};
