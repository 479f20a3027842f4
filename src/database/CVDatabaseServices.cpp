#include "src/database/CVDatabaseServices.h"

CVServiceSlot<CVDatabaseServices>& CVDatabaseServicesSlot() {
    // Never freed: operations still running at process exit read it.
    static auto* slot = new CVServiceSlot<CVDatabaseServices>("CVDatabaseServices");
    return *slot;
}
