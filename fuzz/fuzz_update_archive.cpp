// Unpacking a downloaded update: any bytes unpack or fail, and nothing appears outside the folder
// (the folder's parent holds nothing else afterwards, and no link inside leads out).
#include "fuzz/FuzzSupport.h"
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/softwareupdate/ArchiveUnpack.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string parent = ns::makeTemporaryDirectory("cvfuzz-unpack-");
    const std::string archive = cvfuzz::pathHolding(data, size);
    const std::string into = parent + "/out";
    const bool unpacked = softwareupdate::unpackArchive(archive, into);
    std::error_code error;
    for (const auto& e : fs::directory_iterator(parent, error))
        if (e.path().filename() != "out") std::abort();
    if (!unpacked && fs::exists(into)) std::abort();
    if (unpacked) {
        const fs::path root = fs::canonical(into);
        for (const auto& e : fs::recursive_directory_iterator(into, error)) {
            if (!e.is_symlink()) continue;
            const fs::path target = fs::weakly_canonical(e.path().parent_path() / fs::read_symlink(e.path()));
            const std::string t = target.string(), r = root.string();
            if (t.compare(0, r.size(), r) != 0) std::abort();
        }
    }
    fs::remove_all(into, error);
    return 0;
}
