#include "platform/foundation/Digest.h"

#include <openssl/evp.h>

namespace ns {
namespace {

template <std::size_t N>
std::array<uint8_t, N> digest(const EVP_MD* type, std::string_view bytes) {
    std::array<uint8_t, N> out{};
    unsigned int length = 0;
    // A context per thread, set up anew for each digest: a one-shot digest would allocate and free
    // one every time (a rebuild takes a digest of every message). It fails only when the library is
    // out of memory.
    struct Context {
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        ~Context() { EVP_MD_CTX_free(context); }
    };
    thread_local Context kept;
    EVP_MD_CTX* context = kept.context;
    if (!context || !EVP_DigestInit_ex(context, type, nullptr) ||
        !EVP_DigestUpdate(context, bytes.data(), bytes.size()) || !EVP_DigestFinal_ex(context, out.data(), &length) ||
        length != N)
        out.fill(0);
    return out;
}

// The algorithm fetched once: handed the built-in table, every digest would look it up again in the
// library's providers (a lock and a search per call). Kept for the process's life.
const EVP_MD* fetched(const char* name, const EVP_MD* builtIn) {
#if OPENSSL_VERSION_NUMBER >= 0x30000000L
    if (const EVP_MD* type = EVP_MD_fetch(nullptr, name, nullptr)) return type;
#else
    (void)name;
#endif
    return builtIn;
}

}  // namespace

std::array<uint8_t, 16> md5(std::string_view bytes) {
    static const EVP_MD* const type = fetched("MD5", EVP_md5());
    return digest<16>(type, bytes);
}
std::array<uint8_t, 32> sha256(std::string_view bytes) {
    static const EVP_MD* const type = fetched("SHA256", EVP_sha256());
    return digest<32>(type, bytes);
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
