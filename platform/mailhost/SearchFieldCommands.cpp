#include "platform/mailhost/SearchFieldCommands.h"

#include "platform/mail/MessageViewer.h"
#include "platform/mailhost/ViewerCommands.h"
#include "platform/runtime/Send.h"
#include "platform/suggestions/Suggestions.h"

namespace mailhost {

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

// The search field of the viewer's toolbar, when the viewer has put one there.
std::shared_ptr<sgt::SuggestionsSearchField> searchField() {
    auto viewer = hostViewer();
    if (!viewer) return nullptr;
    for (const auto& item : viewer->toolbar->items)
        if (item->identifier == "Search") return std::dynamic_pointer_cast<sgt::SuggestionsSearchField>(item->view);
    return nullptr;
}

ns::Value fieldState() {
    auto field = searchField();
    if (!field) return ns::Value(ns::Dictionary{{"shown", ns::Value(false)}});
    ns::Array tokens;
    for (const auto& token : objc::send<std::vector<ObjectRef>>(field, "suggestions"))
        tokens.push_back(
            ns::Value(ns::Dictionary{{"title", ns::Value(objc::send<std::string>(token, "tokenTitle"))},
                                     {"name", ns::Value(objc::send<std::string>(token, "displayName"))},
                                     {"query", ns::Value(objc::send<std::string>(token, "queryStringFragment"))}}));
    return ns::Value(ns::Dictionary{{"shown", ns::Value(true)},
                                    {"text", ns::Value(objc::send<std::string>(field, "stringValue"))},
                                    {"tokens", ns::Value(tokens)}});
}

CommandResult viewerField(const CommandLine& command) {
    if (command.size() != 2) return CommandResult::failure("unexpected \"" + command.rest(2) + "\"");
    return CommandResult::success(fieldState());
}

CommandResult viewerFind(const CommandLine& command) {
    if (command.size() < 3 || command[2].kind != CommandToken::Kind::Word || command[2].text != "project")
        return CommandResult::failure("usage: viewer find project \"<project>\"");
    std::string error;
    auto project = command.string(3, &error);
    if (!project) return CommandResult::failure(error);
    if (command.size() > 4) return CommandResult::failure("unexpected \"" + command.rest(4) + "\"");
    if (project->empty()) return CommandResult::failure("no project named");
    auto viewer = hostViewer();
    if (!viewer || !objc::respondsToSelector(viewer, "searchForCorvaneProject:"))
        return CommandResult::failure("the viewer cannot search for projects (is the plug-in loaded?)");
    objc::send(viewer, "searchForCorvaneProject:", *project);
    return CommandResult::success(fieldState());
}

}  // namespace

void addSearchFieldCommands(CommandRegistry& commands) {
    mail::MessageViewer::setSearchFieldMaker([]() -> ObjectRef { return sgt::SuggestionsSearchField::make(); });
    commands.addForm("viewer", "field", "viewer field", viewerField);
    commands.addForm("viewer", "find", "viewer find project \"<project>\"", viewerFind);
}

}  // namespace mailhost
