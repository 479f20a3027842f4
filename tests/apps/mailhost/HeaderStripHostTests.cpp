// The tag strips in the host: the viewer's header shows the selected message's strip (drawn in the
// window's picture), and a compose window shows its strip, opens the tagging window from the menu
// and saves the window's tags with the draft.
#include "platform/appkit/Image.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

class HeaderStripHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_));
        mailhosttest::installBundle(mail_);
        EXPECT_TRUE(mailhosttest::settleFirstStarts(home_.path()));
    }
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        lines.insert(lines.begin(), "complete deferred account initialization");
        return mailhosttest::scriptReplies(home_.path(), lines);
    }
    // The header's view of that class (depth first).
    static ns::Value viewOfClass(const ns::Value& views, const std::string& cls) {
        for (const auto& v : views.asArray()) {
            if (v["class"].stringValue() == cls) return v;
            if (v["subviews"].isArray())
                if (auto found = viewOfClass(v["subviews"], cls); !found.isNull()) return found;
        }
        return {};
    }
    cvtest::TestHome home_;
    std::string mail_;
};

bool ok(const ns::Value& reply) { return reply["ok"].boolValue(); }

// A store with the mailboxes a draft is saved into.
class ComposerStripHostTest : public HeaderStripHostTest {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        emlxgen::generate(mailhosttest::mailStoreOptions(mail_, {"INBOX", "Drafts", "Sent Messages"}, 1, 22));
        mailhosttest::installBundle(mail_);
    }
};

TEST_F(HeaderStripHostTest, SelectedMessageShowsItsStripInTheHeader) {
    const std::string png = home_.file("header.png");
    auto replies =
        run({R"(set "Corvane Keywords" of message 3 to ["Work"])", R"(set "Corvane Project" of message 3 to "Apollo")",
             R"(set "Corvane Note" of message 3 to "call back")", "idle", "select \"INBOX\" 3", "viewer header",
             "snapshot \"INBOX\" \"" + png + "\"", "select \"INBOX\"", "viewer header", "quit"});
    for (size_t i = 1; i + 1 < replies.size(); ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    const ns::Value header = replies[6]["result"];
    EXPECT_EQ(header["message"].integerValue(), 3) << ns::toJSON(header);
    const ns::Value strip = viewOfClass(header["views"], "HeaderTagView");
    ASSERT_FALSE(strip.isNull()) << ns::toJSON(header);
    const ns::Value keywords = viewOfClass(strip["subviews"], "HeaderKeywordsView");
    EXPECT_EQ(ns::toJSON(keywords["tagData"]["Keywords"]), "[\"Work\"]") << ns::toJSON(keywords);
    EXPECT_EQ(ns::toJSON(keywords["tagData"]["Project"]), "[\"Apollo\"]");
    const ns::Value note = viewOfClass(strip["subviews"], "HeaderNotesTagItemView");
    EXPECT_FALSE(note["hidden"].boolValue());
    // Room between the fields and the divider: the bottom space is the strip's height + 5.
    const double height = strip["frame"]["height"].doubleValue();
    EXPECT_DOUBLE_EQ(header["bottomSpace"].doubleValue(), height + 5);
    EXPECT_DOUBLE_EQ(strip["frame"]["y"].doubleValue(), header["divider"]["y"].doubleValue() - height + 2);
    EXPECT_FALSE(viewOfClass(header["views"], "ColorBackgroundView").isNull()) << "the colour bar";

    // The picture: the strip's grey edge lines in the header below the list.
    auto image = appkit::Image::imageWithContentsOfFile(png);
    ASSERT_TRUE(image);
    const int headerTop = image->pixelsHigh() - 300;  // the message view's 300 points at the bottom
    const int top = headerTop + static_cast<int>(strip["frame"]["y"].doubleValue());
    const int x = static_cast<int>(strip["frame"]["x"].doubleValue() + strip["frame"]["width"].doubleValue() / 2);
    bool inked = false;
    for (int row = top; row < top + static_cast<int>(height); ++row) {
        const appkit::Pixel p = image->pixelAt(x, image->pixelsHigh() - 1 - row);
        inked |= p.alpha > 0 && p.red < 230 && p.red == p.green;
    }
    EXPECT_TRUE(inked);

    // No single selection: no message in the header.
    EXPECT_TRUE(replies[9]["result"]["message"].isNull());
}

TEST_F(ComposerStripHostTest, StripShowsTheMenuOpensTheTaggingWindowAndTheDraftKeepsItsTags) {
    auto replies = run({"setting \"corvaneShowPanelWhenComposing\" to true", R"(compose {"to": "a@b", "subject": "x"})",
                        "idle", "tag window state", "tag window", "type \"Zephyr\"", "key return", "save draft 1",
                        "tag window state", "quit"});
    for (size_t i = 1; i + 1 < replies.size(); ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    // The empty strip's draft starts with the send-tags option only.
    EXPECT_EQ(ns::toJSON(replies[4]["result"]["initial"]), "{\"corvaneComposerOptions\":false}")
        << ns::toJSON(replies[4]);
    // Edits in the composer's tagging window land in its saved draft.
    EXPECT_EQ(ns::toJSON(replies[9]["result"]["current"]["corvaneKeyWords"]), "[\"Zephyr\"]") << ns::toJSON(replies[9]);
    const int64_t draft = replies[8]["result"]["draft"].integerValue();
    ASSERT_GT(draft, 0);
    // The menu item opens the front composer's tagging window.
    auto after =
        run({"get \"Corvane Keywords\" of message " + std::to_string(draft), R"(compose {"to": "a@b", "subject": "y"})",
             "idle", "menu \"Message\" \"Corvane\" \"Tag Messages…\"", "tag window state", "quit"});
    for (size_t i = 1; i + 1 < after.size(); ++i) ASSERT_TRUE(ok(after[i])) << i << ns::toJSON(after[i]);
    EXPECT_EQ(ns::toJSON(after[1]["result"]), "[\"Zephyr\"]");
    EXPECT_TRUE(after[5]["result"]["open"].boolValue()) << ns::toJSON(after[5]);
}

// The compose window's toolbar carries the tag item; it and a click on the strip open and close
// the draft's tagging window, which stays open until then.
TEST_F(ComposerStripHostTest, ToolbarItemAndStripClickToggleTheTaggingWindow) {
    auto replies =
        run({"setting \"corvaneShowPanelWhenComposing\" to true", R"(compose {"to": "a@b", "subject": "x"})", "idle",
             "compose toolbar 1", "compose toolbar 1 click \"corvaneTogglePanel:\"", "idle", "tag window state",
             "compose toolbar 1 click \"Tags\"", "idle", "tag window state", "click \"x\" \"composerTagStrip\"", "idle",
             "tag window state", "compose toolbar 1 click \"nothing\"", "quit"});
    ASSERT_EQ(replies.size(), 16u);
    for (size_t i = 1; i + 2 < replies.size(); ++i) ASSERT_TRUE(ok(replies[i])) << i << ns::toJSON(replies[i]);
    ns::Value tagItem;
    for (const auto& item : replies[4]["result"].asArray())
        if (item["identifier"].stringValue() == "corvaneTogglePanel:") tagItem = item;
    ASSERT_FALSE(tagItem.isNull()) << ns::toJSON(replies[4]);
    EXPECT_EQ(tagItem["label"].stringValue(), "Tags");
    EXPECT_EQ(tagItem["action"].stringValue(), "corvaneTogglePanel:");
    EXPECT_TRUE(tagItem["enabled"].boolValue());
    EXPECT_TRUE(tagItem["image"].boolValue());
    EXPECT_TRUE(replies[7]["result"]["open"].boolValue()) << "the toolbar item opens it";
    EXPECT_FALSE(replies[10]["result"]["open"].boolValue()) << "and closes it";
    EXPECT_TRUE(replies[13]["result"]["open"].boolValue())
        << "a click on the strip opens it: " << ns::toJSON(replies[13]);
    EXPECT_FALSE(ok(replies[14]));
    EXPECT_EQ(replies[14]["error"].stringValue(), "no toolbar item \"nothing\"");
}

}  // namespace
