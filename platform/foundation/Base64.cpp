/*
 * Turns bytes into Base64 text and back. Encoding takes three bytes to four characters through the
 * alphabet, and decoding goes back through a reverse table derived from that same alphabet, so the
 * two directions cannot drift apart. The decoder gathers six bits per character and settles a
 * short last group after its loop.
 */
#include "platform/foundation/Base64.h"

#include <array>

namespace ns {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet, "=" among them, hold -1; the decoder therefore has to test for
// "=" before it looks here.
constexpr std::array<int8_t, 256> makeValues() {
    std::array<int8_t, 256> values{};
    for (auto& v : values) v = -1;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return values;
}
constexpr auto kValues = makeValues();

}  // namespace

std::string base64Encode(std::string_view bytes) {
    // Sized once and filled in place: digests of every message are encoded in a rebuild.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* to = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The bytes of "Man" make 0x4D616E, which is cut into 19, 22, 5 and 46: "TWFu".
        const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        *to++ = kAlphabet[n >> 18 & 63];
        *to++ = kAlphabet[n >> 12 & 63];
        *to++ = kAlphabet[n >> 6 & 63];
        *to++ = kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // The pointer now stands at the last group, still all "=". One byte fills two places ("M"
    // gives "TQ=="), two fill three.
    if (rest > 0) {
        uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        to[0] = kAlphabet[n >> 18 & 63];
        to[1] = kAlphabet[n >> 12 & 63];
        if (rest == 2) to[2] = kAlphabet[n >> 6 & 63];  // the padding is there already
    }
    return out;
}

std::string base64Encode(const std::vector<uint8_t>& bytes) {
    return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::string> base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t accumulator = 0;
    int count = 0;  // data characters in the current group
    int padding = 0;
    for (char ch : text) {
        if (ch == '=') {
            ++padding;
            continue;
        }
        // Without the unsigned cast a byte above 127 could become a negative index.
        const int8_t v = kValues[static_cast<unsigned char>(ch)];
        if (v < 0) continue;
        if (padding) return std::nullopt;  // data after padding
        accumulator = accumulator << 6 | static_cast<uint32_t>(v);
        if (++count == 4) {
            out += static_cast<char>(accumulator >> 16 & 0xFF);
            out += static_cast<char>(accumulator >> 8 & 0xFF);
            out += static_cast<char>(accumulator & 0xFF);
            accumulator = 0;
            count = 0;
        }
    }
    if (padding > 2 || count == 1) return std::nullopt;
    // Padding may be left out but not be partial: "TQ" and "TQ==" decode, "TQ=" does not.
    if (padding && count + padding != 4) return std::nullopt;
    if (count == 2) {
        // Two characters carry 12 bits and three carry 18; the shift drops the 4 or 2 bits beyond
        // the last whole byte.
        out += static_cast<char>(accumulator >> 4 & 0xFF);
    } else if (count == 3) {
        out += static_cast<char>(accumulator >> 10 & 0xFF);
        out += static_cast<char>(accumulator >> 2 & 0xFF);
    }
    return out;
}

}  // namespace ns
