#pragma once
// Message digests through OpenSSL's libcrypto (its MD5 and SHA-256 functions, not EVP).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

std::array<uint8_t, 16> md5(std::string_view bytes);
std::array<uint8_t, 32> sha256(std::string_view bytes);

// Lower-case hexadecimal, two digits per byte.
std::string hexString(const uint8_t* bytes, std::size_t count);
template <std::size_t N>
std::string hexString(const std::array<uint8_t, N>& bytes) {
    return hexString(bytes.data(), N);
}
// The digest's bytes as a byte string.
template <std::size_t N>
std::string bytesOf(const std::array<uint8_t, N>& digest) {
    return std::string(reinterpret_cast<const char*>(digest.data()), N);
}

}  // namespace ns
