#include "src/rules/ui/CVRulesEditorServices.h"

namespace {

std::optional<std::string> trimmed(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    const auto first = text->find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text->find_last_not_of(" \t\r\n");
    return text->substr(first, last - first + 1);
}

}  // namespace

CVServiceSlot<CVRulesEditorServices>& CVRulesEditorServicesSlot() {
    static CVServiceSlot<CVRulesEditorServices> slot("CVRulesEditorServices");
    return slot;
}

std::optional<std::string> CVRunProjectDialog() {
    auto services = CVRulesEditorServicesSlot().get();
    return services && services->runProjectModal ? trimmed(services->runProjectModal()) : std::nullopt;
}

std::optional<std::string> CVRunKeywordDialog() {
    auto services = CVRulesEditorServicesSlot().get();
    return services && services->runKeywordModal ? trimmed(services->runKeywordModal()) : std::nullopt;
}
