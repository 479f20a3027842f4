#include "src/mail_hooks/CVCriterionServices.h"

CVServiceSlot<CVCriterionServices>& CVCriterionServicesSlot() {
    // Never freed: searches still running at process exit read it.
    static auto* slot = new CVServiceSlot<CVCriterionServices>("CVCriterionServices");
    return *slot;
}
