#include "platform/foundation/UUID.h"

#include <pthread.h>
#include <sys/random.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace ns {

namespace {

// libuuid asks the kernel for 16 bytes, and reseeds its own generator with the process and user ids
// and the time, at each UUID: some ten system calls a UUID, which a start making a mailbox (and its
// criteria) for each of 200,000 keywords pays 200,000 times over. The random bytes are taken from
// the kernel 4 KiB at a time instead, per thread; a forked child drops what its parent's thread had
// left, so parent and child never hand out the same bytes.
std::atomic<uint64_t> gForkGeneration{0};

struct RandomPool {
    unsigned char bytes[4096];
    size_t used = sizeof bytes;
    uint64_t generation = 0;

    bool take(unsigned char* out, size_t n) {
        const uint64_t now = gForkGeneration.load(std::memory_order_relaxed);
        if (generation != now || used + n > sizeof bytes) {
            size_t filled = 0;
            while (filled < sizeof bytes) {
                const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                filled += static_cast<size_t>(got);
            }
            used = 0;
            generation = now;
        }
        std::memcpy(out, bytes + used, n);
        // What was handed out is not kept.
        std::memset(bytes + used, 0, n);
        used += n;
        return true;
    }
};

void registerForkHandler() {
    static const bool registered = [] {
        ::pthread_atfork(nullptr, nullptr, [] { gForkGeneration.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
}

}  // namespace

std::string newUUIDString() {
    registerForkHandler();
    thread_local RandomPool pool;
    uuid_t id;
    if (pool.take(id, sizeof id)) {
        id[6] = static_cast<unsigned char>((id[6] & 0x0F) | 0x40);  // version 4
        id[8] = static_cast<unsigned char>((id[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    } else {
        uuid_generate_random(id);
    }
    char text[37];
    uuid_unparse_upper(id, text);
    return std::string(text, 36);
}

}  // namespace ns
