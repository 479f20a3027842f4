// The helper's reader of a message file's trailing property list: any bytes give a value or none,
// with the count line and the seek to the list taken from the bytes themselves.
#include "fuzz/FuzzSupport.h"
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "src/helper/CVMessageFileTail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = cvfuzz::pathHolding(data, size);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const auto value = CVMessageFileTrailingPropertyListOfDescriptor(fd);
    // A value needs a head with a newline within its first 11 bytes and a list after the message.
    if (value && (size < 11 || std::string(reinterpret_cast<const char*>(data), 11).find('\n') == std::string::npos))
        std::abort();
    ::close(fd);
    return 0;
}
