#include "platform/mailhost/MailHost.h"

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/appkit/Alert.h"
#include "platform/application/Application.h"
#include "platform/application/Workspace.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FreedMemory.h"
#include "platform/launchservices/LaunchServices.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/SmartMailboxUnreadCounts.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryWorker.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/spotlight/MessageIndex.h"
#include "platform/mail/EWSFlagSync.h"
#include "platform/mail/EWSServer.h"
#include "platform/mail/ComposeBackEnd.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MFMailAccount.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFMailbox.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/SmartMailboxes.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/mailhost/BundleLoader.h"
#include "platform/mailhost/MessageViewCommands.h"
#include "platform/mailhost/CompactCommand.h"
#include "platform/mailhost/ControlServer.h"
#include "platform/mailhost/CriterionCommands.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/HostMenu.h"
#include "platform/mailhost/LibraryListCommands.h"
#include "platform/mailhost/LibraryStoreCommands.h"
#include "platform/mailhost/MoveCopyCommands.h"
#include "platform/mailhost/NearNames.h"
#include "platform/mailhost/ComposeCommands.h"
#include "platform/mail/MessageFlagging.h"
#include "platform/mail/MessageSorting.h"
#include "platform/mail/ui/MailPreferences.h"
#include "platform/mailhost/PanelCommands.h"
#include "platform/mailhost/PreferencesCommands.h"
#include "platform/mailhost/RulesEditorCommands.h"
#include "platform/mailhost/SearchFieldCommands.h"
#include "platform/mailhost/ServerTransfers.h"
#include "platform/mailhost/SuggestCommands.h"
#include "platform/mailhost/ViewerCommands.h"
#include "platform/mailhost/RemoteCommands.h"
#include "platform/mailhost/ExchangeCommands.h"
#include "platform/mailhost/ExchangeTransfers.h"
#include "platform/mailhost/PointerCommands.h"
#include "platform/mailhost/WindowCommands.h"
#include "platform/mailhost/LaunchCommands.h"
#include "platform/mailhost/RemoveCommands.h"
#include "platform/mailhost/StoreCommands.h"
#include "platform/mailhost/MessageFileCommands.h"
#include "platform/mailhost/ApplicationCommands.h"
#include "platform/mail/MailApp.h"
#include "platform/mail/imap/IMAPTasks.h"
#include "platform/mail/ui/MessageBodyView.h"
#include "platform/mail/ui/NotificationPreferences.h"
#include "platform/mail/ui/Preferences.h"
#include "platform/mail/ui/Sidebar.h"
#include "platform/mailhost/SidebarCommands.h"
#include "platform/appkit/Window.h"
#include "platform/mailhost/CommandHelp.h"
#include "platform/mailhost/ScriptingCommands.h"
#include "platform/mailhost/NotificationCommands.h"
#include "platform/mailhost/PrintCommands.h"
#include "platform/runtime/Runtime.h"

namespace mailhost {

namespace {

constexpr const char* kUsage =
    "usage: mailhost [--script FILE] [-Setting value]...\n"
    "  Starts the host mail program on $HOME's library, loads ~/Library/Mail/Bundles and answers\n"
    "  control commands on ~/Library/Mail/mailhost.sock (mailctl), or runs FILE's commands and quits.\n";

void hostLog(const std::string& message) { ns::SystemLog::log("mailhost", "host", message); }

// The second component of ProductVersion (13 on 10.13.6); 0 without one.
int64_t osMinorVersion(const std::string& productVersion) {
    const size_t dot = productVersion.find('.');
    return dot == std::string::npos ? 0 : ns::leadingInteger(std::string_view(productVersion).substr(dot + 1));
}

// The versioned mail folder of the emulated release: V5 on 10.13, V4 on 10.12, V3 on 10.11, else V2.
std::string mailFolderName(const std::string& productVersion) {
    auto is = [&](const char* release) {
        return productVersion == release || productVersion.rfind(std::string(release) + ".", 0) == 0;
    };
    if (is("10.13")) return "V5";
    if (is("10.12")) return "V4";
    if (is("10.11")) return "V3";
    return "V2";
}

struct Host {
    std::string libraryMail;  // ~/Library/Mail
    std::string productVersion;
    std::string mailBuild;
    HostLibrary library;
    BundleLoader loader;
    std::string selectedMailbox;
    mail::StoreRef selectedStore;
    std::vector<uint64_t> selection;
};

Host* gHost = nullptr;

mail::LibraryMessageRef messageObject(uint64_t libraryID) {
    return mail::LibraryMessages::messageWithLibraryID(libraryID);
}

CommandResult changeFlags(uint64_t libraryID, const std::function<uint64_t(uint64_t)>& change) {
    const uint64_t flags = change(gHost->library.row(libraryID)->flags);
    ns::Error error;
    if (!gHost->library.setFlags(libraryID, flags, &error)) return CommandResult::failure(error.message);
    return CommandResult::success();
}

void addHostProperties() {
    addMessageProperty("subject", {[](uint64_t id) { return ns::Value(messageObject(id)->subject()); },
                                   [](uint64_t id, const ns::Value& value) {
                                       if (!value.isString()) return CommandResult::failure("subject must be a string");
                                       ns::Error error;
                                       if (!gHost->library.setSubject(id, value.asString(), &error))
                                           return CommandResult::failure(error.message);
                                       return CommandResult::success();
                                   },
                                   "subject", "text", "subj"});
    // The Message-ID header without its angle brackets, as the host's scripting answers it. Its key
    // is not "messageID": that is the library message's own id text, which the plug-in reads.
    addMessageProperty("message id", {[](uint64_t id) {
                                          std::string header = messageObject(id)->messageIDHeader();
                                          if (header.size() >= 2 && header.front() == '<' && header.back() == '>')
                                              header = header.substr(1, header.size() - 2);
                                          return ns::Value(header);
                                      },
                                      nullptr, "scriptedMessageID", "text", "meid"});
    // The raw message as the host's data method of the running release answers it.
    addMessageProperty("source", {[](uint64_t id) { return ns::Value(mail::messageDataOf(messageObject(id))); },
                                  nullptr, "source", "text", "raso"});
    addMessageProperty("read status",
                       {[](uint64_t id) { return ns::Value((messageObject(id)->messageFlags() & kFlagRead) != 0); },
                        [](uint64_t id, const ns::Value& value) {
                            if (!value.isBool()) return CommandResult::failure("read status must be true or false");
                            const bool read = value.asBool();
                            return changeFlags(id,
                                               [read](uint64_t f) { return read ? f | kFlagRead : f & ~kFlagRead; });
                        },
                        "readStatus", "boolean", "isrd"});
    // The flag's colour index 0..6, or -1 for a message without a flag.
    addMessageProperty("flag colour",
                       {[](uint64_t id) {
                            const uint64_t flags = messageObject(id)->messageFlags();
                            if (!(flags & kFlagFlagged)) return ns::Value(int64_t{-1});
                            return ns::Value(static_cast<int64_t>((flags & kFlagColourMask) >> kFlagColourShift));
                        },
                        [](uint64_t id, const ns::Value& value) {
                            if (!value.isInteger() || value.asInteger() < -1 || value.asInteger() > 6)
                                return CommandResult::failure("flag colour must be an integer from -1 to 6");
                            const int64_t colour = value.asInteger();
                            return changeFlags(id, [colour](uint64_t f) {
                                f &= ~(kFlagFlagged | kFlagColourMask);
                                if (colour >= 0)
                                    f |= kFlagFlagged | (static_cast<uint64_t>(colour) << kFlagColourShift);
                                return f;
                            });
                        },
                        "flagColour", "integer", "flgc", "an integer from -1 (no flag) to 6"});
}

std::string superclassName(const LoadedBundle& bundle) {
    objc::Class principal = bundle.principalClass.empty() ? nullptr : objc::objc_getClass(bundle.principalClass);
    objc::Class superclass = principal ? objc::class_getSuperclass(principal) : nullptr;
    return superclass ? objc::class_getName(superclass) : "";
}

// Whether the bundle's principal class registered itself with the host (+registerBundle).
bool registered(const LoadedBundle& bundle) {
    const auto names = mail::MVMailBundle::registeredBundleClasses();
    return std::find(names.begin(), names.end(), bundle.principalClass) != names.end();
}

// The mailbox object the list shows: its settings are found by its address.
mail::MailboxRef listedMailbox(const Mailbox& box) {
    auto object = gHost->library.mailboxObject(box);
    object->setURLString(box.url);
    return object;
}

// The host's own column texts of a message, from its library row.
MessageListSource messageListSource() {
    MessageListSource source;
    source.columnFile = gHost->library.mailFolder() + "/MailData/MessageListColumns.plist";
    source.viewingOptionsFile = gHost->library.mailFolder() + "/MailData/MailboxViewingOptions.plist";
    // The list sorts stored messages by their rows' date received and sender.
    mail::setMessageSortValuesSource([](uint64_t libraryID) {
        auto row = gHost->library.row(libraryID);
        return row ? mail::MessageSortValues{static_cast<double>(row->dateReceived), row->sender}
                   : mail::MessageSortValues{};
    });
    source.text = [](const mail::MessageRef& message, const std::string& identifier) -> std::string {
        auto row = message && objc::respondsToSelector(message, "libraryID")
                       ? gHost->library.row(objc::send<uint64_t>(message, "libraryID"))
                       : std::nullopt;
        if (!row) return "";
        if (identifier == "0") return row->flags & kFlagRead ? "" : "\xE2\x97\x8F";
        if (identifier == "2") return message->subject();
        if (identifier == "5") return row->sender;
        if (identifier == "11") {
            for (const auto& box : gHost->library.mailboxes())
                if (box.rowID == row->mailbox) return box.name;
            return "";
        }
        if (identifier == "3") {
            const time_t t = static_cast<time_t>(row->dateReceived);
            struct tm parts {};
            gmtime_r(&t, &parts);
            char text[32];
            strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
            return text;
        }
        return "";
    };
    return source;
}

namespace {

// A smart mailbox (folders' children too) by name or id.
mail::MailboxRef smartMailboxNamed(const std::string& name) {
    std::function<mail::MailboxRef(const mail::MailboxList&)> find = [&](const mail::MailboxList& list) {
        for (const auto& box : list) {
            if (!box) continue;
            const bool folder = objc::send<bool>(box, "isSmartMailboxFolder");
            if (!folder && (box->mailboxName() == name || box->uuid() == name)) return box;
            if (folder)
                if (auto inner = find(objc::send<mail::MailboxList>(box, "children"))) return inner;
        }
        return mail::MailboxRef();
    };
    return find(mail::MailboxesController::shared()->smartMailboxes());
}

// A tag mailbox by its address ("CVKeyword://Work"), as the plug-in finds it; null for any other.
mail::MailboxRef tagMailboxAddressed(const std::string& address) {
    auto box = pluginMailboxAt(address);
    if (!box || !objc::respondsToSelector(box, "corvaneMailboxType") ||
        objc::send<int64_t>(box, "corvaneMailboxType") <= 0)
        return nullptr;
    return box;
}

// A smart mailbox's messages: what the library's search finds for its criterion, each once.
mail::MessageList smartMailboxMessages(const mail::MailboxRef& box, std::set<uint64_t>& found, ns::Array& messages) {
    // Tag criteria read the tag database's rows: a set before this, answered or still waiting for
    // its commit, is in them.
    mail::runCommitWaiters();
    mail::MessageList shown;
    for (const auto& m : objc::send<mail::MessageList>(
             mail::MFLibrary::cls(), "messagesMatchingCriterion:options:searchType:", box->criterion(), int64_t{0},
             int64_t{2})) {
        if (!m) continue;
        const uint64_t id = objc::send<uint64_t>(m, "libraryID");
        if (!found.insert(id).second) continue;
        shown.push_back(m);
        messages.emplace_back(static_cast<int64_t>(id));
    }
    return shown;
}

// Opening a smart mailbox: its messages are what the library's search finds for its criterion.
CommandResult selectSmartMailbox(const mail::MailboxRef& box, const CommandLine& command) {
    std::string error;
    std::set<uint64_t> found;
    ns::Array messages;
    const mail::MessageList shown = smartMailboxMessages(box, found, messages);
    std::vector<uint64_t> ids;
    ns::Array result;
    mail::MessageList selected;
    for (size_t i = 2; i < command.size(); ++i) {
        auto id = command.integer(i, &error);
        if (!id) return CommandResult::failure(error);
        if (!found.count(static_cast<uint64_t>(*id)))
            return CommandResult::failure("no message " + std::to_string(*id) + " in \"" + box->mailboxName() + "\"");
        ids.push_back(static_cast<uint64_t>(*id));
        result.emplace_back(*id);
        selected.push_back(messageObject(static_cast<uint64_t>(*id)));
    }
    gHost->selectedStore = mail::LibraryStore::openMailbox(box);
    gHost->selectedMailbox = box->mailboxName();
    gHost->selection = ids;
    showViewer(box, selected, shown, messageListSource());
    return CommandResult::success(ns::Value(ns::Dictionary{{"mailbox", ns::Value(box->mailboxName())},
                                                           {"selection", ns::Value(result)},
                                                           {"messages", ns::Value(messages)}}));
}

}  // namespace

// Opening the mailbox: the library's search into a new library store through a consumer; the
// viewer shows its messages that are not deleted, the given ones selected.
void openMailbox(const Mailbox& box, const std::vector<uint64_t>& ids) {
    gHost->selectedStore = mail::LibraryStore::openMailbox(gHost->library.mailboxObject(box));
    gHost->selectedMailbox = box.name;
    gHost->selection = ids;
    mail::MessageList messages, shown;
    for (uint64_t id : ids) messages.push_back(messageObject(id));
    for (const auto& row : gHost->library.rowsOfMailbox(box.rowID))
        if (!(row.flags & kFlagDeleted)) shown.push_back(messageObject(row.libraryID));
    showViewer(listedMailbox(box), messages, shown, messageListSource());
}

// "select row": the mailbox shown and rows of its list (in the list's order) selected.
CommandResult selectRows(const CommandLine& command) {
    std::string error;
    auto name = command.string(2, &error);
    if (!name) return CommandResult::failure(error);
    auto box = gHost->library.mailboxNamed(*name);
    if (!box) return CommandResult::failure("no mailbox \"" + *name + "\"");
    int64_t shown = 0;
    for (const auto& row : gHost->library.rowsOfMailbox(box->rowID))
        if (!(row.flags & kFlagDeleted)) ++shown;
    std::set<long> rows;
    for (size_t i = 3; i < command.size(); ++i) {
        auto row = command.integer(i, &error);
        if (!row) return CommandResult::failure(error);
        if (*row < 0 || *row >= shown)
            return CommandResult::failure("no row " + std::to_string(*row) + " in \"" + *name + "\" (it shows " +
                                          std::to_string(shown) + ")");
        rows.insert(static_cast<long>(*row));
    }
    openMailbox(*box, {});
    ns::Array result;
    std::vector<uint64_t> ids;
    for (const auto& message : selectListRows(rows)) {
        const uint64_t id = objc::send<uint64_t>(message, "libraryID");
        ids.push_back(id);
        result.emplace_back(static_cast<int64_t>(id));
    }
    gHost->selection = ids;
    return CommandResult::success(
        ns::Value(ns::Dictionary{{"mailbox", ns::Value(box->name)}, {"selection", ns::Value(result)}}));
}

// The last lines of the system log; answered during the start too (it needs no main thread).
CommandResult logCommand(const CommandLine& command) {
    int64_t count = 20;
    std::string error;
    if (command.size() > 2) return CommandResult::failure("unexpected \"" + command.rest(1) + "\"");
    if (command.size() == 2) {
        auto n = command.integer(1, &error);
        if (!n) return CommandResult::failure(error);
        count = *n;
    }
    const auto lines = ns::SystemLog::capturedLines();
    ns::Array result;
    const size_t from = lines.size() > static_cast<size_t>(count) ? lines.size() - static_cast<size_t>(count) : 0;
    for (size_t i = from; i < lines.size(); ++i) result.push_back(ns::Value(lines[i]));
    return CommandResult::success(ns::Value(result));
}

// The commands answered while the host starts, off the main thread: how far the start is, the
// log, and a quit, which ends the start at its next step.
void addCommandsAnsweredWhileStarting() {
    ControlServer::answerWhileStarting("status", [](const CommandLine& command) {
        if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
        const std::string progress = ControlServer::startProgress();
        return CommandResult::success(ns::Value(
            ns::Dictionary{{"starting", ns::Value(progress)},
                           {"commands waiting", ns::Value(static_cast<int64_t>(ControlServer::commandsWaiting()))},
                           {"work", ns::Value(ns::Array{ns::Value("the host is starting (" + progress + ")")})}}));
    });
    ControlServer::answerWhileStarting("log", logCommand);
    ControlServer::answerWhileStarting("quit", [](const CommandLine& command) {
        if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
        CommandResult result = CommandResult::success();
        result.quit = true;
        return result;
    });
}

void addHostCommands() {
    CommandRegistry& commands = CommandRegistry::shared();
    commands.add("select", "select \"<mailbox>\" <id>...", [](const CommandLine& command) {
        std::string error;
        auto name = command.string(1, &error);
        if (!name) return CommandResult::failure(error);
        auto box = gHost->library.mailboxNamed(*name);
        if (!box) {
            // A smart or tag mailbox shows what its criterion finds: a criterion on tags read while
            // the tag database held less would show fewer messages.
            auto smart = smartMailboxNamed(*name);
            if (!smart) smart = tagMailboxAddressed(*name);
            if (smart)
                return answeringFromStores([smart](const CommandLine& line) { return selectSmartMailbox(smart, line); },
                                           false)(command);
            if (name->find("://") != std::string::npos)
                return CommandResult::failure(
                    "no mailbox \"" + *name +
                    "\": no tag mailbox is on show at that address (a keyword's or project's mailbox is there "
                    "only while its name is in the keyword or project list); \"mailboxes\" lists those on show");
            return CommandResult::failure("no mailbox \"" + *name +
                                          "\": select takes a mailbox's or smart mailbox's name or a tag "
                                          "mailbox's address, as \"mailboxes\" and \"smart mailboxes\" list them");
        }
        std::vector<uint64_t> ids;
        ns::Array result;
        for (size_t i = 2; i < command.size(); ++i) {
            auto id = command.integer(i, &error);
            if (!id) return CommandResult::failure(error);
            auto row = gHost->library.row(static_cast<uint64_t>(*id));
            if (!row || row->mailbox != box->rowID)
                return CommandResult::failure("no message " + std::to_string(*id) + " in \"" + *name + "\"");
            ids.push_back(static_cast<uint64_t>(*id));
            result.emplace_back(*id);
        }
        openMailbox(*box, ids);
        return CommandResult::success(
            ns::Value(ns::Dictionary{{"mailbox", ns::Value(box->name)}, {"selection", ns::Value(result)}}));
    });
    commands.addForm("select", "row", "select row \"<mailbox>\" <row>...", selectRows);
    commands.add("log", "log [<lines>]", logCommand);
    commands.add("idle", "idle", [](const CommandLine& command) {
        if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
        // Tag saves hand message-file updates to the library's file thread, which may queue more
        // main-thread work, and the plug-ins' work off the main thread (their saves among it) may
        // ask for more file updates: every side settles, round by round.
        for (int round = 0; round < 4; ++round) {
            ns::RunLoop::main().runUntilIdle();
            mail::LibraryFiles::waitForFileUpdates();
            mail::runIdleWaiters();
        }
        ns::RunLoop::main().runUntilIdle();
        // Work that waits on something outside (a message file that may not be written) is not done:
        // idle says what waits rather than claim it is.
        std::string waiting;
        for (const auto& line : mail::unfinishedWork()) waiting += (waiting.empty() ? "" : "; ") + line;
        if (!waiting.empty()) return CommandResult::successWithWarning(ns::Value(), "still waiting: " + waiting);
        return CommandResult::success();
    });
    // What runs for long without being waited for by a command: each piece of work under way and how
    // far it is (empty when the host has none).
    commands.add("status", "status", [](const CommandLine& command) {
        if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
        ns::Array work;
        for (auto& line : mail::workUnderWay()) work.push_back(ns::Value(std::move(line)));
        return CommandResult::success(ns::Value(ns::Dictionary{{"work", ns::Value(work)}}));
    });
    commands.add("quit", "quit", [](const CommandLine& command) {
        if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
        CommandResult result = CommandResult::success();
        result.quit = true;
        return result;
    });
    // What the allocator holds: a heap that grows while "in use" stays level is fragmentation (freed
    // memory the allocator keeps), not objects someone keeps; the memory benchmark prints both. The
    // host program runs on jemalloc, which counts no free chunks: that figure is the C library's.
    commands.add("heap", "heap", [](const CommandLine& command) {
        if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
        const ns::AllocatorFigures figures = ns::allocatorFigures();
        auto bytes = [](size_t n) { return ns::Value(static_cast<int64_t>(n)); };
        ns::Dictionary heap{{"allocator", ns::Value(figures.allocator)},
                            {"held", bytes(figures.held)},
                            {"in use", bytes(figures.inUse)},
                            {"free", bytes(figures.free)}};
        if (figures.allocator == "glibc") heap.emplace("free chunks", bytes(figures.freeChunks));
        return CommandResult::success(ns::Value(std::move(heap)));
    });
    commands.add("bundles", "bundles", [](const CommandLine& command) {
        if (command.size() != 1) return CommandResult::failure("unexpected \"" + command.rest(0) + "\"");
        ns::Array loaded, disabled, skipped;
        for (const LoadedBundle& bundle : gHost->loader.loaded()) {
            ns::Array classes;
            for (const auto& name : bundle.classes) classes.push_back(ns::Value(name));
            loaded.push_back(ns::Value(ns::Dictionary{{"path", ns::Value(bundle.path)},
                                                      {"name", ns::Value(ns::lastPathComponent(bundle.path))},
                                                      {"identifier", ns::Value(bundle.identifier)},
                                                      {"version", ns::Value(bundle.version)},
                                                      {"principalClass", ns::Value(bundle.principalClass)},
                                                      {"principalSuperclass", ns::Value(superclassName(bundle))},
                                                      {"registered", ns::Value(registered(bundle))},
                                                      {"classes", ns::Value(classes)}}));
        }
        for (const std::string& path : BundleLoader::disabledBundles(gHost->libraryMail))
            disabled.push_back(ns::Value(path));
        for (const SkippedBundle& bundle : gHost->loader.skipped())
            skipped.push_back(
                ns::Value(ns::Dictionary{{"path", ns::Value(bundle.path)}, {"reason", ns::Value(bundle.reason)}}));
        return CommandResult::success(ns::Value(ns::Dictionary{
            {"loaded", ns::Value(loaded)}, {"disabled", ns::Value(disabled)}, {"skipped", ns::Value(skipped)}}));
    });
    addWindowCommands(commands);
    // The viewer's window takes the name of the mailbox it shows, so `snapshot "INBOX"` draws it while
    // INBOX is shown. A mailbox that is not shown has no window to draw: the answer says how to show
    // it, rather than showing it behind the caller's back (which would drop the selection that
    // commands after it act on).
    const CommandHandler windowSnapshot = commands.handler("snapshot");
    commands.add("snapshot", commands.usage("snapshot"), [windowSnapshot](const CommandLine& command) {
        CommandResult result = windowSnapshot(command);
        std::string error;
        const auto title = result.ok ? std::nullopt : command.string(1, &error);
        if (!title || result.error != "no window \"" + *title + "\"") return result;
        // The name the viewer's window takes when it shows that mailbox.
        std::string windowName;
        if (auto box = gHost->library.mailboxNamed(*title))
            windowName = box->name;
        else if (auto smart = smartMailboxNamed(*title))
            windowName = smart->mailboxName();
        else if (auto tag = tagMailboxAddressed(*title))
            windowName = tag->mailboxName();
        else
            return CommandResult::failure(result.error + " (\"windows\" lists the windows to draw)");
        const std::string shown = gHost->selectedMailbox.empty()
                                      ? std::string("no mailbox is shown")
                                      : "the viewer shows \"" + gHost->selectedMailbox + "\"";
        return CommandResult::failure(result.error + ": " + shown + "; select \"" + *title +
                                      "\" shows that mailbox, then snapshot \"" + windowName +
                                      "\" <file.png> draws its viewer");
    });
    addPointerCommands(commands);
    addViewerCommands(commands);
    addSearchFieldCommands(commands);
    addPrintCommands(commands);
    addNotificationCommands(commands);
    // The commands, then the scripting terms that get, set and do reach, with what each takes;
    // each command again with its group and what it does (CommandHelp.h).
    commands.add("help", "help [<command>]", [](const CommandLine& command) {
        const CommandRegistry& registry = CommandRegistry::shared();
        // "help tag window" is the help of "tag", whose forms "tag window" is among.
        if (command.size() >= 2) {
            ns::Value one = describeCommand(registry, command[1].text);
            if (one.isNull()) {
                const std::vector<std::string> near = nearNames(command[1].text, registry.names());
                return CommandResult::failure("no command \"" + command[1].text + "\"" +
                                              (near.empty() ? "" : " (did you mean " + quotedChoice(near) + "?)") +
                                              "; help lists them");
            }
            return CommandResult::success(std::move(one));
        }
        ns::Array usages;
        for (const auto& usage : registry.usages()) usages.push_back(ns::Value(usage));
        return CommandResult::success(ns::Value(ns::Dictionary{{"commands", ns::Value(usages)},
                                                               {"terms", describeScriptTerms()},
                                                               {"described", describeCommands(registry)}}));
    });
}

void boundTheQuit(int status);

// SIGTERM (a logout), SIGINT and SIGHUP end the host through the same orderly quit as "quit": the
// handler only writes the signal's number to a pipe; a thread of its own reads it and asks the main
// run loop to stop, so queued saves and file updates are finished and the socket goes away. That
// thread starts the quit's bound itself: a main thread held anywhere (a wait that does not end)
// never turns its loop to start the quit, and the bound then ends the host as a kill would.
std::atomic<bool> gQuitSignalled{false};
int gSignalPipe[2] = {-1, -1};

void onTerminationSignal(int signal) {
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(gSignalPipe[1], &number, 1);
    errno = savedErrno;
}

void watchTerminationSignals() {
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
        hostLog(std::string("termination signals keep their default: pipe: ") + std::strerror(errno));
        return;
    }
    const bool watching = ns::Thread::startDetached("signals", [] {
        for (unsigned char number = 0;;) {
            const ssize_t n = ::read(gSignalPipe[0], &number, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            // The flag first: a start still under way checks it before it enters the run loop.
            gQuitSignalled = true;
            hostLog("signal " + std::to_string(number) + ": quitting");
            boundTheQuit(0);
            ns::performOnMainThread(
                [] {
                    // A modal window left waiting for commands must not hold the end.
                    if (appkit::modalWindow()) appkit::abortModal();
                    ns::RunLoop::main().stop();
                },
                false);
        }
    });
    if (!watching) {
        // A signal then ends the host as a kill does, which the next start recovers from.
        hostLog("termination signals keep their default: no thread to watch them");
        return;
    }
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// One host per mail folder: an exclusive lock on "mailhost.lock", held for the life of the process
// (the descriptor is never closed). A second host is refused before it loads or recovers anything,
// so it cannot take the running host's fresh message files or rewrite its logs.
bool lockMailFolder(const std::string& libraryMail, std::string* reason) {
    const std::string path = libraryMail + "/mailhost.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *reason = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockErrno = errno;
        ::close(fd);
        *reason = lockErrno == EWOULDBLOCK ? "another host is running on " + libraryMail
                                           : "cannot lock " + path + ": " + std::strerror(lockErrno);
        return false;
    }
    return true;
}

// The bound of a whole quit, shared by every wait in it (the plug-ins' last work, the file updates,
// the writes that hold sudden termination off, the library's worker): past it the host ends as a
// kill would, and the next start finishes from the journals what was cut short. Bounding each
// wait on its own let a quit under a loaded disk run past half a minute, where a logout kills.
// $CORVANE_QUIT_SECONDS sets another bound (tests).
double quitBoundSeconds() {
    const char* set = std::getenv("CORVANE_QUIT_SECONDS");
    char* end = nullptr;
    const double seconds = set ? std::strtod(set, &end) : 0;
    return set && end != set && *end == '\0' && seconds > 0 && seconds <= 600 ? seconds : 25;
}

// Set once, by the first start of the bound (a signal's, or the quit's own), under gQuitBoundLock;
// read by any thread once its own start of the bound has returned.
std::mutex gQuitBoundLock;
bool gQuitBounded = false;
std::atomic<std::chrono::steady_clock::rep> gQuitDeadline{0};
volatile sig_atomic_t gQuitStatus = 0;

void onQuitBoundReached(int) {
    static const char kText[] = "mailhost: the quit ran past its bound: ended as a kill would\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
    ::_exit(gQuitStatus);
}

// Starts the quit's bound, from whichever thread sees the quit first (the signal watcher or the
// quit itself); a later call keeps the bound already running. A timer signal ends the process
// where the quit then waits, whatever it waits for; it needs no thread, which may not start at the
// process's limit on threads.
void boundTheQuit(int status) {
    std::lock_guard guard(gQuitBoundLock);
    if (std::exchange(gQuitBounded, true)) return;
    gQuitStatus = status;
    const double seconds = quitBoundSeconds();
    gQuitDeadline = (std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            std::chrono::duration<double>(seconds)))
                        .time_since_epoch()
                        .count();
    struct sigaction action {};
    action.sa_handler = onQuitBoundReached;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    itimerval timer{};
    timer.it_value.tv_sec = static_cast<time_t>(seconds);
    timer.it_value.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(timer.it_value.tv_sec)) * 1e6);
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

// What is left of the quit's bound, in seconds.
double quitSecondsLeft() {
    const std::chrono::steady_clock::time_point deadline{std::chrono::steady_clock::duration(gQuitDeadline.load())};
    return std::max(0.0, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
}

// Waits, within the quit's bound, while some work holds sudden termination off; says so when it
// gives up.
void waitForWritesUnderWay() {
    // A test's stand-in for a write held up by the disk.
    if (std::getenv("CORVANE_QUIT_HOLDS_WRITES")) ns::ProcessInfo::disableSuddenTermination();
    if (ns::ProcessInfo::suddenTerminationDisableCount() == 0) return;
    if (ns::ProcessInfo::waitUntilSuddenTerminationEnabled(quitSecondsLeft())) return;
    hostLog("quitting with " + std::to_string(ns::ProcessInfo::suddenTerminationDisableCount()) +
            " writes still under way");
}

// Waits, within the quit's bound, for the moves, copies and imports on the library's worker, which
// write through the host's library; says so when it gives up.
bool waitForLibraryWork() {
    if (mail::LibraryWorker::waitUntilIdle(quitSecondsLeft())) return true;
    hostLog("quitting with library work still under way");
    return false;
}

// Ends the process: the plug-ins hear that the application terminates, the library's file thread
// finishes the message-file updates queued until then (the plug-ins' last saves queue some), the
// writes that hold sudden termination off and the library's worker end, then the host's own files
// close; all within the quit's bound. Other threads of plug-ins and of control connections are not waited for.
[[noreturn]] void finish(ControlServer* server, int status) {
    gQuitStatus = status;  // a bound a signal started ends with the quit's own status
    boundTheQuit(status);
    ns::NotificationCenter::defaultCenter().post("NSApplicationWillTerminateNotification");
    ns::RunLoop::main().runUntilIdle();
    mail::LibraryFiles::waitForFileUpdates();
    ns::RunLoop::main().runUntilIdle();
    waitForWritesUnderWay();
    // A move or import a line started writes on through the library: closed under it, the library
    // takes its writer along, and a move's copies would then be held in memory only while its
    // originals' rows went.
    const bool libraryIdle = waitForLibraryWork();
    mail::LibraryFiles::waitForFileUpdates();
    if (server) server->stop();
    // Work still under way keeps the library open: the end then cuts it short as a kill would,
    // and the next start finishes or undoes it.
    if (libraryIdle) gHost->library.close();
    spotlight::MessageIndex::checkpointCurrentIndex();
    ns::Workspace::unregisterRunningApplication("com.apple.mail", ns::ProcessInfo::processIdentifier());
    hostLog("ended");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// For tests of what answers during the start: with CORVANE_HOLD_START naming a file, the start
// waits before it loads the plug-ins while that file is there, or until a client asks to quit.
void holdTheStartWhileAsked() {
    const char* marker = std::getenv("CORVANE_HOLD_START");
    if (!marker || !*marker) return;
    while (ns::fileExists(marker) && !ControlServer::quitAskedDuringStart()) ::poll(nullptr, 0, 10);
}

// This program's file, as an application entry names it.
std::string ownExecutable() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int runMailHost(int argc, char** argv) {
    // Before any thread starts: the C library gives each new thread's allocations an arena of
    // their own, up to eight per core, and an arena keeps what it freed. The host's many short
    // worker threads then spread short-lived peaks over dozens of arenas, each keeping its
    // high-water mark, and the resident memory climbs over a long session. One arena per core
    // (four at least) keeps it bounded, now that worker threads are reused; with fewer, the
    // threads that a burst of scripted tag writes keeps busy at once (the control connection, the
    // main thread, the save, the file writers and the index) wait for one another's allocations:
    // with two, a third of their time. (The host program itself runs on jemalloc, which has arenas of
    // its own; this setting is for a host run by a test program, which has the C library's.)
    ::mallopt(M_ARENA_MAX, static_cast<int>(std::max(4u, std::thread::hardware_concurrency())));
    // Before any database opens: SQLite's count of its memory in use (which nothing here reads)
    // takes one lock of the whole process at each of its allocations, and the threads that read
    // and write the library, the index and the plug-ins' databases at once wait on it: in a large
    // library's first start, a fifth of the tag database's writer's time.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    ns::ProcessInfo::setArguments(argc, argv);
    ns::Thread::markMainThread();
    // NSApp is the host's own application class, as the real program's is.
    ns::Application::setPrincipalClass(mail::MailApp::cls());
    std::string script;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--script") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "mailhost: --script needs a file of commands\n%s", kUsage);
                return 2;
            }
            script = argv[++i];
            // Checked before anything starts, so a mistyped path leaves the library untouched.
            if (::access(script.c_str(), F_OK) != 0) {
                std::fprintf(stderr, "mailhost: the script file %s is missing\n", script.c_str());
                return 1;
            }
        } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' && arg != "-h" && i + 1 < argc) {
            ++i;  // a launch-argument setting "-Key value", read through ProcessInfo's arguments
        } else if (arg == "--help" || arg == "-h") {
            // Asked for, the usage is the answer: no start, and no failure.
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "mailhost: unknown argument %s\n%s", arg.c_str(), kUsage);
            return 2;
        }
    }

    // The host runs beside its main thread at least a few of its own (the signal watcher, the
    // control channel, the library's worker): with not even one to be had (the process's limit on
    // threads), it cannot run, and says so before it changes anything. Threads refused later are
    // each worked around where they are asked for.
    if (!ns::Thread::startDetached("start", [] {})) {
        std::fputs(
            "mailhost: cannot start: no thread can be started beside the main one (the limit on "
            "processes and threads is reached)\n",
            stderr);
        return 1;
    }

    // The host's log (its own lines and the plug-in's) goes to its standard error, where whoever
    // starts it looks (`mailhost 2> file`); CORVANE_SYSLOG_STDERR=0 keeps it to the in-memory log
    // that `mailctl log` reads.
    const char* echo = std::getenv("CORVANE_SYSLOG_STDERR");
    ns::SystemLog::setEchoToStandardError(!echo || std::string_view(echo) != "0");

    static Host host;
    gHost = &host;
    // 1. The emulated system.
    auto version = ns::readPropertyListFile(ns::systemPath("/System/Library/CoreServices/SystemVersion.plist"));
    host.productVersion = version ? (*version)["ProductVersion"].stringValue() : "";
    auto mailInfo = ns::readPropertyListFile(ns::hostMainBundlePath() + "/Contents/Info.plist");
    host.mailBuild = mailInfo ? (*mailInfo)["CFBundleVersion"].stringValue() : "";
    host.libraryMail = ns::homeDirectory() + "/Library/Mail";
    const std::string mailFolder = host.libraryMail + "/" + mailFolderName(host.productVersion);
    hostLog("macOS " + host.productVersion + ", mail build " + host.mailBuild + ", library " + mailFolder);

    // The control socket's folder is checked before anything is loaded, so a refused start
    // changes nothing.
    if (!ns::fileExists(host.libraryMail)) {
        ns::createDirectory(ns::homeDirectory() + "/Library", true);
        ::mkdir(host.libraryMail.c_str(), 0700);
    }
    if (script.empty()) {
        if (std::string reason = ControlServer::unsafeFolderReason(host.libraryMail); !reason.empty()) {
            std::fprintf(stderr, "mailhost: refusing to start: %s\n", reason.c_str());
            return 2;
        }
    }
    if (std::string reason; !lockMailFolder(host.libraryMail, &reason)) {
        std::fprintf(stderr, "mailhost: refusing to start: %s\n", reason.c_str());
        return 2;
    }
    watchTerminationSignals();

    // The control socket opens before the long steps of the start (at 100,000 messages the library
    // alone takes seconds): a client hears at once that the host is starting and how far, and its
    // other lines run once the start has ended. A socket refused now changes nothing either.
    ControlServer server;
    ControlServer* channel = nullptr;  // none for a script
    if (script.empty()) {
        addCommandsAnsweredWhileStarting();
        ControlServer::beginStart(4);
        ControlServer::startStep("opening the library");
        server.setQuitHandler([] { ns::RunLoop::main().stop(); });
        ns::Error channelError;
        if (!server.start(host.libraryMail + "/mailhost.sock", &channelError)) {
            // Without a thread for the channel the host cannot start; anything else about the socket
            // is a refusal, as for a second host.
            const bool noThread = channelError.code == ControlServer::kNoThread;
            std::fprintf(stderr, "mailhost: %s: %s\n", noThread ? "cannot start" : "refusing to start",
                         channelError.message.c_str());
            return noThread ? 1 : 2;
        }
        channel = &server;
    }
    // The start ends at the end of a step when a client asked to quit during it.
    auto quitIfAsked = [channel] {
        if (!channel || !ControlServer::quitAskedDuringStart()) return;
        hostLog("quit during the start");
        finish(channel, 0);
    };
    auto nextStep = [channel, quitIfAsked](const char* what) {
        quitIfAsked();
        if (channel) ControlServer::startStep(what);
    };

    // 2. The host classes, the library and the accounts.
    mail::registerHostClasses();
    mail::registerMailPreferencesClass();  // the 10.13 preferences window
    ns::Workspace::registerRunningApplication("com.apple.mail", ns::ProcessInfo::processIdentifier());
    // Whoever starts the host again (the launcher's relaunchMail, the update helper) reads how.
    if (script.empty() && !launchservices::LSRegisterApplicationEntry("com.apple.mail", "Mail", {ownExecutable()}))
        hostLog("could not write the application entry " + launchservices::applicationEntryPath("com.apple.mail"));
    ns::Error error;
    if (!host.library.open(mailFolder, &error)) {
        std::fprintf(stderr, "mailhost: cannot open the library: %s\n", error.message.c_str());
        ns::Workspace::unregisterRunningApplication("com.apple.mail", ns::ProcessInfo::processIdentifier());
        return 1;
    }
    host.library.installLibraryStoreBackend();
    for (const std::string& path : host.library.removeTemporaryFiles()) hostLog("removed the temporary file " + path);
    hostLog("library " + host.library.libraryUUID() + " with " + std::to_string(host.library.messageCount()) +
            " messages");
    if (!mail::MFMailAccount::readAccounts(mailFolder + "/MailData/Accounts.plist", &error))
        hostLog("accounts file " + mailFolder + "/MailData/Accounts.plist: " +
                (mail::MFMailAccount::accountsLeftOut().empty() ? "not read: " : "entries left out: ") + error.message);
    mail::registerComposeClasses();  // a mailbox's store
    mail::registerPreferencesClasses();
    mail::registerSidebarClasses();
    mail::registerNotificationPreferences();
    host.library.bindServerAccountMailboxes();
    registerHostScriptSuites(osMinorVersion(host.productVersion));
    addHostProperties();
    addHostCommands();
    addScriptingCommands(CommandRegistry::shared());
    addLaunchCommands();
    addRemoveCommands([](uint64_t libraryID) { gHost->library.forgetRow(libraryID); });
    addSaveMessageCommand();
    addRecoverCommand(host.library);
    addLibraryStoreCommands(host.library);
    addMoveCopyCommands(host.library);
    addCompactCommand(host.library);
    addStoreCommands(host.library);
    addImportCommand(host.library);
    addIMAPCommands(host.library);
    addLibraryListCommands(host.library);
    addCriterionCommands();            // after "mailboxes" and "set"
    addTagArchiveCommands();           // after "import mailbox"
    addComposeCommands(host.library);  // after "save message"
    registerMessageViewClasses();
    addMessageViewCommands(CommandRegistry::shared());
    addApplicationCommands();
    addOpenFileCommand();  // after the application's "open url"
    addOpenThreadCommand(CommandRegistry::shared());
    addMenuCommands();
    addRemoteCommands(host.library);
    addExchangeCommands(host.library);  // after any other layer's "sync"
    addReceiveCommand(host.library);
    addPanelCommands(CommandRegistry::shared());  // after the store's "color"
    addPreferencesCommands(CommandRegistry::shared());
    addSidebarCommands(host.library);  // after "set"
    addRulesEditorCommands(CommandRegistry::shared());
    // After "search", whose "tokens" form it adds.
    addSuggestCommands(CommandRegistry::shared());
    // What a person does in windows and menus acts on what the rows hold (a sort, a tag menu's
    // checks, a drop): a tag change answered just before, whose commit may still be on its way, is
    // in them first. Wrapped last, over every layer's form of these commands.
    for (const char* name : {"click", "key", "menu", "context-menu"})
        if (CommandHandler handler = CommandRegistry::shared().handler(name))
            CommandRegistry::shared().add(name, CommandRegistry::shared().usage(name), afterCommits(handler));
    installHostMainMenu();
    mail::registerMessageBodyClasses();

    // No one sits at this host: an alert is answered with its first button, and the system log
    // says what was shown and answered.
    appkit::Alert::setModalHandler([](const appkit::Alert& alert) {
        const auto& buttons = alert.buttonTitles();
        hostLog("alert \"" + alert.messageText() + "\" (" + alert.informativeText() + ") answered \"" +
                (buttons.empty() ? std::string("OK") : buttons.front()) + "\"");
        return appkit::Alert::FirstButtonReturn;
    });
    // A modal window that a control command opened waits for the window commands after it (the
    // next other line cancels it); any other is closed at once. The log says which was shown.
    appkit::setModalHandler([](appkit::Window& window) {
        const std::string title = window.title();
        std::weak_ptr<appkit::Window> session = appkit::modalWindow();
        auto isOpen = [session] {
            auto open = session.lock();
            return open && open == appkit::modalWindow();
        };
        auto cancel = [title] {
            hostLog("modal window \"" + title + "\" closed");
            appkit::abortModal();
        };
        if (ControlServer::handModalSession(title, isOpen, cancel)) {
            hostLog("modal window \"" + title + "\" waits for window commands");
            return;
        }
        cancel();
    });

    // 3. The bundles. A plug-in's version gate may ask to terminate: the host then ends.
    nextStep("loading the plug-ins");
    holdTheStartWhileAsked();
    quitIfAsked();
    host.loader.loadBundles(BundleLoader::bundlesFolder(host.libraryMail));
    if (ns::NSApp()->terminationRequested()) finish(channel, 0);
    // After the plug-ins' waiters: their server runs hand Exchange writes to the flag-change queue.
    mail::setIdleWaiter("exchange flag changes", [] { mail::waitForEWSFlagChangeSyncs(); });
    // The stores' flag changes run on the library's worker and are kept by the main thread after.
    mail::setIdleWaiter("store flag changes", [] { mail::MessageFlagging::waitForFlagChanges(); });
    // The worker thread's invocations (a message's colour set from the tagging window among them).
    mail::setIdleWaiter("worker invocations", [] { mail::MCWorkerThread::waitUntilIdle(); });

    // 4. Launched: the notifications, the deferred account initialisation, the run loop.
    nextStep("launching: accounts, rules and smart mailboxes");
    ns::NotificationCenter::defaultCenter().post("NSApplicationWillFinishLaunchingNotification");
    ns::NotificationCenter::defaultCenter().post("NSApplicationDidFinishLaunchingNotification");
    ns::NotificationCenter::defaultCenter().post("MVMailApplicationDidFinishLaunchingNotification");
    mail::MFMailAccount::completeDeferredAccountInitialization();
    mail::ewsConnectAccounts();
    mail::connectIMAPAccounts();
    // The rules, set up once the accounts have loaded (a plug-in replaces how they are read then).
    objc::send<ns::Array>(mail::MFMessageRouter::cls(), "_setupSortRules");
    // The user's smart mailboxes, read once the plug-ins could replace how they are read, and
    // counted from then on.
    mail::SmartMailboxUnreadCounts::start();
    mail::setIdleWaiter("smart mailbox unread counts", [] { mail::SmartMailboxUnreadCounts::waitUntilCounted(); });
    // Live queries hear of file changes from the index's own thread; idle takes them in at once.
    mail::setIdleWaiter("message index", [] { spotlight::MessageIndex::updateFollowedIndex(); });
    objc::send(mail::MailboxesController::shared(), "_readSmartMailboxesFromDisk");
    // A mailbox the viewer is asked to select (a notification click) opens as a smart mailbox does.
    setViewerMailboxOpener([](const mail::MailboxRef& box) {
        std::set<uint64_t> found;
        ns::Array messages;
        const mail::MessageList shown = smartMailboxMessages(box, found, messages);
        gHost->selectedStore = mail::LibraryStore::openMailbox(box);
        gHost->selectedMailbox = box->mailboxName();
        gHost->selection.clear();
        showViewer(box, {}, shown, messageListSource());
    });
    startNotificationController();
    ns::RunLoop::main().runUntilIdle();
    if (ns::NSApp()->terminationRequested()) finish(channel, 0);
    nextStep("finishing work a stop cut short and recovering message files");
    // Moves, copies and imports a kill cut short, with the plug-ins loaded so they hear of the
    // messages that go; before recovery, which would take a moved message's old file for a new one.
    host.library.exchangeItemsGone = exchangeItemsGone;
    host.library.exchangeFolderItems = exchangeFolderItems;
    for (const std::string& line : host.library.finishInterruptedWork()) hostLog(line);
    // Their part on the servers, where a server can be reached now (else before its account's next
    // sync, which would otherwise take in what a cut move left there).
    for (const std::string& line : settleServerWork(host.library)) hostLog(line);
    // Message files without a row, with the plug-ins loaded so they keep what the files carry.
    recoverMessageFilesAtStart(host.library);
    ns::RunLoop::main().runUntilIdle();
    // A test's stand-in for a main thread held for good (a wait whose work never comes): only the
    // bound a signal starts ends the host then.
    if (std::getenv("CORVANE_HOLD_MAIN_THREAD")) {
        hostLog("the main thread is held");
        for (;;) ::pause();
    }

    if (!script.empty()) {
        std::ifstream in(script);
        if (!in) {
            std::fprintf(stderr, "mailhost: cannot read %s\n", script.c_str());
            finish(nullptr, 1);
        }
        std::string line;
        while (std::getline(in, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            // The run loop turns between two lines, as it does between two commands on the socket,
            // so what the last one handed to the main queue (a tag mailbox's count) has run.
            ns::RunLoop::main().runUntilIdle();
            const CommandResult result = CommandRegistry::shared().run(line);
            std::fputs((CommandRegistry::replyText(result) + "\n").c_str(), stdout);
            std::fflush(stdout);
            if (result.quit || ns::NSApp()->terminationRequested() || gQuitSignalled) break;
        }
        finish(nullptr, 0);
    }

    ns::Application::setTerminationHandler([] { ns::RunLoop::main().stop(); });
    quitIfAsked();
    hostLog("ready");
    ControlServer::endStart();
    // A signal during the start asked to stop before the run loop ran; one from here on stops it.
    if (!gQuitSignalled) ns::RunLoop::main().run();
    finish(channel, 0);
}

}  // namespace mailhost
