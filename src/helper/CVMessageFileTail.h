#pragma once
// The property list a message file carries after its message: the file starts with the message's
// byte count in decimal and a newline (within its first 11 bytes), then that many bytes of
// message, then the property list to the end of the file. Only the head and the tail are read, so
// a large message costs two small reads.
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

// The trailing property list of the regular file at path; nullopt for a file shorter than 11
// bytes, without a newline in them, whose count points at or past its end, whose tail is larger
// than a property-list file may be, or whose tail does not parse.
std::optional<ns::Value> CVMessageFileTrailingPropertyList(const std::string& path);
// The same for an open descriptor (read with pread; its offset is left alone).
std::optional<ns::Value> CVMessageFileTrailingPropertyListOfDescriptor(int fd);
