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
    DispatchScope();
    ~DispatchScope();
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;

private:
    friend const ImpBase& lookUpForCall(Object* receiver, SEL sel, Class startClass, DispatchScope& scope);
    IMP held_;  // the implementation, where the thread has no cache to keep it (at thread exit)
    bool counted_ = false;
};

// lookUpImp without the shared lock or a copy of the IMP in the common case; the answer is valid
// while `scope` lives.
const ImpBase& lookUpForCall(Object* receiver, SEL sel, Class startClass, DispatchScope& scope);
[[noreturn]] void throwSignatureMismatch(Object* receiver, SEL sel, const ImpBase& imp, const std::type_info& called);

template <class R, class... A>
R dispatch(Object* receiver, std::string_view selector, Class startClass, A&&... args) {
    if (!receiver) {
        if constexpr (std::is_void_v<R>)
            return;
        else
            return R{};
    }
    SEL sel = sel_registerName(selector);
    DispatchScope scope;
    const ImpBase& imp = lookUpForCall(receiver, sel, startClass, scope);
    using Imp = TypedImp<R, Arg<A>...>;
    if (imp.signature() != typeid(R(Arg<A>...))) throwSignatureMismatch(receiver, sel, imp, typeid(R(Arg<A>...)));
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

}  // namespace objc
