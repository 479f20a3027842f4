// cv-ui-gallery as a person runs it: each picture it reports is a PNG with ink in its caption strip
// (the text was drawn, not an empty band) and in the picture above it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "corvane/BuildPaths.h"
#include "platform/appkit/Image.h"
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

TEST(Gallery, EveryPictureHasInkWhereItsTextIs) {
    const std::string dir = ns::makeTemporaryDirectory("cv-gallery-test-");
    const ns::TaskResult run = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/cv-ui-gallery", {dir});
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
    std::filesystem::remove_all(dir);
}

}  // namespace
