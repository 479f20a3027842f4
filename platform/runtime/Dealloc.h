#pragma once
// Deallocation as the platform's runtime does it: when the last owner of an instance lets go, the
// instance is sent `dealloc` through its method table (so a plug-in's replacement of a host class's
// dealloc runs, and reaches the host's through its own name), then its memory goes.
//
// A class opts in by making its instances with the deallocating factory (its runtime subclasses
// inherit it, as they inherit any factory):
//   static objc::Class c = objc::ClassBuilder("CriterionView", appkit::View::cls())
//                              .instancesAre<CriterionView>()
//                              .method("dealloc", [](CriterionView*) {})
//                              .registerClass();
//   objc::sendDeallocWhenFreed<CriterionView>(c);
// Other classes keep plain shared ownership (their hosts send "dealloc" by hand where the host
// would release them). While dealloc runs the instance is whole but has no owner left: a `dealloc`
// must not ask for shared_from_this(). A dealloc that throws is reported on standard error and the
// memory still goes. Once the process is ending (static destruction), no dealloc is sent.
#include <memory>

#include "platform/runtime/Runtime.h"

namespace objc {

// Sends `dealloc` when the class has one, then deletes the object: the deleter of the instances
// made by the deallocating factory.
void deallocInstance(Object* object);

namespace detail {
// Marks the start of deallocating instances, so that the end of the process can be told.
void noteDeallocatingInstances();
}  // namespace detail

template <class T>
std::shared_ptr<Object> makeDeallocatingInstance(Class cls) {
    detail::noteDeallocatingInstances();
    return std::shared_ptr<T>(new T(cls), [](T* object) { deallocInstance(object); });
}

// Instances of cls (and of its runtime subclasses) are made as T and sent dealloc when freed.
template <class T>
void sendDeallocWhenFreed(Class cls) {
    class_setInstanceFactory(cls, &makeDeallocatingInstance<T>);
}

}  // namespace objc
