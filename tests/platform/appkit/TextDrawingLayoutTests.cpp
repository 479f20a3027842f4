// Text, paths, drawing, constraint layout, the pasteboard and the save panel.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "platform/appkit/BezierPath.h"
#include "platform/appkit/Button.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/LayoutConstraint.h"
#include "platform/appkit/Pasteboard.h"
#include "platform/appkit/SavePanel.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/TableHeaderView.h"
#include "platform/appkit/TableView.h"
#include "platform/appkit/Text.h"
#include "platform/appkit/TextView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/RunLoop.h"
#include "platform/runtime/ClassBuilder.h"

namespace {

using namespace appkit;

// Tells whether a coordinate of any point in the path is not a number. An infinite coordinate is
// not reported.
bool hasNaN(const BezierPath& path) {
    for (const auto& e : path.elements())
        for (const auto& p : e.points)
            if (std::isnan(p.x) || std::isnan(p.y)) return true;
    return false;
}

TEST(BezierPathTest, TangentArcsRoundCornersAndDegenerateOnesAreLines) {
    // From (0, 0) round the corner (10, 0) towards (10, 10) with radius 2: a line to (8, 0), then a
    // quarter circle to (10, 2).
    BezierPath path;
    path.moveTo({0, 0});
    path.appendArcFromPoint({10, 0}, {10, 10}, 2);
    // The move, the line up to the arc, and the arc as a single curve.
    ASSERT_EQ(path.elementCount(), 3u);
    EXPECT_EQ(path.elements()[1].type, PathElementType::LineTo);
    // At a right-angled corner the arc touches each side one radius away from the corner: 2 before
    // (10, 0) is (8, 0), and 2 beyond it towards (10, 10) is (10, 2).
    EXPECT_EQ(path.elements()[1].points[0], (Point{8, 0}));
    EXPECT_EQ(path.elements()[2].type, PathElementType::CurveTo);
    EXPECT_NEAR(path.currentPoint().x, 10, 1e-9);
    EXPECT_NEAR(path.currentPoint().y, 2, 1e-9);

    // Zero, negative and non-finite radii, and collinear or coincident points: a line to the corner.
    struct Case {
        Point p1, p2;
        double radius;
    };
    // The first four spoil only the radius. The others keep it at 2 and spoil the points: straight
    // on, doubling back, a corner equal to the current point, and two equal points.
    const Case degenerate[] = {
        {{10, 0}, {10, 10}, 0}, {{10, 0}, {10, 10}, -3}, {{10, 0}, {10, 10}, NAN}, {{10, 0}, {10, 10}, INFINITY},
        {{10, 0}, {20, 0}, 2},  {{10, 0}, {5, 0}, 2},    {{0, 0}, {10, 10}, 2},    {{10, 0}, {10, 0}, 2},
    };
    for (const auto& c : degenerate) {
        BezierPath p;
        p.moveTo({0, 0});
        p.appendArcFromPoint(c.p1, c.p2, c.radius);
        ASSERT_EQ(p.elementCount(), 2u) << c.radius;
        EXPECT_EQ(p.elements()[1].type, PathElementType::LineTo);
        // Compared exactly, since the line must end on the given corner itself and not on a
        // calculated point near it.
        EXPECT_EQ(p.currentPoint(), c.p1);
        EXPECT_FALSE(hasNaN(p));
    }
}

TEST(BezierPathTest, CentreArcsRunCounterClockwiseUnlessTold) {
    BezierPath path;
    // Counter-clockwise, the angle rises from 270 through 360 to 90. The arc therefore starts at
    // (0, -10), passes (10, 0) and ends at (0, 10).
    path.appendArcWithCenter({0, 0}, 10, 270, 90);  // the right half, through angle 0
    EXPECT_NEAR(path.elements().front().points[0].y, -10, 1e-9);
    EXPECT_NEAR(path.currentPoint().y, 10, 1e-9);
    EXPECT_NEAR(path.bounds().maxX(), 10, 0.05);
    BezierPath clockwise;
    // The same two angles run the other way, through 180, so the arc reaches x = -10 instead.
    clockwise.appendArcWithCenter({0, 0}, 10, 270, 90, true);  // the left half
    EXPECT_NEAR(clockwise.bounds().minX(), -10, 0.05);
    EXPECT_TRUE(BezierPath::ovalInRect(makeRect(0, 0, 10, 10)).containsPoint({5, 5}));
    // Inside the rectangle but outside the oval: the point is about 6.4 from the centre (5, 5),
    // and the radius is 5.
    EXPECT_FALSE(BezierPath::ovalInRect(makeRect(0, 0, 10, 10)).containsPoint({0.5, 0.5}));
}

TEST(TextTest, BundledFontsMeasureTheSameEverywhere) {
    // DejaVu Sans Mono advances 0.602 em per character: 11-point Menlo is 6.62 points a character.
    Size mono = sizeOfString("0123456789", Font::fontWithName("Menlo", 11));
    // Ten characters of 0.602 times 11 points each make 66.2.
    EXPECT_NEAR(mono.width, 66.2, 0.2);
    Size sans = sizeOfString("0123456789", Font::systemFontOfSize(13));
    EXPECT_NEAR(sans.width, 82.7, 0.5);
    EXPECT_GT(Font::systemFontOfSize(13).lineHeight(), 13);

    // Attachments take their cell's size and sit on the baseline, offset as the cell says.
    class Cell : public TextAttachmentCell {
    public:
        Size cellSize() const override { return {20, 8}; }
        Point cellBaselineOffset() const override { return {0, -2}; }
    };
    // The units are "a" at 0, "b" at 1, the attachment at 2, the emoji at 3 and 4, and "c" at 5.
    // The ranges and indexes below rely on this.
    AttributedString text("ab");
    text.append(AttributedString::attachment(std::make_shared<TextAttachment>(std::make_shared<Cell>())));
    text.append(AttributedString("😀c"));
    EXPECT_EQ(text.length(), 6u) << "UTF-16 units: the emoji counts two";
    EXPECT_EQ(text.attributedSubstring({2, 1}).runs().front().attachment != nullptr, true);
    EXPECT_EQ(text.attributedSubstring({3, 1}).string(), "") << "half a surrogate pair is no character";
    TextLayout layout(text);
    Rect a = layout.rectForCharacterAtIndex(1), cell = layout.rectForCharacterAtIndex(2);
    // The attachment starts exactly where "b" ends, with no gap between them.
    EXPECT_NEAR(cell.origin.x - a.origin.x, a.size.width, 0.01);
    EXPECT_NEAR(cell.size.width, 20, 0.01);
}

// A truncating line ends in an ellipsis within its width; one too narrow for the ellipsis shows
// nothing rather than run past it.
TEST(TextTest, TruncatedLinesEndWithinTheirWidth) {
    TextAttributes a;
    a.font = Font::systemFontOfSize(13);
    ParagraphStyle truncating;
    truncating.lineBreakMode = LineBreakMode::TruncatingTail;
    a.paragraphStyle = truncating;
    const AttributedString text("Lunch with Ana  Dec 15, 2026, 12:30 PM", a);
    // Makes sure the text is wider than the widest limit tried below; otherwise nothing would be
    // cut.
    ASSERT_GT(TextLayout(text).size().width, 100);
    for (double width : {100.0, 30.0, 12.0, 5.0, 1.0}) {
        TextLayout cut(text, width);
        EXPECT_LE(cut.size().width, width + 0.5) << width;
        EXPECT_EQ(cut.lineCount(), 1) << width;
    }
    EXPECT_GT(TextLayout(text, 30).size().width, 0) << "room for a letter and the ellipsis";
    // At 5 points even the ellipsis does not fit, so the width is exactly 0. The loop above would
    // also accept a small overrun.
    EXPECT_EQ(TextLayout(text, 5).size().width, 0);
}

TEST(TextTest, TextViewSelectsEditsAndAnswersLayoutQueries) {
    auto view = TextView::make(makeRect(0, 0, 200, 50));
    view->setFont(Font::fontWithName("Menlo", 11));
    view->setString("hello world");
    // In order these cover 0 to 5, 3 to 7 and 6 to 11. The middle one bridges the other two, which
    // leaves a single range of 11.
    view->setSelectedRanges({{6, 5}, {0, 5}, {3, 4}});
    EXPECT_EQ(view->selectedRanges(), (std::vector<Range>{{0, 11}})) << "overlaps merge";
    // Here a gap remains from 2 to 6, so both ranges are kept and only their order changes.
    view->setSelectedRanges({{6, 5}, {0, 2}});
    EXPECT_EQ(view->selectedRanges(), (std::vector<Range>{{0, 2}, {6, 5}})) << "sorted";
    // A length of 0 is an insertion point, here just after "hello".
    view->setSelectedRange({5, 0});
    view->insertText(",");
    EXPECT_EQ(view->string(), "hello, world");
    view->setMarkedText("ü", {1, 0});
    EXPECT_TRUE(view->hasMarkedText());
    // Marked text is provisional, so the insertion replaces the "ü" instead of following it.
    view->insertText("ö");
    EXPECT_EQ(view->string(), "hello,ö world");
    EXPECT_FALSE(view->hasMarkedText());
    // Removes the "ö" as one character, although it takes two bytes in the UTF-8 string.
    view->handleCommand("deleteBackward:");
    EXPECT_EQ(view->string(), "hello, world");
    // Character 3 starts 3 advances (plus the line padding) in.
    Rect r = view->rectForCharacterRange({3, 1});
    EXPECT_NEAR(r.origin.x, 5 + 3 * 6.62, 0.2);
    // Two points right of the middle of character 3 is nearer to its far edge, so the answer is
    // the position after it, 4.
    EXPECT_EQ(view->characterIndexForPoint({r.midX() + 2, r.midY()}), 4u);

    // In a scroll view, lines wrap at the width and the view grows; scrolling reveals the end.
    auto scroll = ScrollView::make(makeRect(0, 0, 215, 60));
    scroll->setHasVerticalScroller(true);
    auto text = TextView::make(makeRect(0, 0, 200, 60));
    // Keeps the text view at least as high as the scroll view when there is little text.
    text->setMinSize({0, 60});
    text->setAutoresizingMask(ViewWidthSizable);
    scroll->setDocumentView(text);
    std::string many;
    for (int i = 0; i < 20; ++i) many += "line " + std::to_string(i) + "\n";
    text->setString(many);
    EXPECT_GT(text->frame().size.height, 200);
    // An empty range at the very end of the text, which must be brought into sight although it has
    // no width.
    text->scrollRangeToVisible({text->length(), 0});
    Rect visible = scroll->documentVisibleRect();
    // The lower edge of the visible part lies at the full height of the text, give or take about a
    // line.
    EXPECT_NEAR(visible.maxY(), text->frame().size.height, 20);
}

TEST(TableTest, RowsAre17HighWith2BetweenThem) {
    auto table = TableView::make(makeRect(0, 0, 200, 100));
    table->numberOfRows = [] { return 5L; };
    table->reloadData();
    // Each row takes 17 and a gap of 2, so row 2 starts at 2 * 19 = 38 and its rectangle is 19
    // high, gap included.
    EXPECT_EQ(table->rectOfRow(2), makeRect(0, 38, 200, 19));
    // Five rows of 19; the height of 100 the table was made with is given up.
    EXPECT_EQ(table->frame().size.height, 95);
    EXPECT_EQ(table->rowAtPoint({5, 40}), 2);
    // The last row ends at 95, so a point at 96 belongs to no row.
    EXPECT_EQ(table->rowAtPoint({5, 96}), -1);
}

// Rows of their own heights: placed one below the other, drawn at their height, found by point,
// and a height change animates through steps to the new height, moving the rows below.
TEST(TableTest, RowsOfTheirOwnHeightsAreDrawnAndAnimated) {
    auto table = TableView::make(makeRect(0, 0, 100, 100));
    std::vector<double> heights{17, 40, 17};
    table->numberOfRows = [] { return 3L; };
    // Reads the vector by reference, so the height changed further down is what the table gets
    // when it asks again.
    table->heightOfRow = [&](long row) { return heights[static_cast<size_t>(row)]; };
    table->addTableColumn({"a", "A", 96});
    table->reloadData();
    // Every height grows by the gap of 2: row 0 takes 19, row 1 takes 42 and ends at 61, row 2
    // takes 19 and ends at 80.
    EXPECT_EQ(table->rectOfRow(1), makeRect(0, 19, 100, 42));
    EXPECT_EQ(table->rectOfRow(2), makeRect(0, 61, 100, 19));
    EXPECT_EQ(table->frame().size.height, 80);
    EXPECT_EQ(table->rowAtPoint({5, 60}), 1);
    EXPECT_EQ(table->rowAtPoint({5, 62}), 2);
    // From 20 to 65 the rectangle touches rows 1 and 2. The pair holds the first row and the one
    // after the last.
    EXPECT_EQ(table->rowsInRect(makeRect(0, 20, 10, 45)), (std::pair<long, long>{1, 3}));

    // Row 1 is filled over its whole height; the cell drawer gets the tall rectangle.
    std::vector<Rect> cells;
    table->cellDrawer = [&](const TableColumn&, long row, const Rect& cell) {
        cells.push_back(cell);
        // Only the tall row is painted, so the colour of a pixel tells which row it belongs to.
        if (row == 1) GraphicsContext::current()->fillRect(cell, Color::calibratedRGB(1, 0, 0));
    };
    // Rendering the view calls the drawer once for each of the three rows, as there is one column.
    auto image = table->imageOfView();
    ASSERT_EQ(cells.size(), 3u);
    // The cell is 40 high and not 42, because the gap between rows is not part of it.
    EXPECT_EQ(cells[1].size.height, 40);
    // The table counts from the top and the image from the bottom. At a height of 80, table y 55
    // is image row 25, inside row 1, while y 70 is image row 10, inside row 2.
    EXPECT_EQ(image->pixelAt(50, 80 - 55).red, 255) << "near the bottom of the tall row";
    EXPECT_NE(image->pixelAt(50, 80 - 70), image->pixelAt(50, 80 - 55)) << "row 2 below it is not";

    heights[0] = 57;
    std::vector<double> seen;
    // The table does not watch the heights; it has to be told which rows have changed.
    table->noteHeightOfRowsWithIndexesChanged({0});
    EXPECT_TRUE(table->isAnimatingRowHeights());
    while (table->isAnimatingRowHeights()) {
        // The animation moves on only while the run loop runs. One pass makes one step, which is
        // why the number of samples must equal the number of steps.
        ns::RunLoop::main().runOnce(0);
        // Taking off the gap of 2 leaves the row's own height, comparable with 17 and 57.
        seen.push_back(table->rectOfRow(0).size.height - 2);
    }
    ASSERT_EQ(seen.size(), static_cast<size_t>(TableView::kHeightAnimationSteps));
    // The first step must already have left 17 without having reached 57, so the change is no
    // single jump.
    EXPECT_GT(seen.front(), 17);
    EXPECT_LT(seen.front(), 57);
    EXPECT_EQ(seen.back(), 57);
    EXPECT_EQ(table->rectOfRow(1).origin.y, 59) << "the rows below moved down";
    // 59 for the grown row, 42 and 19 for the others.
    EXPECT_EQ(table->frame().size.height, 120);
}

// View-based rows: the rows in sight get views from the delegate, over the cell's rectangle; rows
// scrolled out of sight lose theirs, and a reloaded row gets a new one.
TEST(TableTest, RowsInSightShowTheDelegatesViews) {
    auto scroll = ScrollView::make(makeRect(0, 0, 100, 40));
    auto table = TableView::make(makeRect(0, 0, 100, 0));
    table->numberOfRows = [] { return 10L; };
    table->addTableColumn({"a", "A", 96});
    int made = 0;
    table->viewForRow = [&](const TableColumn&, long row) {
        // Counts each view asked for, so views made for rows out of sight would show in the total.
        ++made;
        auto v = View::make();
        v->setTag(row);
        return v;
    };
    scroll->setDocumentView(table);
    table->reloadData();
    table->tileRowViews();
    // Rows start at 0, 19 and 38, so the third still shows its first 2 points.
    EXPECT_EQ(made, 3) << "rows 0 to 2 cover the 40 points in sight";
    auto second = table->viewAtColumn(0, 1, false);
    ASSERT_TRUE(second);
    // Row 1 starts at 19 and its cell lies half a gap in: 1 point down gives y = 20, and the 17 is
    // the height without the gap.
    EXPECT_EQ(second->superview()->frame(), makeRect(1.5, 20, 96, 17));
    // The delegate's view fills its parent, so its own frame starts at zero.
    EXPECT_EQ(second->frame(), makeRect(0, 0, 96, 17));
    // The last argument asks for a view to be made if there is none, but that does not apply to
    // row 5, which starts at 95.
    EXPECT_FALSE(table->viewAtColumn(0, 5, true)) << "out of sight: no view is made";
    // Brings the start of row 5, 5 * 19 = 95, to the top edge.
    scroll->contentView()->scrollToPoint({0, 95});
    table->tileRowViews();
    EXPECT_FALSE(table->viewAtColumn(0, 1, false));
    EXPECT_TRUE(table->viewAtColumn(0, 5, false));
    EXPECT_EQ(second->superview(), nullptr) << "a row that left the view leaves the table";
    // Holding on to the old view also keeps its address in use, so a new view cannot pass for it
    // in the comparison below.
    auto fifth = table->viewAtColumn(0, 5, false);
    table->reloadRows({5});
    table->tileRowViews();
    EXPECT_NE(table->viewAtColumn(0, 5, false), fifth);
}

TEST(DrawingTest, ViewsRenderWithFlippingGradientsAndText) {
    class Painter : public View {
    public:
        using View::View;
        void drawRect(const Rect&) override {
            auto* c = GraphicsContext::current();
            c->fillRect(makeRect(0, 0, 10, 10), Color::calibratedRGB(1, 0, 0));  // the top-left when flipped
            // At angle 0 the gradient runs from left to right, black at x = 20 and white at x =
            // 40.
            Gradient(Color::blackColor(), Color::whiteColor()).drawInRect(makeRect(20, 0, 20, 10), 0);
            TextAttributes a;
            a.font = Font::systemFontOfSize(12);
            c->drawString(AttributedString("W", a), Point{0, 20});
        }
    };
    static objc::Class cls =
        objc::ClassBuilder("AppkitTestPainter", View::cls()).instancesAre<Painter>().registerClass();
    auto view = objc::createInstance<Painter>(cls);
    view->setFrame(makeRect(0, 0, 40, 40));
    view->setFlipped(true);
    auto image = view->imageOfView();
    // The image is 40 high and counts from the bottom, so its row 37 is y = 2 in the flipped view.
    EXPECT_EQ(image->pixelAt(2, 37), (Pixel{255, 0, 0, 255})) << "flipped: y = 0 is the top row";
    EXPECT_LT(image->pixelAt(21, 35).red, 40);
    EXPECT_GT(image->pixelAt(38, 35).red, 215);
    // Image rows 0 to 19 are y = 20 to 39 of the view. Counting solid pixels there shows that the
    // letter was drawn without depending on its exact shape.
    int dark = 0;
    for (int x = 0; x < 14; ++x)
        for (int y = 0; y < 20; ++y) dark += image->pixelAt(x, y).alpha > 128;
    EXPECT_GT(dark, 10) << "the W was drawn below y = 20 of the flipped view";
}

TEST(LayoutTest, PrioritiesNeverTradeAHigherForALower) {
    auto root = View::make(makeRect(0, 0, 300, 100));
    auto a = View::make(makeRect(0, 0, 10, 10));
    // Otherwise the frame of 10 by 10 would itself become constraints and compete with those set
    // below.
    a->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(a);
    auto wide = widthAnchor(a).constraintEqualToConstant(250);
    wide->setPriority(500);
    // Many weak wishes for a narrow view: together they would outweigh one stronger wish if the
    // levels were added up.
    std::vector<std::shared_ptr<LayoutConstraint>> weak;
    // Ten wishes at 499 add up to 4990, far above 500, yet the single stronger one must decide.
    for (int i = 0; i < 10; ++i) {
        weak.push_back(widthAnchor(a).constraintEqualToConstant(50));
        weak.back()->setPriority(499);
    }
    LayoutConstraint::activateConstraints(
        {leadingAnchor(a).constraintEqualToAnchor(leadingAnchor(root), 10),
         topAnchor(a).constraintEqualToAnchor(topAnchor(root), 5), heightAnchor(a).constraintEqualToConstant(20),
         trailingAnchor(a).constraintLessThanOrEqualToAnchor(trailingAnchor(root), -20), wide});
    LayoutConstraint::activateConstraints(weak);
    LayoutEngine::layout(*root);
    // Between the margins there is room for 300 - 10 - 20 = 270, so the wished 250 fits. The y is
    // 100 - 5 - 20 = 75.
    EXPECT_EQ(a->frame(), makeRect(10, 75, 250, 20)) << "top 5 counts down from the top edge";
    root->setFrameSize({200, 100});
    LayoutEngine::layout(*root);
    // Now only 200 - 10 - 20 = 170 is left, and a wish at 500 gives way to a required limit.
    EXPECT_EQ(a->frame().size.width, 170) << "the required trailing bound wins";
    EXPECT_EQ(wide->equationDescription().find(".width == 250 @500") != std::string::npos, true)
        << wide->equationDescription();

    // Intrinsic sizes: compression resistance (750) beats a 500 wish; hugging (250) loses to it.
    auto button = Button::make(ButtonType::MomentaryPushIn, "A long title");
    button->setTranslatesAutoresizingMaskIntoConstraints(false);
    root->addSubview(button);
    // Asked from the button rather than written as a number, since it depends on the title's font.
    double natural = button->intrinsicContentSize().width;
    auto squeeze = widthAnchor(button).constraintEqualToConstant(10);
    squeeze->setPriority(500);
    LayoutConstraint::activateConstraints({squeeze, leadingAnchor(button).constraintEqualToAnchor(leadingAnchor(root)),
                                           bottomAnchor(button).constraintEqualToAnchor(bottomAnchor(root))});
    LayoutEngine::layout(*root);
    EXPECT_EQ(button->frame().size.width, natural);
    EXPECT_EQ(button->frame().size.height, 21);
    // The constraint stays active and only its constant changes; the frame follows at the next
    // layout. Nothing ties the button's trailing edge, so 400 may reach beyond the root's 200.
    squeeze->setConstant(400);
    LayoutEngine::layout(*root);
    EXPECT_EQ(button->frame().size.width, 400);
}

TEST(PasteboardTest, TypesInDeclaredOrderAndOnlyDeclaredOnes) {
    auto& pb = Pasteboard::withName("test");
    // The count is compared with its earlier value, so the test does not depend on it starting at
    // zero.
    long before = pb.changeCount();
    // A type declared twice is listed once, at its first place, and the whole declaration raises
    // the change count by one.
    EXPECT_EQ(pb.declareTypes({PasteboardTypeTabularText, PasteboardTypeString, PasteboardTypeString}, nullptr),
              before + 1);
    EXPECT_EQ(pb.types(), (std::vector<std::string>{PasteboardTypeTabularText, PasteboardTypeString}));
    EXPECT_TRUE(pb.setString("a\tb", PasteboardTypeTabularText));
    EXPECT_FALSE(pb.setString("x", PasteboardTypeHTML)) << "not declared";
    EXPECT_TRUE(pb.setPropertyList(ns::Value(ns::Array{ns::Value("x"), ns::Value(int64_t{2})}), PasteboardTypeString));
    EXPECT_EQ(pb.stringForType(PasteboardTypeTabularText), "a\tb");
    EXPECT_EQ(pb.propertyListForType(PasteboardTypeString)->asArray().size(), 2u);
    // HTML is asked for first but is not on the pasteboard, so the next type in the list is the
    // answer.
    EXPECT_EQ(pb.availableTypeFromArray({PasteboardTypeHTML, PasteboardTypeString}), PasteboardTypeString);
    pb.clearContents();
    EXPECT_TRUE(pb.types().empty());
}

TEST(SavePanelTest, SheetAnswersOnTheNextTurnWithTheAllowedExtension) {
    auto window = Window::make(makeRect(0, 0, 300, 200));
    auto panel = SavePanel::savePanel();
    panel->setAllowedFileTypes({"log"});
    panel->setNameFieldStringValue("Pellmar.log");
    std::string seenName;
    // Plays the person at the panel: it notes the suggested name and answers with a path that has
    // no extension, so that the panel must add one.
    SavePanel::setAnswerHandler([&](const SavePanel& p) -> std::optional<std::string> {
        seenName = p.nameFieldStringValue();
        return "/tmp/chosen";
    });
    // Stands for "not answered yet", so a completion handler called too early would be noticed.
    long result = -5;
    panel->beginSheetModalForWindow(window, [&](long r) { result = r; });
    EXPECT_EQ(result, -5) << "a person answers later";
    EXPECT_EQ(window->attachedSheet(), panel);
    // Lets the queued answer through; the handler above and the completion run in here.
    ns::RunLoop::main().runUntilIdle();
    // The handler refers to a local string and is set for all panels, so it is taken away once the
    // answer is in. The panel run at the end then finds nobody to answer.
    SavePanel::setAnswerHandler(nullptr);
    EXPECT_EQ(result, ModalResponseOK);
    EXPECT_EQ(seenName, "Pellmar.log");
    EXPECT_EQ(panel->URL(), "/tmp/chosen.log");
    EXPECT_EQ(SavePanel::savePanel()->runModal(), ModalResponseCancel) << "no user: cancelled";
}

// The header sits over the rows in the scroll view (the rows give it its height, and take it back
// while it is hidden) and draws the sort triangle only in the marked column, pointing the sort's way.
TEST(TableTest, HeaderSitsOverTheRowsAndShowsTheSortTriangle) {
    auto scroll = ScrollView::make(makeRect(0, 0, 200, 100));
    auto table = TableView::make(makeRect(0, 0, 200, 0));
    table->numberOfRows = [] { return 10L; };
    table->addTableColumn({"a", "A", 96});
    table->addTableColumn({"b", "B", 96});
    table->reloadData();
    auto header = TableHeaderView::make();
    table->setHeaderView(header);
    scroll->setDocumentView(table);
    // The header was given to the table, yet it hangs in the scroll view, where scrolling the rows
    // does not carry it along.
    EXPECT_EQ(header->superview(), scroll);
    // The scroll view counts from the bottom, so the header's strip at the top starts at 100 less
    // its height.
    EXPECT_EQ(header->frame(), makeRect(0, 100 - TableHeaderView::kHeight, 200, TableHeaderView::kHeight));
    EXPECT_EQ(scroll->contentSize().height, 100 - TableHeaderView::kHeight);
    // A column of 96 takes up 99 with its spacing, so the second one starts at 99.
    EXPECT_EQ(header->headerRectOfColumn(1), makeRect(99, 0, 99, TableHeaderView::kHeight));

    // The dark pixels at the right end of a column's header: the widths of their top and bottom rows.
    auto triangle = [&](long column) {
        auto image = header->imageOfView();
        const Rect r = header->headerRectOfColumn(column);
        std::vector<int> widths;
        // Image rows count from the bottom, so going downwards puts the top row of the triangle
        // first in the list.
        for (int y = static_cast<int>(TableHeaderView::kHeight) - 1; y >= 0; --y) {
            int width = 0;
            // Looks only at the 12 pixel columns near the right end, where the triangle is drawn,
            // and so keeps clear of the title.
            for (int x = static_cast<int>(r.maxX()) - 14; x < static_cast<int>(r.maxX()) - 2; ++x)
                width += image->pixelAt(x, y).red < 150;
            // Rows without dark pixels are left out, so the first and last entries are the
            // triangle's own edges.
            if (width > 0) widths.push_back(width);
        }
        return widths.empty() ? std::pair<int, int>{0, 0} : std::pair<int, int>{widths.front(), widths.back()};
    };
    EXPECT_EQ(triangle(1), (std::pair<int, int>{0, 0})) << "no sort marked";
    table->setIndicatorImage(DescendingSortIndicator, "b");
    EXPECT_EQ(table->indicatorImageInTableColumn("b"), DescendingSortIndicator);
    auto [top, bottom] = triangle(1);
    EXPECT_GT(top, bottom) << "descending: the wide side up, the tip down";
    // The mark on "b" must not appear in the other column.
    EXPECT_EQ(triangle(0), (std::pair<int, int>{0, 0}));
    table->setIndicatorImage(AscendingSortIndicator, "b");
    std::tie(top, bottom) = triangle(1);
    EXPECT_LT(top, bottom) << "ascending: the tip up";
    table->setIndicatorImage("", "b");
    EXPECT_EQ(triangle(1), (std::pair<int, int>{0, 0}));

    table->setHeaderHidden(true);
    // While hidden, the header takes no room and the rows get the full 100 back.
    EXPECT_EQ(scroll->contentSize().height, 100);
    table->setHeaderHidden(false);
    EXPECT_EQ(scroll->contentSize().height, 100 - TableHeaderView::kHeight);
    table->setHeaderView(nullptr);
    EXPECT_FALSE(header->superview());
    EXPECT_EQ(scroll->contentSize().height, 100);
}

// The platform's add and remove glyphs exist by name; an image-only button shows its image
// instead of its title, an image-left one both.
TEST(DrawingTest, ButtonsShowThePlatformsTemplateGlyphs) {
    auto add = Image::imageNamed("NSAddTemplate"), remove = Image::imageNamed("NSRemoveTemplate");
    ASSERT_TRUE(add && remove);
    EXPECT_EQ(Image::imageNamed("NSAddTemplate"), add) << "one image per name";
    EXPECT_EQ(add->name(), "NSAddTemplate");
    const Pixel black{0, 0, 0, 255}, clear{0, 0, 0, 0};
    // Row 1 lies below the horizontal bar, which is at row 4, so only a glyph with an upright has
    // a pixel here.
    EXPECT_EQ(add->pixelAt(4, 1), black) << "the plus has its upright";
    EXPECT_EQ(remove->pixelAt(4, 1), clear) << "the minus has none";
    EXPECT_EQ(remove->pixelAt(1, 4), black);

    // Renders a fresh button of 100 by 30 each time. It has no border, so a painted pixel must
    // come from the title or the image.
    auto drawn = [&](std::shared_ptr<Image> image, ImagePosition position) {
        auto button = Button::make(ButtonType::MomentaryPushIn, "WWW");
        button->setFrame(makeRect(0, 0, 100, 30));
        button->setBordered(false);
        button->setImage(std::move(image));
        button->setImagePosition(position);
        return button->imageOfView();
    };
    // Tells whether anything is painted in the columns from the first up to, but not including,
    // the second, over the full height of 30.
    auto inked = [](const std::shared_ptr<Image>& image, int fromX, int toX) {
        for (int x = fromX; x < toX; ++x)
            for (int y = 0; y < 30; ++y)
                if (image->pixelAt(x, y).alpha > 0) return true;
        return false;
    };
    const auto titleOnly = drawn(nullptr, ImagePosition::NoImage);
    // Fixes where the title alone appears, in the middle and not near the edges; the cases below
    // are judged against this.
    ASSERT_TRUE(inked(titleOnly, 35, 65));
    ASSERT_FALSE(inked(titleOnly, 0, 25) || inked(titleOnly, 75, 100)) << "the title is centred";
    // No image position: the title alone, as without an image.
    const auto none = drawn(add, ImagePosition::NoImage);
    for (int x = 0; x < 100; x += 3)
        for (int y = 0; y < 30; y += 3) EXPECT_EQ(none->pixelAt(x, y), titleOnly->pixelAt(x, y)) << x << "," << y;
    // Image only: the plus centred (its upright in columns 49 and 50), no title.
    const auto only = drawn(add, ImagePosition::ImageOnly);
    EXPECT_EQ(only->pixelAt(49, 12), black);
    // The title alone was found to paint between 35 and 65. Empty columns on both sides of the
    // plus therefore show that it is gone.
    EXPECT_FALSE(inked(only, 0, 46));
    EXPECT_FALSE(inked(only, 54, 100));
    // Image left: the plus at the left edge, the title after it.
    const auto left = drawn(add, ImagePosition::ImageLeft);
    EXPECT_EQ(left->pixelAt(7, 12), black);
    EXPECT_TRUE(inked(left, 40, 52)) << "the title moved right by the image";
}

TEST(DrawingTest, APressedButtonShowsWhatItsCellHighlightsBy) {
    // The three looks a button can have below: its plain face, the coloured highlight, and a
    // darker grey. When the mask holds both flags, a press shows the highlight and not the grey.
    enum Face { White, Lit, PushedIn };
    struct Case {
        uint64_t mask;
        bool pressed;
        Face face;
    } cases[] = {
        {CellPushIn | CellChangeGray, false, White},
        {CellPushIn | CellChangeGray, true, Lit},
        {CellPushIn, false, White},
        {CellPushIn, true, PushedIn},
        {CellNoMask, true, White},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mask) + (c.pressed ? " pressed" : ""));
        auto button = Button::make(ButtonType::MomentaryPushIn, "");
        button->setFrame(makeRect(0, 0, 60, 30));
        button->setHighlightsBy(c.mask);
        button->setHighlighted(c.pressed);
        // The middle of the button. The title is empty, so this pixel shows the face and not a
        // letter.
        const Pixel p = button->imageOfView()->pixelAt(30, 15);
        switch (c.face) {
            case White:
                EXPECT_EQ(p, (Pixel{255, 255, 255, 255}));
                break;
            case Lit:
                // A range instead of exact values: the highlight only has to be clearly blue.
                EXPECT_GT(p.blue, p.red + 100);
                break;
            case PushedIn:
                // Equal parts of red, green and blue make a neutral grey, darker than the white
                // face but not dark.
                EXPECT_TRUE(p.red == p.green && p.green == p.blue && p.red < 230 && p.red > 150) << int(p.red);
                break;
        }
    }
}

}  // namespace
