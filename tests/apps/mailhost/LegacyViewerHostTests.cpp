// The viewer of a 10.8 host: one selected message shows its strip in the email view's header, and
// several selected messages are tagged together from the placeholder's "Tag Messages" button.
#include <filesystem>

#include "platform/appkit/Image.h"
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;

namespace {

// Runs the host over a private home whose system files give version 10.8.5, and checks both what
// it reports of its viewer and what it draws. SetUp() builds the store, changes the version and
// lets the host finish its tag work; the tests then send scripts through run() and pick the
// answers by position. View positions come from the "viewer header" reply, and inkIn() looks for
// paint at those places in the snapshot saved by the same script. root_ goes to each start of the
// host, so it must be set before the first run().
class LegacyViewerHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string mail = home_.path() + "/Library/Mail";
        auto options = mailhosttest::mailStoreOptions(mail);
        // The store goes in V2, the folder name that waitForTagRowsOfEveryMessage() is given
        // below; the two have to change together.
        options.outputFolder = mail + "/V2";
        emlxgen::generate(options);
        mailhosttest::installBundle(mail);
        root_ = home_.path() + "/system-root";
        // The version is changed in a copy, so the build's own system-root stays as it was built.
        // Without the recursive option the subfolders would be left out, and the plist lies
        // several folders down.
        fs::copy(std::string(CORVANE_BINARY_DIR) + "/system-root", root_, fs::copy_options::recursive);
        const std::string info = root_ + "/System/Library/CoreServices/SystemVersion.plist";
        auto plist = ns::readPropertyListFile(info);
        ASSERT_TRUE(plist);
        // The whole dictionary is copied, edited and written back, so keys other than these two
        // keep their values.
        ns::Dictionary version = plist->asDictionary();
        version["ProductVersion"] = ns::Value("10.8.5");
        version["ProductUserVisibleVersion"] = ns::Value("10.8.5");
        ASSERT_TRUE(ns::writePropertyListFile(info, ns::Value(version)));
        // The first start builds the tag database; the second scans the message files, waited for
        // to its end so that no tag change of a test races with it.
        run({"idle"});
        ns::Task host(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost", {},
                      mailhosttest::hostTaskOptions(home_.path(), root_));
        ASSERT_TRUE(host.launch());
        // EXPECT rather than ASSERT: if the wait fails, SetUp() must still go on to tell the host
        // to quit and wait for it.
        EXPECT_TRUE(mailhosttest::waitForTagRowsOfEveryMessage(home_.path(), "V2"));
        ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", {"quit"},
                      mailhosttest::hostTaskOptions(home_.path(), root_));
        // Tests start hosts of their own on this home, so this one has to be gone before SetUp()
        // returns.
        host.waitUntilExit();
    }
    // One line goes in front and "quit" at the end, so the answer to the caller's line n, counted
    // from 0, is reply n + 1, and the last reply belongs to "quit".
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        lines.insert(lines.begin(), "complete deferred account initialization");
        lines.push_back("quit");
        return mailhosttest::scriptReplies(home_.path(), lines, {}, root_);
    }
    // Searches depth first, a view before its subviews, and returns the first match. With no match
    // the result is a null value, which callers test with isNull() before they read a frame from
    // it.
    static ns::Value viewOfClass(const ns::Value& views, const std::string& cls) {
        for (const auto& v : views.asArray()) {
            if (v["class"].stringValue() == cls) return v;
            if (v["subviews"].isArray())
                if (auto found = viewOfClass(v["subviews"], cls); !found.isNull()) return found;
        }
        return {};
    }
    // Whether the picture has a pixel darker than the background inside the rectangle (window
    // coordinates, y up).
    static bool inkIn(const appkit::Image& image, double x, double y, double w, double h) {
        // The outermost pixels are left out, so an outline on the edge does not count as ink: y 10
        // and height 20 scan rows 11 to 28. A rectangle of height or width 2 or less has nothing
        // to scan and gives false.
        for (int py = static_cast<int>(y) + 1; py < static_cast<int>(y + h) - 1; ++py)
            for (int px = static_cast<int>(x) + 1; px < static_cast<int>(x + w) - 1; ++px) {
                // Dark means the three colours add up to less than 600: 199, 200 and 200 make 599
                // and count, an even grey of 200 does not. Fully transparent pixels are passed
                // over whatever their colour.
                const appkit::Pixel p = image.pixelAt(px, py);
                if (p.alpha > 0 && p.red + p.green + p.blue < 3 * 200) return true;
            }
        return false;
    }

    cvtest::TestHome home_;
    std::string root_;
};

bool ok(const ns::Value& reply) { return reply["ok"].boolValue(); }

TEST_F(LegacyViewerHostTest, SeveralSelectedMessagesAreTaggedFromThePlaceholder) {
    const std::string png = home_.file("multi.png");
    auto replies = run({R"(set "Corvane Keywords" of message 3 to ["Alpha"])", "idle", "select \"INBOX\" 3 4",
                        "viewer header", "snapshot \"INBOX\" \"" + png + "\"", "click \"INBOX\" \"Tag Messages\"",
                        "choose \"Tagging Window\" \"priority\" \"Urgent\"", "key cmd+return", "idle",
                        "get \"corvane priority\" of message 3", "get \"corvane priority\" of message 4",
                        "get \"Corvane Keywords\" of message 3"});
    // Leaves out the first and last replies, which answer the lines that run() added.
    for (size_t i = 1; i + 1 < replies.size(); ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    const ns::Value pane = replies[4]["result"]["pane"];
    EXPECT_FALSE(pane["hidden"].boolValue()) << ns::toJSON(pane);
    EXPECT_EQ(pane["count"].integerValue(), 2);
    const ns::Value button = viewOfClass(pane["views"], "NSButton");
    ASSERT_FALSE(button.isNull()) << ns::toJSON(pane);
    EXPECT_FALSE(button["hidden"].boolValue());
    EXPECT_EQ(replies[10]["result"].integerValue(), 5);
    EXPECT_EQ(replies[11]["result"].integerValue(), 5);
    EXPECT_EQ(ns::toJSON(replies[12]["result"]), "[\"Alpha\"]") << "an untouched keyword list stays";
    // The button is drawn where the host says it is.
    auto image = appkit::Image::imageWithContentsOfFile(png);
    ASSERT_TRUE(image);
    // The button's frame is relative to the placeholder, so the two origins are added: a
    // placeholder at x 300 with a button at x 40 is searched from x 340.
    const ns::Value& frame = button["frame"];
    EXPECT_TRUE(inkIn(*image, pane["placeholder"]["x"].doubleValue() + frame["x"].doubleValue(),
                      pane["placeholder"]["y"].doubleValue() + frame["y"].doubleValue(), frame["width"].doubleValue(),
                      frame["height"].doubleValue()));
}

TEST_F(LegacyViewerHostTest, OneSelectedMessageShowsItsStripInTheEmailView) {
    const std::string png = home_.file("header.png");
    // A message the list shows (the store's random flags delete some, and the segment leaves deleted
    // copies alone).
    const auto listed = run({"select \"INBOX\"", "list"})[2]["result"]["rows"];
    // Stops the test here on an empty list, because front() below needs at least one row.
    ASSERT_TRUE(listed.isArray() && !listed.asArray().empty());
    const std::string id = std::to_string(listed.asArray().front()["id"].integerValue());
    auto replies = run({"set \"Corvane Keywords\" of message " + id + " to [\"Work\"]",
                        "set \"Corvane Note\" of message " + id + " to \"call back\"", "idle", "select \"INBOX\" " + id,
                        "viewer header", "snapshot \"INBOX\" \"" + png + "\"",
                        // The tag segment: an Option-click clears the tags, a click opens the tagging window.
                        "click \"INBOX\" \"segment-3\" option", "idle", "get \"Corvane Keywords\" of message " + id,
                        "click \"INBOX\" \"segment-3\"", "windows", "key escape"});
    for (size_t i = 1; i + 1 < replies.size(); ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    const ns::Value header = replies[5]["result"];
    EXPECT_EQ(std::to_string(header["message"].integerValue()), id) << ns::toJSON(header);
    EXPECT_TRUE(header["pane"]["hidden"].boolValue());
    const ns::Value strip = viewOfClass(header["views"], "HeaderTagView");
    ASSERT_FALSE(strip.isNull()) << ns::toJSON(header);
    const double separator = header["separator"].doubleValue();
    // The body begins 20 below the separator: with the separator at 80, it is expected at 100.
    EXPECT_DOUBLE_EQ(header["body"]["y"].doubleValue(), separator + 20);
    EXPECT_EQ(header["segments"].asArray().size(), 4u) << "the tag segment joined the host's three";
    EXPECT_EQ(ns::toJSON(replies[9]["result"]), "[]") << "the Option-click cleared the keywords";
    // "windows" is asked before "key escape", while the window opened by the second click is still
    // up.
    EXPECT_EQ(replies[11]["result"].asArray().front()["title"], ns::Value("Tagging Window")) << ns::toJSON(replies[11]);
    // The strip (flipped email view coordinates) and the bar carry ink in the picture.
    auto image = appkit::Image::imageWithContentsOfFile(png);
    ASSERT_TRUE(image);
    const ns::Value& email = header["emailView"];
    const ns::Value& f = strip["frame"];
    // The strip's y counts down from the email view's top edge, the picture's y counts up. With
    // the view at y 0 and 400 high, a strip at y 60 and 20 high has its lower edge at 400 - 60 -
    // 20 = 320.
    const double top = email["y"].doubleValue() + email["height"].doubleValue();
    EXPECT_TRUE(inkIn(*image, email["x"].doubleValue() + f["x"].doubleValue(),
                      top - f["y"].doubleValue() - f["height"].doubleValue(), f["width"].doubleValue(),
                      f["height"].doubleValue()));
    const ns::Value tagSegment = header["segments"].asArray().at(3);
    EXPECT_TRUE(inkIn(*image, tagSegment["x"].doubleValue(), tagSegment["y"].doubleValue(),
                      tagSegment["width"].doubleValue(), tagSegment["height"].doubleValue()));
}

}  // namespace
