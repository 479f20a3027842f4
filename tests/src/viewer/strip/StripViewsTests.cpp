// The strips' background view, row views and calendar rows: what they draw, in which order, and
// how the to-do check box saves.
#include <gtest/gtest.h>

#include "platform/appkit/Window.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/RunLoop.h"
#include "src/viewer/strip/ui/HeaderCalendarItemsTagView.h"
#include "src/viewer/strip/ui/HeaderTagItemView.h"
#include "src/viewer/ui/CVColourBackgroundView.h"
#include "tests/src/viewer/strip/StripTestSupport.h"

using appkit::makeRect;
using namespace striptest;

namespace {

// The tests work on single views without a strip controller. Most draw through recordDrawing,
// which calls drawRect directly and returns the drawing calls in order, so both the sequence and
// the rectangles can be compared; the calendar tests look at sub-rows and state instead.
class StripViews : public StripTest {};

const appkit::Color grey = appkit::Color::calibratedWhite(0.5);
const appkit::Color red = appkit::Color::calibratedRGB(1, 0, 0);
const appkit::Color blue = appkit::Color::calibratedRGB(0, 0, 1);

TEST_F(StripViews, BackgroundViewFillsGradientImageAndBordersInOrder) {
    struct Case {
        const char* name;
        appkit::Rect frame;
        // Runs on a new view in each case, so a property that a case does not set keeps its
        // default.
        std::function<void(CVColourBackgroundView&)> configure;
        // Without a value, recordDrawing passes the view's whole bounds as the dirty rectangle.
        std::optional<appkit::Rect> dirty;
        std::vector<std::pair<std::string, appkit::Rect>> drawn;
    };
    const std::vector<Case> cases{
        {"gradient wins over the plain colour",
         makeRect(0, 0, 40, 20),
         [](CVColourBackgroundView& v) {
             // All three colours are set, yet one gradient is the only drawing expected: the plain
             // fill is skipped, not painted underneath.
             v.setBackgroundColor(grey);
             v.setStartingColor(red);
             v.setEndingColor(blue);
         },
         std::nullopt,
         {{"gradient", makeRect(0, 0, 40, 20)}}},
        {"one gradient colour: the plain fill",
         makeRect(0, 0, 40, 20),
         [](CVColourBackgroundView& v) {
             v.setBackgroundColor(grey);
             // The ending colour stays unset, and a gradient needs both.
             v.setStartingColor(red);
         },
         std::nullopt,
         {{"fill", makeRect(0, 0, 40, 20)}}},
        {"bottom border only",
         makeRect(0, 0, 300, 20),
         [](CVColourBackgroundView& v) {
             v.setBorderColor(grey);
             // y counts from the bottom edge, so a bottom border of 1 lies at y 0 over the full
             // width.
             v.setBottomBorder(1.0);
         },
         std::nullopt,
         {{"fill", makeRect(0, 0, 300, 1)}}},
        {"four borders: top, right, bottom, left",
         makeRect(0, 0, 10, 10),
         [](CVColourBackgroundView& v) {
             v.setBorderColor(grey);
             // In a 10 by 10 view the top border starts at y 10 - 2 = 8 and the right one at x 10
             // - 2 = 8. Each runs the full length of its side, so they overlap in the corners.
             v.setTopBorder(2);
             v.setRightBorder(2);
             v.setBottomBorder(2);
             v.setLeftBorder(2);
         },
         std::nullopt,
         {{"fill", makeRect(0, 8, 10, 2)},
          {"fill", makeRect(8, 0, 2, 10)},
          {"fill", makeRect(0, 0, 10, 2)},
          {"fill", makeRect(0, 0, 2, 10)}}},
        {"plain fill covers the dirty rectangle only",
         makeRect(0, 0, 100, 50),
         [](CVColourBackgroundView& v) { v.setBackgroundColor(grey); },
         makeRect(10, 10, 20, 5),
         {{"fill", makeRect(10, 10, 20, 5)}}},
        {"a gradient covers the bounds whatever the dirty rectangle",
         makeRect(0, 0, 100, 50),
         [](CVColourBackgroundView& v) {
             // Drawing only the dirty part would squeeze the whole run of colours into those 5
             // points; over the full bounds, a point keeps its colour whichever part is redrawn.
             v.setStartingColor(red);
             v.setEndingColor(blue);
         },
         makeRect(10, 10, 20, 5),
         {{"gradient", makeRect(0, 0, 100, 50)}}},
        {"image over the fill",
         makeRect(0, 0, 30, 30),
         [](CVColourBackgroundView& v) {
             v.setBackgroundColor(grey);
             // The image keeps its own size of 8 by 6 in the lower left corner and is not
             // stretched to the 30 by 30 view.
             v.setBackgroundImage(appkit::Image::make({8, 6}));
         },
         std::nullopt,
         {{"fill", makeRect(0, 0, 30, 30)}, {"image", makeRect(0, 0, 8, 6)}}},
    };
    for (const Case& c : cases) {
        auto view = CVColourBackgroundView::make(c.frame);
        c.configure(*view);
        const auto records = recordDrawing(*view, c.dirty);
        // ASSERT, because the loop below uses one index for both lists. The recorded kinds are
        // added to the message to show what was drawn instead.
        ASSERT_EQ(records.size(), c.drawn.size()) << c.name << ": " << kinds(records);
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].kind, c.drawn[i].first) << c.name << " #" << i;
            EXPECT_EQ(records[i].rect, c.drawn[i].second) << c.name << " #" << i;
        }
    }
}

TEST_F(StripViews, GradientRunsFromTheTopEdgeDown) {
    auto view = CVColourBackgroundView::make(makeRect(0, 0, 20, 40));
    view->setStartingColor(red);
    view->setEndingColor(blue);
    auto image = view->imageOfView();
    ASSERT_TRUE(image);
    // Pixels count from the lower left.
    const auto top = image->pixelAt(10, 38), bottom = image->pixelAt(10, 1);
    EXPECT_GT(top.red, 200);
    EXPECT_LT(top.blue, 50);
    EXPECT_GT(bottom.blue, 200);
    EXPECT_LT(bottom.red, 50);
}

TEST_F(StripViews, RowsDrawTheirTextInsetByThePaddingOverTheirGround) {
    auto note = HeaderNotesTagItemView::make(makeRect(0, 0, 200, 50), {});
    note->setPadding(10);
    note->setTagData({{"Notes", strings({"call back"})}});
    auto records = recordDrawing(*note);
    ASSERT_EQ(kinds(records), "fill text");
    // The ground reaches one point beyond the bounds on each side: 200 + 2 = 202 and 50 + 2 = 52.
    EXPECT_EQ(records[0].rect, makeRect(-1, -1, 202, 52));
    EXPECT_EQ(records[0].color, HeaderNotesTagItemView::noteGroundColor());
    // The padding of 10 comes off both sides: 200 - 20 = 180 wide and 50 - 20 = 30 high.
    EXPECT_EQ(records[1].rect, makeRect(10, 10, 180, 30));
    EXPECT_EQ(records[1].text, "call back");
    // Without a note the yellow ground still shows (the strip hides the row then).
    note->setTagData({{"Notes", ns::Value(ns::Array{})}});
    EXPECT_EQ(kinds(recordDrawing(*note)), "fill");

    // An empty row draws nothing, even with a background colour.
    auto plain = HeaderTagItemView::make(makeRect(0, 0, 100, 38), {});
    plain->setBackgroundColor(grey);
    // Both keys are present but their lists are empty, so emptiness is judged by the values and
    // not by the keys.
    plain->setTagData({{"Priority", ns::Value(ns::Array{})}, {"TickleDate", ns::Value(ns::Array{})}});
    EXPECT_TRUE(recordDrawing(*plain).empty());
    plain->setTagData({{"Priority", ns::Value(ns::Array{ns::Value(int64_t{4})})}});
    records = recordDrawing(*plain);
    // The ground, then the row text (whose lozenges draw themselves within it).
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].kind, "fill");
    EXPECT_EQ(records[0].rect, makeRect(-1, -1, 102, 40));
    EXPECT_EQ(records[1].kind, "text");
    // No padding is set on this row, so its text gets the full bounds.
    EXPECT_EQ(records[1].rect, makeRect(0, 0, 100, 38));
}

TEST_F(StripViews, KeywordRowPutsTheProjectOnTheFirstLine) {
    // Lozenges appear in the drawn text as this attachment character. It is handled as a string
    // because it can take more than one byte.
    const std::string mark = appkit::AttributedString::kAttachmentCharacter;
    struct Case {
        ns::Value projects, keywords;
        std::string text;  // lozenges as marks
    };
    // In the second case the project's mark stands alone before the line break and both keywords
    // follow it. Without a project there is no break, so the keywords do not start on an empty
    // first line.
    for (const Case& c : std::vector<Case>{{strings({}), strings({"Work"}), mark},
                                           {strings({"Apollo"}), strings({"a", "b"}), mark + "\n" + mark + mark},
                                           {strings({}), strings({}), ""}}) {
        auto row = HeaderKeywordsView::make(makeRect(0, 0, 200, 38), {});
        row->setTagData({{"Project", c.projects}, {"Keywords", c.keywords}});
        const auto records = recordDrawing(*row);
        std::string text;
        for (const auto& r : records)
            if (r.kind == "text") text += r.text;
        // Reduces the drawn text to lozenge marks and line breaks, dropping the rest, such as
        // spacing. A mark, a space and a mark become two marks, so the comparison depends only on
        // the order and the lines.
        std::string marks;
        for (size_t i = 0; i < text.size();)
            if (text.compare(i, mark.size(), mark) == 0) {
                marks += mark;
                // Steps over the whole mark; going on by one byte would land inside the character.
                i += mark.size();
            } else {
                if (text[i] == '\n') marks += '\n';
                ++i;
            }
        // The cases have no names, so the message gives their input as JSON.
        EXPECT_EQ(marks, c.text) << ns::toJSON(c.projects) << " " << ns::toJSON(c.keywords);
    }
}

TEST_F(StripViews, CalendarRowListsEventsThenToDosEighteenPointsApart) {
    auto row = HeaderCalendarItemsTagView::make({}, {});
    const ns::Dictionary both{
        {"Calendar", ns::Value(ns::Array{calendarItems({event("Lunch"), event("Review")}, {task("Send slides")})})}};
    row->setTagData(both);
    // Five sub-rows: the events label, two events, the to-dos label and one to-do. ASSERT, because
    // the lines below index up to 4.
    ASSERT_EQ(row->subviews().size(), 5u);
    EXPECT_TRUE(std::dynamic_pointer_cast<HeaderCalendarItemLabelView>(row->subviews()[0]));
    EXPECT_EQ(std::dynamic_pointer_cast<HeaderCalendarItemLabelView>(row->subviews()[0])->label(), "Events");
    EXPECT_TRUE(std::dynamic_pointer_cast<EventTagItemHeaderView>(row->subviews()[2]));
    EXPECT_EQ(std::dynamic_pointer_cast<HeaderCalendarItemLabelView>(row->subviews()[3])->label(), "To-dos");
    EXPECT_TRUE(std::dynamic_pointer_cast<TodoTagItemHeaderView>(row->subviews()[4]));
    // 5 * 18 = 90, and the last row starts after four others, at 4 * 18 = 72.
    EXPECT_EQ(row->tileForWidth(400), 90);
    EXPECT_EQ(row->subviews()[4]->frame(), makeRect(0, 72, 400, 18));
    // The same data again keeps the sub-rows.
    const auto first = row->subviews()[1];
    row->setTagData(both);
    EXPECT_EQ(row->subviews()[1], first);
    // Only to-dos: the to-dos label comes first; no items: no sub-rows.
    row->setTagData({{"Calendar", ns::Value(ns::Array{calendarItems({}, {task("x")})})}});
    ASSERT_EQ(row->subviews().size(), 2u);
    EXPECT_EQ(std::dynamic_pointer_cast<HeaderCalendarItemLabelView>(row->subviews()[0])->label(), "To-dos");
    row->setTagData({{"Calendar", ns::Value(ns::Array{})}});
    EXPECT_TRUE(row->subviews().empty());
    EXPECT_EQ(row->tileForWidth(400), 0);
}

TEST_F(StripViews, ToDoCheckBoxShowsOnlyWhatTheStoreSaved) {
    for (bool saves : {true, false}) {
        auto store = std::make_shared<SavingStore>(saves);
        // The identifier equals the storeType that task() gives its items, which is how the push
        // for this to-do reaches the store made here.
        CVRemoteCalendarStore::registerIdentifier("STRIPTEST", store);
        auto todo = task("Send slides");
        auto row = TodoTagItemHeaderView::make();
        row->setRepresentedObject(todo);
        EXPECT_EQ(row->check()->state(), appkit::ControlState::Off);
        row->check()->performClick();
        // Checked before the run loop gets a turn, so the date has to be set within the click
        // itself and not after the store's answer.
        EXPECT_TRUE(todo->completionDate()) << "the box answers the click at once";
        ASSERT_TRUE(ns::RunLoop::main().runUntil(
            [&] {
                // The push count ties the result to an actual push. A saving store is done when
                // the to-do is back in step, a refusing one when the completion date has been
                // taken back.
                return store->pushes > 0 &&
                       (saves ? todo->remoteStatus() == kCVRemoteStatusInStep : !todo->completionDate().has_value());
            },
            10.0))
            << "saves " << saves;
        // After a refusal the box has to return to Off along with the date, so that it does not
        // show a completion the store never kept.
        EXPECT_EQ(row->check()->state(), saves ? appkit::ControlState::On : appkit::ControlState::Off);
        if (!saves) {
            bool logged = false;
            for (const auto& line : ns::SystemLog::capturedLines())
                logged |= line.find("did not save") != std::string::npos;
            EXPECT_TRUE(logged);
        }
        // Removes this pass's store, so the next pass registers its own under the same identifier.
        CVRemoteCalendarStore::resetRegistryForTesting();
    }
    // Completed elsewhere while shown: the box follows when the row draws again.
    auto todo = task("x");
    auto row = TodoTagItemHeaderView::make();
    row->setRepresentedObject(todo);
    // Changes the to-do directly, without the check box, so the row has to read the new state from
    // the object it represents.
    todo->setCompletionDate(ns::Date{700000000});
    // Called by hand in place of a display pass, since the row is in no window here.
    row->prepareForDisplay();
    EXPECT_EQ(row->check()->state(), appkit::ControlState::On);
}

}  // namespace
