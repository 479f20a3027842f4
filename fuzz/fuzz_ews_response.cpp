// mail::ews::readMessages: any bytes give the messages of a document or an error, never a crash.
#include "fuzz/FuzzSupport.h"
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/mail/ews/EWSSoap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto messages = mail::ews::readMessages(std::string_view(reinterpret_cast<const char*>(data), size), &error);
    if (!messages && error.empty()) std::abort();
    if (messages)
        for (const auto& m : *messages)
            if (!m || !m->ItemId) std::abort();
    return 0;
}
