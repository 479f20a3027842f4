#pragma once
// Base64 of RFC 4648 (alphabet A–Z a–z 0–9 + /, "=" padding, no line breaks).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ns {

std::string base64Encode(std::string_view bytes);
std::string base64Encode(const std::vector<uint8_t>& bytes);

// Decodes Base64 text. Characters outside the alphabet (line breaks, spaces, …) are passed over.
// Padding may be missing; nullopt when "=" stands before the last data characters, when more than
// two pad characters follow, or when the data characters leave a single dangling one.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace ns
