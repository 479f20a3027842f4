#pragma once
// A token: one attachment character whose attachment carries the token's title, colour and style,
// and whose cell draws it as a lozenge image with the title in the 11-point system font.
//
// Styles: 0 standard (round ends, token colour, blue outline), 1 rectangular (the attachment's
// colour, no outline), 2 rounded colour (light blue lozenge, a dot in the token colour), 3 as 2
// with a square right end. Any other value draws as 0.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Color.h"
#include "platform/appkit/TextAttachment.h"
#include "platform/foundation/Value.h"

class _CVTokenTextAttachment;

class _CVTokenTextAttachmentCell : public appkit::TextAttachmentCell,
                                   public std::enable_shared_from_this<_CVTokenTextAttachmentCell> {
public:
    static appkit::Color defaultTokenColor();  // 0.851 0.906 0.973
    static appkit::Color selectedFillColor();  // 0.671 0.706 0.773
    static appkit::Color outlineColor();       // 0.588 0.749 0.929

    // The attachment's colour when it has one, otherwise the default token colour.
    appkit::Color color() const;
    // The attachment's style; 0 without an attachment.
    uint64_t style() const;
    // A new image at every call; null without a title or when it would have no area.
    std::shared_ptr<appkit::Image> image() const;

    appkit::Size cellSize() const override;
    // Tokens sit 3 points lower than the standard attachment.
    appkit::Point cellBaselineOffset() const override;
    void drawWithFrame(const appkit::Rect& frame, appkit::View* controlView) override;
    // Cells are shared by copies: the copy is this cell.
    std::shared_ptr<_CVTokenTextAttachmentCell> copy() { return shared_from_this(); }

    const std::optional<std::string>& tokenTitle() const { return tokenTitle_; }
    void setTokenTitle(std::optional<std::string> title) { tokenTitle_ = std::move(title); }
    bool selected() const { return selected_; }
    void setSelected(bool on) { selected_ = on; }
    void setAttachment(const std::weak_ptr<appkit::TextAttachment>& attachment) { attachment_ = attachment; }
    std::string description() const;

private:
    bool selected_ = false;
    std::optional<std::string> tokenTitle_;
    std::weak_ptr<appkit::TextAttachment> attachment_;
};

class _CVTokenTextAttachment : public appkit::TextAttachment,
                               public std::enable_shared_from_this<_CVTokenTextAttachment> {
public:
    // A new attachment with its own new cell, whose title is the attachment's.
    static std::shared_ptr<_CVTokenTextAttachment> initWithTitle(const std::string& title);

    const std::string& title() const { return title_; }
    // The cell keeps the title it was made with.
    void setTitle(std::string title) { title_ = std::move(title); }
    const std::optional<appkit::Color>& color() const { return color_; }
    void setColor(std::optional<appkit::Color> color) { color_ = std::move(color); }
    uint64_t style() const { return style_; }
    void setStyle(uint64_t style) { style_ = style; }
    const ns::Value& representedObject() const { return representedObject_; }
    void setRepresentedObject(ns::Value object) { representedObject_ = std::move(object); }
    std::shared_ptr<_CVTokenTextAttachmentCell> tokenCell() const;

    std::string description() const;
    // A token attachment yields no copy.
    std::shared_ptr<_CVTokenTextAttachment> copy() const { return nullptr; }

private:
    ns::Value representedObject_;
    std::string title_;
    std::optional<appkit::Color> color_;
    uint64_t style_ = 0;
};

// The title's look: the 11-point system font (shared).
const appkit::TextAttributes& CVTokenTitleAttributes();
