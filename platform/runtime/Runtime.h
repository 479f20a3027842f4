#pragma once
// The object runtime stand-in: classes by name with metaclasses and superclasses, ordered method
// lists, instance variables, protocols with method descriptions, selectors and associated objects.
//
// A class is itself an object (`Class_` derives from `Object`); its isa is its metaclass, so class
// methods are found the same way as instance methods. Implementations (`IMP`) are type-erased
// callables that remember their C++ signature; `objc::send` (Send.h) checks it at call time.
//
// Thread safety: every table lives under one reader/writer lock. Look-ups take it shared;
// registration, add, replace, remove and exchange take it exclusively. Dispatch reads through a
// per-thread cache of the implementations it found, which every change to a method table or an
// implementation invalidates, so a call made after a change returns runs what the change put in
// place. A thread's cache keeps an implementation that was replaced alive until that thread next
// dispatches (or ends). Classes, metaclasses, methods, ivars, protocols and selectors are never
// freed, so the raw handles stay valid.
#include <any>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace objc {

class Object;
class Class_;
class Protocol;
struct Selector;
struct Method_;
struct Ivar_;

using Class = Class_*;
using SEL = const Selector*;
using Method = Method_*;
using Ivar = Ivar_*;
using id = Object*;

// ---------------------------------------------------------------------------------------------
// Errors. Dispatch never runs into undefined behaviour: a wrong call throws one of these.

class RuntimeError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// A selector that neither the receiver's class nor any superclass implements.
class UnrecognizedSelector : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// The call's C++ signature (or the receiver's type) differs from the implementation's.
class SignatureMismatch : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Readable C++ type name ("std::string", "bool (long)").
std::string demangle(const std::type_info& type);

// ---------------------------------------------------------------------------------------------
// Selectors: interned names; equal texts give the same pointer for the life of the process.

struct Selector {
    std::string name;
};

SEL sel_registerName(std::string_view name);
inline SEL sel_getUid(std::string_view name) { return sel_registerName(name); }
const std::string& sel_getName(SEL sel);

// ---------------------------------------------------------------------------------------------
// Implementations.

class ImpBase {
public:
    explicit ImpBase(const std::type_info& signature) : signature_(&signature) {}
    virtual ~ImpBase() = default;
    ImpBase(const ImpBase&) = delete;
    ImpBase& operator=(const ImpBase&) = delete;

    // The implementation's signature without its receiver: typeid(R(A...)) of decayed types.
    const std::type_info& signature() const { return *signature_; }

private:
    const std::type_info* signature_;
};

// Two IMPs are the same implementation when they are the same pointer.
using IMP = std::shared_ptr<const ImpBase>;

// ---------------------------------------------------------------------------------------------
// Objects.

class Object : public std::enable_shared_from_this<Object> {
public:
    // Makes an instance of cls: its instance-variable slots are laid out from cls's ivar list.
    explicit Object(Class cls);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    Class isa() const { return isa_; }

protected:
    struct NoClass {};
    explicit Object(NoClass) {}
    void setIsa(Class cls) { isa_ = cls; }

private:
    friend class Runtime;
    friend std::any* ivarSlot(Object* object, Ivar ivar);

    Class isa_ = nullptr;
    std::vector<std::any> ivarSlots_;
    mutable std::mutex associationsLock_;
    std::unordered_map<const void*, std::any> associations_;
};

// ---------------------------------------------------------------------------------------------
// Instance variables. A slot holds a real C++ value of the declared type; the type encoding,
// size, alignment and offset are kept as the runtime reports them.

struct IvarType {
    const std::type_info* type = &typeid(void);
    std::any (*makeDefault)() = nullptr;

    template <class T>
    static IvarType of() {
        return IvarType{&typeid(T), [] { return std::any(T{}); }};
    }
};

struct Ivar_ {
    std::string name;
    std::string types;
    size_t size = 0;
    size_t alignment = 1;
    ptrdiff_t offset = 0;
    size_t slot = 0;  // index among all ivars of the class chain
    IvarType type;
};

// Size and alignment of a type encoding (the platform's NSGetSizeAndAlignment for the scalar,
// pointer and object codes). Returns false for an encoding it does not know.
bool getSizeAndAlignment(std::string_view types, size_t* size, size_t* alignment);

// ---------------------------------------------------------------------------------------------
// Methods and protocols.

struct Method_ {
    SEL name = nullptr;
    IMP imp;
    std::string types;
};

struct MethodDescription {
    SEL name = nullptr;
    std::string types;
};

class Protocol {
public:
    const std::string& name() const { return name_; }

private:
    friend class Runtime;
    explicit Protocol(std::string name) : name_(std::move(name)) {}
    std::string name_;
    bool registered_ = false;
    // [required][instance]
    std::vector<MethodDescription> methods_[2][2];
    std::vector<Protocol*> adopted_;
};

// ---------------------------------------------------------------------------------------------
// Classes.

using InstanceFactory = std::shared_ptr<Object> (*)(Class);

class Class_ final : public Object {
public:
    const std::string& name() const { return name_; }

private:
    friend class Runtime;
    Class_() : Object(NoClass{}) {}

    std::string name_;
    Class superclass_ = nullptr;
    bool isMeta_ = false;
    bool registered_ = false;
    bool loaded_ = false;
    std::vector<Method_*> methods_;  // own methods, in the order they were added
    std::unordered_map<SEL, Method_*> methodIndex_;
    std::vector<Ivar_*> ivars_;  // own ivars, declared order
    size_t instanceSize_ = 0;
    size_t slotCount_ = 0;  // ivars of the whole chain
    std::vector<Protocol*> protocols_;
    InstanceFactory factory_ = nullptr;
};

// Class pairs.
Class objc_allocateClassPair(Class superclass, std::string_view name, size_t extraBytes = 0);
void objc_registerClassPair(Class cls);
Class objc_getClass(std::string_view name);
inline Class objc_lookUpClass(std::string_view name) { return objc_getClass(name); }
inline Class NSClassFromString(std::string_view name) { return objc_getClass(name); }
std::vector<Class> objc_copyClassList();  // registration order
Class objc_getMetaClass(std::string_view name);

// Class properties.
Class object_getClass(const Object* object);
const std::string& class_getName(Class cls);  // "nil" for a null class
Class class_getSuperclass(Class cls);
bool class_isMetaClass(Class cls);
size_t class_getInstanceSize(Class cls);
bool class_isSubclassOf(Class cls, Class ancestor);  // cls itself counts

// Methods.
bool class_addMethod(Class cls, SEL name, IMP imp, std::string_view types);
IMP class_replaceMethod(Class cls, SEL name, IMP imp, std::string_view types);
// Takes the class's own method of that name out of its method list (an inherited one is then found
// again); false when the class has none of its own. Not in the host's runtime: it lets tests undo
// an installation. The Method handle stays valid.
bool class_removeMethod(Class cls, SEL name);
Method class_getInstanceMethod(Class cls, SEL name);  // own or inherited
Method class_getClassMethod(Class cls, SEL name);     // on the metaclass chain
Method class_getOwnMethod(Class cls, SEL name);       // own only
std::vector<Method> class_copyMethodList(Class cls);  // own methods in order
IMP class_getMethodImplementation(Class cls, SEL name);
bool class_respondsToSelector(Class cls, SEL name);
SEL method_getName(Method m);
IMP method_getImplementation(Method m);
std::string method_getTypeEncoding(Method m);
IMP method_setImplementation(Method m, IMP imp);
void method_exchangeImplementations(Method a, Method b);

// Ivars. Only a class pair that is not registered yet takes new ivars.
bool class_addIvar(Class cls, std::string_view name, size_t size, size_t alignment, std::string_view types,
                   IvarType type);
std::vector<Ivar> class_copyIvarList(Class cls);                   // own ivars in declared order
Ivar class_getInstanceVariable(Class cls, std::string_view name);  // own or inherited
const std::string& ivar_getName(Ivar ivar);
const std::string& ivar_getTypeEncoding(Ivar ivar);
ptrdiff_t ivar_getOffset(Ivar ivar);
std::any* ivarSlot(Object* object, Ivar ivar);

// The value of an instance variable by name; throws SignatureMismatch when the ivar is missing or
// holds another type.
template <class T>
T& object_ivar(Object* object, std::string_view name) {
    Ivar ivar = object ? class_getInstanceVariable(object_getClass(object), name) : nullptr;
    std::any* slot = ivar ? ivarSlot(object, ivar) : nullptr;
    if (!slot)
        throw SignatureMismatch("no instance variable '" + std::string(name) + "' in " +
                                class_getName(object_getClass(object)));
    if (T* value = std::any_cast<T>(slot)) return *value;
    throw SignatureMismatch("instance variable '" + std::string(name) + "' of " +
                            class_getName(object_getClass(object)) + " holds " + demangle(*ivar->type.type) + ", not " +
                            demangle(typeid(T)));
}

// Protocols.
Protocol* objc_allocateProtocol(std::string_view name);  // null when the name exists
void objc_registerProtocol(Protocol* protocol);
Protocol* objc_getProtocol(std::string_view name);
std::vector<Protocol*> objc_copyProtocolList();  // registration order
const std::string& protocol_getName(const Protocol* protocol);
void protocol_addMethodDescription(Protocol* protocol, SEL name, std::string_view types, bool isRequiredMethod,
                                   bool isInstanceMethod);
std::vector<MethodDescription> protocol_copyMethodDescriptionList(const Protocol* protocol, bool isRequiredMethod,
                                                                  bool isInstanceMethod);
void protocol_addProtocol(Protocol* protocol, Protocol* adopted);
bool protocol_conformsToProtocol(const Protocol* protocol, const Protocol* other);
bool class_addProtocol(Class cls, Protocol* protocol);
bool class_conformsToProtocol(Class cls, const Protocol* protocol);
std::vector<Protocol*> class_copyProtocolList(Class cls);

// Associated objects: per-object values under pointer keys, safe from any thread. An empty
// std::any removes the entry. Values are released with their object.
void objc_setAssociatedObject(Object* object, const void* key, std::any value);
std::any objc_getAssociatedObject(const Object* object, const void* key);
void objc_removeAssociatedObjects(Object* object);
// Calls `read` with the value under `key` (an empty std::any when none) while the object's
// associations are locked; `read` must not touch them. It reads the value where it is: a copy of
// a std::any that holds more than a pointer is an allocation.
void objc_readAssociatedObject(const Object* object, const void* key, void (*read)(const std::any&, void*),
                               void* context);

template <class T>
std::optional<T> associatedValue(const Object* object, const void* key) {
    std::optional<T> out;
    objc_readAssociatedObject(
        object, key,
        [](const std::any& value, void* context) {
            if (const T* typed = std::any_cast<T>(&value)) static_cast<std::optional<T>*>(context)->emplace(*typed);
        },
        &out);
    return out;
}

// Instances. A class made at run time makes its instances with the factory of its nearest
// ancestor that has one (so a runtime subclass of a C++ host class is that C++ type).
void class_setInstanceFactory(Class cls, InstanceFactory factory);
std::shared_ptr<Object> class_createInstance(Class cls);

template <class T>
std::shared_ptr<T> createInstance(Class cls) {
    return std::dynamic_pointer_cast<T>(class_createInstance(cls));
}

// Runs the class method `load` of every registered class that has its own and has not run it
// yet, superclasses first, in registration order: what loading an image does.
void callLoadMethods();

}  // namespace objc
