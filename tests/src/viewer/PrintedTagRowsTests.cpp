// The tag rows under a printed message's header.
#include <gtest/gtest.h>

#include "platform/appkit/Animation.h"
#include "platform/appkit/Event.h"
#include "platform/mail/PrintingHTMLGenerator.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/foundation/settings/CVDateCategories.h"
#include "src/tagdata/CVTagDisplay.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"
#include "src/viewer/PrintingHTMLGenerator_CV.h"
#include "tests/src/viewer/ViewerRoadTestSupport.h"

namespace {

// Filled by gridOf in page order. If the grid's opening markup isn't found, all four stay empty,
// so an absent grid looks the same as one with four empty cells.
struct Grid {
    std::string topLeft, topRight, bottomLeft, bottomRight;
};

// The four cells of the printed grid ("" each when there is no tag row).
Grid gridOf(const std::string& html) {
    Grid grid;
    const std::string start = "style=\"border-spacing:5px\"><tr><td>";
    size_t at = html.find(start);
    if (at == std::string::npos) return grid;
    at += start.size();
    // Returns the text up to the given end mark and moves the position past that mark. Each call
    // therefore starts where the last one stopped, and the four calls below must stay in page
    // order.
    auto cell = [&](const std::string& end) {
        const size_t stop = html.find(end, at);
        std::string text = html.substr(at, stop - at);
        at = stop + end.size();
        return text;
    };
    grid.topLeft = cell("</td><td style=\"text-align:right;\">");
    grid.topRight = cell("</td></tr><tr><td>");
    grid.bottomLeft = cell("</td><td style=\"text-align:right;\">");
    grid.bottomRight = cell("</td></tr>");
    return grid;
}

// The tests compare two texts for the same message: printed(), the header as the hooks leave it,
// and hostRows(), the host's rows without the plug-in's additions.
class PrintedTagRowsTest : public viewertest::ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        mail::registerPrintingClasses();
        CVInstallPrintingHooks();
    }
    void TearDown() override {
        // The modifier flags are global, so they are cleared here as well; a test that ends early
        // would otherwise leave Option held down for the next one.
        appkit::setCurrentModifierFlagsForTesting(0);
        CVUninstallPrintingHooks();
        ViewerTest::TearDown();
    }
    // While the hooks are installed, this selector gives the host's own header and headerTableHTML
    // gives the extended one.
    static std::string hostRows(const mail::MessageRef& m) {
        return objc::send<std::string>(mail::PrintingHTMLGenerator::make(m), "CVheaderTableHTML");
    }
    static std::string printed(const mail::MessageRef& m) {
        return mail::PrintingHTMLGenerator::make(m)->headerTableHTML();
    }
};

TEST_F(PrintedTagRowsTest, TagsFillTheGridByWhatTheMessageCarries) {
    const double day = 86400;
    // 40 days is 3456000 seconds ahead of the test clock. The expected text comes from the same
    // formatting function the case names, so no date is written out here.
    const ns::Date later{ns::Clock::now().seconds + 40 * day};
    // The cells are filled by what is present. A project takes the top left and moves the keywords
    // to the bottom left; keywords alone move up. A priority stands at the top right until there
    // is a date, which takes that cell and sends the priority to the bottom right.
    struct Case {
        const char* name;
        ns::Dictionary tags;
        bool topLeftProject, bottomLeftKeywords, topLeftKeywords;
        std::string topRight, bottomRight;  // texts expected at the start of the right cells
    } cases[] = {
        {"project and keywords",
         {{kCVProjectDataKey, ns::Value("Budget")}, {kCVKeywordDataKey, strings({"alpha", "beta"})}},
         true,
         true,
         false,
         "",
         ""},
        {"keywords only", {{kCVKeywordDataKey, strings({"alpha"})}}, false, false, true, "", ""},
        {"priority without date",
         {{kCVPriorityDataKey, ns::Value(int64_t{5})}},
         false,
         false,
         false,
         labelForPriority(ns::Value(int64_t{5})),
         ""},
        {"priority with date",
         {{kCVPriorityDataKey, ns::Value(int64_t{5})}, {kCVTickleDateDataKey, ns::Value(later)}},
         false,
         false,
         false,
         CVrelativeDateString(later),
         labelForPriority(ns::Value(int64_t{5}))},
    };
    uint64_t id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a message with its own id, 1 to 4, so no case meets tags set by another.
        auto m = message(id++, c.tags);
        const std::string html = printed(m);
        // rfind with position 0 only matches at the very start, so this says that the page begins
        // with the host's rows unchanged.
        ASSERT_EQ(html.rfind(hostRows(m), 0), 0u) << "the host's rows come first";
        EXPECT_NE(html.find("id=\"horizontalLine\""), std::string::npos);
        const Grid grid = gridOf(html);
        EXPECT_EQ(grid.topLeft.find("Budget") != std::string::npos, c.topLeftProject);
        EXPECT_EQ(grid.bottomLeft.find("alpha") != std::string::npos, c.bottomLeftKeywords);
        EXPECT_EQ(grid.topLeft.find("alpha") != std::string::npos, c.topLeftKeywords);
        EXPECT_EQ(grid.topRight.rfind(c.topRight, 0), 0u) << grid.topRight;
        EXPECT_EQ(grid.bottomRight.rfind(c.bottomRight, 0), 0u) << grid.bottomRight;
        // An empty expected text is a prefix of anything, so the check above would accept a filled
        // cell. These two branches demand that the cell is really empty.
        if (c.topRight.empty()) {
            EXPECT_EQ(grid.topRight, "");
        }
        if (c.bottomRight.empty()) {
            EXPECT_EQ(grid.bottomRight, "");
        }
    }
}

TEST_F(PrintedTagRowsTest, ColourOnlyAndOptionKeyPrintTheHostHeaderAlone) {
    auto coloured = message(1, {{kCVColorDataKey, ns::Value("1.0 0.0 0.0")}});
    // Equality with the host's rows means that nothing at all was added, not even an empty grid.
    EXPECT_EQ(printed(coloured), hostRows(coloured));
    auto tagged = message(2, {{kCVProjectDataKey, ns::Value("Budget")}});
    appkit::setCurrentModifierFlagsForTesting(appkit::EventModifierFlagOption);
    EXPECT_EQ(printed(tagged), hostRows(tagged));
    appkit::setCurrentModifierFlagsForTesting(0);
    // The same message with the key released does get its tag rows, so it was the Option key that
    // held them back above and not the message.
    EXPECT_NE(printed(tagged), hostRows(tagged));
}

TEST_F(PrintedTagRowsTest, AProjectWithoutColourGetsTheGreySwatch) {
    const std::string html = printed(message(1, {{kCVProjectDataKey, ns::Value("Budget")}}));
    EXPECT_NE(gridOf(html).topLeft.find("background-color: rgba(128,128,128,100)"), std::string::npos) << html;
}

TEST_F(PrintedTagRowsTest, AToDoWithoutDatePrintsItsTitleWithAnEmptyDateCell) {
    auto m = message(1, {{kCVKeywordDataKey, strings({"alpha"})}});
    // Only a title is given. Without a date the item is printed under Tasks with its right cell
    // left empty, and no Events heading may appear.
    auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation({{"title", ns::Value("Call <Ann>")}});
    // Set on the message's own tag data after it was made, since the printing code reads the tasks
    // from there.
    objc::send<CorvaneDataRef>(m, "corvaneData")->setTasks(CVCalendarItemList{task});
    const std::string html = printed(m);
    EXPECT_NE(html.find(">Tasks</span>"), std::string::npos);
    EXPECT_EQ(html.find(">Events</span>"), std::string::npos);
    EXPECT_NE(html.find("<tr><td>Call &lt;Ann&gt;</td><td style=\"text-align:right;\"></td></tr>"), std::string::npos)
        << html;
}

TEST_F(PrintedTagRowsTest, TagTextsAreEscapedAndPlaceholdersInThemPrintLiterally) {
    // The texts contain the template's own kind of placeholder. If filling in one value were
    // followed by a search through the result for the next placeholder, "%EVENTS%" inside a
    // keyword would be replaced too; it has to come out as typed.
    auto m = message(1, {{kCVKeywordDataKey, strings({"<b>%EVENTS%"})},
                         {kCVProjectDataKey, ns::Value("R&D %TOPRIGHT%")},
                         {kCVNoteDataKey, ns::Value("a \"quoted\" <note>")}});
    const std::string html = printed(m);
    EXPECT_NE(html.find("&lt;b&gt;%EVENTS%</span>"), std::string::npos) << html;
    // The ampersand becomes "&amp;" once only; escaping the text twice would give "&amp;amp;" and
    // fail here.
    EXPECT_NE(html.find("R&amp;D %TOPRIGHT%"), std::string::npos);
    EXPECT_NE(html.find("a &quot;quoted&quot; &lt;note&gt;</td></tr>"), std::string::npos);
    // Looks through the whole page, so the raw tag may not slip through in any cell.
    EXPECT_EQ(html.find("<b>"), std::string::npos);
}

}  // namespace
