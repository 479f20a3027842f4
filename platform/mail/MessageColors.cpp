#include "platform/mail/MessageColors.h"

#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

// Associated-object keys.
const char kColorKey = 0;
const char kStoreKey = 0;

using objc::addMethod;

}  // namespace

void registerMessageColorMethods() {
    static const bool once = [] {
        addMethod(MCMessage::cls(), "color", [](MCMessage* self) {
            std::any value = objc::objc_getAssociatedObject(self, &kColorKey);
            auto* color = std::any_cast<ns::Color>(&value);
            return color ? std::optional<ns::Color>(*color) : std::nullopt;
        });
        addMethod(MCMessage::cls(), "setColor:", [](MCMessage* self, std::optional<ns::Color> color) {
            objc::objc_setAssociatedObject(self, &kColorKey, color ? std::any(*color) : std::any());
        });
        addMethod(MCMessage::cls(), "dataSource", [](MCMessage* self) {
            std::any value = objc::objc_getAssociatedObject(self, &kStoreKey);
            auto* store = std::any_cast<std::weak_ptr<MFMessageStore>>(&value);
            return std::shared_ptr<objc::Object>(store ? store->lock() : StoreRef());
        });
        addMethod(
            MFMessageStore::cls(), "setColor:highlightTextOnly:forMessages:",
            [](MFMessageStore*, std::optional<ns::Color> color, bool textOnly, MessageList messages) {
                for (const auto& message : messages) {
                    if (!message) continue;
                    objc::send(message, "setColor:", color);
                    const uint64_t flags = message->messageFlags();
                    message->setMessageFlags(textOnly ? flags | kMessageFlagTextColor : flags & ~kMessageFlagTextColor);
                }
            });
        return true;
    }();
    (void)once;
}

std::optional<ns::Color> messageColor(const MessageRef& message) {
    registerMessageColorMethods();
    return objc::send<std::optional<ns::Color>>(message, "color");
}

void setMessageColor(const MessageRef& message, const std::optional<ns::Color>& color) {
    registerMessageColorMethods();
    objc::send(message, "setColor:", color);
}

void setDataSource(const MessageRef& message, const StoreRef& store) {
    registerMessageColorMethods();
    objc::objc_setAssociatedObject(message.get(), &kStoreKey,
                                   store ? std::any(std::weak_ptr<MFMessageStore>(store)) : std::any());
}

StoreRef dataSource(const MessageRef& message) {
    registerMessageColorMethods();
    return std::dynamic_pointer_cast<MFMessageStore>(objc::send<std::shared_ptr<objc::Object>>(message, "dataSource"));
}

}  // namespace mail
