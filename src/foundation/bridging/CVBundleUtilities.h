#pragma once
// Extending a Mail class by making a new class at run time: a subclass of the Mail class under a
// given name that carries the instance variables and methods of a provider class.
//
// The provider's ivars are copied in declared order except those named "DONOTCOPY_…", then its
// instance methods and its class methods (never `load` or `loadSwizzle`). Methods of the provider
// that use its ivars (objc::object_ivar) then run on instances of the new class.
#include <string>

#include "platform/runtime/Runtime.h"

struct CVBundleUtilities {
    // Makes and registers the subclass; null when the base is missing, the name is taken or an
    // ivar cannot be copied.
    static objc::Class subclass(objc::Class baseClass, const std::string& className, objc::Class providerClass);
    static void extendClass(objc::Class cls, objc::Class providerClass);
    // Copies one method under its own name; NO when the target or the provider's method is
    // missing, YES otherwise (a method the class already has stays).
    static bool addInstanceMethodName(const std::string& selector, objc::Class providerClass, objc::Class cls);
    static bool addClassMethodName(const std::string& selector, objc::Class providerClass, objc::Class cls);
    // Exchange by names within one class; the previous implementation of `existing`, or null.
    static objc::IMP swizzleInstanceMethod(const std::string& existing, objc::Class cls, const std::string& newName);
};
