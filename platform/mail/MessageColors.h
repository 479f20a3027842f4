#pragma once
// The host's own colour of a message and the store that owns a message, as the colour code meets
// them. Added to "MCMessage" (once, on first use), through objc::send:
//   -color → std::optional<ns::Color>, -setColor: (std::optional<ns::Color>)
//   -dataSource → std::shared_ptr<objc::Object> (the store set with setDataSource; null when none)
// and to "MFMessageStore":
//   -setColor:highlightTextOnly:forMessages: (std::optional<ns::Color>, bool, MessageList): sets
//    each message's colour and its text-colour flag (bit 30 of messageFlags).
// A library message's colour is kept with its row (LibraryMessages::setRowColor), so it outlives
// the message object and, through the host's library, the session.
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
// The colour of a message made from its row: set without telling the row again.
void restoreMessageColor(MCMessage* message, const std::optional<ns::Color>& color);
// The row's form of a colour, 0xRRGGBB (components rounded to 0–255), and back: white comes back as
// the shared white the host uses for "no colour".
std::optional<int64_t> packedColor(const std::optional<ns::Color>& color);
std::optional<ns::Color> unpackedColor(const std::optional<int64_t>& packed);
void setDataSource(const MessageRef& message, const StoreRef& store);
StoreRef dataSource(const MessageRef& message);

}  // namespace mail
