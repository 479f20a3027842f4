/*
 * Keeps builder functions in one process-wide table by name. A nib copies its builder when it is
 * looked up, so registering the name again leaves nibs already handed out as they were.
 */
#include "platform/appkit/Nib.h"

#include <map>

#include "platform/runtime/Send.h"

namespace appkit {

namespace {
std::map<std::string, Nib::Builder>& builders() {
    static std::map<std::string, Nib::Builder> table;
    return table;
}
}  // namespace

void Nib::registerNib(const std::string& name, Builder builder) { builders()[name] = std::move(builder); }

std::shared_ptr<Nib> Nib::nibNamed(const std::string& name) {
    auto it = builders().find(name);
    if (it == builders().end() || !it->second) return nullptr;
    return std::make_shared<Nib>(name, it->second);
}

bool Nib::instantiateWithOwner(objc::Object& owner, std::vector<std::shared_ptr<objc::Object>>* topLevelObjects) const {
    if (!builder_) return false;
    auto objects = builder_(owner);
    if (topLevelObjects) *topLevelObjects = std::move(objects);
    // Comes after the top-level objects are handed over, so a caller's list is already filled when
    // the owner wakes.
    if (objc::respondsToSelector(&owner, "awakeFromNib")) objc::send<void>(&owner, "awakeFromNib");
    return true;
}

}  // namespace appkit
