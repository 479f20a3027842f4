// The debug window: the page and the export text for the selected messages, escaping, the subject
// cut, the closed window, and hiding while the application is inactive.
#include <gtest/gtest.h>

#include <map>

#include "platform/appkit/Driver.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "src/diagnostics/CVDebugWindowController.h"
#include "src/tagdata/CorvaneData.h"
#include "tests/support/TestHome.h"

namespace {

using namespace appkit;

// The tag records of the test's messages, reached by selector as the plug-in's hook will.
std::map<const objc::Object*, std::shared_ptr<CorvaneData>>& records() {
    // Built on the first call and keyed by the message's address, which does not keep the message
    // alive. TearDown clears the map; otherwise a new message at a reused address could pick up an
    // old record.
    static std::map<const objc::Object*, std::shared_ptr<CorvaneData>> r;
    return r;
}

// Gives each test a fresh shared controller and messages with optional tag records. message()
// files a record under the message's address, and the corvaneData method added in SetUpTestSuite
// looks it up there when the window asks for a message's tags.
class DebugWindowTest : public ::testing::Test {
protected:
    // First, so that the settings and library identity the window reads are the test's own.
    cvtest::TestHome home_;

    // Runs once for the suite, since a method added to a class stays there for the rest of the
    // process.
    static void SetUpTestSuite() {
        ns::Thread::markMainThread();
        objc::class_addMethod(mail::MCMessage::cls(), objc::sel_registerName("corvaneData"),
                              objc::imp([](mail::MCMessage* self) -> std::shared_ptr<CorvaneData> {
                                  auto it = records().find(self);
                                  // A message without a record answers null, the case that message
                                  // 42 covers below.
                                  return it == records().end() ? nullptr : it->second;
                              }),
                              "@@:");
    }
    void SetUp() override {
        resetApplicationStateForTesting();
        Pasteboard::general().resetForTesting();
        // The reset comes before sharedInstance(), so the test starts with a new controller that
        // has no page, export or open window.
        CVDebugWindowController::resetForTesting();
        controller_ = CVDebugWindowController::sharedInstance();
    }
    void TearDown() override {
        CVDebugWindowController::resetForTesting();
        records().clear();
        resetApplicationStateForTesting();
        // Work still queued on the main run loop is run now, so it can't spill into the next test.
        ns::RunLoop::main().runUntilIdle();
    }
    mail::MessageRef message(uint64_t libraryID, std::string subject, std::string remoteID, uint64_t gmail,
                             std::vector<std::string> keywords = {}) {
        auto m = objc::createInstance<mail::MFLibraryMessage>(mail::MFLibraryMessage::cls());
        m->setStoredLibraryID(libraryID);
        m->setSubject(std::move(subject));
        m->setRemoteID(std::move(remoteID));
        // A Gmail id of 0 with no keywords leaves the message without any record, which is
        // different from having an empty one.
        if (gmail || !keywords.empty()) {
            auto record = std::make_shared<CorvaneData>();
            record->setGmailMsgID(gmail);
            if (!keywords.empty()) record->setKeywords(keywords);
            records()[m.get()] = record;
        }
        return m;
    }
    std::shared_ptr<CVDebugWindowController> controller_;
};

TEST_F(DebugWindowTest, ListsTwoMessagesInAscendingOrderEscapedInThePageRawInTheExport) {
    // The window has to be open first; while it is closed, a list request builds nothing.
    controller_->showWindow(nullptr);
    // Passed in as 42 then 7, so the expected order 7, 42 shows that the window sorts by library
    // id.
    auto later = message(42, "Re: <b>Fish & Chips</b> tonight", "907", 0);
    auto earlier = message(7, "Hi", "12", 1234567890123LL, {"Urgent"});
    controller_->showInternalsForMessages({later, earlier});

    const std::string page = controller_->webViewHtml();
    // A message without a record is expected to show the same JSON as an empty CorvaneData.
    const std::string json = std::make_shared<CorvaneData>()->jsonRepresentationForSaveFormat(1).value_or("");
    const std::string urgentJSON = records()[earlier.get()]->jsonRepresentationForSaveFormat(1).value_or("");
    EXPECT_EQ(
        page.rfind("<html>\n<head>\n<style TYPE=\"text/css\">\n   body {font-family: menlo; font-size:8pt;}\n", 0), 0u);
    const std::string row0 = "<tr><td>0</td><td>7</td><td>12</td><td>1234567890123</td><td>Hi</td><td>";
    // The cut comes before the escaping: "Re: <b>Fis" is ten units, and only then do the brackets
    // become entities. The other way round, the cut would count entity characters and could split
    // one.
    const std::string row1 = "<tr><td>1</td><td>42</td><td>907</td><td>0</td><td>Re: &lt;b&gt;Fis</td><td>";
    ASSERT_NE(page.find(row0), std::string::npos) << page;
    ASSERT_NE(page.find(row1), std::string::npos) << page;
    EXPECT_LT(page.find(row0), page.find(row1));
    EXPECT_EQ(page.find("<b>"), std::string::npos) << "markup of a subject never reaches the page";
    // 22 is the length of the closing text: 8 for the table tag and 7 for each of the other two.
    EXPECT_EQ(page.substr(page.size() - 22), "</table></body></html>");
    // The export has tab-separated fields and a header line, with the subject cut to the same ten
    // units but left unescaped.
    EXPECT_EQ(controller_->webViewExport(),
              "#\tLibId\tRemoteId\tGmailID\tSubj\ttags\n"
              "0\t7\t12\t1234567890123\tHi\t" +
                  urgentJSON +
                  "\n"
                  "1\t42\t907\t0\tRe: <b>Fis\t" +
                  json + "\n");
    EXPECT_EQ(controller_->webView()->loadedHTML(), page) << "the page is loaded into the web view";

    // The button puts the plain export on the pasteboard, not the HTML page.
    ASSERT_TRUE(Driver::click("Corvane Debug", "Copy"));
    EXPECT_EQ(Pasteboard::general().stringForType(PasteboardTypeString), controller_->webViewExport());
}

TEST_F(DebugWindowTest, NoneClosedAndTheSubjectCut) {
    // Closed (never opened): nothing is built.
    controller_->listMessages({message(1, "x", "", 0)});
    EXPECT_EQ(controller_->webViewHtml(), "");

    controller_->showWindow(nullptr);
    // An empty selection in an open window still builds a page and an export, each with just the
    // header row.
    controller_->listMessages({});
    EXPECT_NE(controller_->webViewHtml().find("<td width=\"75\">Subj</td><td>Tags</td></tr>\n</table>"),
              std::string::npos);
    EXPECT_EQ(controller_->webViewExport(), "#\tLibId\tRemoteId\tGmailID\tSubj\ttags\n");

    // Ten UTF-16 units, but never half a character: the emoji at units 9–10 stays out whole.
    controller_->listMessages({message(3, "123456789😀xyz", "", 0), message(4, "abc", "", 0)});
    // The tabs on both sides pin the whole field. The emoji takes two UTF-16 units and the limit
    // falls between them, so nine characters remain.
    EXPECT_NE(controller_->webViewExport().find("\t123456789\t"), std::string::npos);
    EXPECT_NE(controller_->webViewExport().find("\tabc\t"), std::string::npos);
    const std::string kept = controller_->webViewHtml();

    // After closing, a new selection leaves the last list in place.
    controller_->window()->close();
    EXPECT_FALSE(controller_->isActive());
    // Message 5 must not appear: listing is ignored after closing just as it is before the first
    // opening.
    controller_->listMessages({message(5, "new", "", 0)});
    EXPECT_EQ(controller_->webViewHtml(), kept);
}

TEST_F(DebugWindowTest, HidesWhileTheApplicationIsInactive) {
    controller_->showWindow(nullptr);
    auto window = controller_->window();
    // Deactivation hides the window without closing it, so the controller has to remember that it
    // was open.
    setApplicationActive(false);
    EXPECT_FALSE(window->isVisible());
    setApplicationActive(true);
    EXPECT_TRUE(window->isVisible()) << "open before: back again";
    // Closing while the application is active clears that memory, and the next round of
    // deactivating and activating must not bring the window back.
    window->close();
    setApplicationActive(false);
    setApplicationActive(true);
    EXPECT_FALSE(window->isVisible());
    // A copy is the same object, so there is still one controller.
    EXPECT_EQ(controller_->copy(), controller_);
}

TEST_F(DebugWindowTest, ThePageRendersAsATable) {
    controller_->showWindow(nullptr);
    controller_->listMessages({message(9, "Rendered", "1", 0)});
    auto image = controller_->window()->snapshot();
    // The table's grey border runs along its left edge at x = 8 (body margin) + 25 (table margin).
    auto web = controller_->webView();
    Rect inWindow = web->convertRectToView(web->bounds(), nullptr);
    // Twelve points in from the view's maxY edge, a height at which the table's left border is
    // expected.
    int top = static_cast<int>(inWindow.maxY()) - 12;
    Pixel border = image->pixelAt(33, top);
    // A loose bound on one channel, so the exact shade of grey may vary.
    EXPECT_LT(border.red, 200) << "grey border";
    // x = 20 lies between the body margin's end at 8 and the border at 33, so it must be pure page
    // background.
    EXPECT_EQ(image->pixelAt(20, top), (Pixel{255, 255, 255, 255})) << "white margin";
}

}  // namespace
