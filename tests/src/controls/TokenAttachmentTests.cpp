// Token drawing: image sizes per style, a few decisive pixels per style, the baseline offset and
// copying.
#include <gtest/gtest.h>

#include "platform/appkit/Image.h"
#include "platform/appkit/Text.h"
#include "src/controls/_CVTokenTextAttachment.h"
#include "src/foundation/settings/CVColorUtilities.h"

namespace {

using namespace appkit;

// The title goes in at construction, while style and colour are set afterwards. Without a colour
// argument the token's colour is explicitly empty, which the default-colour cases rely on.
std::shared_ptr<_CVTokenTextAttachment> token(const std::string& title, uint64_t style = 0,
                                              std::optional<Color> color = std::nullopt) {
    auto t = _CVTokenTextAttachment::initWithTitle(title);
    t->setStyle(style);
    t->setColor(color);
    return t;
}

// Adding 0.5 before the cast rounds to the nearest byte, as the cast alone truncates: 0.5 gives
// 127.5 + 0.5 = 128. Alpha is fixed at 255, so a match also needs an opaque pixel.
Pixel pixel(const Color& c) {
    auto round = [](double v) { return static_cast<uint8_t>(v * 255 + 0.5); };
    return {round(c.redComponent()), round(c.greenComponent()), round(c.blueComponent()), 255};
}

// The channels are promoted to int before the subtraction, so a negative difference does not wrap.
// Two steps per channel are allowed for rounding in colour conversion and drawing.
bool near(Pixel a, Pixel b) {
    return std::abs(a.red - b.red) <= 2 && std::abs(a.green - b.green) <= 2 && std::abs(a.blue - b.blue) <= 2 &&
           std::abs(a.alpha - b.alpha) <= 2;
}

const Color red = Color::calibratedRGB(1, 0, 0);

TEST(TokenAttachment, ImageSizesFollowTheStyleAndTheTitle) {
    Size title = sizeOfString("Invoice", Font::systemFontOfSize(11));
    // The extra is the width added to the bare title; the height stays that of the text. Style 1
    // adds 12 where the others listed add 24.
    struct Row {
        uint64_t style;
        double extra;
    } rows[] = {{0, 24}, {1, 12}, {2, 24}, {3, 24}, {7, 24}};
    for (const Row& r : rows) {
        auto img = token("Invoice", r.style, red)->tokenCell()->image();
        ASSERT_TRUE(img) << r.style;
        EXPECT_DOUBLE_EQ(img->size().width, title.width + r.extra) << r.style;
        EXPECT_DOUBLE_EQ(img->size().height, title.height) << r.style;
    }
    // The same title cancels out, leaving 24 - 12 = 12 between the two styles.
    EXPECT_DOUBLE_EQ(token("Invoice", 0)->tokenCell()->image()->size().width -
                         token("Invoice", 1, red)->tokenCell()->image()->size().width,
                     12);
}

// A missing title and an empty one are separate cases. The first is set on the cell, since the
// helper can only pass a string.
TEST(TokenAttachment, NoTitleOrAnEmptyTitleGivesNoImage) {
    auto t = token("x");
    t->tokenCell()->setTokenTitle(std::nullopt);
    EXPECT_FALSE(t->tokenCell()->image());
    EXPECT_EQ(t->tokenCell()->cellSize().width, 0);
    EXPECT_FALSE(token("")->tokenCell()->image());
}

// The pointers are compared, not the pixels, so a cached image would fail here.
TEST(TokenAttachment, EveryRequestMakesANewImage) {
    auto cell = token("Family")->tokenCell();
    EXPECT_NE(cell->image(), cell->image());
}

TEST(TokenAttachment, PixelsOfEachStyle) {
    const Color fallback = _CVTokenTextAttachmentCell::defaultTokenColor();
    const Color outline = _CVTokenTextAttachmentCell::outlineColor();
    // Points inside the lozenge's body right of the title, on the outline's bottom edge, and on
    // the colour dot's centre.
    auto body = [](const Image& i) { return i.pixelAt(static_cast<int>(i.size().width) - 6, 5); };
    {
        // Row 0 is the bottom edge, so the middle of that row lies on the outline, while column 0
        // of it falls outside the rounded corner.
        auto img = token("Urgent", 0)->tokenCell()->image();  // no colour: the default fill
        EXPECT_TRUE(near(body(*img), pixel(fallback)));
        EXPECT_TRUE(near(img->pixelAt(static_cast<int>(img->size().width / 2), 0), pixel(outline)));
        EXPECT_EQ(img->pixelAt(0, 0).alpha, 0);  // round corner
    }
    {
        auto img = token("Urgent", 7, red)->tokenCell()->image();  // as style 0, in the token colour
        EXPECT_TRUE(near(body(*img), pixel(red)));
    }
    {
        auto img = token("Urgent", 1, red)->tokenCell()->image();
        EXPECT_TRUE(near(img->pixelAt(static_cast<int>(img->size().width) - 4, 0), pixel(red)));  // square, no outline
        EXPECT_EQ(img->pixelAt(0, 5).alpha, 0);
    }
    {
        auto plain = token("Urgent", 1);  // no colour: the default token colour
        auto img = plain->tokenCell()->image();
        EXPECT_TRUE(near(img->pixelAt(static_cast<int>(img->size().width) - 4, 1), pixel(fallback)));
    }
    // Here the token colour goes to the dot alone, so the body is compared with the default fill
    // even though red was passed.
    for (uint64_t style : {2, 3}) {
        auto img = token("Urgent", style, red)->tokenCell()->image();
        double h = img->size().height;
        EXPECT_TRUE(near(body(*img), pixel(fallback))) << style;  // the lozenge stays light blue
        // The centre is the dot's left or bottom inset plus half of h - 5. For a height of 15 that
        // is 3.5 + 5 = 8.5, cut to column 8, and 2 + 5 = row 7.
        EXPECT_TRUE(near(img->pixelAt(static_cast<int>(3.5 + (h - 5) / 2), static_cast<int>(2 + (h - 5) / 2)),
                         pixel(red)))
            << style;  // the dot takes the token colour
        int right = static_cast<int>(img->size().width) - 4;
        int top = static_cast<int>(h) - 2;
        // Style 3's right end is square: its top-right corner is drawn; style 2's is round.
        EXPECT_EQ(img->pixelAt(right + 1, top).alpha > 0, style == 3) << style;
    }
    {
        // Selection wins over the token's own red.
        auto t = token("Urgent", 0, red);
        t->tokenCell()->setSelected(true);
        EXPECT_TRUE(near(body(*t->tokenCell()->image()), pixel(_CVTokenTextAttachmentCell::selectedFillColor())));
    }
}

TEST(TokenAttachment, BaselineCopiesAndDescription) {
    auto t = token("Family");
    EXPECT_EQ(t->tokenCell()->cellBaselineOffset().y, -3.0);
    EXPECT_EQ(t->copy(), nullptr);
    EXPECT_EQ(t->tokenCell()->copy(), t->tokenCell());
    // The cell keeps the title it was made with, so after this the attachment says Other and its
    // cell still says Family. The description takes its title from the attachment.
    t->setTitle("Other");
    EXPECT_EQ(*t->tokenCell()->tokenTitle(), "Family");
    EXPECT_NE(t->description().find("Title: Other | cell: <_CVTokenTextAttachmentCell"), std::string::npos);
}

}  // namespace
