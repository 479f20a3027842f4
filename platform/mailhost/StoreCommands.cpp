/*
 * Sets the colour and junk state of library messages through their message stores, and makes both
 * readable as message properties. A command first turns its ids into a Selection grouped by
 * mailbox, then forEachStore hands each group to that mailbox's store and waits for the follow-up
 * work, and the answer is the number of distinct messages. All ids are resolved before the first
 * store call, so a bad id changes nothing. The stores are kept for the life of the process and
 * hold the messages they were given, which keeps the state set on those objects alive between
 * commands.
 */
#include "platform/mailhost/StoreCommands.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/foundation/Color.h"
#include "platform/foundation/RunLoop.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibraryStore.h"
#include "platform/mail/MFMessageStoreCalls.h"
#include "platform/mail/MessageColors.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/MailHost.h"

namespace mailhost {

namespace {

// The messages of the ids from token `first` up to (not including) `end`, grouped by mailbox; a
// failure message when one is not a library message.
struct Selection {
    // Keyed by the mailbox's library id, because a store call covers the messages of one mailbox
    // only.
    std::map<int64_t, mail::MessageList> byMailbox;
    size_t count = 0;
};

std::optional<Selection> selectMessages(const HostLibrary& library, const CommandLine& command, size_t first,
                                        size_t end, std::string* error) {
    Selection selection;
    std::set<uint64_t> seen;
    for (size_t i = first; i < end; ++i) {
        auto id = command.integer(i, error);
        if (!id) return std::nullopt;
        // The sign is checked before the cast to unsigned; zero and negative ids are reported as
        // missing messages like any unknown id.
        auto row = *id > 0 ? library.row(static_cast<uint64_t>(*id)) : std::nullopt;
        auto message = row ? mail::LibraryMessages::messageWithLibraryID(row->libraryID) : nullptr;
        if (!message) {
            *error = "no message " + std::to_string(*id);
            return std::nullopt;
        }
        // An id given twice counts once: "7 7 9" selects two messages, so the store never gets the
        // same one twice in a call and the count answered is 2.
        if (!seen.insert(row->libraryID).second) continue;
        selection.byMailbox[row->mailbox].push_back(message);
        ++selection.count;
    }
    // Only an empty token range gets here, as a bad id has already returned and a duplicate
    // implies an earlier match.
    if (!selection.count) {
        *error = "no message given";
        return std::nullopt;
    }
    return selection;
}

// One library store per mailbox for the host's life, holding the messages the commands reached: the
// host's colour and junk bit live on the message objects, which last only while someone holds them.
mail::StoreRef storeOfMailbox(const HostLibrary& library, int64_t mailboxID) {
    static auto* stores = new std::map<int64_t, mail::StoreRef>;  // kept to the end of the process
    // A reference into the map: the first request for a mailbox creates an empty slot, and filling
    // it below stores the new object for later calls. The mailbox is therefore looked up only
    // while its slot is empty.
    auto& store = (*stores)[mailboxID];
    if (!store) {
        auto box = library.mailbox(mailboxID);
        store = mail::LibraryStore::make(box ? library.mailboxObject(*box) : nullptr);
    }
    return store;
}

// Runs fn with each mailbox's library store and messages, then lets what the stores handed on
// (tag saves, file updates, notices) settle before the answer.
template <class F>
void forEachStore(const HostLibrary& library, const Selection& selection, F fn) {
    for (const auto& [mailboxID, messages] : selection.byMailbox) {
        auto store = storeOfMailbox(library, mailboxID);
        // The store may hold messages from earlier commands. Only those it lacks are added,
        // compared by object and not by id, so repeating a command does not add a message again.
        const auto held = store->messages();
        mail::MessageList added;
        for (const auto& message : messages)
            if (std::find(held.begin(), held.end(), message) == held.end()) added.push_back(message);
        // Comes before fn so that the store already holds the messages when the call about them
        // arrives.
        store->addMessages(added);
        fn(store, messages);
    }
    // The order matters: the first run lets queued main-loop work start its file updates, the wait
    // lets those finish, and the second run handles what was queued on the main loop meanwhile.
    // Answering earlier could let the next command read a half-settled state.
    ns::RunLoop::main().runUntilIdle();
    mail::LibraryFiles::waitForFileUpdates();
    ns::RunLoop::main().runUntilIdle();
}

// "r,g,b" with whole components 0–255, as the colour settings give them.
std::optional<ns::Color> parseColor(const std::string& text) {
    double parts[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        // The first two parts must end at a comma and the third runs to the end of the text.
        // "255,128,0" splits at 3 and 7 into 255, 128 and 0; "1,2" fails for want of a second
        // comma, and in "1,2,3,4" the last part is "3,4", which the digit test refuses.
        const size_t comma = i < 2 ? text.find(',', at) : text.size();
        if (comma == std::string::npos) return std::nullopt;
        const std::string part = text.substr(at, comma - at);
        // One to three digits and nothing else, so std::stoi can neither throw nor overflow, and
        // spaces or signs are refused. Values from 256 to 999 are caught after the conversion.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        const int value = std::stoi(part);
        if (value > 255) return std::nullopt;
        parts[i] = value / 255.0;
        at = comma + 1;
    }
    return ns::Color::calibratedRGB(parts[0], parts[1], parts[2], 1.0);
}

CommandResult colorMessages(HostLibrary& library, const CommandLine& command) {
    const char* usage = "usage: color message <id>... \"<r,g,b>\"|none";
    std::string error;
    if (command.size() < 4 || !command.keyword(1, "message", &error))
        return CommandResult::failure(error.empty() ? usage : error);
    const CommandToken& last = command[command.size() - 1];
    // Stays empty for the bare word none, and is passed on empty to the store call as "no colour".
    std::optional<ns::Color> color;
    // The kind of the last token decides: a quoted text has to be a colour, so a quoted "none" is
    // refused, while a bare word has to be none.
    if (last.kind == CommandToken::Kind::String) {
        color = parseColor(last.text);
        if (!color) return CommandResult::failure("not a colour \"" + last.text + "\": give \"<r,g,b>\" of 0–255");
    } else if (last.text != "none") {
        return CommandResult::failure(usage);
    }
    // The range ends before the last token, which is the colour and not an id.
    auto selection = selectMessages(library, command, 2, command.size() - 1, &error);
    if (!selection) return CommandResult::failure(error);
    forEachStore(library, *selection, [&](const mail::StoreRef& store, const mail::MessageList& messages) {
        objc::send(store, "setColor:highlightTextOnly:forMessages:", color, false, messages);
    });
    return CommandResult::success(ns::Value(static_cast<int64_t>(selection->count)));
}

CommandResult markJunk(HostLibrary& library, const CommandLine& command, bool junk) {
    // "junk message …" or "not junk message …"
    const size_t start = junk ? 1 : 2;
    std::string error;
    if (!junk && !command.keyword(1, "junk", &error)) return CommandResult::failure("usage: not junk message <id>...");
    // `start` is the index of the word "message", and at least one id must follow it: "junk
    // message 5" has start 1 and needs three tokens, "not junk message 5" has start 2 and needs
    // four.
    if (command.size() < start + 2 || !command.keyword(start, "message", &error))
        return CommandResult::failure(
            error.empty() ? (junk ? "usage: junk message <id>..." : "usage: not junk message <id>...") : error);
    auto selection = selectMessages(library, command, start + 1, command.size(), &error);
    if (!selection) return CommandResult::failure(error);
    forEachStore(library, *selection, [&](const mail::StoreRef& store, const mail::MessageList& messages) {
        mail::setJunkMailLevel(store, junk ? 1 : 0, messages);
    });
    return CommandResult::success(ns::Value(static_cast<int64_t>(selection->count)));
}

// The reverse of parseColor, so a colour set by command reads back as the same text. No colour,
// and one that cannot be converted to RGB, both give the empty string.
std::string colorText(const std::optional<ns::Color>& color) {
    if (!color) return "";
    auto rgb = color->usingCalibratedRGB();
    if (!rgb) return "";
    // Adding 0.5 rounds to the nearest whole number; the cast alone cuts off the fraction, so a
    // component stored as 128/255 that came back as 127.999 would read 127.
    auto part = [](double v) { return std::to_string(static_cast<int>(v * 255.0 + 0.5)); };
    return part(rgb->redComponent()) + "," + part(rgb->greenComponent()) + "," + part(rgb->blueComponent());
}

}  // namespace

void addStoreCommands(HostLibrary& library) {
    mail::registerMessageStoreCalls();
    // What the store calls change, readable with get: the host's own colour ("r,g,b", "" for none)
    // and the junk bit.
    addMessageProperty("message colour",
                       {[](uint64_t id) {
                            auto message = mail::LibraryMessages::messageWithLibraryID(id);
                            return ns::Value(colorText(message ? mail::messageColor(message) : std::nullopt));
                        },
                        nullptr, "scriptedMessageColour", "text", "mcol"});
    addMessageProperty("junk mail status",
                       {[](uint64_t id) {
                            // An id without a message reads as not junk rather than as an error,
                            // just as the colour above reads as empty.
                            auto message = mail::LibraryMessages::messageWithLibraryID(id);
                            return ns::Value(message && (message->messageFlags() & mail::kMessageFlagJunk));
                        },
                        nullptr, "junkMailStatus", "boolean", "isjk"});
    CommandRegistry& commands = CommandRegistry::shared();
    // This and the next two handlers hold the library by reference, so it has to live as long as
    // the registry can run them.
    commands.add("color", "color message <id>... \"<r,g,b>\"|none",
                 [&library](const CommandLine& command) { return colorMessages(library, command); });
    commands.add("junk", "junk message <id>...",
                 [&library](const CommandLine& command) { return markJunk(library, command, true); });
    commands.add("not", "not junk message <id>...",
                 [&library](const CommandLine& command) { return markJunk(library, command, false); });
}

}  // namespace mailhost
