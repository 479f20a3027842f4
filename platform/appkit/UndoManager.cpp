/*
 * Keeps undo and redo steps on two stacks. run() takes the newest step off one stack and calls it
 * with state_ set, which tells registerUndoWithTarget, when called from inside the invocation,
 * where the opposite step belongs.
 */
#include "platform/appkit/UndoManager.h"

#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class UndoManager::cls() {
    static objc::Class c = objc::ClassBuilder("NSUndoManager", "NSObject").instancesAre<UndoManager>().registerClass();
    return c;
}

std::shared_ptr<UndoManager> UndoManager::make() { return objc::createInstance<UndoManager>(cls()); }

void UndoManager::registerUndoWithTarget(objc::Object* target, std::function<void(objc::Object&)> invocation) {
    Step step{target ? target->weak_from_this() : std::weak_ptr<objc::Object>(), std::move(invocation), ""};
    // What an undo registers is its redo; what a redo (or a new edit) registers is undone next.
    if (state_ == State::Undoing) {
        step.name = undoingName_;
        redo_.push_back(std::move(step));
        return;
    }
    if (state_ == State::Normal) redo_.clear();
    if (state_ == State::Redoing) step.name = undoingName_;
    undo_.push_back(std::move(step));
}

void UndoManager::setActionName(std::string name) {
    // While undoing, the step registered last lies on the redo stack.
    auto& stack = state_ == State::Undoing ? redo_ : undo_;
    if (!stack.empty()) stack.back().name = std::move(name);
}

bool UndoManager::run(std::vector<Step>& from, State state) {
    if (from.empty()) return false;
    // Taken off before it runs, because the invocation may push to or clear these same stacks.
    Step step = std::move(from.back());
    from.pop_back();
    const State before = state_;
    state_ = state;
    undoingName_ = step.name;
    // If the target is gone, the step is used up without effect and run() still returns true.
    if (auto target = step.target.lock()) step.invocation(*target);
    state_ = before;
    return true;
}

bool UndoManager::undo() { return run(undo_, State::Undoing); }
bool UndoManager::redo() { return run(redo_, State::Redoing); }

void UndoManager::removeAllActions() {
    undo_.clear();
    redo_.clear();
}

void UndoManager::removeAllActionsWithTarget(objc::Object* target) {
    const auto registeredWith = [target](const Step& step) {
        // The lock tells an expired target apart, so a null argument removes just the steps
        // without a living target.
        const auto kept = step.target.lock();
        return !kept || kept.get() == target;
    };
    std::erase_if(undo_, registeredWith);
    std::erase_if(redo_, registeredWith);
}

}  // namespace appkit
