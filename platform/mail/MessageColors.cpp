/*
 * Attaches a colour and an owning store to message objects as associated objects, and converts
 * colours to and from the number kept in a library row. The free functions register the methods
 * first and then dispatch by selector, so a replaced method takes part in C++ calls too. Setting a
 * colour updates the object and then, for a message with a library id, its row; restoring one
 * touches the object alone.
 */
#include "platform/mail/MessageColors.h"

#include <algorithm>
#include <cmath>

#include "platform/mail/MFLibraryMessages.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

// Associated-object keys.
const char kColorKey = 0;
// The addresses of these two objects are the keys, not their equal values; being distinct objects,
// they keep colour and store apart.
const char kColorStoreKey = 0;

using objc::addMethod;

}  // namespace

void registerMessageColorMethods() {
    static const bool once = [] {
        addMethod(MCMessage::cls(), "color", [](MCMessage* self) {
            std::any value = objc::objc_getAssociatedObject(self, &kColorKey);
            // The pointer form of any_cast gives null for an empty value instead of throwing,
            // which is how a message without a colour answers nullopt.
            auto* color = std::any_cast<ns::Color>(&value);
            return color ? std::optional<ns::Color>(*color) : std::nullopt;
        });
        addMethod(MCMessage::cls(), "setColor:", [](MCMessage* self, std::optional<ns::Color> color) {
            restoreMessageColor(self, color);
            // Without a library id there is no row to update, so the colour lives just as long as
            // the message object.
            if (auto* stored = dynamic_cast<MFLibraryMessage*>(self); stored && stored->storedLibraryID() != 0)
                LibraryMessages::setRowColor(stored->storedLibraryID(), packedColor(color),
                                             (self->messageFlags() & kMessageFlagTextColor) != 0);
        });
        addMethod(MCMessage::cls(), "dataSource", [](MCMessage* self) {
            std::any value = objc::objc_getAssociatedObject(self, &kColorStoreKey);
            // The store is held weakly: a message does not keep it alive, and lock() gives null
            // once it is gone.
            auto* store = std::any_cast<std::weak_ptr<MFMessageStore>>(&value);
            return std::shared_ptr<objc::Object>(store ? store->lock() : StoreRef());
        });
        addMethod(
            MFMessageStore::cls(), "setColor:highlightTextOnly:forMessages:",
            [](MFMessageStore*, std::optional<ns::Color> color, bool textOnly, MessageList messages) {
                for (const auto& message : messages) {
                    if (!message) continue;
                    // The flag first: the colour's setter keeps both with the row.
                    const uint64_t flags = message->messageFlags();
                    message->setMessageFlags(textOnly ? flags | kMessageFlagTextColor : flags & ~kMessageFlagTextColor);
                    objc::send(message, "setColor:", color);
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

void restoreMessageColor(MCMessage* message, const std::optional<ns::Color>& color) {
    // An empty any stands for "no colour" and replaces an earlier one.
    objc::objc_setAssociatedObject(message, &kColorKey, color ? std::any(*color) : std::any());
}

std::optional<int64_t> packedColor(const std::optional<ns::Color>& color) {
    if (!color) return std::nullopt;
    const auto rgb = color->usingCalibratedRGB();
    // A colour with no RGB form packs to nullopt, the same as no colour.
    if (!rgb) return std::nullopt;
    // Clamping first keeps each part within eight bits, so it cannot spill into its neighbour: 1.2
    // becomes 255, and 0.5 gives 127.5, rounded to 128.
    auto part = [](double v) { return static_cast<int64_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
    // Red 1.0, green 0.5, blue 0 become 255, 128 and 0, packed as 0xFF8000.
    return part(rgb->redComponent()) << 16 | part(rgb->greenComponent()) << 8 | part(rgb->blueComponent());
}

std::optional<ns::Color> unpackedColor(const std::optional<int64_t>& packed) {
    if (!packed) return std::nullopt;
    // The mask ignores bits above the low 24, so they do not stop a value from counting as white.
    if ((*packed & 0xFFFFFF) == 0xFFFFFF) return ns::Color::whiteColor();
    auto part = [&](int shift) { return static_cast<double>((*packed >> shift) & 0xFF) / 255.0; };
    return ns::Color::calibratedRGB(part(16), part(8), part(0));
}

void setDataSource(const MessageRef& message, const StoreRef& store) {
    registerMessageColorMethods();
    objc::objc_setAssociatedObject(message.get(), &kColorStoreKey,
                                   store ? std::any(std::weak_ptr<MFMessageStore>(store)) : std::any());
}

StoreRef dataSource(const MessageRef& message) {
    registerMessageColorMethods();
    // The method answers a plain object, so the cast gives null for anything that is not a message
    // store.
    return std::dynamic_pointer_cast<MFMessageStore>(objc::send<std::shared_ptr<objc::Object>>(message, "dataSource"));
}

}  // namespace mail
