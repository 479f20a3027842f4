// Stored criteria, as property lists and as JSON: any bytes give a criterion or a refusal that says
// why (never a crash, never a tree past the depth and size limits); a criterion read back from its
// own stored form has that same form, and the tag criterion tests answer on it.
#include <cstdlib>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MFCriterion.h"
#include "src/rules/MFCriterion_CV.h"

namespace {

size_t depthOf(const mail::CriterionRef& c) {
    size_t deepest = 0;
    for (const auto& m : c->criteria()) deepest = std::max(deepest, depthOf(m));
    return deepest + 1;
}

void check(const ns::Value& value) {
    std::string error;
    auto criterion = mail::MFCriterion::criterionWithDictionary(value, &error);
    if (!criterion) {
        if (error.empty()) std::abort();
        return;
    }
    if (depthOf(criterion) > static_cast<size_t>(mail::kMaxCriterionDepth)) std::abort();
    const ns::Dictionary form = mail::MFCriterion::dictionaryRepresentation(criterion);
    auto again = mail::MFCriterion::criterionWithDictionary(ns::Value(form), &error);
    if (!again || mail::MFCriterion::dictionaryRepresentation(again) != form) std::abort();
    (void)MFCriterion_CV::containsCorvaneCriteria(criterion);
    (void)MFCriterion_CV::spotlightQueryString(criterion);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = [] {
        CVInstallCriterionExtensions();
        return true;
    }();
    (void)installed;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto plist = ns::propertyListFromData(bytes)) check(*plist);
    if (auto json = ns::parseJSON(bytes)) check(*json);
    return 0;
}
