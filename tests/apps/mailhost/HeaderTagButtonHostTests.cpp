// The header's tag button in the host under older releases: mailctl's commands run unchanged, a
// click on the button (10.10) or the tag segment (10.9) opens the tagging window for the shown
// message, and an Option-click clears its tags; a composed message opens in a document editor's
// window.
#include "platform/foundation/PropertyList.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"

namespace {

namespace fs = std::filesystem;

// Runs mailctl scripts against a generated mail store and reads the results back by position in
// the reply list. SetUp builds the store under the test's own home and a private system root whose
// version is the test parameter; run() sends a script there, and control() picks the click target
// that version has. Each test therefore runs once per release listed at the end.
class HeaderTagButtonHostTest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        // The shared options are kept except for the output folder, which puts the store in the V2
        // folder.
        emlxgen::Options generate = mailhosttest::mailStoreOptions(mail_);
        generate.outputFolder = mail_ + "/V2";
        emlxgen::generate(generate);
        mailhosttest::installBundle(mail_);
        root_ = home_.path() + "/system-root";
        // The system root is copied into the home because its version file is rewritten below;
        // editing the build's copy would leak one release into other tests.
        fs::copy(std::string(CORVANE_BINARY_DIR) + "/system-root", root_, fs::copy_options::recursive);
        const std::string info = root_ + "/System/Library/CoreServices/SystemVersion.plist";
        auto plist = ns::readPropertyListFile(info);
        ASSERT_TRUE(plist);
        // Only the two version keys are replaced, so the rest of the property list is written back
        // as it was read.
        ns::Dictionary dictionary = plist->asDictionary();
        dictionary["ProductVersion"] = ns::Value(GetParam());
        dictionary["ProductUserVisibleVersion"] = ns::Value(GetParam());
        ASSERT_TRUE(ns::writePropertyListFile(info, ns::Value(dictionary)));
    }
    // The extra first command shifts the replies by one: reply 0 answers it and reply n answers
    // the caller's nth line. With "select", "list", "quit", the list is reply 2.
    std::vector<ns::Value> run(std::vector<std::string> lines) {
        lines.insert(lines.begin(), "complete deferred account initialization");
        return mailhosttest::scriptReplies(home_.path(), lines, {}, root_);
    }
    // The tag button on 10.10 on, the tag segment (by its tag) on 10.9.
    std::string control() const { return std::string(GetParam()).rfind("10.9.", 0) == 0 ? "666" : "corvaneTagButton"; }

    cvtest::TestHome home_;
    std::string mail_, root_;
};

TEST_P(HeaderTagButtonHostTest, ClickOpensTheWindowAndOptionClickClearsTheTags) {
    // A message the list shows (not a deleted one, which a click leaves alone).
    const auto listed = run({"select \"INBOX\"", "list", "quit"});
    // Stops the test here, as the next line takes the first row.
    ASSERT_FALSE(listed[2]["result"]["rows"].asArray().empty()) << ns::toJSON(listed[2]);
    const std::string id = std::to_string(listed[2]["result"]["rows"].asArray()[0]["id"].integerValue());
    const std::string click = "click \"INBOX\" \"" + control() + "\"";
    // Replies by index: 1 set, 2 idle, 3 select, 4 click, 5 idle, 6 window state, 7 escape, 8
    // Option-click, 9 idle, 10 get, 11 quit.
    auto replies = run({"set \"Corvane Keywords\" of message " + id + " to [\"Work\"]", "idle",
                        "select \"INBOX\" " + id, click, "idle", "tag window state", "key escape", click + " option",
                        "idle", "get \"Corvane Keywords\" of message " + id, "quit"});
    // Leaves out the prepended command and the closing quit. Adding to i, rather than subtracting
    // from size(), keeps an empty list from wrapping round.
    for (size_t i = 1; i + 1 < replies.size(); ++i)
        EXPECT_TRUE(replies[i]["ok"].boolValue()) << i << " " << ns::toJSON(replies[i]);
    const ns::Value& state = replies[6]["result"];
    EXPECT_TRUE(state["open"].boolValue()) << ns::toJSON(state);
    EXPECT_EQ(ns::toJSON(state["initial"]["corvaneKeyWords"]), "[\"Work\"]") << ns::toJSON(state);
    const ns::Value& keywords = replies[10]["result"];
    // Cleared keywords may read back as null or as an empty array; both count.
    EXPECT_TRUE(keywords.isNull() || (keywords.isArray() && keywords.asArray().empty())) << ns::toJSON(keywords);
}

TEST_P(HeaderTagButtonHostTest, ComposeOpensADocumentEditorsWindowWhoseTagsCanBeSet) {
    auto replies = run({"compose {\"to\": \"ann@example.org\", \"subject\": \"Plans\"}", "windows",
                        "set \"Corvane Keywords\" of outgoing message 1 to [\"Draft\"]", "quit"});
    for (size_t i = 1; i + 1 < replies.size(); ++i)
        EXPECT_TRUE(replies[i]["ok"].boolValue()) << i << " " << ns::toJSON(replies[i]);
    bool shown = false;
    // One visible window titled with the draft's subject is enough, whatever other windows are
    // listed.
    for (const auto& window : replies[2]["result"].asArray())
        shown |= window["title"].asString() == "Plans" && window["visible"].boolValue();
    EXPECT_TRUE(shown) << ns::toJSON(replies[2]);
}

// The document editor's toolbar carries the tag item as the later compose window's does: a click
// opens the draft's tagging window and the next one closes it; a reply's toolbar has it too.
TEST_P(HeaderTagButtonHostTest, TheDocumentEditorsToolbarItemTogglesTheTaggingWindow) {
    const auto listed = run({"select \"INBOX\"", "list", "quit"});
    ASSERT_FALSE(listed[2]["result"]["rows"].asArray().empty()) << ns::toJSON(listed[2]);
    const std::string id = std::to_string(listed[2]["result"]["rows"].asArray()[0]["id"].integerValue());
    // The first click names the item by its label, the second by its identifier. The reply to the
    // listed message is the second composed one, hence toolbar 2.
    auto replies = run({"compose {\"to\": \"ann@example.org\", \"subject\": \"Plans\"}", "compose toolbar 1",
                        "compose toolbar 1 click \"Tags\"", "idle", "tag window state",
                        "compose toolbar 1 click \"corvaneTogglePanel:\"", "idle", "tag window state",
                        "compose {\"to\": \"ann@example.org\", \"original\": " + id + "}", "compose toolbar 2",
                        "compose toolbar 2 click \"nothing\"", "quit"});
    // Stops at reply 10: reply 11 is the click on an unknown item, which has to fail and is
    // checked at the end, and 12 is quit.
    for (size_t i = 1; i + 2 < replies.size(); ++i)
        ASSERT_TRUE(replies[i]["ok"].boolValue()) << i << " " << ns::toJSON(replies[i]);
    // Gives a null value when no item matches, which the caller's assertion reports along with the
    // whole toolbar.
    auto tagItem = [](const ns::Value& items) {
        for (const auto& item : items.asArray())
            if (item["identifier"].stringValue() == "corvaneTogglePanel:") return item;
        return ns::Value();
    };
    // Reply 2 is the new draft's toolbar, reply 10 the reply's.
    for (size_t at : {2u, 10u}) {
        const ns::Value item = tagItem(replies[at]["result"]);
        ASSERT_FALSE(item.isNull()) << ns::toJSON(replies[at]);
        EXPECT_EQ(item["label"].stringValue(), "Tags");
        EXPECT_EQ(item["action"].stringValue(), "corvaneTogglePanel:");
        EXPECT_TRUE(item["enabled"].boolValue());
        EXPECT_TRUE(item["image"].boolValue());
        EXPECT_EQ(replies[at]["result"].asArray().front()["identifier"].stringValue(), "send")
            << "the host's own items stay first";
    }
    // Reply 5 is the state after the first click, reply 8 after the second.
    EXPECT_TRUE(replies[5]["result"]["open"].boolValue()) << ns::toJSON(replies[5]);
    EXPECT_FALSE(replies[8]["result"]["open"].boolValue()) << ns::toJSON(replies[8]);
    EXPECT_FALSE(replies[11]["ok"].boolValue());
    EXPECT_EQ(replies[11]["error"].stringValue(), "no toolbar item \"nothing\"");
}

INSTANTIATE_TEST_SUITE_P(OlderHosts, HeaderTagButtonHostTest, ::testing::Values("10.9.5", "10.10.5"));

}  // namespace
