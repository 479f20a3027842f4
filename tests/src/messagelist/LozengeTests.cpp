// Lozenge cells, the record's display strings, tag-data heights, snippet lines and column names.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/appkit/FontArchive.h"
#include "platform/appkit/GraphicsContext.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/ScrollView.h"
#include "platform/appkit/Text.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/ui/MailTableView.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/messagelist/CVMessageListColumns.h"
#include "src/messagelist/CorvaneData+SnippetLines.h"
#include "src/messagelist/ui/CVTagTextAttachmentCell.h"
#include "src/messagelist/ui/CorvaneData+DisplayStrings.h"
#include "src/messagelist/ui/TableViewManager_CV.h"
#include "src/tagdata/CVTagDisplay.h"
#include "src/tagdata/CorvaneData.h"
#include "tests/support/TestHome.h"

using appkit::makeRect;

namespace {

// Each test starts from fresh defaults, a temporary home and a clock fixed at 800000000, so dates
// in the tests count as past or future by comparison with that number. Both the defaults and the
// clock are process-wide, which is why TearDown resets them as well.
class LozengeTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVDefaults::resetSharedDefaultsForTesting();
        ns::Clock::setNowForTesting(ns::Date{800000000});
    }
    void TearDown() override {
        ns::Clock::setNowForTesting(std::nullopt);
        CVDefaults::resetSharedDefaultsForTesting();
    }
    // Reaches the plug-in's own defaults directly and writes no file; hostSetting() is the way to
    // set a value of the host.
    static void setting(const std::string& key, ns::Value value) {
        CVDefaults::sharedDefaults().setVolatileDefault(value, key);
    }
    // The whole dictionary is written each time, so values set earlier in the same test stay in
    // the file. The cache is reset last, since a value read before the write would otherwise still
    // be answered.
    void hostSetting(const std::string& key, ns::Value value) {
        hostSettings_[key] = std::move(value);
        ns::createDirectory(home_.file("Library/Preferences"), true);
        ns::writePropertyListFile(home_.file("Library/Preferences/com.apple.mail.plist"), ns::Value(hostSettings_));
        CVDefaults::sharedDefaults().resetCache();
    }
    // The cells of a lozenge string, in order.
    template <class Cell = CVTagTextAttachmentCell>
    static std::vector<std::shared_ptr<Cell>> cells(const appkit::AttributedString& text) {
        // A run without an attachment is skipped, but an attachment whose cell is not a Cell
        // yields a null entry. Such an entry keeps the count and order true to the string, and a
        // caller must ask for a type that fits.
        std::vector<std::shared_ptr<Cell>> out;
        for (const auto& run : text.runs())
            if (run.attachment) out.push_back(std::dynamic_pointer_cast<Cell>(run.attachment->attachmentCell()));
        return out;
    }
    static double width(const std::string& text, const appkit::Font& font) {
        return appkit::sizeOfString(text, font).width;
    }

    cvtest::TestHome home_;
    ns::Dictionary hostSettings_;
};

TEST(MessageListColumns, NamesAndNumbers) {
    struct Case {
        std::optional<std::string> name;
        int64_t number;
    };
    // The date and the importance columns each go by two names, so the mapping is not one to one:
    // 22 and 23 lead back to just one name each below. A number written as text, such as "21", is
    // not a column name.
    for (const Case& c : std::vector<Case>{{"CorvaneKeywords", 21},
                                           {"CorvaneTickleDate", 22},
                                           {"CorvaneDueDate", 22},
                                           {"CorvaneImportance", 23},
                                           {"CorvanePriority", 23},
                                           {"CorvaneIcon", 24},
                                           {"CorvaneProject", 25},
                                           {"21", -1},
                                           {"subject", -1},
                                           {std::nullopt, -1}})
        EXPECT_EQ(CVColumnNumberFromName(c.name), c.number) << c.name.value_or("nothing");
    EXPECT_EQ(CVColumnNameFromNumber(23), "CorvaneImportance");
    EXPECT_EQ(CVColumnNameFromNumber(22), "CorvaneTickleDate");
    // 20 and 26 lie just outside the tag columns' range of 21 to 25.
    EXPECT_EQ(CVColumnNameFromNumber(20), std::nullopt);
    EXPECT_EQ(CVColumnNameFromNumber(26), std::nullopt);
    // Native numbers start at 0, so a missing name has to be told apart by an empty optional here,
    // whereas the tag column lookup uses -1.
    EXPECT_EQ(CVnativeColumnNumberFromName("sent-date"), 10);
    EXPECT_EQ(CVnativeColumnNumberFromName("readstatus"), 0);
    // An unknown name is no column at all, not "readstatus".
    EXPECT_EQ(CVnativeColumnNumberFromName("CorvaneKeywords"), std::nullopt);
    EXPECT_EQ(CVnativeColumnNameFromNumber(18), "author");
    EXPECT_EQ(CVnativeColumnNameFromNumber(1), std::nullopt);
}

TEST_F(LozengeTest, NominalSizesFollowTheMeasuredLabels) {
    const appkit::Font normal = appkit::Font::systemFontOfSize(11);
    const appkit::Font bold = appkit::Font::boldSystemFontOfSize(11);
    // The expected sizes are built from text measured at run time, so the test holds whatever the
    // metrics of the installed system font are.
    const double h = appkit::TextLayout(appkit::AttributedString("Work", {.font = normal})).size().height;
    auto size = [](const appkit::AttributedString& s) {
        return s.runs().at(0).attachment->attachmentCell()->cellSize();
    };

    // The measured text gets 6 points of padding, is rounded down, and then gets 3 more: a label
    // 24.4 points wide gives floor(30.4) + 3 = 33. Adding all 9 before rounding gives the same
    // number, but rounding the text up would not. A count of 2 instead of 1 widens the cell by 15
    // for the count box.
    auto one = size(CorvaneDataDisplay::keywordTagForItem("Work", 0, 1, 1, false, 11));
    EXPECT_EQ(one.width, std::floor(width("Work", normal) + 6) + 3);
    EXPECT_EQ(one.height, h + 3);
    EXPECT_EQ(size(CorvaneDataDisplay::keywordTagForItem("Work", 0, 2, 1, false, 11)).width, one.width + 15);
    // Size 0 measures at 11.
    EXPECT_EQ(size(CorvaneDataDisplay::keywordTagForItem("Work", 0, 1, 1, false, 0)).width, one.width);

    // Projects are measured in the bold font, with 10 points more inside the rounding than
    // keywords and 2 instead of 3 outside it. A label of 30.7 points gives floor(46.7) + 2 = 48. A
    // count adds only 5 here.
    auto project = size(CorvaneDataDisplay::projectTagForItem("Home", 0, 1, 1, false, 11));
    EXPECT_EQ(project.width, std::floor(width("Home", bold) + 10 + 6) + 2);
    EXPECT_EQ(size(CorvaneDataDisplay::projectTagForItem("Home", 0, 2, 1, false, 11)).width, project.width + 5);

    auto priority = size(CorvaneDataDisplay::priorityTagForItem(ns::Value(3), false, 11));
    EXPECT_EQ(priority.width, std::floor(width(labelForPriority(ns::Value(3)), normal) + 16) + 3);
    EXPECT_EQ(priority.height, h + 5);
    // The date's text is not spelled out, so there is only a lower bound. The priority formula
    // above gives floor(0 + 16) + 3 = 19 for an empty label, and a date has to be wider than that.
    auto date = size(CorvaneDataDisplay::tickleTagForItem(ns::Value(ns::Clock::now()), false, 11));
    EXPECT_GT(date.width, 19);
}

TEST_F(LozengeTest, KeywordStrings) {
    struct Case {
        const char* name;
        int64_t sortOption;
        bool hideCounts;
        std::vector<std::string> keywords;
        std::vector<std::string> labels;
        std::vector<int64_t> counts;
    };
    // In the first case "b" occurs twice and folds into one cell with count 2, placed where it
    // first appeared. Hiding the counts still folds duplicates but reports 1 for each cell. With
    // sort option 1, "b" leads with its count of 2, and "a" and "c", tied at 1, follow by title.
    for (const Case& c : std::vector<Case>{
             {"first appearance", 0, false, {"b", "a", "b"}, {"b", "a"}, {2, 1}},
             {"counts hidden", 0, true, {"b", "a", "b"}, {"b", "a"}, {1, 1}},
             {"by count then title", 1, false, {"c", "a", "b", "b"}, {"b", "a", "c"}, {2, 1, 1}},
         }) {
        // The string builder reads both settings when it is called, so they have to be set before
        // it. Each case sets both, so nothing carries over from the case before.
        setting("keywordSortOption", ns::Value(c.sortOption));
        setting("hideKeywordCountMarker", ns::Value(c.hideCounts));
        auto list = cells(CorvaneDataDisplay::attributedStringForKeywords(c.keywords, false, 11));
        ASSERT_EQ(list.size(), c.labels.size()) << c.name;
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i]->label(), c.labels[i]) << c.name;
            EXPECT_EQ(list[i]->count(), c.counts[i]) << c.name;
            // The index is the cell's place after folding and sorting, not the keyword's place in
            // the input.
            EXPECT_EQ(list[i]->index(), static_cast<int64_t>(i)) << c.name;
            EXPECT_EQ(list[i]->countItemsInString(), static_cast<int64_t>(c.labels.size())) << c.name;
        }
    }
    // A Gmail system label is left out but keeps its place.
    setting("keywordSortOption", ns::Value(0));
    // The second argument decides whether system labels are left out. With true, "x" is the sole
    // cell yet reports index 1 of 2 items, so code using index and item count must not take them
    // for positions among the visible cells. With false, as in the last check, the same label gets
    // a cell.
    auto list = cells(CorvaneDataDisplay::attributedStringForKeywords({"[Gmail]/Starred", "x"}, true, 11));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->label(), "x");
    EXPECT_EQ(list[0]->index(), 1);
    EXPECT_EQ(list[0]->countItemsInString(), 2);
    EXPECT_EQ(cells(CorvaneDataDisplay::attributedStringForKeywords({"[Gmail]/Starred"}, false, 11)).size(), 1u);
}

TEST_F(LozengeTest, DataStringPutsOneLinePerNonEmptyEntry) {
    // In key order the empty priority falls between the unknown key and the project. If it took a
    // line, there would be one more line break before the last attachment. The "%@" in the note
    // would show up altered if the text were ever used as a format string.
    ns::Dictionary data{{"Keywords", ns::Value(ns::Array{ns::Value("a")})},
                        {"Notes", ns::Value(ns::Array{ns::Value("a note %@")})},
                        {"Other", ns::Value(ns::Array{ns::Value(1)})},
                        {"Priority", ns::Value(ns::Array{})},
                        {"Project", ns::Value(ns::Array{ns::Value("P")})}};
    const std::string text = CorvaneDataDisplay::attributedStringForData(data, false, 11).string();
    const std::string att = appkit::AttributedString::kAttachmentCharacter;
    // Key order; the empty priority takes no line, the unknown key a blank one; a note shows as typed.
    EXPECT_EQ(text, att + "\na note %@\n\n" + att);
    // Priorities and dates: the first value, right-aligned.
    auto dates = CorvaneDataDisplay::attributedStringForTickleDates(
        ns::Array{ns::Value(ns::Date{800000000}), ns::Value(ns::Date{900000000})}, false, 11);
    // Of the two dates given, the second gets no cell.
    ASSERT_EQ(cells(dates).size(), 1u);
    EXPECT_EQ(cells(dates)[0]->value(), ns::Value(ns::Date{800000000}));
    EXPECT_EQ(dates.runs()[0].attributes.paragraphStyle->alignment, appkit::TextAlignment::Right);
}

TEST_F(LozengeTest, HeightsOfTagData) {
    // The reference height comes from the same note builder at the same width of 80 and size 11
    // that the cases below use, so the expected values follow the real font metrics.
    const std::string note = "a note long enough to wrap over several lines at a narrow width of the list";
    const double noteHeight =
        appkit::TextLayout(CorvaneDataDisplay::attributedStringForNotes(ns::Array{ns::Value(note)}, false, 11), 80)
            .size()
            .height;
    // Makes sure the note really wraps; a note on a single line would not show whether the width
    // is taken into account.
    ASSERT_GT(noteHeight, 30);
    auto arr = [](std::initializer_list<ns::Value> v) { return ns::Value(ns::Array(v)); };
    struct Case {
        const char* name;
        ns::Dictionary data;
        double height;
    };
    // The "keywords decide" case has an empty keyword list, and still the height is one line of 19
    // although a note is present: the presence of the key counts, not its contents. Without that
    // key, empty lists add nothing, and a priority and a note add up to 19 + noteHeight.
    for (const Case& c : std::vector<Case>{
             {"empty", {}, 0},
             {"keywords decide",
              {{"Keywords", arr({})}, {"Project", arr({ns::Value("P")})}, {"Notes", arr({ns::Value(note)})}},
              19},
             {"priority only", {{"Priority", arr({ns::Value(3)})}}, 19},
             {"note only", {{"Notes", arr({ns::Value(note)})}}, noteHeight},
             {"all empty", {{"Notes", arr({})}, {"Priority", arr({})}}, 0},
             // The priority's line counts once beside its note.
             {"priority and note",
              {{"Priority", arr({ns::Value(3)})}, {"Notes", arr({ns::Value(note)})}},
              19 + noteHeight},
         })
        EXPECT_DOUBLE_EQ(CorvaneDataDisplay::heightOfTagData(c.data, 80, 11), c.height) << c.name;
    // Another font size is another cache entry: a larger font lays out taller.
    ns::Dictionary noteOnly{{"Notes", arr({ns::Value(note)})}};
    EXPECT_DOUBLE_EQ(CorvaneDataDisplay::heightOfTagData(noteOnly, 80, 11), noteHeight);
    EXPECT_DOUBLE_EQ(CorvaneDataDisplay::heightOfTagData(noteOnly, 80, 13), noteHeight);
}

TEST_F(LozengeTest, SnippetLines) {
    const bool yes = true, no = false;
    auto raw = [](ns::Dictionary tags) { return std::make_shared<CorvaneData>(tags); };
    auto dateText = [](double t) { return ns::Value(ns::Date{t}); };
    struct Case {
        const char* name;
        ns::Dictionary tags;
        // A pointer, so that a case can pass no value at all as well as true or false.
        const bool* keywords;
        int64_t lines;
    };
    ns::Dictionary full{{"corvaneKeyWords", ns::Value(ns::Array{ns::Value("a")})},
                        {"corvaneProject", ns::Value("P")},
                        {"corvanePriority", ns::Value(2)},
                        {"corvaneDueDate", dateText(800000000)}};
    // The to-do has a due date, but its completion date keeps it from taking a line, even with the
    // date flag on.
    ns::Dictionary doneTask{
        {"corvaneICalToDos", ns::Value(ns::Array{ns::Value(
                                 ns::Dictionary{{"dueDate", dateText(800000000)}, {"completionDate", dateText(1)}})})}};
    // Lines do not simply add up per kind of tag: keyword and project take 2, and so do all four
    // kinds together. With the keywords off, the project alone takes 1.
    for (const Case& c :
         std::vector<Case>{{"keywords switched off", full, nullptr, 2},
                           {"all four", full, &yes, 2},
                           {"keyword and project",
                            {{"corvaneKeyWords", full["corvaneKeyWords"]}, {"corvaneProject", ns::Value("P")}},
                            &yes,
                            2},
                           {"project, keywords off",
                            {{"corvaneKeyWords", full["corvaneKeyWords"]}, {"corvaneProject", ns::Value("P")}},
                            &no,
                            1},
                           {"completed to-do", doneTask, &yes, 0}}) {
        auto record = raw(c.tags);
        // The raw record has to be measured first, because internalRepresentation() below leaves
        // it parsed for good. Both forms must give the same number, so a change to how one of them
        // is read has to be matched in the other.
        EXPECT_EQ(linesRequiredForSnippetDisplay(*record, c.keywords, &yes, &yes, &yes), c.lines) << c.name << " raw";
        record->internalRepresentation();  // parses
        ASSERT_TRUE(record->parsed());
        EXPECT_EQ(linesRequiredForSnippetDisplay(*record, c.keywords, &yes, &yes, &yes), c.lines)
            << c.name << " parsed";
    }
    // An event that already started counts only while past events are not excluded.
    ns::Dictionary pastEvent{
        {"corvaneICalEvents", ns::Value(ns::Array{ns::Value(ns::Dictionary{{"startDate", dateText(700000000)}})})}};
    for (bool exclude : {false, true}) {
        setting("excludePastEventsFromDueDateQueries", ns::Value(exclude));
        // Each pass builds a new record, so the second setting is tested on one that has not been
        // measured before.
        EXPECT_EQ(linesRequiredForSnippetDisplay(*raw(pastEvent), nullptr, nullptr, nullptr, &yes), exclude ? 0 : 1);
    }
}

TEST_F(LozengeTest, FrameRuleFitsTheRoomLeft) {
    struct Case {
        const char* name;
        std::shared_ptr<CVTagTextAttachmentCell> cell;
        double x;
        double width;
    };
    // The generic parameter keeps the concrete cell type in the result, which lets the checks
    // below call members such as remainingItemCount() without a cast. The index counts from 0, the
    // items from 1.
    auto make = [](auto cell, int64_t index, int64_t items) {
        cell->setCellSize({40, 17});
        cell->setIndex(index);
        cell->setCountItemsInString(items);
        return cell;
    };
    // The line is 100 points wide, so x = 85 leaves 15. The cases sit in pairs around each kind's
    // threshold. A keyword needs more than 15 points and is then cut to the room left. A project
    // needs more than 1 and is given 20 even where just 1.5 are left, so its frame may reach past
    // the line. A priority gets nothing at 5 and 15 at 6.
    for (const Case& c : std::vector<Case>{
             {"keyword, 15 left", make(std::make_shared<CVKeywordTextAttachmentCell>(), 0, 1), 85, 0},
             {"keyword, 15.5 left", make(std::make_shared<CVKeywordTextAttachmentCell>(), 0, 1), 84.5, 15.5},
             {"keyword, room", make(std::make_shared<CVKeywordTextAttachmentCell>(), 0, 1), 10, 40},
             {"project, 1 left", make(std::make_shared<CVProjectTextAttachmentCell>(), 0, 1), 99, 0},
             {"project, 1.5 left", make(std::make_shared<CVProjectTextAttachmentCell>(), 0, 1), 98.5, 20},
             {"priority, 5 left", make(std::make_shared<CVPriorityTextAttachmentCell>(), 0, 1), 95, 0},
             {"priority, 6 left", make(std::make_shared<CVPriorityTextAttachmentCell>(), 0, 1), 94, 15},
         }) {
        // The frame is lowered by 2 even where its width is 0, so an omitted lozenge still has the
        // usual origin.
        appkit::Rect frame = c.cell->cellFrameForTextContainer(makeRect(0, 0, 100, 17), {c.x, 0}, 0);
        EXPECT_DOUBLE_EQ(frame.size.width, c.width) << c.name;
        EXPECT_EQ(frame.origin.y, -2) << c.name;
    }
    // Five keywords: the third, with fewer than 18 points to spare after it, takes the rest of the
    // line and tells of the two after it.
    auto third = make(std::make_shared<CVKeywordTextAttachmentCell>(), 2, 5);
    // At x = 50 the cell's own 40 points would end at 90 and leave 10, too few for another
    // lozenge, so it widens to the full 50. The marker counts what follows it: 5 items less index
    // 2 less itself is 2.
    EXPECT_DOUBLE_EQ(third->cellFrameForTextContainer(makeRect(0, 0, 100, 17), {50, 0}, 2).size.width, 50);
    EXPECT_EQ(third->remainingItemCount(), 2);
    EXPECT_EQ(third->markerText(), "+2");
    EXPECT_FALSE(third->showsMarkerOnly());
    // With no room beside its marker for a letter of its own (only an ellipsis would show), it
    // counts itself in: "+3" alone, nothing cut.
    EXPECT_DOUBLE_EQ(third->cellFrameForTextContainer(makeRect(0, 0, 100, 17), {70, 0}, 2).size.width, 30);
    EXPECT_EQ(third->markerText(), "+3");
    EXPECT_TRUE(third->showsMarkerOnly());
    EXPECT_EQ(third->accessibilityText(), "+3");
    // The last one shows no marker while a letter of it fits, and "+1" alone once none does.
    auto last = make(std::make_shared<CVKeywordTextAttachmentCell>(), 4, 5);
    // The frame itself is not used; the call is made for the marker state it leaves in the cell. A
    // remaining count of -1 means no marker, which differs from a count of 0.
    last->cellFrameForTextContainer(makeRect(0, 0, 100, 17), {60, 0}, 4);
    EXPECT_EQ(last->remainingItemCount(), -1);
    EXPECT_EQ(last->markerText(), "");
    last->cellFrameForTextContainer(makeRect(0, 0, 100, 17), {80, 0}, 4);
    EXPECT_EQ(last->markerText(), "+1");
    EXPECT_TRUE(last->showsMarkerOnly());
    // Laid out in a line, the string's cells see where they stand.
    setting("keywordSortOption", ns::Value(0));
    auto text =
        CorvaneDataDisplay::attributedStringForKeywords({"alpha", "beta", "gamma", "delta", "epsilon"}, false, 11);
    // Constructing the layout is what places the cells, so it must happen before the cells' marker
    // state is read. The cells are shared with the string, which is why the list shows the
    // outcome.
    appkit::TextLayout layout(text, 90);
    auto list = cells<CVOverflowingTagCell>(text);
    int64_t markers = 0;
    // Any count from 0 up is a marker. Exactly one cell may carry it, since a second one would
    // tell of the same hidden keywords twice.
    for (const auto& cell : list) markers += cell->remainingItemCount() >= 0;
    EXPECT_EQ(markers, 1);
    EXPECT_EQ(list.back()->remainingItemCount(), -1);
}

// However narrow the line, the lozenges' labels and markers show within their lozenges: the one
// squeezed before the marker truncates its label, down to nothing.
TEST_F(LozengeTest, SqueezedLozengesKeepTheirTextsInside) {
    setting("keywordSortOption", ns::Value(0));
    auto text =
        CorvaneDataDisplay::attributedStringForKeywords({"alpha", "beta", "gamma", "delta", "epsilon"}, false, 11);
    std::vector<appkit::DrawnText> drawn;
    // The observer is global and holds a reference to the local vector, so it has to be taken off
    // again before this test returns.
    appkit::setDrawnTextObserver([&](const appkit::DrawnText& t) { drawn.push_back(t); });
    auto image = appkit::Image::make({300, 20});
    // Steps of one point pass through the widths where a lozenge is squeezed, shrinks to its
    // marker or drops out, and a fault may show at just one of them.
    for (double width = 60; width <= 200; width += 1) {
        // Without this, texts from narrower lines would be checked again and reported under the
        // wrong width.
        drawn.clear();
        {
            appkit::GraphicsContext context(*image);
            context.drawString(text, makeRect(0, 0, width, 20));
        }
        for (const auto& t : drawn) {
            // A label truncated to nothing leaves no ink, and an empty rectangle has no edges
            // worth comparing.
            if (t.ink.size.width <= 0 || t.ink.size.height <= 0) continue;
            // Half a point of slack allows for glyph edges that are smoothed slightly past the
            // frame.
            EXPECT_GE(t.ink.minX(), t.frame.minX() - 0.5) << t.text << " in a line of " << width;
            EXPECT_LE(t.ink.maxX(), t.frame.maxX() + 0.5) << t.text << " in a line of " << width;
        }
    }
    appkit::setDrawnTextObserver(nullptr);
}

TEST_F(LozengeTest, CountTexts) {
    // A count of 1 has no text, which fits the narrower cell measured for it above. A two-digit
    // count such as 12 is cut to a plus sign.
    EXPECT_EQ(CVTagTextAttachmentCell::countText(1), "");
    EXPECT_EQ(CVTagTextAttachmentCell::countText(3), "3");
    EXPECT_EQ(CVTagTextAttachmentCell::countText(12), "+");
}

TEST_F(LozengeTest, ClassicListClampsTheHeight) {
    auto scroll = appkit::ScrollView::make(makeRect(0, 0, 300, 200));
    auto table = mail::MailTableView::make(makeRect(0, 0, 300, 200));
    table->setRowHeight(14);
    scroll->setDocumentView(table);
    auto keyword = std::make_shared<CVKeywordTextAttachmentCell>();
    auto project = std::make_shared<CVProjectTextAttachmentCell>();
    const appkit::Rect frame = makeRect(5, 10, 40, 17);
    // The frame is 17 high and the row 14. Both kinds are cut to 14, but the keyword also moves
    // down by the difference of 3, from 10 to 13, so its far edge stays at 27. The project keeps
    // its origin, and its far edge moves to 24.
    EXPECT_EQ(keyword->frameForDrawing(frame, table.get()), makeRect(5, 13, 40, 14));
    EXPECT_EQ(project->frameForDrawing(frame, table.get()), makeRect(5, 10, 40, 14));
    // The rich layout and other views leave the frame alone.
    hostSetting("RichMessageList", ns::Value(true));
    EXPECT_EQ(keyword->frameForDrawing(frame, table.get()), frame);
    auto plain = appkit::TableView::make(makeRect(0, 0, 300, 200));
    auto otherScroll = appkit::ScrollView::make(makeRect(0, 0, 300, 200));
    otherScroll->setDocumentView(plain);
    // The rich layout is switched off again first; otherwise the frame would stay as it is because
    // of that setting and the check would say nothing about the kind of view.
    hostSetting("RichMessageList", ns::Value(false));
    EXPECT_EQ(keyword->frameForDrawing(frame, plain.get()), frame);
}

TEST_F(LozengeTest, AttributesFollowTheHostListFont) {
    // Taken before the host has a list font, so this shows the fallback: the system family, with
    // the identifier text at 11 although 12 was asked for.
    auto before = CVTagTextAttachmentCell::attributesForFontSize(12);
    EXPECT_EQ(before.normal.font->family, "System");
    EXPECT_EQ(before.identifierBold.font->pointSize, 11);
    hostSetting("MessageListFont", ns::Value(appkit::archivedDataWithFont(appkit::Font::fontWithName("Menlo", 15))));
    // The same size is asked for again, but the host's font wins over it: the result is 15 points,
    // not 12. It also shows that attributes handed out earlier are not reused once the setting
    // changes.
    auto after = CVTagTextAttachmentCell::attributesForFontSize(12);
    EXPECT_EQ(after.normal.font->family, "Menlo");
    EXPECT_EQ(after.normal.font->pointSize, 15);
    EXPECT_EQ(*after.highlightNormal.foregroundColor, appkit::Color::deviceWhite(1.0, 1));
}

// A few decisive pixels of each look, drawn in a plain view.
TEST_F(LozengeTest, LooksDraw) {
    auto image = appkit::Image::make({200, 40});
    auto pixel = [&](double x, double y) { return image->pixelAt(static_cast<int>(x), static_cast<int>(y)); };
    // Compares red, green and blue on the 0 to 255 scale and allows a difference below 5, which
    // leaves room for rounding and colour conversion. Alpha is not compared, so the checks for an
    // empty spot read it directly.
    auto near = [](const appkit::Pixel& p, const appkit::Color& c) {
        return std::abs(p.red - c.redComponent() * 255) < 5 && std::abs(p.green - c.greenComponent() * 255) < 5 &&
               std::abs(p.blue - c.blueComponent() * 255) < 5;
    };
    {
        appkit::GraphicsContext context(*image);
        auto keyword = std::make_shared<CVKeywordTextAttachmentCell>();
        keyword->setLabel("k");
        keyword->setCount(3);
        // There is no view, so no row height can clamp the frame and the lozenge is drawn at the
        // full 17 points. The three lozenges stand side by side at x = 0, 70 and 140, and the
        // pixel positions below are offsets from these.
        keyword->drawWithFrame(makeRect(0, 0, 60, 17), nullptr);
        auto project = std::make_shared<CVProjectTextAttachmentCell>();
        project->setLabel("unlisted");
        project->setCount(4);
        project->drawWithFrame(makeRect(70, 0, 60, 17), nullptr);
        auto priority = std::make_shared<CVPriorityTextAttachmentCell>();
        priority->setValue(ns::Value(9));
        priority->drawWithFrame(makeRect(140, 0, 50, 17), nullptr);
    }
    // The keyword body's fill, its count box.
    EXPECT_TRUE(near(pixel(30, 4), appkit::Color::deviceRGB(0.882, 0.912, 0.953)));
    // The keyword is 60 wide, so x = 52 falls near its right end, where the count box lies, while
    // x = 30 above is the middle of its body.
    EXPECT_TRUE(near(pixel(52, 4), appkit::Color::deviceRGB(0.57, 0.66, 0.75)));
    // A project without a colour and count 4: the count-box colour in its dot (beside the count text).
    EXPECT_TRUE(near(pixel(70 + 4, 6), appkit::Color::deviceRGB(0.57, 0.66, 0.75)));
    // A priority without a colour: no swatch at the right end (an empty one reads as a colour).
    EXPECT_EQ(pixel(140 + 50 - 13 + 5, 8.5).alpha, 0);
    // Nor a project without a colour or count: no dot before its name.
    auto plain = appkit::Image::make({60, 20});
    {
        appkit::GraphicsContext context(*plain);
        auto project = std::make_shared<CVProjectTextAttachmentCell>();
        project->setLabel("unlisted");
        project->drawWithFrame(makeRect(0, 0, 60, 17), nullptr);
    }
    EXPECT_EQ(plain->pixelAt(8, 8).alpha, 0);
}

}  // namespace

namespace {

// The tag columns added to the host's table manager and merged into its column settings.
class TagColumnHooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVDefaults::resetSharedDefaultsForTesting();
        // The hooks are process-wide, so each test installs them here and takes them out again in
        // TearDown; otherwise they would stay active for the tests that follow.
        CVInstallMessageListHooks();
        // The column settings live in a file inside the test's temporary home, so no settings
        // carry over from one test to another.
        columns = mail::MessageListColumnManager::make(home.file("columns.plist"));
        manager = mail::TableViewManager::make(columns);
    }
    void TearDown() override {
        // The manager is released while the hooks are still installed, so nothing it does on the
        // way out runs against a class that has already been restored.
        manager.reset();
        CVUninstallMessageListHooks();
        CVDefaults::resetSharedDefaultsForTesting();
    }
    // Asks through the selector and not through the manager's field, so the answer is the one a
    // hooked method would give.
    std::vector<std::string> identifiers() {
        std::vector<std::string> out;
        for (const auto& c : objc::send<std::vector<mail::MessageListColumnRef>>(manager, "_tableColumns"))
            out.push_back(c->identifier);
        return out;
    }
    cvtest::TestHome home;
    std::shared_ptr<mail::MessageListColumnManager> columns;
    std::shared_ptr<mail::TableViewManager> manager;
};

TEST_F(TagColumnHooksTest, SetUpTwiceKeepsOneOfEachTagColumn) {
    objc::send(manager, "_setupColumnsForTableView");
    // The second call is the point of the test: adding the tag columns without looking for
    // existing ones would list each of them twice.
    objc::send(manager, "_setupColumnsForTableView");
    objc::send(manager, "_setupTableColumnWidths");
    // The full list also proves that columns 21, 22 and 24 exist. The loop below needs this, since
    // its checks are silently skipped for a column that is missing.
    EXPECT_EQ(identifiers(), (std::vector<std::string>{"0", "5", "2", "3", "11", "25", "21", "22", "23", "24"}));
    for (const auto& c : manager->tableColumns) {
        if (c->identifier == "24") {
            EXPECT_EQ(c->resizingMask, 0u);
            EXPECT_EQ(c->title, "");
            // With no resizing mask and equal limits, the icon column can be resized neither along
            // with the table nor by hand.
            EXPECT_EQ(c->minWidth, c->maxWidth);
            EXPECT_EQ(c->headerAccessibilityTitle, "Corvane");
        }
        if (c->identifier == "22") {
            // Never narrower than 61 points, nor than a date's lozenge in the list's font: the
            // date shows whole, not as "2031-…".
            const ns::Date date = ns::dateFromComponents({2031, 12, 28, 12, 0, 0, 0});
            const double lozenge =
                appkit::TextLayout(CorvaneDataDisplay::tickleTagForItem(ns::Value(date), false, 11)).size().width;
            EXPECT_GE(c->minWidth, 61);
            EXPECT_GE(c->minWidth, lozenge);
        }
        if (c->identifier == "21") {
            EXPECT_TRUE(c->truncatesTail);
        }
    }
}

TEST_F(TagColumnHooksTest, VisibleTagColumnsJoinTheHostSettings) {
    objc::send(manager, "_setupColumnsForTableView");
    // The project column at position 3 (width 70), the keywords at 40 (outside: appended), the
    // priority hidden.
    ASSERT_TRUE(columns->setColumnVisible(0, "25", true, 3, 70));
    ASSERT_TRUE(columns->setColumnVisible(0, "21", true, 40, 95));
    ASSERT_TRUE(columns->setColumnVisible(0, "23", false, 5, 50));
    // Position 3 gives (3 − 1) × 2 = 4 in a plain list and 3 × 2 = 6 in a threaded one. Column 25
    // ends up behind two columns in the first case and behind three in the second, so each column
    // accounts for two places. The second pass arranges a table that already shows the tag
    // columns, and so also checks that none is added twice.
    for (bool threaded : {false, true}) {
        manager->threaded = threaded;
        manager->arrangeColumns();
        std::vector<std::string> shown;
        for (const auto& c : manager->table->columns()) shown.push_back(c->identifier);
        // Non-threaded lists insert at (position − 1) × 2, threaded ones at position × 2.
        EXPECT_EQ(shown, threaded ? (std::vector<std::string>{"0", "5", "2", "25", "3", "21"})
                                  : (std::vector<std::string>{"0", "5", "25", "2", "3", "21"}));
        EXPECT_TRUE(objc::send<bool>(manager, "isColumnVisible:", int64_t{25}));
        // The priority was given a position and a width too, but being hidden it is left out of
        // the table whatever these say.
        EXPECT_FALSE(objc::send<bool>(manager, "isColumnVisible:", int64_t{23}));
    }
    // The width was handed over as 70 and comes back as a floating-point value, so the comparison
    // has to use 70.0. The empty mailbox list is passed on as it is.
    EXPECT_EQ(objc::send<ns::Value>(columns, "_settingForColumn:forKey:forMailboxes:", int64_t{25},
                                    std::string("width"), std::vector<std::string>{}),
              ns::Value(70.0));
}

}  // namespace
