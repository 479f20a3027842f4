/*
 * Records a host class's own methods, installs a provider on it through CVSwizzle, and later puts
 * the host back from that record. The record must be taken before the exchange, since afterwards
 * the host's original implementations sit under other names. `host_` marks the installed state: it
 * blocks a second install and makes uninstall do nothing when nothing is installed.
 */
#include "src/foundation/bridging/CVProviderInstallation.h"

#include "src/foundation/bridging/CVSwizzle.h"

namespace {

// Lists only methods the class itself defines; restore relies on this to tell an inherited method
// from an own one.
std::map<objc::SEL, objc::IMP> ownMethods(objc::Class cls) {
    std::map<objc::SEL, objc::IMP> methods;
    for (objc::Method m : objc::class_copyMethodList(cls))
        methods[objc::method_getName(m)] = objc::method_getImplementation(m);
    return methods;
}

}  // namespace

bool CVProviderInstallation::install(objc::Class provider, objc::Class host, bool quiet) {
    if (host_ || !provider || !host) return false;
    sides_[0] = {provider, host, ownMethods(host), {}};
    // The metaclasses, so that class methods pass through the same code as instance methods.
    sides_[1] = {
        objc::object_getClass(provider), objc::object_getClass(host), ownMethods(objc::object_getClass(host)), {}};
    const auto details = quiet ? CVSwizzle::swizzleMethodsUsingProtocolsToClass(provider, host, false, false)
                               : CVSwizzle::swizzleMethodsUsingProtocolsToClass(provider, host);
    for (const auto& key : details.swizzles)
        sides_[key[0] == '+' ? 1 : 0].exchanged.push_back(key.substr(3));  // "-CVfullPath" → "fullPath"
    host_ = host;
    return true;
}

// A method the host lacked before is removed, which uncovers the inherited one again; one it had
// gets its old implementation back. A name listed twice does no harm: after a removal the second
// pass finds no own method.
void CVProviderInstallation::restore(const Side& side) {
    std::vector<objc::SEL> names;
    for (objc::Method m : objc::class_copyMethodList(side.provider)) names.push_back(objc::method_getName(m));
    for (const auto& selector : side.exchanged) names.push_back(objc::sel_registerName(selector));
    for (objc::SEL name : names) {
        objc::Method own = objc::class_getOwnMethod(side.host, name);
        if (!own) continue;
        auto before = side.before.find(name);
        if (before == side.before.end())
            objc::class_removeMethod(side.host, name);
        else
            objc::method_setImplementation(own, before->second);
    }
}

void CVProviderInstallation::uninstall() {
    if (!host_) return;
    restore(sides_[0]);
    restore(sides_[1]);
    host_ = nullptr;
}
