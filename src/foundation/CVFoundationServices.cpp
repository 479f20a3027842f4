#include "src/foundation/CVFoundationServices.h"

CVServiceSlot<CVFoundationServices>& CVFoundationServicesSlot() {
    // Never freed: queues that run at thread exit late in the process still read it.
    static auto* slot = new CVServiceSlot<CVFoundationServices>("CVFoundationServices");
    return *slot;
}
