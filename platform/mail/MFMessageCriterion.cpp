#include "platform/mail/MFMessageCriterion.h"

#include "platform/mail/MFCriterion.h"

#include "platform/runtime/ClassBuilder.h"

namespace mail {

struct CriterionAccess {
    template <class T>
    static auto getter(T MFMessageCriterion::*field) {
        return [field](MFMessageCriterion* self) {
            std::lock_guard guard(self->lock_);
            return self->*field;
        };
    }
    template <class T>
    static auto setter(T MFMessageCriterion::*field) {
        return [field](MFMessageCriterion* self, T value) {
            std::lock_guard guard(self->lock_);
            self->*field = std::move(value);
        };
    }
    static objc::Class makeClass() {
        using C = MFMessageCriterion;
        return objc::ClassBuilder("MFMessageCriterion", MFCriterion::cls())
            .instancesAre<C>()
            .method("criterionIdentifier", getter(&C::identifier_))
            .method("setCriterionIdentifier:", setter(&C::identifier_))
            .method("name", getter(&C::name_))
            .method("setName:", setter(&C::name_))
            .method("qualifier", getter(&C::qualifier_))
            .method("setQualifier:", setter(&C::qualifier_))
            .method("expression", getter(&C::expression_))
            .method("setExpression:", setter(&C::expression_))
            .method("criterionType", getter(&C::type_))
            .method("setCriterionType:", setter(&C::type_))
            .method("allCriteriaMustBeSatisfied", getter(&C::all_))
            .method("setAllCriteriaMustBeSatisfied:", setter(&C::all_))
            .method("criteria", getter(&C::criteria_))
            .method("setCriteria:", setter(&C::criteria_))
            .method("specialMailboxTypeCode", getter(&C::specialMailboxTypeCode_))
            .method("setSpecialMailboxTypeCode:", setter(&C::specialMailboxTypeCode_))
            .method("setValue:forKey:",
                    [](C* self, ns::Value value, std::string key) {
                        std::lock_guard guard(self->lock_);
                        // Key-value coding reaches the instance variable of that name.
                        if (key == "_specialMailboxType") self->specialMailboxTypeCode_ = value.integerValue();
                        self->values_[key] = std::move(value);
                    })
            .method("valueForKey:",
                    [](C* self, std::string key) {
                        std::lock_guard guard(self->lock_);
                        auto it = self->values_.find(key);
                        return it == self->values_.end() ? ns::Value() : it->second;
                    })
            .classMethod("stringForCriterionType:",
                         [](objc::Class, int64_t type) -> std::string {
                             switch (type) {
                                 case kCriterionTypeIsInMailbox:
                                     return "IsInMailbox";
                                 case kCriterionTypeCompound:
                                     return "Compound";
                                 case kCriterionTypeSpecialMailbox:
                                     return "SpecialMailbox";
                                 default:
                                     return "";
                             }
                         })
            .registerClass();
    }
};

objc::Class MFMessageCriterion::cls() {
    static objc::Class cls = CriterionAccess::makeClass();
    return cls;
}

CriterionRef MFMessageCriterion::make() { return objc::createInstance<MFMessageCriterion>(cls()); }

}  // namespace mail
