#include "src/controls/CVTaggingWindowInterface.h"

#include <map>

namespace {
// Owners by view, kept weakly on both sides: a view that goes away leaves a dead entry, which
// is dropped when its address is claimed again.
std::map<const appkit::View*, std::pair<std::weak_ptr<const objc::Object>, std::weak_ptr<CVTaggingWindowItem>>>&
owners() {
    static std::map<const appkit::View*,
                    std::pair<std::weak_ptr<const objc::Object>, std::weak_ptr<CVTaggingWindowItem>>>
        table;
    return table;
}
}  // namespace

void CVSetViewItemController(const appkit::View& view, const std::shared_ptr<CVTaggingWindowItem>& owner) {
    if (owner)
        owners()[&view] = {view.weak_from_this(), owner};
    else
        owners().erase(&view);
}

std::shared_ptr<CVTaggingWindowItem> CVTaggingWindowItemOfView(const appkit::View& view) {
    for (auto v = std::static_pointer_cast<const appkit::View>(view.shared_from_this()); v; v = v->superview()) {
        auto it = owners().find(v.get());
        if (it == owners().end()) continue;
        if (it->second.first.expired()) continue;
        if (auto owner = it->second.second.lock()) return owner;
    }
    return nullptr;
}
