// The message-file reader on whole files: length line, header block, trailing property list and
// the "X-Corvane" header's tag JSON.
#include "fuzz/FuzzSupport.h"
#include "src/database/DisembodiedMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto message = DisembodiedMessage::initWithPath(cvfuzz::pathHolding(data, size));
    if (!message) return 0;
    (void)message->corvaneId();
    (void)message->corvaneDictionary();
    (void)message->messageID();
    return 0;
}
