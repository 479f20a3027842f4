#pragma once
// The host's own colour of a message and the store that owns a message, as the colour code meets
// them. Added to "MCMessage" (once, on first use), through objc::send:
//   -color → std::optional<ns::Color>, -setColor: (std::optional<ns::Color>)
//   -dataSource → std::shared_ptr<objc::Object> (the store set with setDataSource; null when none)
// and to "MFMessageStore":
//   -setColor:highlightTextOnly:forMessages: (std::optional<ns::Color>, bool, MessageList): sets
//    each message's colour and its text-colour flag (bit 30 of messageFlags).
#include <memory>
#include <optional>

#include "platform/foundation/Color.h"
#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageStore.h"

namespace mail {

inline constexpr uint64_t kMessageFlagJunk = 0x1000000;
inline constexpr uint64_t kMessageFlagNotJunk = 0x2000000;
inline constexpr uint64_t kMessageFlagTextColor = 0x40000000;

void registerMessageColorMethods();

std::optional<ns::Color> messageColor(const MessageRef& message);
void setMessageColor(const MessageRef& message, const std::optional<ns::Color>& color);
void setDataSource(const MessageRef& message, const StoreRef& store);
StoreRef dataSource(const MessageRef& message);

}  // namespace mail
