// The control channel's window commands against a window the test makes: what they list, draw and
// press, and that a refused command presses, types and writes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/appkit/Button.h"
#include "platform/appkit/PopUpButton.h"
#include "platform/appkit/Responder.h"
#include "platform/appkit/TextField.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mailhost/WindowCommands.h"
#include "platform/runtime/ClassBuilder.h"
#include "tests/support/TestHome.h"

namespace {

using namespace appkit;

// Receives the Save button's action and counts it, so a test can tell how many clicks really
// arrived.
class Target : public objc::Object {
public:
    // The static local registers the class name once per process, however many tests ask for it.
    // instancesAre ties the runtime class to this C++ type, which createInstance<Target> then
    // builds.
    static objc::Class cls() {
        static objc::Class c = objc::ClassBuilder("MailhostWindowCommandsTarget", "NSObject")
                                   .instancesAre<Target>()
                                   .method("pressed:", [](Target* self, objc::Object*) { ++self->presses; })
                                   .registerClass();
        return c;
    }
    explicit Target(objc::Class c) : Object(c) {}
    int presses = 0;
};

// Reads four bytes, most significant first; the caller must make sure that at + 4 is within the
// string. The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
// higher bits. Bytes 00 00 01 54 give 256 + 84 = 340.
uint32_t bigEndian32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

class WindowCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetApplicationStateForTesting();
        resetBeepCountForTesting();
        mailhost::addWindowCommands(commands_);
        window_ = Window::make(makeRect(100, 100, 300, 200), "Tags");
        target_ = objc::createInstance<Target>(Target::cls());
        field_ = TextField::make("", true);
        field_->setFrame(makeRect(10, 150, 200, 22));
        // The button can be named by its title, "Save", or by its tag, 7. It is handed only a raw
        // pointer to the target, which target_ keeps alive.
        auto save = Button::make(ButtonType::MomentaryPushIn, "Save", 7, target_.get(), "pressed:");
        save->setFrame(makeRect(200, 10, 80, 24));
        window_->contentView()->addSubview(field_);
        window_->contentView()->addSubview(save);
        window_->setInitialFirstResponder(field_);
        window_->makeKeyAndOrderFront();
        // A palette reaching 40 points past the window's right edge: the picture takes it in.
        palette_ = Window::make(makeRect(360, 120, 80, 60), "Palette");
        window_->addChildWindow(palette_);
        palette_->orderFront();
    }
    // The windows go before the fixture's members are destroyed, while the button's target still
    // exists.
    void TearDown() override {
        palette_.reset();
        window_.reset();
        resetApplicationStateForTesting();
        ns::RunLoop::main().runUntilIdle();
    }

    mailhost::CommandResult run(const std::string& line) { return commands_.run(line); }

    // Declared first, so it is made before the other members and destroyed after them.
    cvtest::TestHome home_{"cv-window-commands-"};
    mailhost::CommandRegistry commands_;
    std::shared_ptr<Window> window_;
    std::shared_ptr<Window> palette_;
    std::shared_ptr<Target> target_;
    std::shared_ptr<TextField> field_;
};

TEST_F(WindowCommandsTest, ListsDrawsAndDrivesTheWindows) {
    auto listed = run("windows");
    ASSERT_TRUE(listed.ok) << listed.error;
    const auto& windows = listed.result.asArray();
    ASSERT_EQ(windows.size(), 2u) << mailhost::CommandRegistry::replyText(listed);
    // The window is looked up by title, so the test does not depend on the order in which windows
    // are listed.
    const ns::Value* tags = nullptr;
    for (const auto& w : windows)
        if (w["title"].stringValue() == "Tags") tags = &w;
    ASSERT_NE(tags, nullptr);
    EXPECT_EQ((*tags)["frame"]["x"].doubleValue(), 100);
    EXPECT_EQ((*tags)["frame"]["width"].doubleValue(), 300);
    EXPECT_EQ((*tags)["frame"]["height"].doubleValue(), 200);
    EXPECT_EQ((*tags)["level"].integerValue(), NormalWindowLevel);
    EXPECT_TRUE((*tags)["visible"].boolValue());
    EXPECT_TRUE((*tags)["key"].boolValue());
    EXPECT_TRUE((*tags)["main"].boolValue());

    // A path with a space, so it must be quoted and must reach the file system as written.
    const std::string png = home_.file("tags window.png");
    auto shot = run("snapshot \"Tags\" \"" + png + "\"");
    ASSERT_TRUE(shot.ok) << shot.error;
    const std::string bytes = ns::readFile(png).value_or("");
    // A PNG starts with an 8-byte signature, then the IHDR chunk: length at 8, type at 12, width
    // at 16 and height at 20. Both numbers therefore need the first 24 bytes.
    ASSERT_GE(bytes.size(), 24u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    // The window spans x 100 to 400 and the palette 360 to 440, so the picture is 440 - 100 = 340
    // wide. The palette's y range, 120 to 180, lies inside the window's 100 to 300, so the height
    // stays 200.
    EXPECT_EQ(bigEndian32(bytes, 16), 340u) << "the window and the palette beside it";
    EXPECT_EQ(bigEndian32(bytes, 20), 200u);

    EXPECT_TRUE(run("click \"Tags\" \"Save\"").ok);
    EXPECT_TRUE(run("click \"Tags\" \"7\"").ok) << "by tag";
    EXPECT_EQ(target_->presses, 2);

    // Typing goes to the key window's focus: the field.
    ASSERT_TRUE(window_->makeFirstResponder(field_));
    // Delete takes off the "e", left steps back over the "ß", and "!" lands between "ü" and "ß".
    // Both letters take two bytes in UTF-8, so stepping by bytes instead of characters would give
    // another string.
    EXPECT_TRUE(run("type \"Grüße\"").ok);
    EXPECT_TRUE(run("key delete").ok);
    EXPECT_TRUE(run("key \"left\"").ok);
    EXPECT_TRUE(run("type \"!\"").ok);
    EXPECT_EQ(field_->stringValue(), "Grü!ß");
}

TEST_F(WindowCommandsTest, RefusedCommandsChangeNothing) {
    const std::string png = home_.file("out.png");
    const std::string missingFolder = home_.file("missing/out.png");
    // The lines cover missing and extra arguments, unknown windows, controls and keys, unquoted
    // text, a modifier with no key, and a picture whose folder does not exist. Tag 8 sits just
    // beside the real tag 7, so a near number must not match.
    const std::string refused[] = {
        "windows now",
        "snapshot \"Nowhere\" " + png,
        "snapshot \"Tags\"",
        "snapshot Tags " + png,
        "snapshot \"Tags\" " + png + " extra",
        "snapshot \"Tags\" " + missingFolder,
        "click \"Tags\" \"Nothing\"",
        "click \"Tags\" \"0\"",  // every button's default tag names none
        "click \"Tags\" \"8\"",
        "click \"Nowhere\" \"Save\"",
        "click Tags Save",
        "click \"Tags\"",
        "type",
        "type Hello",
        "type \"a\" \"b\"",
        "key",
        "key returnn",
        "key hyper+x",
        "key cmd+",
        "key é",
        "key return tab",
    };
    for (const std::string& line : refused) {
        auto reply = run(line);
        EXPECT_FALSE(reply.ok) << line;
        EXPECT_FALSE(reply.error.empty()) << line;
    }
    // These checks come after the whole list, so a side effect of any one line would show here,
    // even if that line was properly answered with an error.
    EXPECT_EQ(target_->presses, 0);
    EXPECT_EQ(field_->stringValue(), "");
    EXPECT_EQ(beepCount(), 0);
    EXPECT_FALSE(ns::fileExists(png));
    EXPECT_FALSE(ns::fileExists(missingFolder));
    EXPECT_TRUE(window_->isKeyWindow());

    // With no window at all, input has nowhere to go and is refused too.
    palette_->orderOut();
    // Ordering out hides the windows but keeps the objects alive; the commands must go by what is
    // on screen, not by what exists.
    window_->orderOut();
    EXPECT_TRUE(run("windows").result.asArray().empty());
    for (const char* line : {"type \"x\"", "key return", "click \"\" \"Save\""}) EXPECT_FALSE(run(line).ok) << line;
}

// A refusal names what the window has: the swatches near a mistyped one, a pop-up's entries.
TEST_F(WindowCommandsTest, RefusalsNameWhatThereIs) {
    // The swatches have an empty title and tag 0, so the identifier is the one thing that can name
    // them.
    for (int i = 0; i < 7; ++i) {
        auto swatch = Button::make(ButtonType::MomentaryPushIn, "", 0, target_.get(), "pressed:");
        swatch->setIdentifier("color-" + std::to_string(i));
        swatch->setFrame(makeRect(10 + 20.0 * i, 60, 16, 16));
        window_->contentView()->addSubview(swatch);
    }
    auto priority = PopUpButton::make(makeRect(10, 100, 120, 22));
    priority->setIdentifier("priority");
    for (const char* level : {"None", "Very Low", "Low", "Normal", "High", "Urgent"}) priority->addItem(level);
    window_->contentView()->addSubview(priority);
    // The selection is read rather than assumed, so the last check holds whatever entry a new
    // pop-up starts with.
    const int64_t selected = priority->indexOfSelectedItem();

    // The texts are compared whole. "color-9" is one character from all seven swatches, so all are
    // offered; "Sav" is near "Save" alone, so the swatches stay out; "Highest" gets the full list
    // of entries. Adjacent raw strings are joined into one text by the compiler.
    const std::pair<std::string, std::string> refused[] = {
        {R"(click "Tags" "color-9")",
         R"(no control "color-9" in "Tags"; did you mean "color-0", "color-1", "color-2", "color-3", "color-4", )"
         R"("color-5" or "color-6"?)"},
        {R"(click "Tags" "Sav")", R"(no control "Sav" in "Tags"; did you mean "Save"?)"},
        {R"(choose "Tags" "priority" "Highest")",
         R"(no entry "Highest" to choose in "priority"; it has "None", "Very Low", "Low", "Normal", "High" or )"
         R"("Urgent")"},
    };
    for (const auto& [line, error] : refused) {
        auto reply = run(line);
        EXPECT_FALSE(reply.ok) << line;
        EXPECT_EQ(reply.error, error) << line;
    }
    EXPECT_EQ(target_->presses, 0);
    EXPECT_EQ(priority->indexOfSelectedItem(), selected);
}

}  // namespace
