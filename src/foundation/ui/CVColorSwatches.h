#pragma once
// Small swatch images of a colour for menus and inline text: a bar (a filled rectangle with a dark
// grey outline, 4 points of margin left and right) and a project dot. The three text-attachment
// forms are cached, 20 colours each, keyed by the colour.
#include <memory>

#include "platform/appkit/Color.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/TextAttachment.h"

// A new (uncached) image of the size with the bar drawn across it.
std::shared_ptr<appkit::Image> swatchWithSize(const appkit::Color& color, appkit::Size size);
// The bar in a 20 × 9 image.
std::shared_ptr<appkit::TextAttachment> textAttachmentSwatch(const appkit::Color& color);
// The bar in an image 20 wide and as high as the system font's cap height at the size. Cached by
// colour alone: a later call with another size answers the first one's attachment.
std::shared_ptr<appkit::TextAttachment> textAttachmentSwatchForFontSize(const appkit::Color& color, double fontSize);
// A 9-point dot with a dark grey ring in a 14 × 9 image.
std::shared_ptr<appkit::TextAttachment> projectSwatch(const appkit::Color& color);

// Cap height of the system font at a size (the system UI face's cap height is 0.705 of its size).
double CVSystemFontCapHeight(double fontSize);
