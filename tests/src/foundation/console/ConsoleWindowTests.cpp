// The logger's console window: its layout at full and smallest size, copying, hiding with Return,
// reopening (also after a restart), exporting, and following the log while hidden.
#include <gtest/gtest.h>

#include "platform/appkit/Button.h"
#include "platform/appkit/Driver.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/ScrollView.h"
#include "src/foundation/settings/CVConsoleServices.h"
#include "src/foundation/ui/CVConsoleWindow.h"
#include "tests/src/foundation/settings/CVTestEnvironment.h"
#include "tests/support/CapturedLog.h"

namespace {

using namespace appkit;

// Gives each test a registered logger with the console window installed, and an application and
// clipboard without leftovers. Tests reach the window through console() and write through log().
class ConsoleTest : public CVTestEnvironment {
protected:
    // The base class prepares the environment before anything else is touched, and the console
    // window is installed before the logger is registered. If no CVLogger is found, the fatal
    // check makes GoogleTest skip the test body but still run TearDown.
    void SetUp() override {
        CVTestEnvironment::SetUp();
        resetApplicationStateForTesting();
        Pasteboard::general().resetForTesting();
        CVInstallConsoleWindow();
        CVLogger::registerAsPluginLogger();
        logger_ = std::dynamic_pointer_cast<CVLogger>(CVpluginLogger());
        ASSERT_TRUE(logger_);
    }
    void TearDown() override {
        // A handler set by a test captures that test's local variables by reference, and those are
        // gone by now, so it is dropped before anything else happens.
        SavePanel::setAnswerHandler(nullptr);
        CVConsoleServicesSlot().uninstall();
        // The window is found through logger_, so it has to be hidden before the logger is let go.
        // console() gives null when SetUp got no logger.
        if (auto c = console()) c->consoleWindow()->orderOut();
        logger_.reset();
        CVTestEnvironment::TearDown();
        resetApplicationStateForTesting();
    }
    // Looks the window up again on each call instead of keeping it, so that after a test has
    // swapped logger_ the new logger's window is found.
    std::shared_ptr<CVConsoleWindow> console() { return logger_ ? CVConsoleWindow::forLogger(*logger_) : nullptr; }
    // A line through the logger, written and shown as the logger's queue and the main loop do it.
    void log(const std::string& line) {
        // The order matters: the line is written first, and then the main loop runs whatever the
        // writing left for it, which brings the text view up to date.
        logger_->logString(line);
        logger_->waitUntilWritten();
        ns::RunLoop::main().runUntilIdle();
    }
    // Finds a button by its exact title among the direct subviews of the content view; nested
    // views are not searched. The result is null if no title fits or if the button is not of the
    // type asked for.
    template <class T>
    std::shared_ptr<T> control(const std::string& title) {
        for (const auto& v : console()->consoleWindow()->contentView()->subviews())
            if (auto b = std::dynamic_pointer_cast<Button>(v); b && b->title() == title)
                return std::dynamic_pointer_cast<T>(v);
        return nullptr;
    }
    std::shared_ptr<CVLogger> logger_;
};

TEST_F(ConsoleTest, LayoutHoldsAllConstraintsAtFullAndSmallestSize) {
    logger_->showConsoleWindow();
    auto window = console()->consoleWindow();
    ASSERT_TRUE(window->isKeyWindow());
    EXPECT_EQ(window->title(), "Pellmar Console");
    auto constraints = LayoutEngine::constraintsUnder(*window->contentView());
    // The fatal count also keeps holdAll from passing on an empty list.
    ASSERT_EQ(constraints.size(), 13u);
    auto scroll = window->firstControlOfType<ScrollView>();
    auto ok = control<Button>("OK"), copy = control<Button>("Copy to Clipboard"),
         exportButton = control<Button>("Export Log");
    auto holdAll = [&] {
        for (const auto& c : constraints) EXPECT_TRUE(c->isSatisfied()) << c->equationDescription();
    };
    holdAll();
    // The button row takes 16 below the buttons, 21 for the buttons and 16 above them, 53 in all,
    // which leaves 600 - 53 = 547 for the log.
    EXPECT_EQ(scroll->frame(), makeRect(0, 53, 800, 547)) << "edge to edge above the button row";
    // 709 + 75 = 784, which leaves a margin of 16 to the right edge at 800.
    EXPECT_EQ(ok->frame(), makeRect(709, 16, 75, 21));
    EXPECT_EQ(exportButton->frame().origin.x, 10);
    EXPECT_EQ(copy->frame().maxX(), ok->frame().minX() - 10);
    // What a person sees: the white log area, the grey button row, the blue default button.
    auto image = window->snapshot();
    EXPECT_EQ(image->pixelAt(400, 300), (Pixel{255, 255, 255, 255}));
    EXPECT_EQ(image->pixelAt(400, 8), (Pixel{238, 238, 238, 255}));
    // A point inside the OK button, 4 in from its left edge at 709 and between its lower and upper
    // edges at 16 and 37.
    Pixel okFace = image->pixelAt(713, 26);
    EXPECT_LT(okFace.red, 100);
    EXPECT_GT(okFace.blue, 200);

    // Asks for far less than the window allows; the size is then read back, because the window
    // stops at its minimum. The same constraint objects are checked again at that size.
    window->setFrame(makeRect(0, 0, 10, 10));
    Size smallest = window->frame().size;
    EXPECT_EQ(smallest, window->minSize());
    holdAll();
    EXPECT_EQ(scroll->frame().size.height, 100);
    EXPECT_EQ(ok->frame().size.width, 75);
    EXPECT_EQ(copy->frame().minX() - exportButton->frame().maxX(), 16);
    EXPECT_EQ(smallest.height, 100 + 16 + 21 + 16);
}

TEST_F(ConsoleTest, CopiesSelectedRangesOrEverything) {
    log("alpha");
    log("beta");
    logger_->showConsoleWindow();
    auto text = console()->consoleTextView();
    const std::string all = text->string();
    ASSERT_NE(all.find("beta"), std::string::npos);
    auto& pb = Pasteboard::general();

    // Ranges are a start and a length, so {10, 3} stands for the characters 10 to 12. The pieces
    // are joined in order with a separator line between them and none at the ends.
    text->setSelectedRanges({{0, 4}, {10, 3}, {20, 2}});
    console()->copyButton(nullptr);
    EXPECT_EQ(pb.types(), std::vector<std::string>{PasteboardTypeString});
    EXPECT_EQ(pb.stringForType(PasteboardTypeString),
              all.substr(0, 4) + "\n ------ \n" + all.substr(10, 3) + "\n ------ \n" + all.substr(20, 2));

    text->setSelectedRange({5, 0});  // an insertion point only
    console()->copyButton(nullptr);
    EXPECT_EQ(pb.stringForType(PasteboardTypeString), all);

    // An empty console leaves the clipboard alone.
    pb.declareTypes({PasteboardTypeString}, nullptr);
    pb.setString("kept", PasteboardTypeString);
    // Taken after the test's own writes, so that a later change can come from copyButton alone.
    // The count would also give away a clipboard that was cleared and filled with the same text
    // again.
    long count = pb.changeCount();
    text->setString("");
    console()->copyButton(nullptr);
    EXPECT_EQ(pb.stringForType(PasteboardTypeString), "kept");
    EXPECT_EQ(pb.changeCount(), count);
}

TEST_F(ConsoleTest, ReturnHidesAndReopeningKeepsWindowAndFrameEvenAfterARestart) {
    logger_->showConsoleWindow();
    auto window = console()->consoleWindow();
    window->setFrame(makeRect(120, 80, 900, 640));
    ASSERT_TRUE(Driver::key("return"));
    EXPECT_FALSE(window->isVisible());
    logger_->showConsoleWindow();
    EXPECT_EQ(console()->consoleWindow(), window) << "the same window comes back";
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->frame(), makeRect(120, 80, 900, 640));
    window->orderOut();

    // A restart: a new logger and a new window, placed where the last one was left.
    window.reset();
    // Both the logger's shared state and this test's reference must go, and the main loop then
    // runs what was still queued, before a new logger registers. The frame can come back only from
    // somewhere outside the old logger and window.
    CVLogger::resetForTesting();
    logger_.reset();
    ns::RunLoop::main().runUntilIdle();
    CVLogger::registerAsPluginLogger();
    logger_ = std::dynamic_pointer_cast<CVLogger>(CVpluginLogger());
    logger_->showConsoleWindow();
    EXPECT_EQ(console()->consoleWindow()->frame(), makeRect(120, 80, 900, 640));
}

TEST_F(ConsoleTest, ExportWritesTheShownTextUnderTheChosenName) {
    log("exported line");
    logger_->showConsoleWindow();
    auto text = console()->consoleTextView();
    // Makes the shown text differ from the logger's own log, so that the exported file tells which
    // of the two was written.
    text->setString("what the window shows");
    const std::string target = home_ + "/Saved";
    std::vector<std::string> offered;
    // Both start as the opposite of what is expected, so a handler that is never called fails the
    // test.
    bool hidden = false, others = true;
    // Plays the person at the save panel: it notes what the panel offers and answers with a path
    // that has no extension. The file is then expected at that path with ".log" added.
    SavePanel::setAnswerHandler([&](const SavePanel& p) -> std::optional<std::string> {
        offered.push_back(p.nameFieldStringValue());
        offered.insert(offered.end(), p.allowedFileTypes().begin(), p.allowedFileTypes().end());
        hidden = p.isExtensionHidden();
        others = p.allowsOtherFileTypes();
        return target;
    });
    ASSERT_TRUE(Driver::click("Pellmar Console", "Export Log"));
    ns::RunLoop::main().runUntilIdle();
    EXPECT_EQ(offered, (std::vector<std::string>{"Pellmar.log", "log"}));
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(others);
    EXPECT_EQ(ns::readFile(target + ".log"), "what the window shows");

    // A place that cannot be written: logged with the path and the error, no alert.
    const std::string blocked = home_ + "/missing-folder/Pellmar.log";
    SavePanel::setAnswerHandler([&](const SavePanel&) -> std::optional<std::string> { return blocked; });
    console()->exportLog(nullptr);
    // The main loop runs first, so that an export still waiting there can fail and log its
    // message; after that the logger's queue has to finish writing it.
    ns::RunLoop::main().runUntilIdle();
    logger_->waitUntilWritten();
    EXPECT_FALSE(ns::fileExists(blocked));
    EXPECT_TRUE(cvtest::logged("Could not export the console log to " + blocked + ": "));
}

TEST_F(ConsoleTest, FollowsTheLogWhileHidden) {
    logger_->showConsoleWindow();
    auto window = console()->consoleWindow();
    window->orderOut();
    // The helper also runs the main loop, so the text view is up to date although the window is
    // not on screen, and it equals the logger's own copy before the window is shown again.
    log("arrived while hidden");
    auto text = console()->consoleTextView();
    EXPECT_NE(text->string().find("arrived while hidden"), std::string::npos);
    EXPECT_EQ(text->string(), logger_->consoleLog());
    logger_->showConsoleWindow();
    EXPECT_NE(text->string().find("arrived while hidden"), std::string::npos);
    // The end of the log is in view.
    auto scroll = window->firstControlOfType<ScrollView>();
    // The lower end of the visible part lies at the full height of the text, give or take one
    // point.
    EXPECT_NEAR(scroll->documentVisibleRect().maxY(), text->frame().size.height, 1);
}

}  // namespace
