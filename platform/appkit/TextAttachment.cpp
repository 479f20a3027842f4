/*
 * Draws a cell's image into the frame; without a current context or an image nothing happens.
 */
#include "platform/appkit/TextAttachment.h"

#include "platform/appkit/GraphicsContext.h"

namespace appkit {

void TextAttachmentCell::drawWithFrame(const Rect& frame, View*) {
    if (auto* context = GraphicsContext::current(); context && image_) context->drawImage(*image_, frame);
}

}  // namespace appkit
