// Calendar files as the calendar store reads each one: any bytes give a calendar or none, without
// failing and without leaking what the parser made.
#include "fuzz/FuzzSupport.h"
#include <string>

#include "platform/eventkit/EventStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)ek::calendarItemCountOfText(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
