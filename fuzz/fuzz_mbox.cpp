// mbox files as the host's import splits them: any bytes give messages without failing, each a part
// of the input (quoted "From " lines lose one '>'), and each turns into a message file whose length
// line reads back.
#include "fuzz/FuzzSupport.h"
#include <cstdlib>
#include <string>

#include "platform/mail/MailImporters.h"
#include "platform/mail/MessageFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    size_t total = 0;
    for (const std::string& message : mail::messagesOfMbox(bytes)) {
        total += message.size();
        const std::string file = mail::emlxFileData(message);
        if (mail::messageBytesOfFileData(file) != message) std::abort();
    }
    if (total > size) std::abort();
    return 0;
}
