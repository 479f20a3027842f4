#pragma once
// Declaring a runtime class once, with little boilerplate.
//
// A host class written in C++ lists its replaceable methods; calls of those methods go through
// objc::send so that an exchange reaches every caller:
//
//   class MessageViewer : public objc::Object {
//    public:
//     static objc::Class cls();
//     explicit MessageViewer(objc::Class c = cls()) : Object(c) {}
//     bool validateMenuItem(int64_t tag) { return objc::send<bool>(this, "validateMenuItem:", tag); }
//   };
//   objc::Class MessageViewer::cls() {
//     static objc::Class c = objc::ClassBuilder("MessageViewer", "NSObject")
//         .instancesAre<MessageViewer>()
//         .method("validateMenuItem:", [](MessageViewer* self, int64_t tag) { return tag != 0; })
//         .registerClass();
//     return c;
//   }
//
// A provider class lists its methods and, in protocols named after itself, which of them replace
// host methods on which OS versions:
//
//   objc::ClassBuilder("MessageViewer_CV", "CVSwizzle")
//       .method("CVvalidateMenuItem:", &CVvalidateMenuItem)
//       .protocol("MessageViewer_CV", {"-CVvalidateMenuItem:"})
//       .protocol("MessageViewer_CV_10_11_MAX", {"+CVsharedViewer"})
//       .classMethod("load", [](objc::Class self) { ... })
//       .registerClass();
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/runtime/Implementation.h"
#include "platform/runtime/Runtime.h"

namespace objc {

class ClassBuilder {
public:
    // Starts a class pair; a null or unknown superclass makes a root class.
    ClassBuilder(std::string name, Class superclass) : name_(std::move(name)), superclass_(superclass) {}
    ClassBuilder(std::string name, std::string_view superclassName)
        : name_(std::move(name)), superclass_(objc_getClass(superclassName)) {}

    // Instances of the class (and of runtime subclasses of it) are this C++ type, constructed
    // from the class: T(objc::Class).
    template <class T>
    ClassBuilder& instancesAre() {
        factory_ = [](Class cls) -> std::shared_ptr<Object> { return std::make_shared<T>(cls); };
        return *this;
    }

    template <class F>
    ClassBuilder& method(std::string_view selector, F&& f) {
        std::string types = typeEncodingOf(f);
        instanceMethods_.push_back({std::string(selector), imp(std::forward<F>(f)), std::move(types)});
        return *this;
    }

    template <class F>
    ClassBuilder& classMethod(std::string_view selector, F&& f) {
        std::string types = typeEncodingOf(f);
        classMethods_.push_back({std::string(selector), imp(std::forward<F>(f)), std::move(types)});
        return *this;
    }

    // An instance variable holding a T (value-initialised in every new instance).
    template <class T>
    ClassBuilder& ivar(std::string name, std::string types = encodingOf<T>()) {
        ivars_.push_back({std::move(name), std::move(types), IvarType::of<T>()});
        return *this;
    }

    // Adopts a protocol registered elsewhere.
    ClassBuilder& adopts(std::string_view protocolName) {
        adopted_.emplace_back(protocolName);
        return *this;
    }

    // Declares and registers a protocol that the class adopts. Method keys are "-selector" for
    // instance and "+selector" for class methods; their type encodings come from the class's
    // methods of those names. The protocols are registered in the order they are declared.
    // A class built from several files may declare one protocol in parts: the keys are appended.
    ClassBuilder& protocol(std::string name, std::initializer_list<std::string_view> methodKeys,
                           bool required = false) {
        for (auto& declared : protocols_) {
            if (declared.name != name) continue;
            declared.keys.insert(declared.keys.end(), methodKeys.begin(), methodKeys.end());
            return *this;
        }
        protocols_.push_back(
            {std::move(name), std::vector<std::string>(methodKeys.begin(), methodKeys.end()), required});
        return *this;
    }

    // Registers the class (and its protocols). Returns null when the class name is taken; a
    // duplicate method, ivar or protocol name is a programming error and throws RuntimeError.
    Class registerClass();

private:
    struct MethodEntry {
        std::string selector;
        IMP imp;
        std::string types;
    };
    struct IvarEntry {
        std::string name;
        std::string types;
        IvarType type;
    };
    struct ProtocolEntry {
        std::string name;
        std::vector<std::string> keys;
        bool required;
    };

    std::string name_;
    Class superclass_;
    InstanceFactory factory_ = nullptr;
    std::vector<MethodEntry> instanceMethods_, classMethods_;
    std::vector<IvarEntry> ivars_;
    std::vector<std::string> adopted_;
    std::vector<ProtocolEntry> protocols_;
};

}  // namespace objc
