// The follow-up mailbox options sheet: its tick labels and the placement of the two side labels,
// the controls' bindings, and what OK and Cancel leave behind.
#include <gtest/gtest.h>

#include "platform/appkit/PopUpButton.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/ui/Sidebar.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/mailboxes/ui/MailboxesControllerMenus_CV.h"
#include "src/mailboxes/ui/TickleMailboxEditor.h"
#include "src/tagdata/mailboxes/TickleDateManager.h"
#include "tests/src/database/DatabaseTestSupport.h"

namespace {

using appkit::TextField;

// The marker keeps a missing view, or one that is not a text field, apart from a tick whose label
// is empty. The cast also yields null when no view has the tag.
std::string tickText(const TickleMailboxEditor& editor, long tag) {
    auto tick = std::dynamic_pointer_cast<TextField>(editor.window->contentView()->viewWithTag(tag));
    return tick ? tick->stringValue() : "<none>";
}

// Tags equal slider values, so tick 5 is the one the knob stands on at 5. There is no null check:
// the tag has to exist in the sheet.
double tickCentre(const TickleMailboxEditor& editor, long tag) {
    return editor.window->contentView()->viewWithTag(tag)->frame().midX();
}

// The pop-up is found by its identifier among the direct subviews of the content view; a sheet
// without it gives null.
std::shared_ptr<appkit::PopUpButton> typePopUp(const TickleMailboxEditor& editor) {
    for (const auto& view : editor.window->contentView()->subviews())
        if (view->identifier() == "divideType") return std::dynamic_pointer_cast<appkit::PopUpButton>(view);
    return nullptr;
}

TEST(TickleMailboxEditorTest, TickLabelsAndTheSideLabelsFollowTypeAndValue) {
    // The weekday names expected below are English, so the language is fixed for the test and
    // released at its end.
    ns::Locale::setPreferredLanguagesForTesting(std::vector<std::string>{"en"});
    struct Case {
        int64_t type, value;
        // Type 1 labels the ticks with numbers and type 2 with weekdays; 5 stands for a type
        // outside those two and gets weekdays too. The values 7 and 1 put the divide on the last
        // and the first tick, 3 on one in between.
        std::string first, last;
    } cases[] = {{1, 7, "1", "7"}, {2, 7, "Sun", "Sat"}, {5, 1, "Sun", "Sat"}, {1, 3, "1", "7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.value));
        auto editor = TickleMailboxEditor::make(c.type, c.value);
        ASSERT_TRUE(editor->window && editor->divideSlider && editor->upcomingLabel && editor->futureLabel);
        EXPECT_EQ(tickText(*editor, 1), c.first);
        EXPECT_EQ(tickText(*editor, 7), c.last);
        // The bindings show the editor's values in the controls.
        EXPECT_EQ(editor->divideSlider->integerValue(), c.value);
        // A type the pop-up lacks leaves its selection alone (weekday mode all the same).
        if (c.type <= 2) {
            EXPECT_EQ(typePopUp(*editor)->selectedTag(), c.type);
        }
        // The side labels hang on the centre of the divide's tick with a gap of 3 on either side:
        // for a centre at 100, the upcoming label ends at 97 and the future label starts at 103.
        const double divide = tickCentre(*editor, c.value);
        EXPECT_DOUBLE_EQ(editor->upcomingLabel->frame().maxX(), divide - 3.0);
        EXPECT_DOUBLE_EQ(editor->futureLabel->frame().minX(), divide + 3.0);
    }
    ns::Locale::setPreferredLanguagesForTesting(std::nullopt);
}

TEST(TickleMailboxEditorTest, ThePersonsMovesWriteTheEditorAndMoveTheLabels) {
    ns::Locale::setPreferredLanguagesForTesting(std::vector<std::string>{"en"});
    auto editor = TickleMailboxEditor::make(1, 3);
    // A click on the track near the fifth tick takes 5.
    auto& slider = *editor->divideSlider;
    // The knob settles on whole ticks, so 5.3 becomes 5. The bindings carry it back into the
    // editor, and the labels move along without a further call.
    ASSERT_TRUE(slider.moveKnobToValue(5.3));
    EXPECT_EQ(editor->tickleDateDivideValue(), 5);
    EXPECT_DOUBLE_EQ(editor->futureLabel->frame().minX(), tickCentre(*editor, 5) + 3.0);
    // Changing the type relabels the ticks, with Sunday on tick 1 and so "Mon" on tick 2. The
    // divide value stays at 5, which is why the label check below still measures from tick 5.
    ASSERT_TRUE(typePopUp(*editor)->chooseItemWithTitle("Weekday"));
    EXPECT_EQ(editor->tickleDateDivideType(), 2);
    EXPECT_EQ(tickText(*editor, 2), "Mon");
    // Moving a label by hand puts it back on the next frame notice, and only once.
    editor->upcomingLabel->setFrameOrigin({0, editor->upcomingLabel->frame().minY()});
    // Nothing runs between the move and this check, so the correction must have happened by the
    // time setFrameOrigin returned.
    EXPECT_DOUBLE_EQ(editor->upcomingLabel->frame().maxX(), tickCentre(*editor, 5) - 3.0);
    ns::Locale::setPreferredLanguagesForTesting(std::nullopt);
}

// Runs the sheet through the real mailboxes controller. The controller finds its parent window by
// asking mailboxSelectionOwner, which is answered here by an object whose window method returns
// the "Viewer" window.
class TickleOptionsSheetTest : public cvdbtest::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        mail::registerSidebarClasses();
        CVInstallMailboxesControllerMenus();
        parent_ = appkit::Window::make(appkit::makeRect(0, 0, 800, 600), "Viewer");
        owner_ = objc::createInstance<objc::Object>(ownerClass());
        objc::objc_setAssociatedObject(owner_.get(), &kWindowKey, std::any(parent_));
        // The method is added to a class that outlives the fixture, so it holds the owner weakly:
        // it does not keep the owner and its window alive, and it answers null once they are gone.
        auto answer = [owner = std::weak_ptr<objc::Object>(owner_)](objc::Object*) { return owner.lock(); };
        objc::class_addMethod(mail::MailboxesController::cls(), objc::sel_registerName("mailboxSelectionOwner"),
                              objc::imp(answer), objc::typeEncodingOf(answer));
        // Both notices go into one list as name and mailbox URL, so a test can check their order
        // across the two names; "-" stands for a notice that carries no mailbox.
        for (const char* name : {"LibraryNonContentSmartMailboxLoadedNotification", "MessageStoreStructureChanged"})
            tokens_.push_back(
                ns::NotificationCenter::defaultCenter().addObserver(name, [this](const ns::Notification& note) {
                    auto box = note.object.asObject<mail::MFMailbox>();
                    notices_.push_back(note.name + " " + (box ? box->URLString() : std::string("-")));
                }));
    }
    void TearDown() override {
        // The observers write to this fixture through a captured pointer, so they must be gone
        // before it is destroyed.
        for (const auto& token : tokens_) ns::NotificationCenter::defaultCenter().removeObserver(token);
        // Removes the stored choice that the OK case writes, so that it does not become another
        // test's starting value.
        for (const char* key : {"tickleMailboxDivideType", "tickleMailboxDivideValue"})
            CVDefaults::sharedDefaults().setObject(ns::Value(), key);
        CVUninstallMailboxesControllerMenus();
        TempHomeTest::TearDown();
    }
    static objc::Class ownerClass() {
        // Registered once per process. The window is hung on each instance instead, so every
        // fixture can supply its own.
        static objc::Class cls =
            objc::ClassBuilder("CVTestSelectionOwner", "NSObject")
                .method("window",
                        [](objc::Object* self) {
                            return objc::associatedValue<std::shared_ptr<appkit::Window>>(self, &kWindowKey)
                                .value_or(nullptr);
                        })
                .registerClass();
        return cls;
    }
    static inline char kWindowKey = 0;
    std::shared_ptr<appkit::Window> parent_;
    std::shared_ptr<objc::Object> owner_;
    std::vector<ns::ObserverToken> tokens_;
    std::vector<std::string> notices_;
};

TEST_F(TickleOptionsSheetTest, OKStoresBothSettingsCancelNoneAndBothRefreshTheFollowUpMailboxes) {
    auto controller = mail::MailboxesController::shared();
    auto& defaults = CVDefaults::sharedDefaults();
    // Null when the manager has no such mailbox; the notices are then left unchecked in the loop
    // below.
    const auto future = TickleDateManager::sharedInstance().tickleMailboxWithIdentifier("CVTickle://future");
    // What the sheet starts with: the stored choice, 0 read as days and 3.
    const int64_t storedType = defaults.integerForKey("tickleMailboxDivideType");
    const int64_t storedValue = defaults.integerForKey("tickleMailboxDivideValue");
    // Kept as raw objects next to the integers: integerForKey gives 0 for a missing setting, and
    // Cancel must leave a missing setting missing, not stored as 0.
    const ns::Value before[] = {defaults.objectForKey("tickleMailboxDivideType"),
                                defaults.objectForKey("tickleMailboxDivideValue")};
    struct Case {
        const char* action;
        // Cancel comes first because it has to leave the settings as they were, so both passes
        // open with the same starting values. OK then stores 2 for weekdays and 6 for the chosen
        // tick.
        ns::Value type, value;
    } cases[] = {{"btnCancelClicked:", before[0], before[1]},
                 {"btnOKClicked:", ns::Value(int64_t{2}), ns::Value(int64_t{6})}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        notices_.clear();
        objc::send(controller.get(), "editTickleMailboxOptions:", static_cast<objc::Object*>(nullptr));
        auto editor = CVOpenTickleEditor(controller.get());
        ASSERT_TRUE(editor);
        EXPECT_EQ(editor->tickleDateDivideType(), storedType == 0 ? 1 : storedType);
        EXPECT_EQ(editor->tickleDateDivideValue(), storedValue == 0 ? 3 : storedValue);
        ASSERT_EQ(parent_->attachedSheet(), editor->window);
        // Both passes make the same two changes, so the Cancel pass shows that edits really made
        // in the sheet are dropped.
        ASSERT_TRUE(typePopUp(*editor)->chooseItemWithTitle("Weekday"));
        ASSERT_TRUE(editor->divideSlider->moveKnobToValue(6));
        // The action is sent by its selector name, as a button would send it; the slider merely
        // serves as the sender.
        objc::send(editor.get(), c.action, static_cast<objc::Object*>(editor->divideSlider.get()));
        EXPECT_FALSE(parent_->attachedSheet());
        EXPECT_FALSE(editor->window->isVisible());
        // The controller must let go of the editor along with the sheet, so that the next pass
        // gets a fresh one with values read from the settings.
        EXPECT_FALSE(CVOpenTickleEditor(controller.get()));
        EXPECT_EQ(defaults.objectForKey("tickleMailboxDivideType"), c.type);
        EXPECT_EQ(defaults.objectForKey("tickleMailboxDivideValue"), c.value);
        if (future) {
            // The exact list rules out extra or repeated notices: two for the future mailbox, then
            // two for the upcoming one. Cancel is held to the same four as OK.
            EXPECT_EQ(notices_,
                      (std::vector<std::string>{"LibraryNonContentSmartMailboxLoadedNotification CVTickle://future",
                                                "MessageStoreStructureChanged CVTickle://future",
                                                "LibraryNonContentSmartMailboxLoadedNotification CVTickle://upcoming",
                                                "MessageStoreStructureChanged CVTickle://upcoming"}));
        }
    }
    // The stored choice opens the next sheet.
    objc::send(controller.get(), "editTickleMailboxOptions:", static_cast<objc::Object*>(nullptr));
    auto editor = CVOpenTickleEditor(controller.get());
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->tickleDateDivideType(), 2);
    EXPECT_EQ(editor->tickleDateDivideValue(), 6);
    // Ends the sheet directly, with neither OK nor Cancel, so that it does not stay attached to
    // the parent window when the test finishes.
    parent_->endSheet(editor->window, 0);
}

}  // namespace
