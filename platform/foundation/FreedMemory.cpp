#include "platform/foundation/FreedMemory.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>

namespace ns {
namespace {

using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);

// jemalloc's control entry when it is the process's allocator: looked up, not linked, so that this
// library runs under either allocator.
Mallctl jemallocControl() {
    static const Mallctl control = reinterpret_cast<Mallctl>(::dlsym(RTLD_DEFAULT, "mallctl"));
    return control;
}

size_t jemallocStatistic(Mallctl control, const char* name) {
    size_t value = 0, size = sizeof value;
    return control(name, &value, &size, nullptr, 0) == 0 ? value : 0;
}

}  // namespace

void handBackFreedMemory() {
    if (const Mallctl control = jemallocControl()) {
        // 4096 is MALLCTL_ARENAS_ALL: every arena's unused pages, not only the caller's.
        control("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        return;
    }
    ::malloc_trim(0);
}

AllocatorFigures allocatorFigures() {
    AllocatorFigures figures;
    if (const Mallctl control = jemallocControl()) {
        // Its statistics are a snapshot taken when the epoch advances.
        uint64_t epoch = 1;
        size_t size = sizeof epoch;
        control("epoch", &epoch, &size, &epoch, size);
        figures.allocator = "jemalloc";
        figures.inUse = jemallocStatistic(control, "stats.allocated");
        figures.held = jemallocStatistic(control, "stats.resident");
        figures.free = figures.held > figures.inUse ? figures.held - figures.inUse : 0;
        return figures;
    }
    const struct mallinfo2 info = ::mallinfo2();
    figures.allocator = "glibc";
    figures.held = info.arena + info.hblkhd;
    figures.inUse = info.uordblks + info.hblkhd;
    figures.free = info.fordblks;
    figures.freeChunks = info.ordblks + info.smblks;
    return figures;
}

}  // namespace ns
