#include "platform/appkit/ProgressIndicator.h"

#include <algorithm>

#include "platform/runtime/ClassBuilder.h"

namespace appkit {

objc::Class ProgressIndicator::cls() {
    static objc::Class cls =
        objc::ClassBuilder("NSProgressIndicator", View::cls()).instancesAre<ProgressIndicator>().registerClass();
    return cls;
}

std::shared_ptr<ProgressIndicator> ProgressIndicator::make(long tag) {
    auto bar = objc::createInstance<ProgressIndicator>(cls());
    bar->setTag(tag);
    return bar;
}

ProgressIndicator::ProgressIndicator(objc::Class cls) : View(cls) {}

double ProgressIndicator::fractionDone() const {
    if (indeterminate_ || max_ <= min_) return 0;
    return std::clamp((value_ - min_) / (max_ - min_), 0.0, 1.0);
}

}  // namespace appkit
