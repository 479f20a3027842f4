/*
 * Holds the one process-wide slot for the interface callbacks, created on first use.
 */
#include "src/tagdata/CVTagDataInterface.h"

CVServiceSlot<CVTagDataInterfaceServices>& CVTagDataInterfaceSlot() {
    static auto* slot = new CVServiceSlot<CVTagDataInterfaceServices>("CVTagDataInterfaceServices");
    return *slot;
}
