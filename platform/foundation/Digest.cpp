#include "platform/foundation/Digest.h"

// The algorithms' own functions, not the EVP interface: the first EVP digest loads the library's
// default provider (its algorithm tables, property queries and error strings, about 2 MB of
// libcrypto paged in and a few milliseconds at the host's start), and each later one goes through a
// context and a provider call. These run the algorithm directly on a context on the stack. OpenSSL 3
// marks them deprecated but keeps them; a library built without them gets the EVP path.
#if !defined(OPENSSL_SUPPRESS_DEPRECATED)
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/opensslconf.h>
#if defined(OPENSSL_NO_DEPRECATED_3_0)
#include <openssl/evp.h>
#else
#include <openssl/md5.h>
#include <openssl/sha.h>
#endif

namespace ns {
namespace {

#if defined(OPENSSL_NO_DEPRECATED_3_0)
template <std::size_t N>
std::array<uint8_t, N> digest(const char* name, std::string_view bytes) {
    std::array<uint8_t, N> out{};
    size_t length = 0;
    if (!EVP_Q_digest(nullptr, name, nullptr, bytes.data(), bytes.size(), out.data(), &length) || length != N)
        out.fill(0);
    return out;
}
#endif

}  // namespace

std::array<uint8_t, 16> md5(std::string_view bytes) {
#if defined(OPENSSL_NO_DEPRECATED_3_0)
    return digest<16>("MD5", bytes);
#else
    std::array<uint8_t, 16> out{};
    MD5_CTX context;
    if (!MD5_Init(&context) || !MD5_Update(&context, bytes.data(), bytes.size()) || !MD5_Final(out.data(), &context))
        out.fill(0);
    return out;
#endif
}
std::array<uint8_t, 32> sha256(std::string_view bytes) {
#if defined(OPENSSL_NO_DEPRECATED_3_0)
    return digest<32>("SHA256", bytes);
#else
    std::array<uint8_t, 32> out{};
    SHA256_CTX context;
    if (!SHA256_Init(&context) || !SHA256_Update(&context, bytes.data(), bytes.size()) ||
        !SHA256_Final(out.data(), &context))
        out.fill(0);
    return out;
#endif
}

std::string hexString(const uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Sized once and filled in place: appending a character at a time checks the room each time.
    std::string out(count * 2, '\0');
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
}

}  // namespace ns
