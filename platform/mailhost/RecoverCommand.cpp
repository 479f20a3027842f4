/*
 * Has the library recover message files and reports what came of it, either as the answer to a
 * command or in the system log for a start of the host. One function gathers the recovered ids and
 * the reasons for failure into a dictionary, which both callers use.
 */
#include "platform/foundation/SystemLog.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/MessageFileCommands.h"

namespace mailhost {

namespace {

ns::Value recover(HostLibrary& library) {
    std::vector<std::string> failures;
    ns::Array recovered, failed;
    for (uint64_t id : library.recoverMessageFiles(&failures)) recovered.emplace_back(static_cast<int64_t>(id));
    for (auto& reason : failures) failed.emplace_back(reason);
    return ns::Value(ns::Dictionary{{"recovered", ns::Value(recovered)}, {"failed", ns::Value(failed)}});
}

}  // namespace

void addRecoverCommand(HostLibrary& library) {
    CommandRegistry::shared().add("recover", "recover", [&library](const CommandLine& command) {
        if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
        // Files that could not be recovered do not fail the command: the reasons stand under
        // "failed" in an answer that is still a success.
        return CommandResult::success(recover(library));
    });
}

void recoverMessageFilesAtStart(HostLibrary& library) {
    const ns::Value result = recover(library);
    const size_t recovered = result["recovered"].asArray().size();
    const auto& failed = result["failed"].asArray();
    if (recovered) ns::SystemLog::log("mailhost", "host", "recovered " + std::to_string(recovered) + " message files");
    for (const auto& reason : failed) ns::SystemLog::log("mailhost", "host", "not recovered: " + reason.stringValue());
}

}  // namespace mailhost
