#pragma once
// The inline attachment of attributed text: an attachment holds a cell, and the cell shows an image.
#include <memory>

#include "platform/appkit/Image.h"

namespace appkit {

class TextAttachmentCell {
public:
    explicit TextAttachmentCell(std::shared_ptr<Image> image) : image_(std::move(image)) {}
    const std::shared_ptr<Image>& image() const { return image_; }
    void setImage(std::shared_ptr<Image> image) { image_ = std::move(image); }
    Size cellSize() const { return image_ ? image_->size() : Size{}; }

private:
    std::shared_ptr<Image> image_;
};

class TextAttachment {
public:
    TextAttachment() = default;
    explicit TextAttachment(std::shared_ptr<TextAttachmentCell> cell) : cell_(std::move(cell)) {}
    const std::shared_ptr<TextAttachmentCell>& attachmentCell() const { return cell_; }
    void setAttachmentCell(std::shared_ptr<TextAttachmentCell> cell) { cell_ = std::move(cell); }

private:
    std::shared_ptr<TextAttachmentCell> cell_;
};

}  // namespace appkit
