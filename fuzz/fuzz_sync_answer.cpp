// The launcher's answer as the settings-sync manager reads it: any output gives an answer or none;
// a complete answer holds every list of its verb, and the changed files it names are its texts.
#include "fuzz/FuzzSupport.h"
#include <cstdlib>
#include <string>

#include "src/preferences/CVSettingSyncManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    for (const char* verb : {"PULL", "PUSH", "CHECK"}) {
        const CVSettingSyncAnswer read = CVReadSettingSyncAnswer(verb, output);
        if (!read.answer && (!read.missingList.empty() || !read.changedFiles.empty())) std::abort();
        if (!read.missingList.empty() && !read.changedFiles.empty()) std::abort();
        if (read.answer && read.missingList.empty()) {
            const ns::Dictionary& answer = *read.answer;
            const char* lists[] = {"needsPull", "needsPush", "conflicts"};
            if (std::string(verb) == "CHECK") {
                for (const char* list : lists)
                    if (!answer.count(list) || !answer.at(list).isArray()) std::abort();
            } else if (!answer.count("changedFiles") || !answer.at("changedFiles").isArray()) {
                std::abort();
            }
        }
    }
    return 0;
}
