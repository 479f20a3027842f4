// A view tree copied through its keyed archive, and Option-key alternate entries of a pop-up.
#include <gtest/gtest.h>

#include "platform/appkit/Button.h"
#include "platform/appkit/DatePicker.h"
#include "platform/appkit/Event.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/ViewArchiving.h"
#include "platform/foundation/NotificationCenter.h"

namespace {

using namespace appkit;

// The copies are looked up by tag, and each cast also checks that the copy has the class of its
// original and is not a plain view.
TEST(ViewArchiving, ACopyKeepsTheTreeAndTheControlsStateButSharesNothing) {
    auto target = View::make();
    auto row = View::make(makeRect(0, 0, 300, 30));
    row->setTag(1900);
    auto popUp = PopUpButton::make(makeRect(8, 2, 120, 26));
    popUp->setTag(10000);
    popUp->addItem("Add", 1);
    popUp->addItem("Remove", 2)->setAlternate(true);
    // Index 1 is the alternate entry, not the first one, so the copy has to carry over both the
    // selection and the alternate mark.
    popUp->selectItemAtIndex(1);
    popUp->setTarget(target.get());
    popUp->setAction("actionPopupChanged:");
    row->addSubview(popUp);
    // The third argument is the field's tag, by which its copy is found below. The field is hidden
    // as well, and the search by tag still has to find it.
    auto field = TextField::make("note", true, 11003);
    field->setHidden(true);
    row->addSubview(field);
    auto picker = DatePicker::make(makeRect(0, 0, 100, 22));
    picker->setTag(11001);
    picker->setDateValue(ns::Date{12345});
    picker->setFont(Font::systemFontOfSize(11));
    row->addSubview(picker);
    auto add = Button::make(ButtonType::MomentaryPushIn, "+", 5000);
    add->setImage(Image::imageNamed("NSAddTemplate"));
    add->setImagePosition(ImagePosition::ImageOnly);
    add->setControlSize(ControlSize::Small);
    row->addSubview(add);

    // The row belongs to no window and needs none: the copy is made from the view tree alone.
    auto copy = copyOfView(*row);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->tag(), 1900);
    EXPECT_EQ(copy->frame().size.width, 300);
    auto popUpCopy = std::dynamic_pointer_cast<PopUpButton>(copy->viewWithTag(10000));
    ASSERT_TRUE(popUpCopy);
    EXPECT_NE(popUpCopy, popUp);
    // The pop-up's menu must be a copy of its own. With a shared one, a change to the items of
    // either button would show in both.
    EXPECT_NE(popUpCopy->popUpMenu(), popUp->popUpMenu());
    EXPECT_EQ(popUpCopy->titleOfSelectedItem(), "Remove");
    EXPECT_TRUE(popUpCopy->itemAtIndex(1)->isAlternate());
    // The target lies outside the copied tree, so it is not copied: the new button points to the
    // same object as the old one.
    EXPECT_EQ(popUpCopy->target(), target.get());
    EXPECT_EQ(popUpCopy->action(), "actionPopupChanged:");
    auto fieldCopy = std::dynamic_pointer_cast<TextField>(copy->viewWithTag(11003));
    ASSERT_TRUE(fieldCopy);
    EXPECT_EQ(fieldCopy->stringValue(), "note");
    EXPECT_TRUE(fieldCopy->isHidden());
    auto pickerCopy = std::dynamic_pointer_cast<DatePicker>(copy->viewWithTag(11001));
    ASSERT_TRUE(pickerCopy);
    EXPECT_EQ(pickerCopy->dateValue(), ns::Date{12345});
    EXPECT_EQ(pickerCopy->font(), Font::systemFontOfSize(11));
    auto addCopy = std::dynamic_pointer_cast<Button>(copy->viewWithTag(5000));
    ASSERT_TRUE(addCopy);
    EXPECT_EQ(addCopy->image(), Image::imageNamed("NSAddTemplate")) << "a named image stays the named one";
    EXPECT_EQ(addCopy->imagePosition(), ImagePosition::ImageOnly);
    EXPECT_EQ(addCopy->controlSize(), ControlSize::Small);
    // A change to the copy must leave the original's text alone, which equal values just after
    // copying could not show.
    fieldCopy->setStringValue("changed");
    EXPECT_EQ(field->stringValue(), "note");
}

TEST(PopUpAlternates, AnAlternateIsChosenOnlyWithTheOptionKeyAndThenStandsForItsBase) {
    // The cases cross the Option key with the two entries of a pair. Choosing the base with Option
    // held succeeds but selects the alternate, tag 1409, in its place.
    struct Case {
        const char* name;
        bool option;
        const char* chosen;
        bool taken;
        int64_t selectedTag;
    } cases[] = {
        {"base without Option", false, "Set Project", true, 1408},
        {"alternate without Option", false, "Set Project (prior)", false, 1408},
        {"alternate with Option", true, "Set Project (prior)", true, 1409},
        {"base with Option gives way", true, "Set Project", true, 1409},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto popUp = PopUpButton::make();
        popUp->addItem("Set Project", 1408);
        popUp->addItem("Set Project (prior)", 1409)->setAlternate(true);
        popUp->addItem("Clear", 1800);
        // Clear belongs to no pair and is selected first, so a refused choice can be told from one
        // that was made: the selected tag is then still 1800.
        popUp->selectItemWithTag(1800);
        PopUpButton::setOptionKeyHeld(c.option);
        EXPECT_EQ(popUp->chooseItemWithTitle(c.chosen), c.taken);
        // The key state is shared by all pop-ups, so it is let go right after the choice and does
        // not reach the next case or another test.
        PopUpButton::setOptionKeyHeld(false);
        EXPECT_EQ(popUp->selectedTag(), c.taken ? c.selectedTag : 1800);
    }
}

TEST(PopUpAlternates, TheCellsWillPopUpNoticeFollowsTheButtons) {
    auto popUp = PopUpButton::make();
    popUp->addItem("One", 1);
    // Declared ahead of the observers, whose blocks refer to it, so it is destroyed after them.
    std::vector<std::string> seen;
    auto& center = ns::NotificationCenter::defaultCenter();
    ns::ScopedObserver button(center, center.addObserver(
                                          PopUpButtonWillPopUpNotification,
                                          [&](const ns::Notification& n) { seen.push_back(n.name); }, popUp.get()));
    // Both observers are limited to the button, so the cell's notice too must be posted with the
    // button as its object to be seen here.
    ns::ScopedObserver cell(center, center.addObserver(
                                        PopUpButtonCellWillPopUpNotification,
                                        [&](const ns::Notification& n) { seen.push_back(n.name); }, popUp.get()));
    // The choice is laid down before the click, so that the click finds an item to take when the
    // menu opens.
    PopUpButton::setPendingChoice("One");
    popUp->mouseDown(*Event::mouseEvent(EventType::LeftMouseDown, {}));
    // The comparison fixes the order as well: the button's notice comes first, then the cell's,
    // and each arrives once.
    EXPECT_EQ(seen, (std::vector<std::string>{PopUpButtonWillPopUpNotification, PopUpButtonCellWillPopUpNotification}));
}

}  // namespace
