#include "platform/appkit/TextField.h"

#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class TextField::cls() {
    static objc::Class cls = objc::ClassBuilder("NSTextField", View::cls()).instancesAre<TextField>().registerClass();
    return cls;
}

std::shared_ptr<TextField> TextField::make(std::string text, bool editable, long tag) {
    auto field = objc::createInstance<TextField>(cls());
    field->setStringValue(std::move(text));
    field->setEditable(editable);
    field->setTag(tag);
    return field;
}

TextField::TextField(objc::Class cls) : View(cls) {}

}  // namespace appkit
