#pragma once
// An undo manager (class "NSUndoManager"): steps registered with a target and an invocation, each
// named by the action name set while it is registered. Undoing runs the newest step; whatever that
// step registers while it runs becomes the redo step (so an undo that registers nothing offers no
// redo), and redoing runs that step, whose own registrations go back on the undo stack. A new step
// registered outside undo and redo clears the redo stack. Main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"

namespace appkit {

class UndoManager : public objc::Object {
public:
    static objc::Class cls();  // "NSUndoManager"
    static std::shared_ptr<UndoManager> make();
    explicit UndoManager(objc::Class cls) : Object(cls) {}

    // The invocation runs with the target, while the target still exists (it is not retained).
    void registerUndoWithTarget(objc::Object* target, std::function<void(objc::Object& target)> invocation);
    // Names the step registered last (or being registered).
    void setActionName(std::string name);

    bool canUndo() const { return !undo_.empty(); }
    bool canRedo() const { return !redo_.empty(); }
    std::string undoActionName() const { return undo_.empty() ? "" : undo_.back().name; }
    std::string redoActionName() const { return redo_.empty() ? "" : redo_.back().name; }
    size_t undoCount() const { return undo_.size(); }
    bool isUndoing() const { return state_ == State::Undoing; }
    bool isRedoing() const { return state_ == State::Redoing; }
    // False when there is nothing to undo (redo).
    bool undo();
    bool redo();
    void removeAllActions();
    // Drops every undo and redo step registered with the target (and those whose target is gone).
    void removeAllActionsWithTarget(objc::Object* target);

private:
    struct Step {
        std::weak_ptr<objc::Object> target;
        std::function<void(objc::Object&)> invocation;
        std::string name;
    };
    enum class State { Normal, Undoing, Redoing };
    bool run(std::vector<Step>& from, State state);
    std::vector<Step> undo_, redo_;
    State state_ = State::Normal;
    std::string undoingName_;  // the name of the step being undone or redone
};

}  // namespace appkit
