#pragma once
// The control command that removes messages from the host's library, as the host does when the
// user deletes them for good:
//   remove message <id> [<id> …]   the library's removal (rows and message files) of the library
//                                  ids; every id must name a message, else nothing is removed.
//                                  Answers the number removed.
#include <cstdint>
#include <functional>

namespace mailhost {
// forgetRow is told of each removed id after the removal, so the host's own row list follows.
void addRemoveCommands(std::function<void(uint64_t libraryID)> forgetRow);
}  // namespace mailhost
