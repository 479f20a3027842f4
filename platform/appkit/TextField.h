#pragma once
// A text field or label, headless (class "NSTextField"): its text, whether the user may edit it,
// and a placeholder.
#include <memory>
#include <string>

#include "platform/appkit/View.h"

namespace appkit {

class TextField : public View {
public:
    static objc::Class cls();
    static std::shared_ptr<TextField> make(std::string text = {}, bool editable = false, long tag = 0);

    explicit TextField(objc::Class cls);

    const std::string& stringValue() const { return text_; }
    void setStringValue(std::string text) { text_ = std::move(text); }
    bool isEditable() const { return editable_; }
    void setEditable(bool editable) { editable_ = editable; }
    const std::string& placeholderString() const { return placeholder_; }
    void setPlaceholderString(std::string text) { placeholder_ = std::move(text); }

private:
    std::string text_;
    std::string placeholder_;
    bool editable_ = false;
};

}  // namespace appkit
