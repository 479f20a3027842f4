// The plug-in's smart mailboxes file as the read takes it: any bytes give a list or none, and the
// list merged with itself, with a part of itself and with nothing keeps one entry per "MailboxID"
// and only entries that have one.
#include "fuzz/FuzzSupport.h"
#include <cstdlib>
#include <set>
#include <string>

#include "src/mailboxes/MailboxesController_CV.h"

namespace {

void checkMerged(const ns::Array& merged) {
    std::set<std::string> ids;
    for (const auto& form : merged) {
        if (!form.isDictionary()) std::abort();
        auto id = form.asDictionary().find("MailboxID");
        if (id == form.asDictionary().end() || !id->second.isString()) std::abort();
        if (!ids.insert(id->second.asString()).second) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto list = MailboxesController_CV::readListFile(cvfuzz::pathHolding(data, size));
    if (!list) return 0;
    namespace SM = MailboxesController_CV;
    const ns::Array filtered = SM::removingCorvaneMailboxes(SM::stripLocalInfo(*list));
    checkMerged(SM::merging(*list, {}));
    checkMerged(SM::merging({}, *list));
    checkMerged(SM::merging(*list, filtered));
    checkMerged(SM::merging(filtered, *list));
    return 0;
}
