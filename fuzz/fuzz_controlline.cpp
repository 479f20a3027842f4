// Control lines as a client sends them: any bytes parse into a command or an error, and every token
// of a parsed line can be read in each form without failing.
#include "fuzz/FuzzSupport.h"
#include <cstdlib>
#include <string>

#include "platform/mailhost/ControlCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto parsed = mailhost::CommandLine::parse(line, &error);
    if (!parsed) {
        if (error.empty()) std::abort();  // a refused line says why
        return 0;
    }
    for (size_t i = 0; i <= parsed->size(); ++i) {
        std::string why;
        (void)parsed->string(i, &why);
        (void)parsed->integer(i, &why);
        (void)parsed->keyword(i, "to", &why);
        (void)parsed->rest(i);
        if (i < parsed->size() && (*parsed)[i].end > line.size()) std::abort();
    }
    return 0;
}
