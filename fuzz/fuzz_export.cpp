// The tag export file as the import reads it.
#include "fuzz/FuzzSupport.h"
#include "src/database/CVJSONImport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)CVJSONImport::readExportFile(cvfuzz::pathHolding(data, size));
    return 0;
}
