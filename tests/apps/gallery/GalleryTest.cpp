// cv-ui-gallery as a person runs it: each picture it reports is a PNG with ink in its caption strip
// (the text was drawn, not an empty band) and in the picture above it; the texts it drew are words,
// not the keys of a strings table, each fits the control that drew it (no row cut by its view, no
// title across its token's border), every character has a glyph, centred titles sit in the middle,
// and every picture shows text of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Task.h"

namespace {

// Whether a band of rows (counted from the bottom) holds a dark pixel.
bool hasInk(const appkit::Image& image, int fromRow, int toRow) {
    const int width = static_cast<int>(image.size().width);
    for (int y = fromRow; y < toRow; ++y)
        for (int x = 0; x < width; ++x) {
            const appkit::Pixel p = image.pixelAt(x, y);
            if (p.alpha > 128 && p.red + p.green + p.blue < 3 * 110) return true;
        }
    return false;
}

// A box of the --drawn-text file: pixels of the image the text went into, y down.
struct Box {
    double x = 0, y = 0, width = 0, height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
};

// One line of the --drawn-text file: a text the gallery drew, the picture it is part of, whether it
// is the caption or in a scroll view's document, the class of the view that drew it, the box of its
// lines and the part of the image it could show in, the drawing view's whole box, how many of its
// characters no font could draw, and the alignment its paragraph asked for.
struct DrawnText {
    std::string picture, role, control;
    Box lines, ink, frame, view;
    int missingGlyphs = 0;
    std::string alignment;
    std::string text;
};

std::string describe(const DrawnText& t) {
    std::ostringstream out;
    out << t.picture << ": \"" << t.text << "\" (" << t.control << ") inked " << t.ink.width << " x " << t.ink.height
        << " at " << t.ink.x << "," << t.ink.y << ", frame " << t.frame.width << " x " << t.frame.height << " at "
        << t.frame.x << "," << t.frame.y;
    return out.str();
}

std::vector<DrawnText> parseDrawnText(const std::string& file) {
    std::vector<DrawnText> out;
    std::istringstream lines(file);
    auto box = [](const std::string& field) {
        Box b;
        std::sscanf(field.c_str(), "%lf,%lf,%lf,%lf", &b.x, &b.y, &b.width, &b.height);
        return b;
    };
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        size_t at = 0;
        for (int i = 0; i < 9; ++i) {
            const size_t tab = line.find('\t', at);
            if (tab == std::string::npos) break;
            fields.push_back(line.substr(at, tab - at));
            at = tab + 1;
        }
        EXPECT_EQ(fields.size(), 9u) << line;
        if (fields.size() != 9) continue;
        out.push_back({fields[0], fields[1], fields[2], box(fields[3]), box(fields[4]), box(fields[5]), box(fields[6]),
                       std::atoi(fields[7].c_str()), fields[8], line.substr(at)});
    }
    return out;
}

// One run of the gallery for the file's tests, into a fresh folder, with the texts it drew and the
// day it ran on (both days when it ran over midnight).
struct GalleryRun {
    std::string dir;
    ns::TaskResult result;
    std::vector<DrawnText> drawn;
    std::string drawnFile;
    std::set<std::string> days;
};
const GalleryRun& galleryRun() {
    static const GalleryRun run = [] {
        GalleryRun r;
        r.dir = ns::makeTemporaryDirectory("cv-gallery-test-");
        r.days.insert(ns::formatDate(ns::Clock::now(), "yyyy-MM-dd", "en_US_POSIX", ""));
        r.result = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/cv-ui-gallery",
                                 {"--drawn-text", r.dir + "/drawn.txt", r.dir + "/pictures"});
        r.days.insert(ns::formatDate(ns::Clock::now(), "yyyy-MM-dd", "en_US_POSIX", ""));
        std::ifstream in(r.dir + "/drawn.txt");
        r.drawnFile.assign(std::istreambuf_iterator<char>(in), {});
        r.drawn = parseDrawnText(r.drawnFile);
        return r;
    }();
    return run;
}

// The pictures the run reports, by path.
std::vector<std::string> writtenPictures(const GalleryRun& run) {
    std::vector<std::string> out;
    std::istringstream lines(run.result.stdout);
    const std::regex wrote("^wrote (\\S+\\.png): .+$");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_match(line, match, wrote)) out.push_back(match[1]);
    }
    return out;
}

class Gallery : public ::testing::Test {
protected:
    static void TearDownTestSuite() { std::filesystem::remove_all(galleryRun().dir); }
};

TEST_F(Gallery, EveryPictureHasInkWhereItsTextIs) {
    const ns::TaskResult& run = galleryRun().result;
    ASSERT_EQ(run.exitStatus, 0) << run.stdout << run.stderr;
    const std::vector<std::string> pictures = writtenPictures(galleryRun());
    for (const std::string& path : pictures) {
        SCOPED_TRACE(path);
        auto image = appkit::Image::imageWithContentsOfFile(path);
        ASSERT_TRUE(image);
        // The caption strip is the bottom band: a line of small text with 6-point margins.
        const int strip = 24, height = static_cast<int>(image->size().height);
        EXPECT_TRUE(hasInk(*image, 4, strip - 2)) << "no caption text";
        EXPECT_TRUE(hasInk(*image, strip, height)) << "an empty picture";
    }
    for (const char* name : {"tagging-window.png", "update-alert.png", "update-status.png"})
        EXPECT_NE(run.stdout.find(name), std::string::npos) << run.stdout;
    EXPECT_FALSE(pictures.empty());
}

// Whether a text is attachments only (U+FFFC each): lozenges, whose box is their cell's frame, which
// may reach past the line without any ink there.
bool attachmentsOnly(const std::string& text) {
    static const std::string attachment = "\xEF\xBF\xBC";
    for (size_t at = 0; at < text.size(); at += attachment.size())
        if (text.compare(at, attachment.size(), attachment) != 0) return false;
    return !text.empty();
}

// What a control draws shows whole: the ink of a text lies within the part of the picture its
// control lets it show in (its frame within its superviews', and the text's own rectangle: a token's
// title its token's shape), with half a pixel for rounding. A row of a scroll view in sight shows
// whole, not cut by the view's edge; rows wholly scrolled away show nothing. A token field's tokens
// lie inside its border (a pixel in from its box), with the focus and without it: the tagging window
// shows its keyword token in a field that no longer has the focus, and, with four keywords of mixed
// length and a follow-up date, one whole row of tokens with a count of the others beside it and the
// date whole.
TEST_F(Gallery, EveryTextFitsTheControlThatDrawsIt) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    const double slack = 0.5;
    bool sawTokenOutOfFocus = false;
    std::set<std::string> sawWrapped, sawMark, sawDate, sawTyped;
    for (const DrawnText& t : run.drawn) {
        if (t.picture.rfind("tagging-window-wrapped", 0) == 0) {
            if (t.control == "CVTokenField" && attachmentsOnly(t.text)) sawWrapped.insert(t.picture);
            if (t.control == "CVTokenField" && t.text.size() > 1 && t.text[0] == '+') sawMark.insert(t.picture);
            if (t.control == "NSDatePicker" && t.text == "2031-05-14") sawDate.insert(t.picture);
            if (t.text.find("Draft") != std::string::npos) sawTyped.insert(t.picture);
        }
        if (t.ink.width <= 0 || t.ink.height <= 0) continue;  // blanks show nothing
        const bool scrolled = t.role == "scrolled";
        if (scrolled && (t.frame.width <= 0 || t.frame.height <= 0)) continue;  // scrolled out of sight
        const bool fitsAcross = t.ink.x >= t.frame.x - slack && t.ink.maxX() <= t.frame.maxX() + slack;
        const bool fitsDown =
            attachmentsOnly(t.text) || (t.ink.y >= t.frame.y - slack && t.ink.maxY() <= t.frame.maxY() + slack);
        EXPECT_TRUE(fitsAcross && fitsDown) << (scrolled ? "cut by its view: " : "cut: ") << describe(t);
        if (t.control != "CVTokenField" || !attachmentsOnly(t.text)) continue;
        sawTokenOutOfFocus = sawTokenOutOfFocus || t.picture == "tagging-window.png";
        const double border = 1 - slack;
        EXPECT_TRUE(t.lines.x >= t.view.x + border && t.lines.y >= t.view.y + border &&
                    t.lines.maxY() <= t.view.maxY() - border)
            << "tokens on the field's border: " << describe(t) << ", the field " << t.view.width << " x "
            << t.view.height << " at " << t.view.x << "," << t.view.y;
    }
    EXPECT_TRUE(sawTokenOutOfFocus) << "tagging-window.png shows no keyword token in a field out of focus";
    const std::string focused = "tagging-window-wrapped.png", away = "tagging-window-wrapped-out-of-focus.png";
    EXPECT_TRUE(sawWrapped.count(away)) << "no row of tokens in " << away;
    for (const std::string& picture : {focused, away}) {
        EXPECT_TRUE(sawMark.count(picture)) << "no count of the hidden tokens in " << picture;
        EXPECT_TRUE(sawDate.count(picture)) << "the follow-up date is not shown whole in " << picture;
    }
    EXPECT_TRUE(sawTyped.count(focused)) << "the typed text is hidden in " << focused;
}

// Every character shows as itself: none is drawn as the box with its code that stands in for a
// character no bundled font has (the note's notebook, the log's beetle).
TEST_F(Gallery, EveryCharacterHasAGlyph) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    bool sawNote = false;
    for (const DrawnText& t : run.drawn) {
        EXPECT_EQ(t.missingGlyphs, 0) << "drawn as a box: " << describe(t);
        sawNote = sawNote || t.text.find("\xF0\x9F\x93\x94") != std::string::npos;
    }
    EXPECT_TRUE(sawNote) << "no picture shows a note's symbol";
}

// A title asked to be centred is: its line sits in the middle of the rectangle it was given (a push
// button's, a segment's, a tab's), to the pixel, whenever it fits there.
TEST_F(Gallery, CentredTitlesSitInTheMiddle) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    int centred = 0;
    for (const DrawnText& t : run.drawn) {
        if (t.alignment != "centre" || t.lines.width >= t.frame.width - 1 || t.frame.width <= 0) continue;
        ++centred;
        const double off = (t.lines.x + t.lines.width / 2) - (t.frame.x + t.frame.width / 2);
        EXPECT_LE(std::abs(off), 1.0) << "off centre by " << off << ": " << describe(t);
    }
    EXPECT_GT(centred, 0) << "no centred title drawn";
}

// Every picture shows text of its own besides its caption, and records it.
TEST_F(Gallery, EveryPictureRecordsTheTextItShows) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    std::set<std::string> withText;
    for (const DrawnText& t : run.drawn)
        if (t.role != "caption" && t.text.find_first_not_of(' ') != std::string::npos) withText.insert(t.picture);
    const std::vector<std::string> pictures = writtenPictures(run);
    EXPECT_FALSE(pictures.empty());
    for (const std::string& path : pictures) {
        const std::string name = path.substr(path.find_last_of('/') + 1);
        EXPECT_TRUE(withText.count(name)) << name << " records no text but its caption";
    }
}

// The longest run of rows (across: of columns) of one colour in the part of the image above its
// caption strip, `pictureHeight` pixels from the top, as a share of that part's height (width). A
// row counts as plain when all but a few of its pixels (a scroller, a frame's edge: 4%) have the
// colour of its middle.
struct EmptyBands {
    double rows = 0, columns = 0;
};
EmptyBands emptyBands(const appkit::Image& image, int pictureHeight) {
    const int width = static_cast<int>(image.size().width), height = static_cast<int>(image.size().height);
    auto at = [&](int x, int row) { return image.pixelAt(x, height - 1 - row); };  // row counted from the top
    auto longestRun = [](int count, int length, const auto& pixel) {
        int run = 0, longest = 0;
        for (int i = 0; i < count; ++i) {
            const appkit::Pixel middle = pixel(i, length / 2);
            int other = 0;
            for (int j = 0; j < length; ++j) other += pixel(i, j) == middle ? 0 : 1;
            run = other <= length / 25 ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return longest;
    };
    EmptyBands bands;
    if (pictureHeight <= 0 || width <= 0) return bands;
    bands.rows = double(longestRun(pictureHeight, width, [&](int row, int x) { return at(x, row); })) / pictureHeight;
    bands.columns = double(longestRun(width, pictureHeight, [&](int x, int row) { return at(x, row); })) / width;
    return bands;
}

// A picture is sized to what it shows: no band of one colour across it, or down it, takes up to
// half of it (a window of a few lines drawn at its largest size, a list beside a wide empty margin,
// a tab whose lower half is bare). The pictures whose space is their subject are left out: the
// bubbles on their screen, the tag strip without tags, the header with a colour but no strip, and
// the multiple selection's placeholder, whose count the host centres in the message pane.
TEST_F(Gallery, NoPictureIsMostlyEmpty) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    const std::set<std::string> spacious{"bubble-none.png",
                                         "bubble-left.png",
                                         "bubble-top.png",
                                         "bubble-right.png",
                                         "bubble-bottom.png",
                                         "composer-strip-empty.png",
                                         "header-strip-colour-only.png",
                                         "multi-selection-10.8.png"};
    std::map<std::string, double> captionTop;
    for (const DrawnText& t : run.drawn)
        if (t.role == "caption")
            captionTop[t.picture] = std::min(captionTop.count(t.picture) ? captionTop[t.picture] : 1e9, t.lines.y);
    int measured = 0;
    for (const std::string& path : writtenPictures(run)) {
        const std::string name = path.substr(path.find_last_of('/') + 1);
        if (spacious.count(name) || !captionTop.count(name)) continue;
        auto image = appkit::Image::imageWithContentsOfFile(path);
        ASSERT_TRUE(image) << path;
        const double strip = image->size().height - captionTop[name];  // the caption's lines and its margins
        const int pictureHeight = static_cast<int>(image->size().height - strip - 6);
        const EmptyBands bands = emptyBands(*image, pictureHeight);
        EXPECT_LT(bands.rows, 0.45) << name << ": an empty band across " << bands.rows * 100 << "% of its height";
        EXPECT_LT(bands.columns, 0.45) << name << ": an empty band down " << bands.columns * 100 << "% of its width";
        ++measured;
    }
    EXPECT_GT(measured, 0);
}

// A strings-table key whose text differs from it, as a pattern of a whole text: a placeholder ("%@",
// "%ld", "%1$@") stands for any text.
struct StringKey {
    std::string key;
    std::regex pattern;
};

std::regex wholeText(const std::string& format) {
    static const std::regex special("[.^$|()\\[\\]{}*+?\\\\]"), placeholder("%(\\d+\\$)?(@|l?[du])");
    return std::regex(std::regex_replace(std::regex_replace(format, special, "\\$&"), placeholder, ".+"));
}

// The keys of the bundle's English strings tables that do not stand for themselves.
std::vector<StringKey> stringKeys() {
    std::vector<StringKey> keys;
    const std::string folder = std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle/Contents/Resources/en.lproj";
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        if (file.path().extension() != ".strings") continue;
        std::ifstream in(file.path());
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        const auto table = ns::parseStringsTable(text);
        EXPECT_TRUE(table) << file.path();
        for (const auto& [key, value] : table.value_or(std::map<std::string, std::string>{}))
            if (key != value) keys.push_back({key, wholeText(key)});
    }
    return keys;
}

// A word shaped like the key of a strings table: capitals and digits joined by underscores to parts
// in any case (COLOR_PRIORITY_PROJECT, WINDOW_ITEM_Keywords).
const std::regex& keyShapedWord() {
    static const std::regex word("\\b[A-Z][A-Z0-9]*(_[A-Za-z0-9]+)+\\b");
    return word;
}

TEST(GalleryKeyShape, KeysInCapitalsWithTailsInAnyCaseAreCaughtAndWordsAreNot) {
    const std::vector<std::pair<std::string, bool>> cases{{"COLOR_PRIORITY_PROJECT", true},
                                                          {"WINDOW_ITEM_Keywords", true},
                                                          {"Show: WINDOW_ITEM_Keywords", true},
                                                          {"TICKLE_Date_2", true},
                                                          {"Follow-up Dates", false},
                                                          {"Corvane_Export.csv", false},
                                                          {"/Users/Shared/Corvane Sync", false},
                                                          {"Taxes 2026", false}};
    for (const auto& [text, key] : cases) EXPECT_EQ(std::regex_search(text, keyShapedWord()), key) << text;
}

// A text shown in a picture is words, never a strings-table key left unresolved: no text is a key
// of the bundle's tables, whatever letter case the key is written in ("NEXT WEEK %@", "Past",
// "singularKeyword"), and nothing is shaped like the keys of a table the bundle lacks: a key-shaped
// word (above), or words in capitals beside words in lower case ("NEXT WEEK Sunday"; a heading all in
// capitals is a style, not a key).
TEST_F(Gallery, PicturesShowWordsNotStringKeys) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    const std::vector<StringKey> keys = stringKeys();
    EXPECT_FALSE(keys.empty()) << "the bundle's strings tables were not read";
    const std::regex capitals("\\b[A-Z]{2,}( [A-Z]{2,})+\\b"), lowerCase("[a-z]");
    int texts = 0;
    for (const DrawnText& t : run.drawn) {
        ++texts;
        std::smatch match;
        EXPECT_FALSE(std::regex_search(t.text, match, keyShapedWord()))
            << t.picture << " shows the key " << match.str() << " in \"" << t.text << "\"";
        EXPECT_FALSE(std::regex_search(t.text, match, capitals) && std::regex_search(t.text, lowerCase))
            << t.picture << " shows the key " << match.str() << " in \"" << t.text << "\"";
        for (const StringKey& key : keys)
            EXPECT_FALSE(std::regex_match(t.text, key.pattern))
                << t.picture << " shows \"" << t.text << "\", the key " << key.key;
    }
    // Every picture's caption at least.
    EXPECT_GT(texts, 40) << run.drawnFile;
    EXPECT_NE(run.drawnFile.find("preferences-Colors.png\t"), std::string::npos);
}

// The texts one picture shows besides its caption.
std::vector<DrawnText> textsOf(const GalleryRun& run, const std::string& picture) {
    std::vector<DrawnText> out;
    for (const DrawnText& t : run.drawn)
        if (t.picture == picture && t.role != "caption") out.push_back(t);
    return out;
}

bool drawnBy(const DrawnText& t, const char* kind) { return t.control.find(kind) != std::string::npos; }

// Each tab of the preference pane begins at its top (no empty upper half), and every pop-up button
// on it is named: a label on its row to its left, or a named pop-up there (the next choice of the
// same setting).
TEST_F(Gallery, PreferenceTabsBeginAtTheirTopAndNameTheirPopUps) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    for (const char* tab : {"General", "Keywords", "Projects", "Colors", "Sync", "Advanced"}) {
        const std::string picture = std::string("preferences-") + tab + ".png";
        SCOPED_TRACE(picture);
        const std::vector<DrawnText> texts = textsOf(run, picture);
        // The pane's window shows the tab's view alone: its first row is near the window's top.
        double firstRow = 1e9;
        for (const DrawnText& t : texts) firstRow = std::min(firstRow, t.lines.y);
        EXPECT_LT(firstRow, 60) << "the tab's first row is " << firstRow << " below the top";
        std::vector<DrawnText> popUps;
        for (const DrawnText& t : texts)
            if (drawnBy(t, "PopUpButton")) popUps.push_back(t);
        std::sort(popUps.begin(), popUps.end(), [](const auto& a, const auto& b) { return a.frame.x < b.frame.x; });
        std::vector<DrawnText> named;
        auto onRowLeftOf = [](const DrawnText& left, const DrawnText& control) {
            const double middle = left.lines.y + left.lines.height / 2;
            return middle > control.frame.y && middle < control.frame.maxY() && left.lines.maxX() <= control.frame.x;
        };
        for (const DrawnText& popUp : popUps) {
            bool isNamed = false;
            for (const DrawnText& t : texts) isNamed = isNamed || (drawnBy(t, "TextField") && onRowLeftOf(t, popUp));
            for (const DrawnText& t : named) isNamed = isNamed || onRowLeftOf(t, popUp);
            EXPECT_TRUE(isNamed) << "an unnamed pop-up: " << describe(popUp);
            if (isNamed) named.push_back(popUp);
        }
    }
}

// A dialog asks its question in words, not with its buttons alone.
TEST_F(Gallery, DialogsShowTheirQuestion) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    for (const char* picture : {"uninstall.png", "sync-conflicts.png"}) {
        bool asked = false;
        for (const DrawnText& t : textsOf(run, picture)) asked = asked || drawnBy(t, "TextField");
        EXPECT_TRUE(asked) << picture << " shows only its buttons";
    }
}

// Values show as a person reads them: a table shows no switch as "0" or "1" and no colour as its
// stored "R G B" numbers; a project's colour is a swatch of that colour; the list of the tagging
// window's items is filled; the due-date dialog opens on today.
TEST_F(Gallery, ValuesShowAsAPersonReadsThem) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    const std::regex stored("^([01]|\\d{1,3} \\d{1,3} \\d{1,3})$");
    for (const DrawnText& t : run.drawn)
        EXPECT_FALSE(drawnBy(t, "TableView") && std::regex_match(t.text, stored)) << "a stored value: " << describe(t);

    auto projects = appkit::Image::imageWithContentsOfFile(run.dir + "/pictures/preferences-Projects.png");
    ASSERT_TRUE(projects);
    bool swatch = false;  // the gallery's project "Garden" is "120 200 90"
    for (int y = 0; y < static_cast<int>(projects->size().height) && !swatch; ++y)
        for (int x = 0; x < static_cast<int>(projects->size().width) && !swatch; ++x)
            swatch = projects->pixelAt(x, y) == appkit::Pixel{120, 200, 90, 255};
    EXPECT_TRUE(swatch) << "no swatch of the project's colour";

    std::set<std::string> items;
    for (const DrawnText& t : textsOf(run, "preferences-General.png"))
        if (drawnBy(t, "TableView")) items.insert(t.text);
    for (const char* item : {"Keywords", "Project", "Priority", "Follow-up", "Notes"})
        EXPECT_TRUE(items.count(item)) << "the tagging window's items lack " << item;

    bool today = false;
    for (const DrawnText& t : textsOf(run, "dialog-due-date.png"))
        for (const std::string& day : run.days) today = today || t.text.rfind(day, 0) == 0;
    EXPECT_TRUE(today) << "the due-date dialog does not open on today";
}

// The host's action buttons beside the tag button (10.10) and its action segments beside the tag
// segment (10.9) show what they do: reply, reply all and forward by their arrows, not a letter each
// or nothing.
TEST_F(Gallery, HostActionButtonsShowTheirActions) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    for (auto [picture, kind] :
         {std::pair{"header-button-10.10.png", "RolloverButton"}, std::pair{"header-segment-10.9.png", "Segmented"}}) {
        std::set<std::string> shown;
        for (const DrawnText& t : textsOf(run, picture))
            if (drawnBy(t, kind)) shown.insert(t.text);
        for (const char* arrow : {"↩", "⇇", "↪"}) EXPECT_TRUE(shown.count(arrow)) << picture << " lacks " << arrow;
        for (const std::string& text : shown)
            EXPECT_FALSE(std::regex_match(text, std::regex("[a-z]"))) << picture << " shows \"" << text << "\"";
    }
}

// The classic list shows its column titles over its rows, and each cell's line (text, lozenges,
// swatches) sits in the middle of its row, never on the row's top edge.
TEST_F(Gallery, ClassicListShowsItsColumnTitlesAndCentresEachLine) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    std::set<std::string> titles;
    int cells = 0;
    for (const DrawnText& t : textsOf(run, "message-list-classic.png")) {
        if (drawnBy(t, "TableHeaderView")) titles.insert(t.text);
        if (t.control != "MessageListTextField") continue;
        ++cells;
        const double off = (t.lines.y + t.lines.height / 2) - (t.frame.y + t.frame.height / 2);
        EXPECT_LE(std::abs(off), 1.0) << "off the row's middle by " << off << ": " << describe(t);
    }
    EXPECT_GT(cells, 0);
    for (const char* title : {"From", "Subject", "Project", "Keyword", "Due Date", "Priority"})
        EXPECT_TRUE(titles.count(title)) << "no column title " << title;
}

// The rich list's conversation row (row 5, "Re: travel plans") says it holds two messages.
TEST_F(Gallery, RichListShowsHowManyMessagesAConversationHolds) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    const std::vector<DrawnText> texts = textsOf(run, "message-list-rich.png");
    double top = -1, bottom = 1e9;
    for (const DrawnText& t : texts)
        if (t.text == "Re: travel plans") top = t.lines.y - 20;  // the sender's line above it
    ASSERT_GE(top, -20) << "no conversation row";
    for (const DrawnText& t : texts)
        if (t.text == "Tax documents") bottom = t.lines.y - 20;  // the next row's top
    bool counted = false;
    for (const DrawnText& t : texts) {
        const double middle = t.lines.y + t.lines.height / 2;
        counted = counted || (t.text == "2" && drawnBy(t, "ThreadDisclosure") && middle > top && middle < bottom);
    }
    EXPECT_TRUE(counted) << "row 5 does not show the count of its two messages";
}

// A push button's title keeps clear of the button's border on both sides.
TEST_F(Gallery, PushButtonTitlesKeepClearOfTheirBorders) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    int buttons = 0;
    for (const DrawnText& t : run.drawn) {
        if (t.control != "NSButton" || t.alignment != "centre" || t.ink.width <= 0) continue;
        ++buttons;
        EXPECT_GE(std::min(t.ink.x - t.frame.x, t.frame.maxX() - t.ink.maxX()), 3.0)
            << "a title from border to border: " << describe(t);
    }
    EXPECT_GT(buttons, 0);
}

// The search suggestions show what a person picks, not the query a suggestion stands for.
TEST_F(Gallery, PicturesShowNoQueryText) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    const std::regex query("\\b(kMDItem|SGTItem)[A-Za-z]*");
    for (const DrawnText& t : run.drawn) {
        std::smatch match;
        EXPECT_FALSE(std::regex_search(t.text, match, query))
            << t.picture << " shows the query " << match.str() << " in \"" << t.text << "\"";
    }
    EXPECT_FALSE(textsOf(run, "search-suggestions.png").empty());
}

// A compose window shows the message being written: its address, its subject and its body.
TEST_F(Gallery, ComposeWindowShowsTheMessageBeingWritten) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    std::set<std::string> shown;
    for (const DrawnText& t : textsOf(run, "composer.png")) shown.insert(t.text);
    for (const char* text : {"Anna Berg <anna@example.org>", "Launch plans",
                             "Hi Anna,\\n\\nthe slides for the launch review are attached."})
        EXPECT_TRUE(shown.count(text)) << "composer.png does not show " << text;
}

}  // namespace
