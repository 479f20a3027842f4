// Raster images: lower-left coordinates, copy compositing, PNG round trip, named registry, and the
// count-limited cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/appkit/Image.h"
#include "platform/foundation/Cache.h"

namespace {

using appkit::Color;
using appkit::Image;
using appkit::makeRect;
using appkit::Pixel;

const Pixel kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255}, kClear{0, 0, 0, 0};

TEST(ImageTest, DrawingUsesLowerLeftOriginAndCopyCompositing) {
    auto image = Image::make({10, 6});
    EXPECT_EQ(image->pixelsWide(), 10);
    EXPECT_EQ(image->pixelsHigh(), 6);
    {
        // The drawing lives in a block of its own, so it has been destroyed before the first pixel
        // is read below.
        Image::Drawing drawing(*image);
        drawing.fillRect(makeRect(0, 0, 2, 1), Color::calibratedRGB(1, 0, 0));
        // Covers columns 4 to 7 and rows 0 to 3, so (4, 3) is its top-left pixel and (4, 4) the
        // first one above it.
        drawing.fillRect(makeRect(4, 0, 4, 4), Color::calibratedRGB(0, 0, 1));
        drawing.fillRect(makeRect(5, 1, 1, 1), Color::calibratedRGB(0, 0, 0, 0));  // replaces, not blends
    }
    EXPECT_EQ(image->pixelAt(0, 0), kRed);
    EXPECT_EQ(image->pixelAt(0, 1), kClear) << "row 0 is the bottom row";
    EXPECT_EQ(image->pixelAt(4, 3), kBlue);
    EXPECT_EQ(image->pixelAt(4, 4), kClear);
    EXPECT_EQ(image->pixelAt(5, 1), kClear);
}

TEST(ImageTest, FrameRectDrawsOnePointInsideTheRectangle) {
    auto image = Image::make({8, 8});
    {
        Image::Drawing drawing(*image);
        // The rectangle spans pixels 1 to 6 both ways. The line takes the outermost of these, so
        // (6, 6) is painted, (7, 7) lies outside and (2, 2) is already the untouched inside.
        drawing.frameRect(makeRect(1, 1, 6, 6), Color::calibratedRGB(1, 0, 0));
    }
    EXPECT_EQ(image->pixelAt(1, 1), kRed);
    EXPECT_EQ(image->pixelAt(6, 6), kRed);
    EXPECT_EQ(image->pixelAt(3, 6), kRed);
    EXPECT_EQ(image->pixelAt(2, 2), kClear);
    EXPECT_EQ(image->pixelAt(0, 0), kClear);
    EXPECT_EQ(image->pixelAt(7, 7), kClear);
}

TEST(ImageTest, DrawImageCopiesPixelsAtAPointAndCopyIsDeep) {
    auto small = Image::make({2, 2});
    {
        Image::Drawing drawing(*small);
        drawing.fillRect(makeRect(0, 0, 1, 1), Color::calibratedRGB(1, 0, 0));
    }
    auto big = Image::make({6, 6});
    {
        Image::Drawing drawing(*big);
        drawing.fillRect(makeRect(0, 0, 6, 6), Color::calibratedRGB(0, 0, 1));
        // The 2 by 2 image lands on columns 3 and 4, rows 1 and 2: its red (0, 0) goes to (3, 1)
        // and its clear (1, 1) to (4, 2).
        drawing.drawImage(*small, {3, 1});
    }
    EXPECT_EQ(big->pixelAt(3, 1), kRed);
    EXPECT_EQ(big->pixelAt(4, 2), kClear) << "transparent pixels replace what was there";
    EXPECT_EQ(big->pixelAt(2, 1), kBlue);
    EXPECT_EQ(big->pixelAt(3, 3), kBlue);

    auto copy = big->copy();
    {
        Image::Drawing drawing(*copy);
        drawing.fillRect(makeRect(0, 0, 1, 1), Color::calibratedRGB(1, 0, 0));
    }
    // The copy was painted at this pixel after it was made. Shared storage would turn it red here
    // as well.
    EXPECT_EQ(big->pixelAt(0, 0), kBlue);
    EXPECT_EQ(copy->pixelAt(0, 0), kRed);
    EXPECT_EQ(copy->pixelAt(3, 1), kRed);
}

TEST(ImageTest, PngRoundTripKeepsOrientation) {
    std::string dir = (std::filesystem::temp_directory_path() / "corvane-image-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; from here
    // on dir holds the real name.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string path = std::string(dir) + "/a.png";
    auto image = Image::make({3, 2});
    {
        Image::Drawing drawing(*image);
        // Only the lower right pixel is painted. A file read upside down would show it at (2, 1),
        // which the checks below would catch.
        drawing.fillRect(makeRect(2, 0, 1, 1), Color::calibratedRGB(1, 0, 0));
    }
    ASSERT_TRUE(image->writePNG(path));
    auto read = Image::imageWithContentsOfFile(path);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->size(), (appkit::Size{3, 2}));
    EXPECT_EQ(read->pixelAt(2, 0), kRed);
    EXPECT_EQ(read->pixelAt(2, 1), kClear);
    EXPECT_EQ(Image::imageWithContentsOfFile(std::string(dir) + "/missing.png"), nullptr);
    std::filesystem::remove_all(dir);
}

TEST(ImageTest, NamedImagesAreProcessWide) {
    auto first = Image::make({1, 1});
    auto second = Image::make({1, 1});
    // The registry outlasts the test, so the name must be free at the start and is given up at the
    // end by setting an empty one.
    EXPECT_EQ(Image::imageNamed("ImageTest.name"), nullptr);
    EXPECT_TRUE(first->setName("ImageTest.name"));
    EXPECT_FALSE(second->setName("ImageTest.name")) << "a taken name stays with its image";
    EXPECT_EQ(Image::imageNamed("ImageTest.name"), first);
    EXPECT_TRUE(first->setName(""));
    EXPECT_EQ(Image::imageNamed("ImageTest.name"), nullptr);
}

TEST(CacheTest, CountLimitEvictsTheOldestEntry) {
    ns::Cache<std::string, int> cache(2);
    cache.setObject(1, "a");
    cache.setObject(2, "b");
    cache.setObject(10, "a");  // replacing keeps "a" oldest
    cache.setObject(3, "c");
    // The third key exceeds the limit of 2. "a" goes although it was written after "b", so age
    // counts from the first insertion.
    EXPECT_EQ(cache.objectForKey("a"), std::nullopt);
    EXPECT_EQ(cache.objectForKey("b"), 2);
    EXPECT_EQ(cache.objectForKey("c"), 3);
    EXPECT_EQ(cache.count(), 2u);
}

}  // namespace
