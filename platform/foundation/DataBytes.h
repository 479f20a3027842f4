#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace ns {

// Text's bytes as data, copied as one block: a copy between char and uint8_t iterators goes byte
// by byte, which on a message file's bytes costs more than the rest of the copy.
inline Data dataOf(std::string_view bytes) {
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    return Data(begin, begin + bytes.size());
}

// Data's bytes as text, without a copy (each copy of a message file's bytes is an allocation and a
// free of its size).
inline std::string_view textOf(const Data& data) { return {reinterpret_cast<const char*>(data.data()), data.size()}; }

// Appends text's bytes to data, as one block.
inline void appendBytes(Data& data, std::string_view bytes) {
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    data.insert(data.end(), begin, begin + bytes.size());
}

// Empties a buffer a thread keeps from one file to the next, letting its memory go only when a
// very large file made it larger than `keep`: a fresh buffer per file is an allocation and a free of
// the file's size each time.
inline void emptyKeptBuffer(std::string& buffer, size_t keep) {
    if (buffer.capacity() > keep)
        std::string().swap(buffer);
    else
        buffer.clear();
}

}  // namespace ns
