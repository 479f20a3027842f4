// The update helper's alert and status windows: what they show and how large the alert opens.
#include <gtest/gtest.h>

#include "platform/appkit/Button.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Thread.h"
#include "platform/webkit/WebView.h"
#include "src/updater/ui/CVUpdateWindows.h"

namespace {

// Lists the buttons in subview order with title and tag, so comparing the result also checks their
// order. Buttons nested deeper than the content view's direct subviews are not found.
std::vector<std::pair<std::string, long>> buttons(const appkit::Window& window) {
    std::vector<std::pair<std::string, long>> out;
    for (const auto& view : window.contentView()->subviews())
        if (auto button = std::dynamic_pointer_cast<appkit::Button>(view))
            out.emplace_back(button->title(), button->tag());
    return out;
}

// Each field adds its text and a newline, so an exact comparison with one line also shows that
// there is no second field.
std::string texts(const appkit::Window& window) {
    std::string out;
    for (const auto& view : window.contentView()->subviews())
        if (auto field = std::dynamic_pointer_cast<appkit::TextField>(view)) out += field->stringValue() + "\n";
    return out;
}

TEST(UpdateWindows, TheAlertShowsTheOfferAndItsNotesAtTheNotesSize) {
    ns::Thread::markMainThread();
    // The first notes carry their size in the leading comment, {640,480}; the second have none,
    // and the alert opens at 800 by 600.
    for (const auto& [notes, width, height] : {std::tuple{std::string("<!--{640,480}--><p>Faster</p>"), 640.0, 480.0},
                                               std::tuple{std::string("<p>No size</p>"), 800.0, 600.0}}) {
        SCOPED_TRACE(notes);
        auto window = CVMakeUpdateAlertWindow(
            {.productName = "Corvane", .newVersion = "5.2", .installedVersion = "5.1", .releaseNotes = notes});
        EXPECT_EQ(window->contentView()->frame().size.width, width);
        EXPECT_EQ(window->contentView()->frame().size.height, height);
        EXPECT_NE(texts(*window).find("Corvane 5.2 is now available\u2014you have 5.1."), std::string::npos);
        auto web = window->firstControlOfType<webkit::WebView>();
        ASSERT_TRUE(web);
        // The notes are loaded unchanged, with the size comment still in them.
        EXPECT_EQ(web->loadedHTML(), notes);
        EXPECT_EQ(buttons(*window), (std::vector<std::pair<std::string, long>>{
                                        {"Skip This Version", 2}, {"Remind Me Later", 0}, {"Install Update", 1}}));
    }
    auto status = CVMakeUpdateStatusWindow("Corvane");
    EXPECT_EQ(texts(*status), "Installing update...\n");
    EXPECT_EQ(buttons(*status), (std::vector<std::pair<std::string, long>>{{"Cancel Update", 0}}));
}

// The alert's session ends with the pressed button's choice; a session nobody answers installs nothing.
TEST(UpdateWindows, TheAlertAnswersWithThePressedButton) {
    ns::Thread::markMainThread();
    struct Case {
        const char* pressed;  // nullptr: nobody answers
        CVUpdateAlertChoice choice;
    } cases[] = {
        {"Install Update", CVUpdateAlertChoice::Install},
        {"Remind Me Later", CVUpdateAlertChoice::RemindLater},
        {"Skip This Version", CVUpdateAlertChoice::Skip},
        {nullptr, CVUpdateAlertChoice::RemindLater},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pressed ? c.pressed : "nobody");
        std::shared_ptr<appkit::Window> shown;
        // The handler plays the user: it receives the window while CVRunUpdateAlert runs its modal
        // session and clicks the button whose title matches the case.
        appkit::setModalHandler([&](appkit::Window& window) {
            // Holding a reference keeps the window alive after the call returns, so its title and
            // visibility can still be checked.
            shown = std::static_pointer_cast<appkit::Window>(window.shared_from_this());
            for (const auto& view : window.contentView()->subviews())
                if (auto button = std::dynamic_pointer_cast<appkit::Button>(view);
                    button && c.pressed && button->title() == c.pressed)
                    button->performClick();
            // With no button to press, the session has to be ended from here; the alert must then
            // report RemindLater, the same as the Remind Me Later button.
            if (!c.pressed) appkit::abortModal();
        });
        EXPECT_EQ(CVRunUpdateAlert({.productName = "Corvane",
                                    .newVersion = "5.2",
                                    .installedVersion = "5.1",
                                    .releaseNotes = "<p>Faster</p>"}),
                  c.choice);
        // This stays null if the modal handler was never called, and the next lines dereference
        // it.
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->title(), "Software Update");
        EXPECT_FALSE(shown->isVisible()) << "closed once answered";
    }
    // The handler captures variables of the loop body by reference, so it must not stay installed
    // once the loop is over.
    appkit::setModalHandler({});
    // Return presses the offer's default button.
    auto window = CVMakeUpdateAlertWindow(
        {.productName = "Corvane", .newVersion = "5.2", .installedVersion = "5.1", .releaseNotes = "<p>x</p>"});
    // Titles are appended instead of keeping the first match, so a second button that also answers
    // Return would make the comparison fail.
    std::string defaults;
    for (const auto& view : window->contentView()->subviews())
        if (auto button = std::dynamic_pointer_cast<appkit::Button>(view); button && button->keyEquivalent() == "\r")
            defaults += button->title();
    EXPECT_EQ(defaults, "Install Update");
}

}  // namespace
