/*
 * Builds Objective-C classes at run time and copies or swaps methods between classes. subclass
 * makes a class with the provider's instance variables, registers it and lets extendClass copy the
 * methods; swizzleInstanceMethod can fetch a missing replacement from a provider class by the same
 * copying path.
 */
#include "src/foundation/bridging/CVBundleUtilities.h"

#include "src/foundation/settings/CVLogger.h"

namespace {

constexpr const char* kAssertionFile = "Threads_and_Utilities/Utilities";

// The lookup also searches superclasses of the source, so an inherited method can be copied. True
// means that the method was found, not that the target changed.
bool copyMethod(const std::string& selector, objc::Class source, objc::Class target) {
    if (!target || !source) return false;
    objc::Method m = objc::class_getInstanceMethod(source, objc::sel_registerName(selector));
    if (!m) return false;
    objc::IMP imp = objc::method_getImplementation(m);
    if (!imp) return false;
    objc::class_addMethod(target, objc::sel_registerName(selector), imp, objc::method_getTypeEncoding(m));
    return true;  // a method the class already has stays, and that is fine
}

// Class methods are instance methods of the metaclass, so copyMethod serves both kinds once it is
// given the metaclasses.
objc::Class metaOf(objc::Class cls) { return cls ? objc::object_getClass(cls) : nullptr; }

}  // namespace

objc::Class CVBundleUtilities::subclass(objc::Class baseClass, const std::string& className,
                                        objc::Class providerClass) {
    if (!baseClass) {
        CVLogAlways("*** Assertion failure in %s: %s", kAssertionFile, "No baseClass specified!");
        return nullptr;
    }
    objc::Class cls = objc::objc_allocateClassPair(baseClass, className, 0);
    if (!cls) return nullptr;
    for (objc::Ivar ivar : objc::class_copyIvarList(providerClass)) {
        const std::string& name = objc::ivar_getName(ivar);
        if (name.rfind("DONOTCOPY_", 0) == 0) continue;
        size_t size = ivar->size, alignment = ivar->alignment;
        // Size and alignment start with the values recorded in the ivar, which stand if the type
        // encoding yields none.
        objc::getSizeAndAlignment(objc::ivar_getTypeEncoding(ivar), &size, &alignment);
        if (!objc::class_addIvar(cls, name, size, alignment, objc::ivar_getTypeEncoding(ivar), ivar->type)) {
            CVLogAlways("%s", ("could not add iVar " + name).c_str());
            return nullptr;  // the new class stays unregistered
        }
    }
    // Instance variables have to be in place by now, as the runtime adds none to a registered
    // class; methods can still be added afterwards.
    objc::objc_registerClassPair(cls);
    extendClass(cls, providerClass);
    return cls;
}

void CVBundleUtilities::extendClass(objc::Class cls, objc::Class providerClass) {
    auto instanceMethods = objc::class_copyMethodList(providerClass);
    for (auto it = instanceMethods.rbegin(); it != instanceMethods.rend(); ++it)
        addInstanceMethodName(objc::sel_getName(objc::method_getName(*it)), providerClass, cls);
    auto classMethods = objc::class_copyMethodList(metaOf(providerClass));
    for (auto it = classMethods.rbegin(); it != classMethods.rend(); ++it) {
        const std::string& selector = objc::sel_getName(objc::method_getName(*it));
        // These two stay with the provider, so the new class does not answer them with the
        // provider's loading code.
        if (selector != "load" && selector != "loadSwizzle") addClassMethodName(selector, providerClass, cls);
    }
}

bool CVBundleUtilities::addInstanceMethodName(const std::string& selector, objc::Class providerClass, objc::Class cls) {
    return copyMethod(selector, providerClass, cls);
}

bool CVBundleUtilities::addClassMethodName(const std::string& selector, objc::Class providerClass, objc::Class cls) {
    return copyMethod(selector, metaOf(providerClass), metaOf(cls));
}

// Returns the implementation that was in force before the swap, or null when a check fails and
// nothing was swapped.
objc::IMP CVBundleUtilities::swizzleInstanceMethod(const std::string& existing, objc::Class cls,
                                                   const std::string& newName) {
    if (!cls) {
        CVLogAlways("*** Assertion failure in %s: %s", kAssertionFile, "No TargetClass specified!");
        return nullptr;
    }
    const std::string& className = objc::class_getName(cls);
    objc::SEL existingSel = objc::sel_registerName(existing), newSel = objc::sel_registerName(newName);
    if (!objc::class_getInstanceMethod(cls, existingSel)) {
        CVLogAlways(
            "%s", ("CV SWIZZLE Error - Can't find existing method for -[" + className + " " + existing + "]").c_str());
        return nullptr;
    }
    if (!objc::class_getInstanceMethod(cls, newSel)) {
        // For a class named Foo the replacement is looked for in Foo_CV, and only when Foo does
        // not already respond to the new name.
        objc::Class provider = objc::objc_getClass(className + "_CV");
        if (provider) addInstanceMethodName(newName, provider, cls);
        if (!provider || !objc::class_getInstanceMethod(cls, newSel)) {
            CVLogAlways(
                "%s", ("CV SWIZZLE Error - Can't find target method for -[" + className + " " + newName + "]").c_str());
            return nullptr;
        }
    }
    objc::Method original = objc::class_getInstanceMethod(cls, existingSel);
    objc::Method replacement = objc::class_getInstanceMethod(cls, newSel);
    objc::IMP previous = objc::method_getImplementation(original);
    // Adding succeeds only when cls merely inherits the existing method. The replacement then
    // becomes an override in cls, and the new name gets the inherited implementation; a plain
    // exchange would alter the superclass's method for its other subclasses too.
    if (objc::class_addMethod(cls, existingSel, objc::method_getImplementation(replacement),
                              objc::method_getTypeEncoding(replacement))) {
        objc::class_replaceMethod(cls, newSel, previous, objc::method_getTypeEncoding(original));
    } else {
        objc::method_exchangeImplementations(original, replacement);
    }
    return previous;
}
