// The debug menu's actions on the viewer and the log sheet.
#include <gtest/gtest.h>

#include "platform/appkit/Button.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/foundation/SystemLog.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"
#include "src/viewer/CVViewerDebug.h"
#include "src/viewer/ui/CVLogSheet.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

// The tests send the debug actions to the viewer and read the result in four places: the sheet
// attached to its window, the log text kept for the viewer, the captured system log and the
// pasteboard. The remembered sheet size and the pasteboard outlive a test, so SetUp resets them
// and empties the captured log.
class ViewerDebugTest : public viewertest::ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        CVLogSheet::forgetRememberedRectForTesting();
        appkit::Pasteboard::general().resetForTesting();
        ns::SystemLog::clearCaptured();
    }
    void TearDown() override {
        // Some tests finish with their sheet still open. It is ended here, before the base fixture
        // takes the window down.
        if (auto sheet = viewertest::world().window->attachedSheet()) viewertest::world().window->endSheet(sheet, 0);
        CVLogSheet::forgetRememberedRectForTesting();
        ViewerTest::TearDown();
    }
    // Null when no sheet is attached, which the tests use to see whether one opened or closed.
    std::shared_ptr<appkit::Window> sheet() { return viewertest::world().window->attachedSheet(); }
    // The sheet's button with the title.
    std::shared_ptr<appkit::Button> button(const std::string& title) {
        // Looks at the direct subviews of the content view and gives null if no button has the
        // title.
        for (const auto& view : sheet()->contentView()->subviews())
            if (auto b = std::dynamic_pointer_cast<appkit::Button>(view); b && b->title() == title) return b;
        return nullptr;
    }
    // Searches what was captured since SetUp cleared the log, so an earlier test's lines cannot
    // match.
    static bool logged(const std::string& text) {
        for (const auto& line : ns::SystemLog::capturedLines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(ViewerDebugTest, DataLinesAreIndentedByKind) {
    // A leading bar is replaced by one tab. A line without a bar gets two tabs in front of its own
    // indentation, so "    a = 1;" becomes two tabs, its four spaces and the text.
    EXPECT_EQ(CVIndentDebugLines("|Subject: \tHello\n|Data: \t{\n    a = 1;\n}\n"),
              "\tSubject: \tHello\n\tData: \t{\n\t\t    a = 1;\n\t\t}\n");
    objc::send(viewer, "cvDebugViewCorvaneData:", static_cast<objc::Object*>(nullptr));
    EXPECT_FALSE(sheet()) << "nothing selected: no sheet";
    EXPECT_FALSE(logged("CorvaneData:"));
    auto m = message(1, {{kCVKeywordDataKey, strings({"alpha", "beta"})}});
    show({m}, {0});
    objc::send(viewer, "cvDebugViewCorvaneData:", static_cast<objc::Object*>(nullptr));
    ASSERT_TRUE(sheet());
    const std::string text = CVViewerDebugLog(viewer.get()).value_or("");
    // Searching backwards from position 0 can match at the very start alone, so this is a test for
    // a prefix.
    EXPECT_EQ(text.rfind("\t[0] ", 0), 0u) << text;
    // The address differs from run to run, so just its "0x" is looked for.
    EXPECT_NE(text.find(": \t0x"), std::string::npos) << text;
    EXPECT_NE(text.find("\tSubject: \tSubject 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tLibraryID: \t1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n\t\t"), std::string::npos) << "the dictionary's own lines hang two tabs deep";
    EXPECT_EQ(text.find("\n|"), std::string::npos);
    EXPECT_TRUE(logged("CorvaneData:"));
}

// Follows one sheet from opening to OK, then opens a second one to see what was kept: the size is,
// the first text is not.
TEST_F(ViewerDebugTest, TheLogSheetRemembersItsSizeAndCopiesUntilItsOk) {
    objc::send(viewer, "cvDisplayLog:", std::string("first\tline"));
    ASSERT_TRUE(sheet());
    EXPECT_EQ(sheet()->contentView()->frame().size.width, 800);
    EXPECT_EQ(sheet()->contentView()->frame().size.height, 600);
    button("Copy to Clipboard")->performClick();
    EXPECT_EQ(appkit::Pasteboard::general().stringForType(appkit::PasteboardTypeString), "first\tline");
    // Resized before OK, so the second sheet must open at 1000 by 700 and not at the initial 800
    // by 600.
    sheet()->setContentSize({1000, 700});
    auto ok = button("OK");
    ok->performClick();
    EXPECT_FALSE(sheet());
    EXPECT_FALSE(CVViewerDebugLog(viewer.get()));
    // The first copy is still on the pasteboard and would be mistaken for a new one below.
    appkit::Pasteboard::general().resetForTesting();
    objc::send(viewer, "cvCopyConsoleLogButton:", static_cast<objc::Object*>(nullptr));
    EXPECT_FALSE(appkit::Pasteboard::general().stringForType(appkit::PasteboardTypeString)) << "copied after OK";
    objc::send(viewer, "cvDisplayLog:", std::string("second"));
    ASSERT_TRUE(sheet());
    EXPECT_EQ(sheet()->contentView()->frame().size.width, 1000);
    EXPECT_EQ(sheet()->contentView()->frame().size.height, 700);
}

// Messages 1 and 2 share a Gmail id and message 3 does not. Tracing the first has to take in the
// second and leave out the third; the same command with no selection ends the tracing.
TEST_F(ViewerDebugTest, TracingFollowsGmailCopiesAndEndsWithNothingSelected) {
    auto a = message(1), copy = message(2), other = message(3);
    // Both copies are resident in the tag cache under the same Gmail id.
    for (const auto& m : {a, copy}) {
        auto record = objc::send<CorvaneDataRef>(m, "corvaneData");
        record->setGmailMsgID(777);
        // Each record is stored under its own library id and then again with the shared Gmail id,
        // 777, which is the one thing that links the two messages.
        CVDataLibrary::setTagData(record, record->libraryID());
        CVDataLibrary::setTagData(*record, 777);
    }
    show({a, copy, other}, {0});
    objc::send(viewer, "cvDebugTraceMessages:", static_cast<objc::Object*>(nullptr));
    CVDefaults& defaults = CVDefaults::sharedDefaults();
    // A set, since the order in which the ids were saved does not matter.
    std::set<int64_t> traced;
    // Kept in a local so that the value outlives the loop over its array.
    const ns::Value libraryIDs = defaults.defaultForKey("traceLibraryIDs");
    for (const auto& id : libraryIDs.asArray()) traced.insert(id.integerValue());
    EXPECT_EQ(traced, (std::set<int64_t>{1, 2}));
    // Two library ids but one entry here, because both copies have the same Gmail id.
    EXPECT_EQ(defaults.defaultForKey("traceGmailIDs").asArray().size(), 1u);
    EXPECT_EQ(defaults.stringForKey("subjectTracePrefix"), "Subject 1");
    EXPECT_TRUE(objc::send<CorvaneDataRef>(a, "corvaneData")->internalFlags() & kCVInternalFlag_trace);
    EXPECT_TRUE(logged("now tracing message with subject: Subject 1"));
    // Shown again without any rows, which leaves nothing selected.
    show({a, copy, other});
    objc::send(viewer, "cvDebugTraceMessages:", static_cast<objc::Object*>(nullptr));
    EXPECT_TRUE(defaults.defaultForKey("traceLibraryIDs").isNull());
    EXPECT_TRUE(defaults.defaultForKey("traceGmailIDs").isNull());
    EXPECT_EQ(defaults.stringForKey("subjectTracePrefix"), "");
}

}  // namespace
