/*
 * Registers two control commands on the shared registry: one posts a notification by name, the
 * other runs the deferred account step. Each handler checks its whole command line before it acts,
 * so a malformed command changes nothing. Both then run the main run loop until it is idle, so
 * that work queued there by the step is done before the answer.
 */
#include "platform/mailhost/LaunchCommands.h"

#include <thread>

#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mailhost/ControlCommands.h"

namespace mailhost {

void addLaunchCommands() {
    CommandRegistry& commands = CommandRegistry::shared();
    commands.add("post", "post \"<notification>\" [from background]", [](const CommandLine& command) {
        std::string error;
        auto name = command.string(1, &error);
        if (!name) return CommandResult::failure(error);
        // No observer listens for a nameless notice: posting one would answer ok for nothing done.
        if (name->find_first_not_of(" \t\r\n") == std::string::npos)
            return CommandResult::failure(
                "post takes a notification's name, as \"MVMailApplicationDidFinishLaunchingNotification\"; " +
                std::string(name->empty() ? "\"\" is empty" : "the name is blank"));
        const bool background = command.size() == 4;
        // Two words are the plain form; with four, words 2 and 3 must be the keywords. With three
        // words no keyword is read, so error stays empty and the "unexpected" answer is chosen
        // over a keyword's own message.
        if (command.size() != 2 &&
            !(background && command.keyword(2, "from", &error) && command.keyword(3, "background", &error)))
            return CommandResult::failure(error.empty() ? "unexpected \"" + command.rest(2) + "\"" : error);
        if (!background) {
            ns::NotificationCenter::defaultCenter().post(*name);
        } else {
            std::thread poster = ns::Thread::startJoinable(
                "background post", [name = *name] { ns::NotificationCenter::defaultCenter().post(name); });
            // join() on a thread that never started would throw std::system_error, so this test
            // has to come first.
            if (!poster.joinable()) return CommandResult::failure("no thread to post from (the process's limit)");
            // The post has returned before the main loop runs below, so what its observers queued
            // on that loop is already there.
            poster.join();
        }
        ns::RunLoop::main().runUntilIdle();
        return CommandResult::success();
    });
    commands.add("complete", "complete deferred account initialization", [](const CommandLine& command) {
        std::string error;
        // The count is tested first, so a line of the wrong length leaves error empty and gets the
        // usage text, while a wrong word gets the keyword's own error.
        if (command.size() != 4 || !command.keyword(1, "deferred", &error) || !command.keyword(2, "account", &error) ||
            !command.keyword(3, "initialization", &error))
            return CommandResult::failure(error.empty() ? "usage: complete deferred account initialization" : error);
        mail::MFMailAccount::completeDeferredAccountInitialization();
        ns::RunLoop::main().runUntilIdle();
        return CommandResult::success(ns::Value(int64_t{mail::MFMailAccount::deferredInitializationCount()}));
    });
}

}  // namespace mailhost
