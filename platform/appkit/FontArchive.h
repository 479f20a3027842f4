#pragma once
// The archived form of a font, as a host keeps one in its settings ("MessageListFont"): data of a
// property list {"NSName", "NSSize", "NSBold", "NSItalic"}. Unarchiving anything else gives nothing.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/appkit/AttributedString.h"

namespace appkit {

std::vector<uint8_t> archivedDataWithFont(const Font& font);
std::optional<Font> unarchivedFont(const std::vector<uint8_t>& data);

}  // namespace appkit
