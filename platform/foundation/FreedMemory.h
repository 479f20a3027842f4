#pragma once
// The process's allocator, whichever it is: the host program links jemalloc (apps/mailhost), every
// other program, the tests and the sanitizer builds use the C library's. Freed memory goes back to
// the system by each one's own road, and each one counts what it holds by its own figures.
#include <cstddef>
#include <string>

namespace ns {

// Hands what the allocator keeps freed back to the system now: jemalloc purges its arenas' unused
// pages, the C library trims its heaps (malloc_trim).
void handBackFreedMemory();

struct AllocatorFigures {
    std::string allocator;  // "jemalloc" or "glibc"
    size_t held = 0;        // resident pages the allocator holds for the heap
    size_t inUse = 0;       // bytes of live allocations
    size_t free = 0;        // held and not in use: freed memory kept, and (jemalloc) its own bookkeeping
    size_t freeChunks = 0;  // the C library's free chunks; jemalloc does not count them (0)
};
AllocatorFigures allocatorFigures();

}  // namespace ns
