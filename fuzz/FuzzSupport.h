#pragma once
// What the fuzz targets share: a path whose file holds the current input, for readers that take a
// path (the file lives in memory, so a run leaves nothing in the temporary folder); and a first log
// line before any input, so the shared instances the logger makes once (and never frees) are not
// taken for leaks of the input that happened to log first.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/foundation/settings/CVLogger.h"

namespace cvfuzz {

inline std::string pathHolding(const uint8_t* data, size_t size) {
    static const int fd = [] {
        int f = memfd_create("cvfuzz.emlx", MFD_CLOEXEC);
        if (f < 0) std::abort();
        return f;
    }();
    if (ftruncate(fd, 0) != 0 || (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) std::abort();
    return "/proc/self/fd/" + std::to_string(fd);
}

}  // namespace cvfuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    CVLogAlways("fuzzing the readers");
    return 0;
}
