#include "platform/runtime/Runtime.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <shared_mutex>

#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/RegistrationGeneration.h"
#include "platform/runtime/Send.h"

namespace objc {

namespace {

// Dispatch reads method tables far more often than anything changes them, from many threads at
// once. A shared lock taken per call still writes to one cache line that every core then fights
// over, and so does copying the one shared IMP. So each thread keeps the implementations it has
// looked up, and every change to a method table or an implementation moves this generation on;
// a thread that sees a new generation forgets what it kept before its next look-up. A call racing
// with a change sees the table either before or after it, as it would under the lock.
std::atomic<uint64_t> gDispatchGeneration{0};

// Moves on after each class pair is registered (RegistrationGeneration.h).
std::atomic<uint64_t> gRegistrationGeneration{0};

struct ClassAndSelector {
    Class cls;
    SEL sel;
    bool operator==(const ClassAndSelector&) const = default;
};

struct ClassAndSelectorHash {
    size_t operator()(const ClassAndSelector& key) const {
        return std::hash<const void*>()(key.cls) * 31 + std::hash<const void*>()(key.sel);
    }
};

using ImpTable = std::unordered_map<ClassAndSelector, IMP, ClassAndSelectorHash>;

// The few plain thread-local words that every dispatch reads live in the static TLS block, reached
// without a call into the dynamic linker; they are small enough for the space the loader keeps for
// libraries opened later.
#define CV_DISPATCH_TLS __attribute__((tls_model("initial-exec")))

// Set as the thread's cache goes away at thread exit; plain, so it stays readable to the end.
CV_DISPATCH_TLS thread_local bool tDispatchCacheGone = false;

struct DispatchCache;
// The thread's cache once made, null before and after its life: plain, so reaching it takes no
// guard of a thread-local object's initialisation.
CV_DISPATCH_TLS thread_local DispatchCache* tDispatchCache = nullptr;

// A slot of the direct-mapped table in front of the thread's ImpTable; the IMP it points to is
// owned by that ImpTable.
struct ImpSlot {
    Class cls = nullptr;
    SEL sel = nullptr;
    const ImpBase* imp = nullptr;
};
constexpr size_t kImpSlots = 512;

size_t impSlotOf(Class cls, SEL sel) {
    const auto c = reinterpret_cast<uintptr_t>(cls), s = reinterpret_cast<uintptr_t>(sel);
    return ((c >> 4) ^ (s >> 3) ^ (s >> 12)) & (kImpSlots - 1);
}

struct DispatchCache {
    // Its implementations are let go after this: one that dispatches then takes the uncached way.
    ~DispatchCache() {
        tDispatchCacheGone = true;
        tDispatchCache = nullptr;
    }

    // Forgets every slot; called whenever `imps` is replaced.
    void clearSlots() { slots.fill(ImpSlot{}); }

    uint64_t generation = ~uint64_t{0};
    int depth = 0;  // calls of this thread in progress
    ImpTable imps;
    std::array<ImpSlot, kImpSlots> slots{};
    // Tables forgotten while a call was in progress: an implementation in them may be running
    // and is only let go once this thread's outermost call returns.
    std::vector<ImpTable> retired;
};

// Null once the thread's cache is gone.
__attribute__((noinline)) DispatchCache* makeDispatchCache() {
    if (tDispatchCacheGone) return nullptr;
    thread_local DispatchCache cache;
    tDispatchCache = &cache;
    return &cache;
}

// Every send asks: the common answer is one thread-local read, inline.
inline DispatchCache* dispatchCache() {
    if (DispatchCache* cache = tDispatchCache) return cache;
    return makeDispatchCache();
}

}  // namespace

// The one place that touches the private parts of classes, protocols and objects.
class Runtime {
public:
    struct State {
        std::shared_mutex lock;
        std::unordered_map<std::string, Class> classes;  // every allocated pair, registered or not
        std::vector<Class> registered;                   // registration order
        std::unordered_map<std::string, Protocol*> protocols;
        std::vector<Protocol*> registeredProtocols;
        std::vector<Method> removedMethods;  // kept: handles to them stay valid

        State() { bootstrapRoot(); }

        // NSObject, the root class, with the few methods every object answers.
        void bootstrapRoot() {
            Class cls = newPair(nullptr, "NSObject");
            cls->registered_ = true;
            cls->isa_->registered_ = true;
            registered.push_back(cls);
            addOwn(cls, "class", imp([](Object* self) -> Class { return object_getClass(self); }), "#@:");
            addOwn(cls, "isKindOfClass:",
                   imp([](Object* self, Class other) { return class_isSubclassOf(object_getClass(self), other); }),
                   "B@:#");
            addOwn(cls, "respondsToSelector:",
                   imp([](Object* self, SEL sel) { return class_respondsToSelector(object_getClass(self), sel); }),
                   "B@::");
            addOwn(cls, "description", imp([](Object* self) -> std::string {
                       char address[32];
                       std::snprintf(address, sizeof address, "%p", static_cast<void*>(self));
                       return "<" + class_getName(object_getClass(self)) + ": " + address + ">";
                   }),
                   "@@:");
            addOwn(cls->isa_, "class", imp([](Class self) { return self; }), "#@:");
        }

        Class newPair(Class superclass, std::string_view name) {
            auto* cls = new Class_();
            auto* meta = new Class_();
            cls->name_ = meta->name_ = std::string(name);
            meta->isMeta_ = true;
            cls->superclass_ = superclass;
            if (superclass) {
                meta->superclass_ = superclass->isa_;
                meta->setIsa(superclass->isa_->isa_);  // every metaclass's isa is the root metaclass
                cls->instanceSize_ = superclass->instanceSize_;
                cls->slotCount_ = superclass->slotCount_;
            } else {
                meta->superclass_ = cls;  // class methods of a root class fall back to its instance methods
                meta->setIsa(meta);
                cls->instanceSize_ = sizeof(void*);
            }
            cls->setIsa(meta);
            classes.emplace(cls->name_, cls);
            return cls;
        }
    };

    static State& state() {
        static State* s = new State();  // never freed: handles stay valid until exit
        return *s;
    }

    static bool addOwn(Class cls, std::string_view selector, IMP imp, std::string_view types) {
        return addOwn(cls, sel_registerName(selector), std::move(imp), types);
    }
    static bool addOwn(Class cls, SEL sel, IMP imp, std::string_view types) {
        if (cls->methodIndex_.count(sel)) return false;
        auto* m = new Method_{sel, std::move(imp), std::string(types)};
        cls->methods_.push_back(m);
        cls->methodIndex_.emplace(sel, m);
        methodsChanged();
        return true;
    }

    // Called with the lock held exclusively, after the change.
    static void methodsChanged() { gDispatchGeneration.fetch_add(1, std::memory_order_release); }

    static Method findMethod(Class cls, SEL sel) {
        for (Class c = cls; c; c = c->superclass_) {
            auto it = c->methodIndex_.find(sel);
            if (it != c->methodIndex_.end()) return it->second;
        }
        return nullptr;
    }

    static Ivar findIvar(Class cls, std::string_view name) {
        for (Class c = cls; c; c = c->superclass_) {
            if (c->isMeta_) return nullptr;
            for (Ivar v : c->ivars_)
                if (v->name == name) return v;
        }
        return nullptr;
    }

    static void initObject(Object* object, Class cls) {
        object->isa_ = cls;
        if (!cls) return;
        std::shared_lock guard(state().lock);
        object->ivarSlots_.resize(cls->slotCount_);
        for (Class c = cls; c; c = c->superclass_)
            for (Ivar v : c->ivars_)
                if (v->slot < object->ivarSlots_.size() && v->type.makeDefault)
                    object->ivarSlots_[v->slot] = v->type.makeDefault();
    }

    // Everything below forwards the public functions to the private fields.
    static Class allocateClassPair(Class superclass, std::string_view name) {
        if (name.empty()) return nullptr;
        State& s = state();
        std::unique_lock guard(s.lock);
        if (s.classes.count(std::string(name))) return nullptr;
        return s.newPair(superclass, name);
    }

    static void registerClassPair(Class cls) {
        if (!cls || cls->isMeta_) return;
        State& s = state();
        std::unique_lock guard(s.lock);
        if (cls->registered_) return;
        cls->registered_ = cls->isa_->registered_ = true;
        s.registered.push_back(cls);
        gRegistrationGeneration.fetch_add(1, std::memory_order_release);
    }

    static Class getClass(std::string_view name) {
        State& s = state();
        std::shared_lock guard(s.lock);
        auto it = s.classes.find(std::string(name));
        return it != s.classes.end() && it->second->registered_ ? it->second : nullptr;
    }

    static std::vector<Class> classList() {
        State& s = state();
        std::shared_lock guard(s.lock);
        return s.registered;
    }

    static const std::string& name(Class cls) {
        static const std::string nil = "nil";
        return cls ? cls->name_ : nil;
    }
    static Class superclass(Class cls) { return cls ? cls->superclass_ : nullptr; }
    static bool isMeta(Class cls) { return cls && cls->isMeta_; }
    static size_t instanceSize(Class cls) {
        if (!cls) return 0;
        std::shared_lock guard(state().lock);
        return cls->instanceSize_;
    }

    static bool addMethod(Class cls, SEL sel, IMP imp, std::string_view types) {
        if (!cls || !sel || !imp) return false;
        std::unique_lock guard(state().lock);
        return addOwn(cls, sel, std::move(imp), types);
    }

    static IMP replaceMethod(Class cls, SEL sel, IMP imp, std::string_view types) {
        if (!cls || !sel || !imp) return nullptr;
        std::unique_lock guard(state().lock);
        auto it = cls->methodIndex_.find(sel);
        if (it == cls->methodIndex_.end()) {
            addOwn(cls, sel, std::move(imp), types);
            return nullptr;
        }
        std::swap(it->second->imp, imp);
        methodsChanged();
        return imp;
    }

    static bool removeMethod(Class cls, SEL sel) {
        if (!cls || !sel) return false;
        std::unique_lock guard(state().lock);
        auto it = cls->methodIndex_.find(sel);
        if (it == cls->methodIndex_.end()) return false;
        // The Method_ itself stays allocated, kept in the never-freed state: handles to it must
        // stay valid.
        state().removedMethods.push_back(it->second);
        std::erase(cls->methods_, it->second);
        cls->methodIndex_.erase(it);
        methodsChanged();
        return true;
    }

    static Method instanceMethod(Class cls, SEL sel) {
        if (!cls || !sel) return nullptr;
        std::shared_lock guard(state().lock);
        return findMethod(cls, sel);
    }

    static Method ownMethod(Class cls, SEL sel) {
        if (!cls || !sel) return nullptr;
        std::shared_lock guard(state().lock);
        auto it = cls->methodIndex_.find(sel);
        return it == cls->methodIndex_.end() ? nullptr : it->second;
    }

    static std::vector<Method> methodList(Class cls) {
        if (!cls) return {};
        std::shared_lock guard(state().lock);
        return cls->methods_;
    }

    static IMP impOf(Method m) {
        if (!m) return nullptr;
        std::shared_lock guard(state().lock);
        return m->imp;
    }
    static std::string typesOf(Method m) {
        if (!m) return {};
        std::shared_lock guard(state().lock);
        return m->types;
    }
    static IMP setImp(Method m, IMP imp) {
        if (!m || !imp) return nullptr;
        std::unique_lock guard(state().lock);
        std::swap(m->imp, imp);
        methodsChanged();
        return imp;
    }
    static void exchange(Method a, Method b) {
        if (!a || !b) return;
        std::unique_lock guard(state().lock);
        std::swap(a->imp, b->imp);
        methodsChanged();
    }

    static IMP lookUp(Object* receiver, SEL sel, Class start) {
        Class cls = start ? start : receiver->isa_;
        {
            std::shared_lock guard(state().lock);
            if (Method m = findMethod(cls, sel)) return m->imp;
        }
        bool isClass = receiver->isa_ && receiver->isa_->isMeta_;
        throw UnrecognizedSelector(std::string(isClass ? "+[" : "-[") + name(receiver->isa_) + " " + sel_getName(sel) +
                                   "]: unrecognized selector sent to " + (isClass ? "class" : "instance"));
    }

    // lookUp through this thread's cache; the answer stays valid until the thread's outermost
    // DispatchScope ends (the scope holds it itself where the thread has no cache).
    // Forgets what the thread kept when a method table changed since it last looked.
    static void syncCache(DispatchCache& cache) {
        const uint64_t generation = gDispatchGeneration.load(std::memory_order_acquire);
        if (cache.generation != generation) [[unlikely]]
            forgetKept(cache, generation);
    }
    __attribute__((noinline)) static void forgetKept(DispatchCache& cache, uint64_t generation) {
        ImpTable old = std::exchange(cache.imps, ImpTable());
        cache.clearSlots();
        cache.generation = generation;
        if (cache.depth > 0) cache.retired.push_back(std::move(old));
        // Otherwise `old` goes here, before the cache is touched again: letting go of an
        // implementation may run code that dispatches.
    }

    // What the thread keeps for the key, null when it keeps nothing.
    static const ImpBase* kept(DispatchCache& cache, const ClassAndSelector& key) {
        ImpSlot& slot = cache.slots[impSlotOf(key.cls, key.sel)];
        if (slot.cls == key.cls && slot.sel == key.sel) [[likely]]
            return slot.imp;
        return keptInTable(cache, key, slot);
    }
    __attribute__((noinline)) static const ImpBase* keptInTable(DispatchCache& cache, const ClassAndSelector& key,
                                                                ImpSlot& slot) {
        auto it = cache.imps.find(key);
        if (it == cache.imps.end()) return nullptr;
        slot = ImpSlot{key.cls, key.sel, it->second.get()};
        return slot.imp;
    }

    static const ImpBase& keep(DispatchCache& cache, const ClassAndSelector& key, IMP imp) {
        const ImpBase* found = cache.imps.insert_or_assign(key, std::move(imp)).first->second.get();
        cache.slots[impSlotOf(key.cls, key.sel)] = ImpSlot{key.cls, key.sel, found};
        return *found;
    }

    // lookUp through this thread's cache; the answer stays valid until the thread's outermost
    // DispatchScope ends (the scope holds it itself where the thread has no cache).
    static const ImpBase& lookUpCached(DispatchCache* cachePointer, Object* receiver, SEL sel, Class start,
                                       IMP& holder) {
        if (!cachePointer) {
            holder = lookUp(receiver, sel, start);
            return *holder;
        }
        DispatchCache& cache = *cachePointer;
        syncCache(cache);
        const ClassAndSelector key{start ? start : receiver->isa_, sel};
        if (const ImpBase* found = kept(cache, key)) return *found;
        return keep(cache, key, lookUp(receiver, sel, start));
    }

    // Whether the class chain implements the selector; what the thread found it keeps as a send
    // to an instance of the class would, so the next question (or send) takes no lock.
    static bool responds(Class cls, SEL sel) {
        if (!cls || !sel) return false;
        DispatchCache* cachePointer = dispatchCache();
        if (cachePointer) {
            syncCache(*cachePointer);
            if (kept(*cachePointer, {cls, sel})) return true;
        }
        IMP imp;
        {
            std::shared_lock guard(state().lock);
            if (Method m = findMethod(cls, sel)) imp = m->imp;
        }
        if (!imp) return false;
        if (cachePointer) keep(*cachePointer, {cls, sel}, std::move(imp));
        return true;
    }

    static bool addIvar(Class cls, std::string_view ivarName, size_t size, size_t alignment, std::string_view types,
                        IvarType type) {
        if (!cls || cls->isMeta_ || ivarName.empty() || !type.makeDefault) return false;
        if (alignment == 0 || (alignment & (alignment - 1)) != 0) return false;
        std::unique_lock guard(state().lock);
        if (cls->registered_ || findIvar(cls, ivarName)) return false;
        size_t offset = (cls->instanceSize_ + alignment - 1) / alignment * alignment;
        auto* ivar = new Ivar_{std::string(ivarName),          std::string(types), size, alignment,
                               static_cast<ptrdiff_t>(offset), cls->slotCount_,    type};
        cls->ivars_.push_back(ivar);
        cls->instanceSize_ = offset + size;
        cls->slotCount_++;
        return true;
    }

    static std::vector<Ivar> ivarList(Class cls) {
        if (!cls) return {};
        std::shared_lock guard(state().lock);
        return cls->ivars_;
    }

    static Ivar ivarNamed(Class cls, std::string_view ivarName) {
        if (!cls) return nullptr;
        std::shared_lock guard(state().lock);
        return findIvar(cls, ivarName);
    }

    static std::any* slot(Object* object, Ivar ivar) {
        if (!object || !ivar || ivar->slot >= object->ivarSlots_.size()) return nullptr;
        return &object->ivarSlots_[ivar->slot];
    }

    static Protocol* allocateProtocol(std::string_view protoName) {
        if (protoName.empty()) return nullptr;
        State& s = state();
        std::unique_lock guard(s.lock);
        if (s.protocols.count(std::string(protoName))) return nullptr;
        auto* p = new Protocol(std::string(protoName));
        s.protocols.emplace(p->name_, p);
        return p;
    }

    static void registerProtocol(Protocol* p) {
        if (!p) return;
        State& s = state();
        std::unique_lock guard(s.lock);
        if (p->registered_) return;
        p->registered_ = true;
        s.registeredProtocols.push_back(p);
    }

    static Protocol* getProtocol(std::string_view protoName) {
        State& s = state();
        std::shared_lock guard(s.lock);
        auto it = s.protocols.find(std::string(protoName));
        return it != s.protocols.end() && it->second->registered_ ? it->second : nullptr;
    }

    static std::vector<Protocol*> protocolList() {
        State& s = state();
        std::shared_lock guard(s.lock);
        return s.registeredProtocols;
    }

    static void addDescription(Protocol* p, SEL sel, std::string_view types, bool required, bool instance) {
        if (!p || !sel) return;
        std::unique_lock guard(state().lock);
        if (p->registered_) return;  // a registered protocol is immutable
        auto& list = p->methods_[required][instance];
        for (auto& d : list)
            if (d.name == sel) return;
        list.push_back({sel, std::string(types)});
    }

    static std::vector<MethodDescription> descriptions(const Protocol* p, bool required, bool instance) {
        if (!p) return {};
        std::shared_lock guard(state().lock);
        return p->methods_[required][instance];
    }

    static void addAdopted(Protocol* p, Protocol* adopted) {
        if (!p || !adopted) return;
        std::unique_lock guard(state().lock);
        if (!p->registered_) p->adopted_.push_back(adopted);
    }

    static bool conforms(const Protocol* p, const Protocol* other) {
        if (!p || !other) return false;
        if (p == other) return true;
        for (Protocol* a : p->adopted_)
            if (conforms(a, other)) return true;
        return false;
    }
    static bool protocolConforms(const Protocol* p, const Protocol* other) {
        std::shared_lock guard(state().lock);
        return conforms(p, other);
    }

    static bool addProtocol(Class cls, Protocol* p) {
        if (!cls || !p) return false;
        std::unique_lock guard(state().lock);
        for (Protocol* q : cls->protocols_)
            if (conforms(q, p)) return false;
        cls->protocols_.push_back(p);
        return true;
    }

    static bool classConforms(Class cls, const Protocol* p) {
        if (!cls || !p) return false;
        std::shared_lock guard(state().lock);
        for (Protocol* q : cls->protocols_)
            if (conforms(q, p)) return true;
        return false;
    }

    static std::vector<Protocol*> classProtocols(Class cls) {
        if (!cls) return {};
        std::shared_lock guard(state().lock);
        return cls->protocols_;
    }

    static void setAssociated(Object* object, const void* key, std::any value) {
        if (!object || !key) return;
        std::any old;  // released outside the lock: its destructor may touch this object
        std::lock_guard guard(object->associationsLock_);
        auto it = object->associations_.find(key);
        if (!value.has_value()) {
            if (it != object->associations_.end()) {
                old = std::move(it->second);
                object->associations_.erase(it);
            }
        } else if (it != object->associations_.end()) {
            old = std::exchange(it->second, std::move(value));
        } else {
            object->associations_.emplace(key, std::move(value));
        }
    }

    static std::any getAssociated(const Object* object, const void* key) {
        if (!object || !key) return {};
        std::lock_guard guard(object->associationsLock_);
        auto it = object->associations_.find(key);
        return it == object->associations_.end() ? std::any() : it->second;
    }

    static void readAssociated(const Object* object, const void* key, void (*read)(const std::any&, void*),
                               void* context) {
        static const std::any none;
        if (!object || !key) return read(none, context);
        std::lock_guard guard(object->associationsLock_);
        auto it = object->associations_.find(key);
        read(it == object->associations_.end() ? none : it->second, context);
    }

    static void removeAssociated(Object* object) {
        if (!object) return;
        std::unordered_map<const void*, std::any> old;
        std::lock_guard guard(object->associationsLock_);
        old.swap(object->associations_);
    }

    static void setFactory(Class cls, InstanceFactory factory) {
        if (!cls || cls->isMeta_) return;
        std::unique_lock guard(state().lock);
        cls->factory_ = factory;
    }

    static std::shared_ptr<Object> createInstance(Class cls) {
        if (!cls || cls->isMeta_) return nullptr;
        InstanceFactory factory = nullptr;
        {
            std::shared_lock guard(state().lock);
            for (Class c = cls; c && !factory; c = c->superclass_) factory = c->factory_;
        }
        return factory ? factory(cls) : std::make_shared<Object>(cls);
    }

    // Classes whose own +load has not run yet, marked as run.
    static std::vector<Class> takeUnloaded() {
        SEL load = sel_registerName("load");
        State& s = state();
        std::unique_lock guard(s.lock);
        std::vector<Class> out;
        for (Class cls : s.registered) {
            if (cls->loaded_ || !cls->isa_->methodIndex_.count(load)) continue;
            cls->loaded_ = true;
            out.push_back(cls);
        }
        return out;
    }
};

// ---------------------------------------------------------------------------------------------

std::string demangle(const std::type_info& type) {
    int status = 0;
    char* text = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && text ? text : type.name();
    std::free(text);
    // Shorten the standard string's full name; it appears in most signatures.
    const std::string longName = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >";
    for (size_t at; (at = out.find(longName)) != std::string::npos;) out.replace(at, longName.size(), "std::string");
    return out;
}

namespace {

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};

// The one table of interned selectors.
SEL internSelector(std::string_view name) {
    static std::shared_mutex lock;
    static auto* table = new std::map<std::string, Selector*, std::less<>>();
    {
        std::shared_lock guard(lock);
        auto it = table->find(name);
        if (it != table->end()) return it->second;
    }
    std::unique_lock guard(lock);
    auto it = table->find(name);
    if (it != table->end()) return it->second;
    auto* sel = new Selector{std::string(name)};
    table->emplace(sel->name, sel);
    return sel;
}

CV_DISPATCH_TLS thread_local bool tKnownSelectorsGone = false;

// A slot of the direct-mapped table of texts a thread has asked for by address: callers mostly
// pass the same literal again and again. The text is compared again on every hit, since the same
// address may hold other text by then.
struct TextSlot {
    const char* text = nullptr;
    size_t size = 0;
    SEL sel = nullptr;
};
constexpr size_t kTextSlots = 512;

struct KnownSelectors;
// Plain: no initialisation guard to pass.
CV_DISPATCH_TLS thread_local KnownSelectors* tKnownSelectors = nullptr;

struct KnownSelectors {
    ~KnownSelectors() {
        tKnownSelectorsGone = true;
        tKnownSelectors = nullptr;
    }
    std::unordered_map<std::string, SEL, TextHash, std::equal_to<>> map;
    std::array<TextSlot, kTextSlots> slots{};
};

}  // namespace

SEL sel_registerName(std::string_view name) {
    // Selectors are never freed or changed, so what a thread has seen once it keeps, and reads
    // again without the shared table's lock.
    KnownSelectors* known = tKnownSelectors;
    if (!known) {
        if (tKnownSelectorsGone) return internSelector(name);
        thread_local KnownSelectors kept;
        known = tKnownSelectors = &kept;
    }
    const auto address = reinterpret_cast<uintptr_t>(name.data());
    TextSlot& slot = known->slots[((address >> 3) ^ (address >> 12) ^ name.size()) & (kTextSlots - 1)];
    if (slot.sel && slot.text == name.data() && slot.size == name.size() && name == slot.sel->name) return slot.sel;
    SEL sel = nullptr;
    if (auto it = known->map.find(name); it != known->map.end()) {
        sel = it->second;
    } else {
        sel = internSelector(name);
        known->map.emplace(std::string(name), sel);
    }
    slot = TextSlot{name.data(), name.size(), sel};
    return sel;
}

const std::string& sel_getName(SEL sel) {
    static const std::string none = "<null selector>";
    return sel ? sel->name : none;
}

Object::Object(Class cls) { Runtime::initObject(this, cls); }
Object::~Object() = default;

bool getSizeAndAlignment(std::string_view types, size_t* size, size_t* alignment) {
    size_t at = 0;
    while (at < types.size() && std::strchr("rnNoORV", types[at])) ++at;  // type qualifiers
    if (at >= types.size()) return false;
    size_t s = 0;
    switch (types[at]) {
        case 'c':
        case 'C':
        case 'B':
            s = 1;
            break;
        case 's':
        case 'S':
            s = 2;
            break;
        case 'i':
        case 'I':
        case 'l':
        case 'L':
        case 'f':
            s = 4;
            break;
        case 'q':
        case 'Q':
        case 'd':
            s = 8;
            break;
        case '@':
        case '#':
        case ':':
        case '*':
        case '^':
        case '?':
            s = sizeof(void*);
            break;
        default:
            return false;
    }
    if (size) *size = s;
    if (alignment) *alignment = s;
    return true;
}

Class objc_allocateClassPair(Class superclass, std::string_view name, size_t) {
    return Runtime::allocateClassPair(superclass, name);
}
void objc_registerClassPair(Class cls) { Runtime::registerClassPair(cls); }
Class objc_getClass(std::string_view name) { return Runtime::getClass(name); }
uint64_t objc_classRegistrationGeneration() { return gRegistrationGeneration.load(std::memory_order_acquire); }
std::vector<Class> objc_copyClassList() { return Runtime::classList(); }
Class objc_getMetaClass(std::string_view name) {
    Class cls = objc_getClass(name);
    return cls ? cls->isa() : nullptr;
}

Class object_getClass(const Object* object) { return object ? object->isa() : nullptr; }
const std::string& class_getName(Class cls) { return Runtime::name(cls); }
Class class_getSuperclass(Class cls) { return Runtime::superclass(cls); }
bool class_isMetaClass(Class cls) { return Runtime::isMeta(cls); }
size_t class_getInstanceSize(Class cls) { return Runtime::instanceSize(cls); }
bool class_isSubclassOf(Class cls, Class ancestor) {
    if (!ancestor) return false;
    for (Class c = cls; c; c = class_getSuperclass(c))
        if (c == ancestor) return true;
    return false;
}

bool class_addMethod(Class cls, SEL name, IMP imp, std::string_view types) {
    return Runtime::addMethod(cls, name, std::move(imp), types);
}
IMP class_replaceMethod(Class cls, SEL name, IMP imp, std::string_view types) {
    return Runtime::replaceMethod(cls, name, std::move(imp), types);
}
bool class_removeMethod(Class cls, SEL name) { return Runtime::removeMethod(cls, name); }
Method class_getInstanceMethod(Class cls, SEL name) { return Runtime::instanceMethod(cls, name); }
Method class_getClassMethod(Class cls, SEL name) {
    if (!cls) return nullptr;
    return Runtime::instanceMethod(class_isMetaClass(cls) ? cls : cls->isa(), name);
}
Method class_getOwnMethod(Class cls, SEL name) { return Runtime::ownMethod(cls, name); }
std::vector<Method> class_copyMethodList(Class cls) { return Runtime::methodList(cls); }
IMP class_getMethodImplementation(Class cls, SEL name) { return Runtime::impOf(class_getInstanceMethod(cls, name)); }
bool class_respondsToSelector(Class cls, SEL name) { return Runtime::responds(cls, name); }
SEL method_getName(Method m) { return m ? m->name : nullptr; }
IMP method_getImplementation(Method m) { return Runtime::impOf(m); }
std::string method_getTypeEncoding(Method m) { return Runtime::typesOf(m); }
IMP method_setImplementation(Method m, IMP imp) { return Runtime::setImp(m, std::move(imp)); }
void method_exchangeImplementations(Method a, Method b) { Runtime::exchange(a, b); }

bool class_addIvar(Class cls, std::string_view name, size_t size, size_t alignment, std::string_view types,
                   IvarType type) {
    return Runtime::addIvar(cls, name, size, alignment, types, type);
}
std::vector<Ivar> class_copyIvarList(Class cls) { return Runtime::ivarList(cls); }
Ivar class_getInstanceVariable(Class cls, std::string_view name) { return Runtime::ivarNamed(cls, name); }
const std::string& ivar_getName(Ivar ivar) {
    static const std::string none;
    return ivar ? ivar->name : none;
}
const std::string& ivar_getTypeEncoding(Ivar ivar) {
    static const std::string none;
    return ivar ? ivar->types : none;
}
ptrdiff_t ivar_getOffset(Ivar ivar) { return ivar ? ivar->offset : 0; }
std::any* ivarSlot(Object* object, Ivar ivar) { return Runtime::slot(object, ivar); }

Protocol* objc_allocateProtocol(std::string_view name) { return Runtime::allocateProtocol(name); }
void objc_registerProtocol(Protocol* protocol) { Runtime::registerProtocol(protocol); }
Protocol* objc_getProtocol(std::string_view name) { return Runtime::getProtocol(name); }
std::vector<Protocol*> objc_copyProtocolList() { return Runtime::protocolList(); }
const std::string& protocol_getName(const Protocol* protocol) {
    static const std::string none;
    return protocol ? protocol->name() : none;
}
void protocol_addMethodDescription(Protocol* protocol, SEL name, std::string_view types, bool isRequiredMethod,
                                   bool isInstanceMethod) {
    Runtime::addDescription(protocol, name, types, isRequiredMethod, isInstanceMethod);
}
std::vector<MethodDescription> protocol_copyMethodDescriptionList(const Protocol* protocol, bool isRequiredMethod,
                                                                  bool isInstanceMethod) {
    return Runtime::descriptions(protocol, isRequiredMethod, isInstanceMethod);
}
void protocol_addProtocol(Protocol* protocol, Protocol* adopted) { Runtime::addAdopted(protocol, adopted); }
bool protocol_conformsToProtocol(const Protocol* protocol, const Protocol* other) {
    return Runtime::protocolConforms(protocol, other);
}
bool class_addProtocol(Class cls, Protocol* protocol) { return Runtime::addProtocol(cls, protocol); }
bool class_conformsToProtocol(Class cls, const Protocol* protocol) { return Runtime::classConforms(cls, protocol); }
std::vector<Protocol*> class_copyProtocolList(Class cls) { return Runtime::classProtocols(cls); }

void objc_setAssociatedObject(Object* object, const void* key, std::any value) {
    Runtime::setAssociated(object, key, std::move(value));
}
std::any objc_getAssociatedObject(const Object* object, const void* key) { return Runtime::getAssociated(object, key); }
void objc_readAssociatedObject(const Object* object, const void* key, void (*read)(const std::any&, void*),
                               void* context) {
    Runtime::readAssociated(object, key, read, context);
}
void objc_removeAssociatedObjects(Object* object) { Runtime::removeAssociated(object); }

void class_setInstanceFactory(Class cls, InstanceFactory factory) { Runtime::setFactory(cls, factory); }
std::shared_ptr<Object> class_createInstance(Class cls) { return Runtime::createInstance(cls); }

void callLoadMethods() {
    // A load method may register further classes; those run in the next round.
    for (auto batch = Runtime::takeUnloaded(); !batch.empty(); batch = Runtime::takeUnloaded())
        for (Class cls : batch) send(cls, "load");
}

namespace detail {

void throwBadReceiver(Object* self, const std::type_info& expected) {
    throw SignatureMismatch("receiver " + class_getName(object_getClass(self)) + " (a " + demangle(typeid(*self)) +
                            ") is not the " + demangle(expected) + " that the implementation takes");
}

IMP lookUpImp(Object* receiver, SEL sel, Class startClass) { return Runtime::lookUp(receiver, sel, startClass); }

const ImpBase& DispatchScope::enter(Object* receiver, SEL selector, Class startClass) {
    DispatchCache* cache = dispatchCache();
    // Counted before anything can throw: the destructor takes the count back.
    if (cache) {
        ++cache->depth;
        cache_ = cache;
    }
    return Runtime::lookUpCached(cache, receiver, selector, startClass, held_);
}

const ImpBase& DispatchScope::enter(Object* receiver, std::string_view selector, Class startClass) {
    return enter(receiver, sel_registerName(selector), startClass);
}

DispatchScope::~DispatchScope() {
    // The cache may have gone with its thread while the call ran (a thread-exit destructor's call).
    auto* pointer = static_cast<DispatchCache*>(cache_);
    if (!pointer || pointer != tDispatchCache) return;
    DispatchCache& cache = *pointer;
    if (--cache.depth > 0 || cache.retired.empty()) return;
    // Released once the cache is consistent again: a released implementation may dispatch.
    std::vector<ImpTable> retired = std::move(cache.retired);
    cache.retired.clear();
}

void throwSignatureMismatch(Object* receiver, SEL sel, const ImpBase& imp, const std::type_info& called) {
    Class cls = object_getClass(receiver);
    bool isClass = class_isMetaClass(cls);
    throw SignatureMismatch(std::string(isClass ? "+[" : "-[") + class_getName(cls) + " " + sel_getName(sel) +
                            "] is implemented as " + demangle(imp.signature()) + " but was called as " +
                            demangle(called));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

Class ClassBuilder::registerClass() {
    Class cls = objc_allocateClassPair(superclass_, name_);
    if (!cls) return nullptr;
    auto fail = [&](const std::string& what) { throw RuntimeError("class " + name_ + ": " + what); };
    for (auto& v : ivars_) {
        size_t size = 0, alignment = 1;
        if (!getSizeAndAlignment(v.types, &size, &alignment)) size = alignment = sizeof(void*);
        if (!class_addIvar(cls, v.name, size, alignment, v.types, v.type)) fail("could not add ivar " + v.name);
    }
    for (auto& m : instanceMethods_)
        if (!class_addMethod(cls, sel_registerName(m.selector), m.imp, m.types))
            fail("duplicate method -" + m.selector);
    for (auto& m : classMethods_)
        if (!class_addMethod(cls->isa(), sel_registerName(m.selector), m.imp, m.types))
            fail("duplicate method +" + m.selector);
    if (factory_) class_setInstanceFactory(cls, factory_);
    for (auto& name : adopted_) {
        Protocol* p = objc_getProtocol(name);
        if (!p) fail("unknown protocol " + name);
        class_addProtocol(cls, p);
    }
    for (auto& entry : protocols_) {
        Protocol* p = objc_allocateProtocol(entry.name);
        if (!p) fail("protocol " + entry.name + " exists already");
        for (auto& key : entry.keys) {
            if (key.size() < 2 || (key[0] != '-' && key[0] != '+'))
                fail("bad method key '" + key + "' in " + entry.name);
            bool instance = key[0] == '-';
            SEL sel = sel_registerName(std::string_view(key).substr(1));
            Method m = class_getOwnMethod(instance ? cls : cls->isa(), sel);
            protocol_addMethodDescription(p, sel, m ? method_getTypeEncoding(m) : "v@:", entry.required, instance);
        }
        objc_registerProtocol(p);
        class_addProtocol(cls, p);
    }
    objc_registerClassPair(cls);
    return cls;
}

}  // namespace objc
