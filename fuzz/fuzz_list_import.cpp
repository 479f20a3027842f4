// Files imported into the keyword and project lists: any bytes give entries or none, every project
// entry is a dictionary, every keyword gets source 17 and no entry has an empty title from text.
#include "fuzz/FuzzSupport.h"
#include <cstdlib>
#include <string>

#include "src/preferences/CVListImport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const CVListImport projects = CVReadProjectImport(bytes);
    for (const auto& entry : projects.entries) {
        if (!entry.isDictionary()) std::abort();
        if (!projects.fromPropertyList && entry["title"].asString().empty()) std::abort();
    }
    for (const auto& keyword : CVReadKeywordImport(bytes))
        if (!keyword || keyword->source() != 17) std::abort();
    for (const auto& line : CVImportLines(bytes))
        if (line.empty() || line.find('\n') != std::string::npos) std::abort();
    return 0;
}
