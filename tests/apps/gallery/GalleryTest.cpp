// cv-ui-gallery as a person runs it: each picture it reports is a PNG with ink in its caption strip
// (the text was drawn, not an empty band) and in the picture above it, and the texts it drew are
// words, not the keys of a strings table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include "corvane/BuildPaths.h"
#include "platform/appkit/Image.h"
#include "platform/foundation/Bundle.h"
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

// One run of the gallery for the file's tests, into a fresh folder, with the texts it drew.
struct GalleryRun {
    std::string dir;
    ns::TaskResult result;
    std::string drawnText;
};
const GalleryRun& galleryRun() {
    static const GalleryRun run = [] {
        GalleryRun r;
        r.dir = ns::makeTemporaryDirectory("cv-gallery-test-");
        r.result = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/cv-ui-gallery",
                                 {"--drawn-text", r.dir + "/drawn.txt", r.dir + "/pictures"});
        std::ifstream in(r.dir + "/drawn.txt");
        r.drawnText.assign(std::istreambuf_iterator<char>(in), {});
        return r;
    }();
    return run;
}

class Gallery : public ::testing::Test {
protected:
    static void TearDownTestSuite() { std::filesystem::remove_all(galleryRun().dir); }
};

TEST_F(Gallery, EveryPictureHasInkWhereItsTextIs) {
    const ns::TaskResult& run = galleryRun().result;
    ASSERT_EQ(run.exitStatus, 0) << run.stdout << run.stderr;
    std::istringstream lines(run.stdout);
    const std::regex wrote("^wrote (\\S+\\.png): .+$");
    int pictures = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, wrote)) continue;
        const std::string path = match[1];
        SCOPED_TRACE(path);
        auto image = appkit::Image::imageWithContentsOfFile(path);
        ASSERT_TRUE(image);
        // The caption strip is the bottom band: a line of small text with 6-point margins.
        const int strip = 24, height = static_cast<int>(image->size().height);
        EXPECT_TRUE(hasInk(*image, 4, strip - 2)) << "no caption text";
        EXPECT_TRUE(hasInk(*image, strip, height)) << "an empty picture";
        ++pictures;
    }
    for (const char* name : {"tagging-window.png", "update-alert.png", "update-status.png"})
        EXPECT_NE(run.stdout.find(name), std::string::npos) << run.stdout;
    EXPECT_GT(pictures, 0);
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

// A text shown in a picture is words, never a strings-table key left unresolved: no text is a key
// of the bundle's tables, whatever letter case the key is written in ("NEXT WEEK %@", "Past",
// "singularKeyword"), and nothing is shaped like the keys of a table the bundle lacks: a word of
// capitals, digits and underscores (COLOR_PRIORITY_PROJECT), or words in capitals beside words in
// lower case ("NEXT WEEK Sunday"; a heading all in capitals is a style, not a key).
TEST_F(Gallery, PicturesShowWordsNotStringKeys) {
    const GalleryRun& run = galleryRun();
    ASSERT_EQ(run.result.exitStatus, 0) << run.result.stdout << run.result.stderr;
    const std::vector<StringKey> keys = stringKeys();
    EXPECT_FALSE(keys.empty()) << "the bundle's strings tables were not read";
    const std::regex underscored("\\b[A-Z][A-Z0-9]*(_[A-Z0-9]+)+\\b"), capitals("\\b[A-Z]{2,}( [A-Z]{2,})+\\b"),
        lowerCase("[a-z]");
    std::istringstream lines(run.drawnText);
    int texts = 0;
    for (std::string line; std::getline(lines, line); ++texts) {
        const size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string picture = line.substr(0, tab), text = line.substr(tab + 1);
        std::smatch match;
        EXPECT_FALSE(std::regex_search(text, match, underscored))
            << picture << " shows the key " << match.str() << " in \"" << text << "\"";
        EXPECT_FALSE(std::regex_search(text, match, capitals) && std::regex_search(text, lowerCase))
            << picture << " shows the key " << match.str() << " in \"" << text << "\"";
        for (const StringKey& key : keys)
            EXPECT_FALSE(std::regex_match(text, key.pattern))
                << picture << " shows \"" << text << "\", the key " << key.key;
    }
    // Every picture's caption at least.
    EXPECT_GT(texts, 40) << run.drawnText;
    EXPECT_NE(run.drawnText.find("preferences-Colors.png\t"), std::string::npos);
}

}  // namespace
