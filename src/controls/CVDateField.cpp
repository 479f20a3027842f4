#include "src/controls/CVDateField.h"

#include "platform/runtime/ClassBuilder.h"
#include "src/controls/_CVAutocompletingDateTextView.h"

using namespace appkit;

std::shared_ptr<_CVAutocompletingDateTextView> CVDateFieldCell::fieldEditorForView(View*) const {
    return _CVAutocompletingDateTextView::shared();
}

objc::Class CVDateField::cls() {
    static objc::Class cls =
        objc::ClassBuilder("CVDateField", TextField::cls()).instancesAre<CVDateField>().registerClass();
    return cls;
}

std::shared_ptr<CVDateField> CVDateField::make(Rect frame) {
    auto field = objc::createInstance<CVDateField>(cls());
    field->setFrame(frame);
    field->setEditable(true);
    return field;
}

CVDateField::CVDateField(objc::Class cls) : TextField(cls) {
    // The platform's end of editing copies the editor's text into the value; a date field keeps
    // the value it had, so typed text reaches the delegate only through Return or a suggestion.
    textDidEndEditing = [](TextField& f, TextMovement) {
        auto& self = static_cast<CVDateField&>(f);
        self.setStringValue(self.valueBeforeEditing_);
    };
}

void CVDateField::awakeFromNib() { setFont(Font::systemFontOfSize(11)); }

bool CVDateField::askDelegateToParseText(const std::string& text) {
    auto d = delegate();
    return d && d->autocompletingDateField_didParseText(*this, text);
}

std::shared_ptr<TextView> CVDateField::fieldEditorForEditing() { return cell_.fieldEditorForView(this); }

void CVDateField::didLoadFieldEditor(TextView&) { valueBeforeEditing_ = stringValue(); }
