/*
 * Creates the service slot on first use and never destroys it, so it outlives static destruction.
 */
#include "src/mail_hooks/CVMessageFileServices.h"

CVServiceSlot<CVMessageFileServices>& CVMessageFileServicesSlot() {
    static auto* slot = new CVServiceSlot<CVMessageFileServices>("CVMessageFileServices");
    return *slot;
}
