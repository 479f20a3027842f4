// The header strip controller: tiling by its numbers, the layout cache, and putting the strip and
// the colour bar into the header.
#include <gtest/gtest.h>

#include "platform/runtime/ClassBuilder.h"
#include "src/messagelist/ui/CorvaneData+DisplayStrings.h"
#include "src/viewer/strip/ui/HeaderTagViewController.h"
#include "tests/src/viewer/strip/StripTestSupport.h"

using appkit::makeRect;
using namespace striptest;

namespace {

// The tests feed a controller through show, tile it for a header frame and compare the resulting
// frames with arithmetic done here. Each test makes its own controllers, because the layout cache
// lives in the controller and would carry over.
class HeaderStrip : public StripTest {
protected:
    // Tag data and row data as the hooks give them.
    static void show(HeaderTagViewController& c, const ns::Dictionary& tags) {
        // The same tags go to both calls: setTagData decides whether the cached layout still
        // holds, and fillRows gives the row views their contents. Doing both here keeps the two
        // from disagreeing.
        c.setTagData(tags);
        auto value = [&](const char* key) {
            auto it = tags.find(key);
            // A missing tag becomes an empty array and a present one an array of one element, so
            // the row gets a list in either case.
            return it == tags.end() ? ns::Value(ns::Array{}) : ns::Value(ns::Array{it->second});
        };
        // Keywords are already an array and go in as they are; the wrapping in value() would make
        // them a list within a list.
        auto keywords = tags.count(kCVKeywordDataKey) ? tags.at(kCVKeywordDataKey) : ns::Value(ns::Array{});
        CVStripRowData rows;
        rows.keywords = {{"Project", value(kCVProjectDataKey)}, {"Keywords", keywords}};
        rows.priority = {{"Priority", value(kCVPriorityDataKey)}, {"TickleDate", value(kCVTickleDateDataKey)}};
        // The note passes through CVStripNoteText, so the row gets the prefixed text of limited
        // length and not the raw note.
        rows.notes = {
            {"Notes", tags.count(kCVNoteDataKey)
                          ? ns::Value(ns::Array{ns::Value(CVStripNoteText(tags.at(kCVNoteDataKey).asString()))})
                          : ns::Value(ns::Array{})}};
        rows.calendar = {{"Calendar", value(kCVICalDataKey)}};
        c.fillRows(rows, false);
    }
    const appkit::Rect F = makeRect(0, 0, 600, 80);
    // The strip gets the header's width less 50 points: 600 - 50 = 550.
    const double W = 600 - 50;
};

TEST_F(HeaderStrip, ColourOnlyGivesNoStripButTheColourBar) {
    auto c = HeaderTagViewController::make();
    show(*c, {{kCVColorDataKey, ns::Value("255 0 0 100")},
              {kCVComposerOptionsDataKey, ns::Value(true)},
              {kCVKeywordDataKey, strings({})}});
    // The bar's colour is handed over separately, since setTagData drops the colour from the tags
    // it keeps.
    c->setColorViewColour(appkit::Color::calibratedRGB(1, 0, 0));
    EXPECT_EQ(c->tileForFrame(F), 0);
    EXPECT_TRUE(c->tagIconView()->isHidden());
    auto header = appkit::View::make(F);
    // Without a view already in the header, the check that the bar comes first would pass wherever
    // it was inserted.
    header->addSubview(appkit::View::make(makeRect(0, 0, 10, 10)));
    c->addViewsTo(header);
    EXPECT_FALSE(c->view()->superview());
    ASSERT_EQ(c->colorView()->superview(), header);
    EXPECT_EQ(header->subviews().front(), c->colorView()) << "behind the header's own views";
    // With a strip height of 0 the bar covers the header and 15 points more: 80 + 0 + 15 = 95.
    EXPECT_EQ(c->colorView()->frame(), makeRect(0, 0, 16, 80 + 15));
    EXPECT_EQ(c->colorViewColour(), appkit::Color::calibratedRGB(1, 0, 0));
}

TEST_F(HeaderStrip, TilingFollowsTheRowNumbers) {
    struct Case {
        const char* name;
        ns::Dictionary tags;
    };
    const ns::Value calendar = calendarItems({}, {task("Send slides")});
    const std::vector<Case> cases{
        {"note only", {{kCVNoteDataKey, ns::Value("Ring Anna about the contract before Friday")}}},
        {"one to-do", {{kCVICalDataKey, calendar}}},
        {"keywords and priority",
         {{kCVKeywordDataKey, strings({"Work"})}, {kCVPriorityDataKey, ns::Value(int64_t{4})}}},
        {"everything",
         {{kCVProjectDataKey, ns::Value("Apollo")},
          {kCVKeywordDataKey, strings({"Work", "Home"})},
          {kCVPriorityDataKey, ns::Value(int64_t{3})},
          {kCVTickleDateDataKey, ns::Value(ns::Date{800000000})},
          {kCVNoteDataKey, ns::Value("n")},
          {kCVICalDataKey, calendarItems({event("Lunch"), event("Review")}, {task("x")})}}},
    };
    for (const Case& c : cases) {
        auto strip = HeaderTagViewController::make();
        show(*strip, c.tags);
        const double h = strip->tileForFrame(F);
        // y follows the stacking of the rows: it starts at 3 and grows by each row that is
        // present. An absent row adds nothing, so the next one takes its place.
        double y = 3;
        if (c.tags.count(kCVNoteDataKey)) {
            // The text is measured at 550 - 20 - 25 = 505. A text 10 high would give a row of (10
            // + 20) * 1.1 = 33, without the further 15 that the composer strip adds.
            const double t = CorvaneDataDisplay::heightOfTagData(strip->notesView()->tagData(), W - 20 - 25, 11);
            EXPECT_EQ(strip->notesView()->frame(), makeRect(25, 3, W - 25, (t + 20) * 1.1)) << c.name;
            y += (t + 20) * 1.1;
        } else {
            EXPECT_TRUE(strip->notesView()->isHidden()) << c.name;
        }
        if (c.tags.count(kCVICalDataKey)) {
            // Labels count as sub-rows too: two events and one to-do make 3 + 2 = 5 rows, so 90.
            const double r = 18.0 * static_cast<double>(strip->calItemsView()->subviews().size());
            EXPECT_EQ(strip->calItemsView()->frame(), makeRect(25, y, W - 25, r)) << c.name;
            y += r;
        } else {
            EXPECT_TRUE(strip->calItemsView()->isHidden()) << c.name;
        }
        // The 525 points beside the icon column are split evenly: 262.5 each, with the priority
        // row starting at x 287.5.
        const double a = (W - 25) / 2;
        const double band =
            std::max(CorvaneDataDisplay::heightOfTagData(strip->keywordView()->tagData(), a, 11),
                     CorvaneDataDisplay::heightOfTagData(strip->priorityView()->tagData(), W - a - 25, 11));
        // Both halves get the height of the band, the shorter one too.
        EXPECT_EQ(strip->keywordView()->frame(), makeRect(25, y, a, band)) << c.name;
        EXPECT_EQ(strip->priorityView()->frame(), makeRect(25 + a, y, W - a - 25, band)) << c.name;
        EXPECT_DOUBLE_EQ(h, y + band) << c.name;
        // The strip is placed from the header's height, at 80 - 1 + 4 = 83, and is 5 higher than
        // the tiled rows: 44 for a lone to-do, where h is 39.
        EXPECT_EQ(strip->view()->frame(), makeRect(25, 80 - 1 + 4, W, h + 5)) << c.name;
        EXPECT_EQ(strip->tagIconView()->frame(), makeRect(0, h - 18, 27, 19)) << c.name;
        // The bar grows with the strip: with h at 39 it is 80 + 39 + 15 = 134 high.
        EXPECT_EQ(strip->colorView()->frame(), makeRect(0, 0, 16, 80 + h + 15)) << c.name;
    }
    // One to-do alone: two sub-rows (label and to-do), 36 at y 3.
    auto strip = HeaderTagViewController::make();
    show(*strip, {{kCVICalDataKey, calendar}});
    // The sum leaves nothing for keywords and priority: with neither tag set, their band is 0
    // high.
    EXPECT_EQ(strip->tileForFrame(F), 3 + 36);
    EXPECT_EQ(strip->calItemsView()->frame(), makeRect(25, 3, W - 25, 36));
}

TEST_F(HeaderStrip, EqualFramesAndEqualTagDataKeepTheLayout) {
    auto c = HeaderTagViewController::make();
    show(*c, {{kCVKeywordDataKey, strings({"Work"})}});
    const double h = c->tileForFrame(F);
    // Equal frame: the cached height, no view moved.
    c->keywordView()->setFrame(makeRect(1, 2, 3, 4));
    EXPECT_EQ(c->tileForFrame(F), h);
    EXPECT_EQ(c->keywordView()->frame(), makeRect(1, 2, 3, 4));
    // Tag data equal after filtering (colour and due-date state are dropped): cache stays.
    c->setTagData({{kCVKeywordDataKey, strings({"Work"})},
                   {kCVColorDataKey, ns::Value("1 2 3 100")},
                   {kCVTickleDateIsSetDataKey, ns::Value(true)}});
    EXPECT_EQ(c->lastTiledFrame(), F);
    // New tag data empties it: the next tiling lays out again.
    c->setTagData({{kCVKeywordDataKey, strings({"Home"})}});
    // An all-zero frame stands for an empty cache. It differs from F, so the next call with F
    // cannot take the shortcut for equal frames.
    EXPECT_EQ(c->lastTiledFrame(), appkit::Rect{});
    c->tileForFrame(F);
    EXPECT_EQ(c->keywordView()->frame().origin.x, 25);
    // A new frame lays out again too.
    c->keywordView()->setFrame(makeRect(1, 2, 3, 4));
    c->tileForFrame(makeRect(0, 0, 700, 80));
    // (700 - 50 - 25) / 2 = 312.5, in place of the marker's width of 3.
    EXPECT_EQ(c->keywordView()->frame().width(), (700 - 50 - 25) / 2.0);
}

// A header display of older hosts: its viewing state and its sender image.
class OldHeaderDisplay : public objc::Object {
public:
    explicit OldHeaderDisplay(objc::Class cls) : Object(cls) {}
    static objc::Class cls() {
        using D = OldHeaderDisplay;
        // Only two methods are offered. viewingState answers with a null pointer, so the
        // controller has to manage without one, and _senderImageView returns the same view that
        // the test later hides.
        static objc::Class c = objc::ClassBuilder("StripTestHeaderDisplay", "NSObject")
                                   .instancesAre<D>()
                                   .method("viewingState", [](D* self) { return std::shared_ptr<objc::Object>(); })
                                   .method("_senderImageView", [](D* self) { return self->image; })
                                   .registerClass();
        return c;
    }
    std::shared_ptr<appkit::View> image = appkit::View::make(makeRect(0, 0, 40, 40));
};

TEST_F(HeaderStrip, OlderHostsMakeRoomForAVisibleSenderImage) {
    auto display = objc::createInstance<OldHeaderDisplay>(OldHeaderDisplay::cls());
    for (const auto& [version, width] :
         std::vector<std::pair<std::string, double>>{{"10.8.5", 600 - 100}, {"10.13.6", 600 - 50}}) {
        // Set before the controller is made, so that its construction and its tiling both run
        // under this version. The release helper also resets the remembered host version.
        release(version);
        auto c = HeaderTagViewController::make(display);
        show(*c, {{kCVKeywordDataKey, strings({"Work"})}});
        c->tileForFrame(F);
        EXPECT_EQ(c->view()->frame().width(), width) << version;
    }
    display->image->setHidden(true);
    // The loop ended on 10.13.6, so the older version is set again. The full 550 then comes from
    // the hidden image alone, as 10.8.5 with a visible one gave 500.
    release("10.8.5");
    auto c = HeaderTagViewController::make(display);
    show(*c, {{kCVKeywordDataKey, strings({"Work"})}});
    c->tileForFrame(F);
    EXPECT_EQ(c->view()->frame().width(), 550);
}

TEST_F(HeaderStrip, ViewsFollowTheContainerAndLeaveWithTheController) {
    auto c = HeaderTagViewController::make();
    show(*c, {{kCVKeywordDataKey, strings({"Work"})}});
    auto first = appkit::View::make(F), second = appkit::View::make(F);
    // A view of its own in the second container makes the order checks count: the bar has to go
    // behind it and the strip in front of it.
    second->addSubview(appkit::View::make());
    c->addViewsTo(first);
    EXPECT_EQ(c->view()->superview(), first);
    EXPECT_EQ(c->colorView()->superview(), first);
    c->addViewsTo(second);
    EXPECT_TRUE(first->subviews().empty());
    EXPECT_EQ(second->subviews().front(), c->colorView());
    EXPECT_EQ(second->subviews().back(), c->view());
    // Tags gone: the strip leaves, the bar stays.
    show(*c, {});
    c->addViewsTo(second);
    EXPECT_FALSE(c->view()->superview());
    EXPECT_EQ(c->colorView()->superview(), second);
    c.reset();
    // Only the view that the test itself added is left: the controller takes its own views out of
    // the container when it is destroyed.
    EXPECT_EQ(second->subviews().size(), 1u);
}

TEST_F(HeaderStrip, NotesAreLaidOutFromTheirFirst64KB) {
    const std::string huge(3 * 1024 * 1024, 'x');
    const std::string text = CVStripNoteText(huge + "\xC3\xA9");
    // The prefix is not counted against the limit: its 5 bytes come on top of the
    // kCVStripNoteLayoutLimit bytes kept from the note.
    EXPECT_EQ(text.size(), std::string("\xF0\x9F\x93\x94 ").size() + kCVStripNoteLayoutLimit);
    // Cut on a character boundary.
    const std::string accents = CVStripNoteText(std::string(kCVStripNoteLayoutLimit - 1, 'a') + "\xC3\xA9");
    EXPECT_EQ(accents.back(), 'a');
}

}  // namespace
