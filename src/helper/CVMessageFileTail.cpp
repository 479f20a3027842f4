/*
 * Reads the property list stored behind the message in a mail file without loading the message.
 * The file's first line gives a byte count, and the list starts that many bytes after the newline.
 * The path variant opens and closes the file around the descriptor variant, which does the work.
 */
#include "src/helper/CVMessageFileTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"

namespace {

// The newline must fall within these bytes, so the count has at most ten digits and cannot
// overflow 64 bits.
constexpr size_t kHeadBytes = 11;

// Continues after short reads and interruptions; reaching the end of the file early is a failure.
// The descriptor's own position does not move.
bool readFully(int fd, char* buffer, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::optional<ns::Value> CVMessageFileTrailingPropertyListOfDescriptor(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    char head[kHeadBytes];
    if (!readFully(fd, head, kHeadBytes, 0)) return std::nullopt;
    const std::string_view text(head, kHeadBytes);
    const size_t newline = text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    // The count is the decimal number the head begins with (none reads as 0).
    uint64_t length = 0;
    for (size_t i = 0; i < newline && head[i] >= '0' && head[i] <= '9'; ++i)
        length = length * 10 + static_cast<uint64_t>(head[i] - '0');
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // For the head "120\n" the newline is at 3, so the list starts at 3 + 1 + 120 = 124.
    const uint64_t start = newline + 1 + length;
    // The first test keeps the unsigned subtraction from wrapping; the second bounds the
    // allocation below.
    if (start >= size || size - start > ns::ReadLimit::kPropertyList) return std::nullopt;
    std::string tail(static_cast<size_t>(size - start), '\0');
    if (!readFully(fd, tail.data(), tail.size(), static_cast<off_t>(start))) return std::nullopt;
    return ns::propertyListFromData(std::string_view(tail));
}

std::optional<ns::Value> CVMessageFileTrailingPropertyList(const std::string& path) {
    // Non-blocking, so a FIFO put in a message file's place cannot hold the helper.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    auto result = CVMessageFileTrailingPropertyListOfDescriptor(fd);
    ::close(fd);
    return result;
}
