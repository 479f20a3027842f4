// Colour swatches (bar and project dot) with their caches, bundle image look-up and cropping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "src/foundation/ui/CVColorSwatches.h"
#include "src/foundation/ui/CVImageCategories.h"
#include "tests/support/TestHome.h"

namespace {

using appkit::Image;
using appkit::makeRect;
using appkit::Pixel;
using ns::Color;

// Clear means all four channels are 0, so a faint trace of colour in an otherwise transparent
// pixel fails the comparison.
const Pixel kGreen{0, 255, 0, 255}, kClear{0, 0, 0, 0};

// The outline is white 0.3.
bool isOutline(const Pixel& p) {
    // 0.3 * 255 = 76.5, which may end up as 76 or 77. Full alpha rules out pixels that the outline
    // covers in part.
    return p.alpha == 255 && p.red >= 76 && p.red <= 77 && p.green == p.red && p.blue == p.red;
}

// The reference does not keep the attachment alive. Tests may pass a temporary because the swatch
// functions hold on to their attachments in caches.
const Image& imageOf(const std::shared_ptr<appkit::TextAttachment>& attachment) {
    return *attachment->attachmentCell()->image();
}

// In the image 30 wide the bar runs from column 4 to column 25 with its outline on those two
// columns, which leaves four clear columns on either side. In height it fills the image, with the
// outline on rows 0 and 11.
TEST(SwatchTest, BarsFillTheMiddleAndOutlineIt) {
    const Color green = Color::calibratedRGB(0, 1, 0);
    auto free = swatchWithSize(green, {30, 12});
    EXPECT_EQ(free->size(), (appkit::Size{30, 12}));
    EXPECT_EQ(free->pixelAt(15, 6), kGreen);
    EXPECT_TRUE(isOutline(free->pixelAt(4, 6)));
    EXPECT_TRUE(isOutline(free->pixelAt(25, 6)));
    EXPECT_TRUE(isOutline(free->pixelAt(15, 0)));
    EXPECT_TRUE(isOutline(free->pixelAt(15, 11)));
    EXPECT_EQ(free->pixelAt(3, 6), kClear);
    EXPECT_EQ(free->pixelAt(26, 6), kClear);

    const Image& small = imageOf(textAttachmentSwatch(green));
    EXPECT_EQ(small.size(), (appkit::Size{20, 9}));
    EXPECT_EQ(small.pixelAt(10, 4), kGreen);
    // Here the right outline is at column 15, so the image 20 wide again ends in four clear
    // columns, 16 to 19.
    EXPECT_TRUE(isOutline(small.pixelAt(15, 4)));
    EXPECT_EQ(small.pixelAt(16, 4), kClear);

    auto forFont = textAttachmentSwatchForFontSize(green, 20);
    EXPECT_DOUBLE_EQ(imageOf(forFont).size().height, CVSystemFontCapHeight(20));
    EXPECT_EQ(imageOf(forFont).size().width, 20);
    // The cache key holds no size: whoever asks first for a colour fixes the height, and asking
    // for size 40 returns the image made for size 20.
    EXPECT_EQ(textAttachmentSwatchForFontSize(green, 40), forFont) << "cached by colour alone";
}

TEST(SwatchTest, ProjectDotIsColouredInTheMiddleAndClearInTheCorners) {
    const Image& dot = imageOf(projectSwatch(Color::calibratedRGB(0, 1, 0)));
    EXPECT_EQ(dot.size(), (appkit::Size{14, 9}));
    EXPECT_EQ(dot.pixelAt(5, 4), kGreen);
    // The ring at the bottom of the dot straddles pixel edges, so it is nearly (not wholly) grey.
    const Pixel ring = dot.pixelAt(4, 0);
    // Tolerances take the place of isOutline here, which demands full alpha and an exact grey. The
    // limit on green shows that the fill does not shine through the ring.
    EXPECT_GE(ring.alpha, 250);
    EXPECT_NEAR(ring.red, 77, 10);
    EXPECT_LT(ring.green, 100);
    // The four corners, and (11, 4) in the middle row: the dot ends before that column, so there
    // is a gap between it and what follows.
    for (auto [x, y] : {std::pair{0, 0}, {0, 8}, {13, 0}, {13, 8}, {11, 4}})
        EXPECT_EQ(dot.pixelAt(x, y), kClear) << x << "," << y;
}

TEST(SwatchTest, AttachmentsAreCachedByColourUpToTwentyColours) {
    const Color first = Color::calibratedRGB(0.1, 0.2, 0.3);
    auto attachment = projectSwatch(first);
    // A second colour object with equal components finds the same attachment, so colours are
    // compared by value. A difference of 0.1 in one component is another entry.
    EXPECT_EQ(projectSwatch(Color::calibratedRGB(0.1, 0.2, 0.3)), attachment);
    EXPECT_NE(projectSwatch(Color::calibratedRGB(0.1, 0.2, 0.4)), attachment);
    EXPECT_EQ(textAttachmentSwatch(first), textAttachmentSwatch(first));
    EXPECT_NE(textAttachmentSwatch(first), attachment) << "each kind has its own cache";
    // Twenty further colours, red from 0 to 0.475, push the first one out. The variable attachment
    // still owns the old object, so the new one cannot happen to get the same address and the
    // comparison is reliable.
    for (int i = 0; i < 20; ++i) projectSwatch(Color::calibratedRGB(i / 40.0, 0.9, 0.9));
    EXPECT_NE(projectSwatch(first), attachment) << "older colours make room for new ones";
}

// Builds an empty plug-in bundle in a temporary home and points the bundle look-up at it through
// the environment.
class BundleImageTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::make_unique<cvtest::TestHome>("cv-images-");
        resources = home->path() + "/Plugin.mailbundle/Contents/Resources";
        std::filesystem::create_directories(resources);
        setenv("CORVANE_PLUGIN_BUNDLE", (home->path() + "/Plugin.mailbundle").c_str(), 1);
    }
    void TearDown() override {
        // The variable holds for the whole process, so it is removed before the folder it names
        // disappears.
        unsetenv("CORVANE_PLUGIN_BUNDLE");
        home.reset();
    }
    std::unique_ptr<cvtest::TestHome> home;
    std::string resources;
};

TEST_F(BundleImageTest, BundleImagesAreFoundAndRegisteredUnderTheirName) {
    auto drawn = Image::make({4, 3});
    {
        // The inner block ends the life of the drawing object before the image is written to a
        // file.
        Image::Drawing drawing(*drawn);
        drawing.fillRect(makeRect(0, 0, 1, 1), Color::calibratedRGB(0, 1, 0));
    }
    ASSERT_TRUE(drawn->writePNG(resources + "/BundleImageTest.png"));

    auto found = CVbundleImageNamed("BundleImageTest");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->pixelAt(0, 0), kGreen);
    EXPECT_EQ(Image::imageNamed("BundleImageTest"), found);
    // With the file gone, a second look-up cannot read it again and has to find the image by its
    // name.
    std::filesystem::remove(resources + "/BundleImageTest.png");
    EXPECT_EQ(CVbundleImageNamed("BundleImageTest"), found) << "answered from the registry";

    EXPECT_EQ(CVbundleImageNamed("BundleImageTest.unknown"), nullptr);
    // A failed look-up must not leave an entry behind under the unknown name.
    EXPECT_EQ(Image::imageNamed("BundleImageTest.unknown"), nullptr);

    auto registered = Image::make({1, 1});
    ASSERT_TRUE(registered->setName("BundleImageTest.registered"));
    EXPECT_EQ(CVbundleImageNamed("BundleImageTest.registered"), registered) << "named images come first";
}

// The two marks land in opposite corners of the result: (3, 2) becomes (0, 0) and (6, 5) becomes
// (3, 3). An image that is shifted, flipped or scaled would miss at least one of them, or colour a
// neighbour that has to stay clear.
TEST(ImageCropTest, CropShowsTheRectangleOfTheImage) {
    auto image = Image::make({10, 8});
    {
        Image::Drawing drawing(*image);
        drawing.fillRect(makeRect(3, 2, 1, 1), Color::calibratedRGB(0, 1, 0));
        drawing.fillRect(makeRect(6, 5, 1, 1), Color::calibratedRGB(0, 1, 0));
    }
    auto cropped = imageCroppedToRect(*image, makeRect(3, 2, 4, 4));
    EXPECT_EQ(cropped->size(), (appkit::Size{4, 4}));
    EXPECT_EQ(cropped->pixelAt(0, 0), kGreen);
    EXPECT_EQ(cropped->pixelAt(3, 3), kGreen);
    EXPECT_EQ(cropped->pixelAt(1, 0), kClear);
    EXPECT_EQ(cropped->pixelAt(0, 1), kClear);
}

}  // namespace
