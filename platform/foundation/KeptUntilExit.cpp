/*
 * Appends each pointer to a heap-allocated vector under a mutex; neither is ever destroyed, even
 * during exit.
 */
#include "platform/foundation/KeptUntilExit.h"

#include <mutex>
#include <vector>

namespace ns {

void keepUntilExit(const void* object) {
    static std::mutex* lock = new std::mutex;
    static std::vector<const void*>* kept = new std::vector<const void*>;
    std::lock_guard guard(*lock);
    kept->push_back(object);
}

}  // namespace ns
