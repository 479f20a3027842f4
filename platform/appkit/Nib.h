#pragma once
// Interface files, least form: a registry of named builders. A builder makes the file's views,
// sets the owner's outlets, tags, targets and bindings itself and answers the top-level objects;
// instantiating then wakes the owner ("awakeFromNib" through the runtime, when it answers it).
// A name without a builder gives no nib. Main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"

namespace appkit {

class Nib {
public:
    using Builder = std::function<std::vector<std::shared_ptr<objc::Object>>(objc::Object& owner)>;

    // Adds or replaces the builder of a name.
    static void registerNib(const std::string& name, Builder builder);
    // The nib of the name; null when no builder is registered under it.
    static std::shared_ptr<Nib> nibNamed(const std::string& name);

    explicit Nib(std::string name, Builder builder) : name_(std::move(name)), builder_(std::move(builder)) {}
    const std::string& name() const { return name_; }
    // Builds the file for the owner and wakes the owner; false (nothing built) without a builder.
    bool instantiateWithOwner(objc::Object& owner, std::vector<std::shared_ptr<objc::Object>>* topLevelObjects) const;

private:
    std::string name_;
    Builder builder_;
};

}  // namespace appkit
