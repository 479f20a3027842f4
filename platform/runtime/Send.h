#pragma once
// Dispatch by selector:
//   bool ok = objc::send<bool>(viewer, "validateMenuItem:", item);
//   objc::send(cls, "load");                       // class method: the receiver is the class
// The implementation is looked up on the receiver's class chain at call time, so an exchange
// changes what every caller gets. The call's signature, R(decayed argument types...), must equal
// the implementation's; a mismatch throws objc::SignatureMismatch naming both. Give argument
// types explicitly where a literal would deduce the wrong one:
//   objc::send<void, int64_t>(obj, "setPriority:", 3);
// A null receiver answers a value-initialised R, as messaging nil does.
#include <cstddef>
#include <memory>
#include <string_view>
#include <type_traits>

#include "platform/runtime/Implementation.h"
#include "platform/runtime/Runtime.h"

namespace objc {

namespace detail {
// The implementation that `receiver` runs for `sel`, found from `startClass` (its own class when
// null); throws UnrecognizedSelector.
IMP lookUpImp(Object* receiver, SEL sel, Class startClass);

// One call in progress on this thread: implementations that dispatch found stay alive until the
// thread's outermost call returns, even when a method table changes meanwhile.
class DispatchScope {
public:
    DispatchScope() = default;
    ~DispatchScope();
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

    // Enters the call and answers the implementation that `receiver` runs for `selector`, found
    // from `startClass` (its own class when null), without the shared lock or a copy of the IMP in
    // the common case; valid while this scope lives. Throws UnrecognizedSelector. One call into the
    // runtime per send: the selector, the thread's cache and the look-up are reached together.
    const ImpBase& enter(Object* receiver, std::string_view selector, Class startClass);
    const ImpBase& enter(Object* receiver, SEL selector, Class startClass);

private:
    void* cache_ = nullptr;  // the thread's dispatch cache, once entered with one
    IMP held_;               // the implementation, where the thread has no cache to keep it (at thread exit)
};

[[noreturn]] void throwSignatureMismatch(Object* receiver, SEL sel, const ImpBase& imp, const std::type_info& called);

inline SEL selectorOf(std::string_view name) { return sel_registerName(name); }
inline SEL selectorOf(SEL sel) { return sel; }

// Selector is a name or a SEL registered already.
template <class R, class... A, class Selector>
R dispatch(Object* receiver, Selector selector, Class startClass, A&&... args) {
    if (!receiver) {
        if constexpr (std::is_void_v<R>)
            return;
        else
            return R{};
    }
    DispatchScope scope;
    const ImpBase& imp = scope.enter(receiver, selector, startClass);
    using Imp = TypedImp<R, Arg<A>...>;
    if (imp.signature() != typeid(R(Arg<A>...)))
        throwSignatureMismatch(receiver, selectorOf(selector), imp, typeid(R(Arg<A>...)));
    return static_cast<const Imp&>(imp).call(receiver, Arg<A>(std::forward<A>(args))...);
}

inline Object* rawReceiver(Object* o) { return o; }
template <class T>
Object* rawReceiver(const std::shared_ptr<T>& o) {
    return o.get();
}
}  // namespace detail

template <class R = void, class... A, class Receiver>
R send(const Receiver& receiver, std::string_view selector, A&&... args) {
    return detail::dispatch<R, A...>(detail::rawReceiver(receiver), selector, nullptr, std::forward<A>(args)...);
}
// The same with a selector registered already (see selector<>() below), which spares the call the
// look-up of the name.
template <class R = void, class... A, class Receiver>
R send(const Receiver& receiver, SEL selector, A&&... args) {
    return detail::dispatch<R, A...>(detail::rawReceiver(receiver), selector, nullptr, std::forward<A>(args)...);
}

// A literal selector name as a template argument.
template <size_t N>
struct SelectorName {
    char text[N];
    constexpr SelectorName(const char (&name)[N]) {  // NOLINT: implicit, so that a literal is the argument
        for (size_t i = 0; i < N; ++i) text[i] = name[i];
    }
};

// The selector of a literal name, registered at the first call and kept for the process: for
// calls made very often, where the name's look-up per call shows.
//   objc::send<int64_t>(criterion, objc::selector<"qualifier">());
template <SelectorName name>
SEL selector() {
    static const SEL sel = sel_registerName(std::string_view(name.text, sizeof(name.text) - 1));
    return sel;
}

// The implementation of `selector` as the superclass of `cls` has it, run on `receiver` (what a
// method of cls reaches with a call to super).
template <class R = void, class... A, class Receiver>
R sendSuper(Class cls, const Receiver& receiver, std::string_view selector, A&&... args) {
    Class super = class_getSuperclass(cls);
    if (!super) throw UnrecognizedSelector("no superclass of " + class_getName(cls));
    return detail::dispatch<R, A...>(detail::rawReceiver(receiver), selector, super, std::forward<A>(args)...);
}

// Whether the receiver's class chain implements the selector.
template <class Receiver>
bool respondsToSelector(const Receiver& receiver, std::string_view selector) {
    Object* o = detail::rawReceiver(receiver);
    return o && class_respondsToSelector(object_getClass(o), sel_registerName(selector));
}
template <class Receiver>
bool respondsToSelector(const Receiver& receiver, SEL selector) {
    Object* o = detail::rawReceiver(receiver);
    return o && class_respondsToSelector(object_getClass(o), selector);
}

}  // namespace objc
