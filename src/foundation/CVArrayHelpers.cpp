#include "src/foundation/CVArrayHelpers.h"

#include <cstdio>

std::string messageDescription(const std::vector<CVMessageDescriptionItem>& messages) {
    std::string text = "(\n";
    long number = 0;
    for (const auto& m : messages) {
        if (m.deleted) continue;
        char counter[32];
        std::snprintf(counter, sizeof counter, "\t\t%5ld: ", number++);
        text += counter + m.description + " \"" + m.subject + "\" | " + m.mailboxName + " ,\n";
    }
    return text + ")";
}
