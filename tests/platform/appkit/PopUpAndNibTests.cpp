// Pop-up buttons as a person uses them (through the driver), their selected-tag binding over key-
// value observing, and interface files built by registered builders.
#include <gtest/gtest.h>

#include "platform/appkit/DatePicker.h"
#include "platform/appkit/Driver.h"
#include "platform/appkit/Nib.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/ScopeBar.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/KeyValueObserving.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/ClassBuilder.h"

namespace {

using namespace appkit;

// An object with one observed whole-number property, "level".
class Levelled : public ns::KeyValueObservable {
public:
    int64_t level = 0;
    ns::Value valueForKey(const std::string& key) const override {
        return key == "level" ? ns::Value(level) : ns::Value();
    }
    bool setValueForKey(const ns::Value& value, const std::string& key) override {
        if (key != "level") return false;
        // The old value is taken before the write and the notice sent after it, so an observer
        // that reads the property finds the new number. There is no comparison: writing the same
        // number again is announced too.
        const ns::Value old(level);
        level = value.integerValue();
        didChangeValueForKey("level", old);
        return true;
    }
};

TEST(KeyValueObserving, OldNewInitialAndRemoval) {
    Levelled object;
    std::vector<std::string> seen;
    // With the initial option the observer is called during registration, with an empty old value,
    // which gives "level:>0 initial". The write of 3 then gives "level:0>3".
    const uint64_t token = object.addObserver(
        "level", ns::KeyValueObservingOptionOld | ns::KeyValueObservingOptionNew | ns::KeyValueObservingOptionInitial,
        [&](const std::string& key, const ns::KeyValueChange& change) {
            seen.push_back(key + ":" + change.oldValue.stringValue() + ">" + change.newValue.stringValue() +
                           (change.initial ? " initial" : ""));
        });
    object.setValueForKey(ns::Value(int64_t{3}), "level");
    object.removeObserver(token);
    // Written after the removal, so this 4 must leave no entry in the list.
    object.setValueForKey(ns::Value(int64_t{4}), "level");
    EXPECT_EQ(seen, (std::vector<std::string>{"level:>0 initial", "level:0>3"}));
    EXPECT_EQ(object.observationCount(), 0u);
}

TEST(PopUpButton, ChoiceThroughTheDriverWritesTheBinding) {
    // The driver finds a window by its title alone, so the application-wide state is reset before
    // and after the test.
    resetApplicationStateForTesting();
    auto window = Window::make(makeRect(0, 0, 300, 100), "Panel");
    auto popUp = PopUpButton::make(makeRect(10, 10, 150, 22));
    // This "level" is the name the driver looks the control up by. The one passed to the binding
    // is the property's key; the two merely match.
    popUp->setIdentifier("level");
    popUp->addItem("None", -1);
    popUp->popUpMenu()->addItem(MenuItem::separatorItem());
    popUp->addItem("Low", 1);
    popUp->addItem("High", 5);
    window->contentView()->addSubview(popUp);
    window->makeKeyAndOrderFront();
    auto object = std::make_shared<Levelled>();
    // Set straight on the field, so no change is announced. The binding has to read the value
    // itself when it is made.
    object->level = 5;
    popUp->bindSelectedTag(object, "level");
    EXPECT_EQ(popUp->titleOfSelectedItem(), "High");  // the bound value selects at once
    // From the object to the control: the new value 1 selects "Low". The driver's choice below
    // goes the other way and writes the tag 5 of "High" into the object.
    object->setValueForKey(ns::Value(int64_t{1}), "level");
    EXPECT_EQ(popUp->selectedTag(), 1);
    int willPopUp = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(PopUpButtonWillPopUpNotification,
                                                                     [&](const ns::Notification&) { ++willPopUp; });
    EXPECT_EQ(Driver::choose("Panel", "level", "High"), Driver::ChooseResult::Chosen);
    EXPECT_EQ(object->level, 5);
    EXPECT_EQ(willPopUp, 1);
    // Refusals change nothing.
    EXPECT_EQ(Driver::choose("Panel", "level", "Medium"), Driver::ChooseResult::NoEntry);
    EXPECT_EQ(Driver::choose("Panel", "level", ""), Driver::ChooseResult::NoEntry);  // the separator
    EXPECT_EQ(Driver::choose("Panel", "other", "High"), Driver::ChooseResult::NoPopUp);
    EXPECT_EQ(Driver::choose("Nowhere", "level", "High"), Driver::ChooseResult::NoWindow);
    // None of the four refused choices above reached the object, which keeps the 5 from "High".
    EXPECT_EQ(object->level, 5);
    // An attributed title stands in until the next selection.
    popUp->setAttributedTitle(AttributedString("Mixed"));
    EXPECT_EQ(popUp->shownTitle(), "Mixed");
    popUp->selectItemWithTag(-1);
    EXPECT_EQ(popUp->shownTitle(), "None");
    // The observer refers to a local counter, and the default center outlives this test, so it
    // must not stay registered.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    // The click by identifier reaches a plain view too.
    EXPECT_TRUE(Driver::click("Panel", "level"));
    resetApplicationStateForTesting();
}

// The owner handed to the interface file's builder: it has an outlet for the builder to fill and
// counts how often it is woken.
class Owner : public objc::Object {
public:
    static objc::Class cls() {
        // The static makes the registration run once, on the first call. Later calls return the
        // same class, so the name is not registered twice.
        static objc::Class c = objc::ClassBuilder("AppkitTestNibOwner", "NSObject")
                                   .instancesAre<Owner>()
                                   .method("awakeFromNib", [](Owner* self) { ++self->woken; })
                                   .registerClass();
        return c;
    }
    explicit Owner(objc::Class c) : Object(c) {}
    std::shared_ptr<View> outlet;
    int woken = 0;
};

// A view whose right click pops its menu up through a pull-down cell, as token buttons do.
class MenuAnchor : public View {
public:
    // Extends the view's runtime class with the action that the menu entries in the test send to
    // this view; the method only counts the calls.
    static objc::Class cls() {
        static objc::Class c = objc::ClassBuilder("AppkitTestMenuAnchor", View::cls())
                                   .instancesAre<MenuAnchor>()
                                   .method("takeChoice:", [](MenuAnchor* self, objc::Object*) { ++self->actions; })
                                   .registerClass();
        return c;
    }
    explicit MenuAnchor(objc::Class c) : View(c) {}
    // Each right click builds a new cell, lends it the view's menu and stores the answer. The
    // answer is overwritten even when nothing was chosen, so a test can check it after every
    // attempt.
    void rightMouseDown(const Event&) override {
        auto cell = PopUpButtonCell::make("", true);
        cell->setMenu(menu());
        // The frame is in the view's own coordinates, hence the zero origin with the size of the
        // view's frame.
        chosen =
            cell->performClickWithFrame({{0, 0}, frame().size}, std::static_pointer_cast<View>(shared_from_this()));
    }
    std::shared_ptr<MenuItem> chosen;
    int actions = 0;
};

TEST(PopUpButtonCell, ShowsTheMenuAtTheViewAndAnswersTheChoice) {
    resetApplicationStateForTesting();
    // The record of shown menus and the chooser belong to the Menu class, not to one menu. Without
    // a reset, the count of one shown menu below could include another test's.
    Menu::resetContextMenusForTesting();
    auto window = Window::make(makeRect(0, 0, 300, 100), "Panel");
    auto anchor = objc::createInstance<MenuAnchor>(MenuAnchor::cls());
    anchor->setFrame(makeRect(40, 30, 80, 20));
    anchor->setIdentifier("anchor");
    window->contentView()->addSubview(anchor);
    window->makeKeyAndOrderFront();
    auto menu = Menu::make();
    menu->addItemWithTitle("", "");  // the pull-down's title entry
    for (const char* title : {"Copy", "Off"}) menu->addItemWithTitle(title, "takeChoice:")->setTarget(anchor.get());
    // The entry stays in the menu, so a choice by this title meets an entry that exists but must
    // not be answered.
    menu->itemWithTitle("Off")->setEnabled(false);
    anchor->setMenu(menu);
    // The driver's choice: the entry is chosen, selected and its action sent.
    EXPECT_EQ(Driver::choose("Panel", "anchor", "Copy"), Driver::ChooseResult::Chosen);
    // Only rightMouseDown sets this, so the driver's choice on a view that is no pop-up button
    // went through a right click.
    ASSERT_TRUE(anchor->chosen);
    EXPECT_EQ(anchor->chosen->title(), "Copy");
    EXPECT_EQ(anchor->actions, 1);
    ASSERT_EQ(Menu::shownContextMenus().size(), 1u);
    // The anchor's left edge, as the anchor sits directly in the content view at x = 40.
    EXPECT_EQ(Menu::shownContextMenus()[0].locationInWindow.x, 40);
    // Nothing is chosen for a missing or disabled entry, the title entry, or no choice at all.
    EXPECT_EQ(Driver::choose("Panel", "anchor", "Paste"), Driver::ChooseResult::NoEntry);
    // This still held "Copy" from the choice before; the failed one has replaced it with null.
    EXPECT_FALSE(anchor->chosen);
    Driver::choose("Panel", "anchor", "Off");
    EXPECT_FALSE(anchor->chosen);
    // Answers with index 0, the title entry of the pull-down, which must not count as a choice.
    Menu::setContextMenuChooser([](const Menu&) { return std::optional<size_t>(0); });
    // Sent straight to the view without the driver, so that the chooser just set gives the answer.
    anchor->rightMouseDown(*Event::mouseEvent(EventType::RightMouseDown, {50, 40}, 0, window));
    EXPECT_FALSE(anchor->chosen);
    // With no chooser nobody answers, and the click must end without a choice.
    Menu::setContextMenuChooser(nullptr);
    anchor->rightMouseDown(*Event::mouseEvent(EventType::RightMouseDown, {50, 40}, 0, window));
    EXPECT_FALSE(anchor->chosen);
    // Still the one action from "Copy": the four attempts since then sent none.
    EXPECT_EQ(anchor->actions, 1);
    EXPECT_EQ(Driver::choose("Panel", "elsewhere", "Copy"), Driver::ChooseResult::NoPopUp);
    Menu::resetContextMenusForTesting();
    resetApplicationStateForTesting();
}

TEST(Nib, BuilderSetsOutletsThenTheOwnerWakes) {
    EXPECT_FALSE(Nib::nibNamed("AppkitTestMissing.nib"));
    // The builder receives the owner as a plain object and returns the top-level objects. It runs
    // when the file is instantiated, not at registration.
    Nib::registerNib("AppkitTestViews.nib", [](objc::Object& owner) -> std::vector<std::shared_ptr<objc::Object>> {
        auto view = View::make(makeRect(0, 0, 10, 10));
        // The cast to a reference throws if the owner is of another class, so a wrong owner cannot
        // go unnoticed.
        auto& o = dynamic_cast<Owner&>(owner);
        // The owner must not be woken while its outlets are still being set.
        EXPECT_EQ(o.woken, 0);
        o.outlet = view;
        return {view};
    });
    auto owner = objc::createInstance<Owner>(Owner::cls());
    std::vector<std::shared_ptr<objc::Object>> top;
    ASSERT_TRUE(Nib::nibNamed("AppkitTestViews.nib")->instantiateWithOwner(*owner, &top));
    EXPECT_EQ(owner->woken, 1);
    ASSERT_EQ(top.size(), 1u);
    // The caller's list and the outlet refer to the same view, not to two built alike.
    EXPECT_EQ(top[0], owner->outlet);
}

}  // namespace

namespace {

// Supplies the bar's groups and logs each reported change as identifier, group index and new
// state, such as "Muted@1 on", so that order can be checked as well as content.
class ScopeDelegate : public appkit::ScopeBarDelegate {
public:
    std::vector<std::string> reports;
    std::vector<appkit::ScopeBarGroup> groupsForScopeBar(appkit::ScopeBar&) override {
        // Each item is an identifier and a title. The driver clicks "Labels", while the reports
        // and the selection speak of "LabelItem".
        return {{"", appkit::ScopeBarSelectionModeSingle, {{"PreferredItem", "Keywords"}, {"LabelItem", "Labels"}}},
                {"Show", appkit::ScopeBarSelectionModeMultiple, {{"Muted", "Muted"}}}};
    }
    void scopeBarSelectedStateChanged(appkit::ScopeBar&, const std::string& id, size_t group, bool on) override {
        reports.push_back(id + "@" + std::to_string(group) + (on ? " on" : " off"));
    }
};

TEST(ScopeBar, ReloadClicksAndRestore) {
    using appkit::makeRect;
    appkit::resetApplicationStateForTesting();
    auto window = appkit::Window::make(makeRect(0, 0, 400, 60), "Tags");
    auto bar = appkit::ScopeBar::make(makeRect(0, 30, 400, 25));
    bar->setTag(7);
    window->contentView()->addSubview(bar);
    window->makeKeyAndOrderFront();
    auto delegate = std::make_shared<ScopeDelegate>();
    bar->setDelegate(delegate);
    bar->reloadData();  // the single-selection group starts on its first item, reported
    EXPECT_EQ(delegate->reports, std::vector<std::string>{"PreferredItem@0 on"});
    // Clicked by title as a person clicks: the item that gives way is reported first.
    EXPECT_TRUE(appkit::Driver::click("Tags", "Labels"));
    EXPECT_TRUE(appkit::Driver::click("Tags", "Labels"));  // already selected: nothing
    EXPECT_TRUE(appkit::Driver::click("Tags", "Muted"));
    // The first click on "Labels" adds an off and an on, the second adds nothing. "Muted" is in a
    // group of multiple selection, so it turns on without turning anything off.
    EXPECT_EQ(delegate->reports,
              (std::vector<std::string>{"PreferredItem@0 on", "PreferredItem@0 off", "LabelItem@0 on", "Muted@1 on"}));
    EXPECT_EQ(bar->selectedItems(), (std::vector<std::vector<std::string>>{{"LabelItem"}, {"Muted"}}));
    // Restored without a report; unknown identifiers are passed over.
    bar->restoreSelection({{"PreferredItem", "Nothing"}, {}});
    // The identifier "Nothing" is dropped, and the empty list for the second group clears "Muted".
    EXPECT_EQ(bar->selectedItems(), (std::vector<std::vector<std::string>>{{"PreferredItem"}, {}}));
    EXPECT_EQ(delegate->reports.size(), 4u);
    EXPECT_EQ(window->viewWithTag(7), bar);
    // A new size lays the bar out again, unless that is switched off.
    auto first = bar->buttonForItem("PreferredItem", 0)->frame();
    bar->setFrame(makeRect(0, 20, 400, 40));
    EXPECT_NE(bar->buttonForItem("PreferredItem", 0)->frame(), first);
    bar->setSmartResizingEnabled(false);
    // Taken again, since the layout just done has moved the button. The next change of size must
    // leave this newer frame alone.
    first = bar->buttonForItem("PreferredItem", 0)->frame();
    bar->setFrame(makeRect(0, 30, 400, 25));
    EXPECT_EQ(bar->buttonForItem("PreferredItem", 0)->frame(), first);
    appkit::resetApplicationStateForTesting();
}

// The graphical calendar: the shown month's days in their weekday columns; a click on a day (as the
// driver finds it by number or date) picks it at the date's time of day, anything else picks nothing.
TEST(DatePicker, CalendarDaysAreClickedWhereTheyAreShown) {
    resetApplicationStateForTesting();
    auto window = Window::make(makeRect(0, 0, 300, 200), "Calendar");
    auto picker = DatePicker::make(makeRect(10, 10, 210, 154), DatePickerStyle::ClockAndCalendar);
    window->contentView()->addSubview(picker);
    window->makeKeyAndOrderFront();
    // Expects text in exactly this form, as the parsed result is used directly.
    const auto at = [](const char* text) { return *ns::parseDate(text, "yyyy-MM-dd HH:mm"); };  // local zone
    picker->setDateValue(at("2026-12-13 09:30"));  // December 2026 starts on a Tuesday
    auto first = picker->locationOfElement("1"), eighth = picker->locationOfElement("2026-12-08");
    ASSERT_TRUE(first && eighth);
    // With Sunday first, Tuesday is column 2 counted from 0. Two columns of 30 and half of the
    // next give 75, the middle of the cell.
    EXPECT_NEAR(first->x, 2 * 30 + 15, 0.01) << "third column";  // seven columns of 30 points
    EXPECT_NEAR(eighth->x, first->x, 0.01) << "a week later, the same column";
    EXPECT_LT(eighth->y, first->y) << "the next row, lower";
    // Numbers outside December's 31 days, a day of the month before, a text that is no number, and
    // an empty one.
    for (const char* missing : {"0", "32", "2026-11-30", "x1", ""})
        EXPECT_FALSE(picker->locationOfElement(missing)) << missing;
    // The points count from the lower left. Two blank cells and 31 days make 33, which fill five
    // rows, and this point lies under the fifth.
    EXPECT_FALSE(picker->dayAtPoint({1, 1})) << "below the last row";
    ASSERT_TRUE(Driver::click("Calendar", "24"));
    // Only the day changes; the 09:30 set before is kept.
    EXPECT_EQ(picker->dateValue(), at("2026-12-24 09:30"));
    picker->setEnabled(false);
    // The click on a disabled picker must leave the 24th in place.
    Driver::click("Calendar", "2026-12-02");
    EXPECT_EQ(picker->dateValue(), at("2026-12-24 09:30"));
    // Made without naming a style, so it gets the default one.
    auto text = DatePicker::make(makeRect(0, 0, 100, 20));
    EXPECT_FALSE(text->locationOfElement("1")) << "the text style shows no days";
    resetApplicationStateForTesting();
}

}  // namespace
