#pragma once
// Turning C++ callables into runtime implementations (IMP), and their type encodings.
//
// An implementation is written as a callable whose first parameter is the receiver:
//   bool validate(MessageViewer* self, int64_t tag);        // free function
//   [](objc::Object* self, const std::string& s) { ... }    // lambda
//   &MessageViewer::validateMenuItemImpl                    // member function (self is `this`)
// The receiver parameter may be any pointer to an Object subclass (a class method takes
// objc::Class); at call time a receiver of another type is a SignatureMismatch, not a bad cast.
// Argument types are recorded decayed (const std::string& is recorded as std::string).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>

#include "platform/runtime/Runtime.h"

namespace objc {

// The type under which a call argument or parameter is compared: decayed, and character pointers
// read as std::string so that "literal" arguments reach std::string parameters.
template <class T>
struct ArgType {
    using D = std::decay_t<T>;
    using type = std::conditional_t<std::is_same_v<D, const char*> || std::is_same_v<D, char*>, std::string, D>;
};
template <class T>
using Arg = typename ArgType<T>::type;

template <class R, class... A>
class TypedImp final : public ImpBase {
public:
    using Fn = std::function<R(Object*, A...)>;
    explicit TypedImp(Fn fn) : ImpBase(typeid(R(A...))), fn_(std::move(fn)) {}
    template <class... P>
    R call(Object* self, P&&... args) const {
        return fn_(self, std::forward<P>(args)...);
    }

private:
    Fn fn_;
};

namespace detail {

[[noreturn]] void throwBadReceiver(Object* self, const std::type_info& expected);

template <class Self>
Self castReceiver(Object* self) {
    static_assert(std::is_pointer_v<Self>, "the first parameter of an implementation is the receiver pointer");
    using T = std::remove_cv_t<std::remove_pointer_t<Self>>;
    static_assert(std::is_base_of_v<Object, T>, "the receiver must be an objc::Object (or subclass) pointer");
    if constexpr (std::is_same_v<T, Object>) {
        return self;
    } else {
        if (!self) return nullptr;
        // Most receivers are exactly the implementation's type: that needs no walk of the hierarchy.
        if (typeid(*self) == typeid(T)) return static_cast<T*>(self);
        if (auto* typed = dynamic_cast<T*>(self)) return typed;
        throwBadReceiver(self, typeid(T));
    }
}

template <class P>
constexpr void checkParameter() {
    static_assert(!(std::is_lvalue_reference_v<P> && !std::is_const_v<std::remove_reference_t<P>>),
                  "implementation parameters are values or const references");
    static_assert(!std::is_same_v<std::decay_t<P>, const char*> && !std::is_same_v<std::decay_t<P>, char*>,
                  "take texts as std::string (call sites pass literals as std::string)");
}

template <class R, class Self, class... P, class F>
IMP makeImp(F f) {
    (checkParameter<P>(), ...);
    using Imp = TypedImp<R, Arg<P>...>;
    return std::make_shared<const Imp>(typename Imp::Fn([f = std::move(f)](Object* self, Arg<P>... args) -> R {
        return f(castReceiver<Self>(self), std::move(args)...);
    }));
}

template <class T>
struct LambdaTraits : LambdaTraits<decltype(&T::operator())> {};
template <class C, class R, class Self, class... P>
struct LambdaTraits<R (C::*)(Self, P...) const> {
    template <class F>
    static IMP make(F f) {
        return makeImp<R, Self, P...>(std::move(f));
    }
};
template <class C, class R, class Self, class... P>
struct LambdaTraits<R (C::*)(Self, P...)> {
    template <class F>
    static IMP make(F f) {
        return makeImp<R, Self, P...>(std::move(f));
    }
};

}  // namespace detail

// IMP from a free function whose first parameter is the receiver.
template <class R, class Self, class... P>
IMP imp(R (*f)(Self, P...)) {
    return detail::makeImp<R, Self, P...>(f);
}

// IMP from a member function: the receiver is `this`.
template <class T, class R, class... P>
IMP imp(R (T::*m)(P...)) {
    return detail::makeImp<R, T*, P...>([m](T* self, P... args) -> R { return (self->*m)(std::forward<P>(args)...); });
}
template <class T, class R, class... P>
IMP imp(R (T::*m)(P...) const) {
    return detail::makeImp<R, T*, P...>([m](T* self, P... args) -> R { return (self->*m)(std::forward<P>(args)...); });
}

// IMP from a lambda or function object whose first parameter is the receiver.
template <class F, class = std::enable_if_t<std::is_class_v<std::decay_t<F>>>>
IMP imp(F&& f) {
    return detail::LambdaTraits<std::decay_t<F>>::make(std::forward<F>(f));
}

// Type encodings, as the runtime writes them: return type, receiver "@", selector ":", arguments.
template <class T>
constexpr const char* encodingOf() {
    using D = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_void_v<D>)
        return "v";
    else if constexpr (std::is_same_v<D, bool>)
        return "B";
    else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, signed char>)
        return "c";
    else if constexpr (std::is_same_v<D, unsigned char>)
        return "C";
    else if constexpr (std::is_same_v<D, short>)
        return "s";
    else if constexpr (std::is_same_v<D, unsigned short>)
        return "S";
    else if constexpr (std::is_same_v<D, int>)
        return "i";
    else if constexpr (std::is_same_v<D, unsigned>)
        return "I";
    else if constexpr (std::is_same_v<D, long> || std::is_same_v<D, long long>)
        return "q";
    else if constexpr (std::is_same_v<D, unsigned long> || std::is_same_v<D, unsigned long long>)
        return "Q";
    else if constexpr (std::is_same_v<D, float>)
        return "f";
    else if constexpr (std::is_same_v<D, double>)
        return "d";
    else if constexpr (std::is_same_v<D, Class>)
        return "#";
    else if constexpr (std::is_same_v<D, SEL>)
        return ":";
    else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>)
        return "*";
    else if constexpr (std::is_pointer_v<D> && std::is_base_of_v<Object, std::remove_cv_t<std::remove_pointer_t<D>>>)
        return "@";
    else if constexpr (std::is_pointer_v<D>)
        return "^v";
    else
        return "@";  // strings, values, shared objects: object references in the host
}

namespace detail {
template <class R, class... P>
std::string encodingFor() {
    std::string text = encodingOf<R>();
    text += "@:";
    ((text += encodingOf<P>()), ...);
    return text;
}
template <class T>
struct EncodingTraits;
template <class R, class Self, class... P>
struct EncodingTraits<R (*)(Self, P...)> {
    static std::string get() { return encodingFor<R, P...>(); }
};
template <class C, class R, class... P>
struct EncodingTraits<R (C::*)(P...)> {
    static std::string get() { return encodingFor<R, P...>(); }
};
template <class C, class R, class... P>
struct EncodingTraits<R (C::*)(P...) const> {
    static std::string get() { return encodingFor<R, P...>(); }
};
// A lambda's call operator has the receiver as its first parameter: it is dropped.
template <class T>
struct LambdaEncoding;
template <class C, class R, class Self, class... P>
struct LambdaEncoding<R (C::*)(Self, P...) const> {
    static std::string get() { return encodingFor<R, P...>(); }
};
template <class C, class R, class Self, class... P>
struct LambdaEncoding<R (C::*)(Self, P...)> {
    static std::string get() { return encodingFor<R, P...>(); }
};
}  // namespace detail

// The type encoding of an implementation callable (as accepted by imp()).
template <class F>
std::string typeEncodingOf(const F&) {
    using D = std::decay_t<F>;
    if constexpr (std::is_class_v<D>) {
        return detail::LambdaEncoding<decltype(&D::operator())>::get();
    } else {
        return detail::EncodingTraits<D>::get();
    }
}

// Adds a method made from a callable to a class, or to its class side; false when the class
// already has a method of that name (it is kept).
template <class F>
bool addMethod(Class cls, const char* selector, F f) {
    return class_addMethod(cls, sel_registerName(selector), imp(f), typeEncodingOf(f));
}
template <class F>
bool addClassMethod(Class cls, const char* selector, F f) {
    return class_addMethod(object_getClass(cls), sel_registerName(selector), imp(f), typeEncodingOf(f));
}

}  // namespace objc
