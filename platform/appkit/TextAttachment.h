#pragma once
// The inline attachment of attributed text: an attachment holds a cell, and the cell gives what the
// text system lays out and draws in place of the attachment character — an image, a size and how
// far the cell sits below the baseline (a negative y offset lowers it).
#include <memory>

#include "platform/appkit/Image.h"

namespace appkit {

class TextAttachmentCell {
public:
    TextAttachmentCell() = default;
    explicit TextAttachmentCell(std::shared_ptr<Image> image) : image_(std::move(image)) {}
    virtual ~TextAttachmentCell() = default;
    const std::shared_ptr<Image>& image() const { return image_; }
    void setImage(std::shared_ptr<Image> image) { image_ = std::move(image); }
    // The image's size unless a subclass draws something else.
    virtual Size cellSize() const { return image_ ? image_->size() : Size{}; }
    // Where the cell's lower-left corner sits relative to the baseline.
    virtual Point cellBaselineOffset() const { return {}; }
    // Draws the cell in the frame (current context); the default draws the image.
    virtual void drawWithFrame(const Rect& frame, class View* controlView);

private:
    std::shared_ptr<Image> image_;
};

class TextAttachment {
public:
    TextAttachment() = default;
    explicit TextAttachment(std::shared_ptr<TextAttachmentCell> cell) : cell_(std::move(cell)) {}
    virtual ~TextAttachment() = default;
    const std::shared_ptr<TextAttachmentCell>& attachmentCell() const { return cell_; }
    void setAttachmentCell(std::shared_ptr<TextAttachmentCell> cell) { cell_ = std::move(cell); }

private:
    std::shared_ptr<TextAttachmentCell> cell_;
};

}  // namespace appkit
