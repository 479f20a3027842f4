/*
 * Gives the store class its routing and junk-level selectors and logs the calls they receive for
 * the whole process. A method checks the running release, packs its arguments into a record,
 * appends that to one of two lists under a shared lock and answers the messages it was given. Junk
 * calls also change flags and colours before they are logged. setJunkMailLevel works from the
 * other end: it makes sure the methods exist, picks the selector the release has and sends it to
 * the store.
 */
#include "platform/mail/MFMessageStoreCalls.h"

#include <mutex>

#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MessageColors.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

std::mutex gMFMessageStoreCallsLock;
std::vector<RoutingCall> gRouting;
std::vector<JunkLevelCall> gJunk;

std::optional<MessageList> route(RoutingCall call) {
    // The copy has to come before the move below, which hands call.messages over to the log.
    MessageList messages = call.messages;
    std::lock_guard guard(gMFMessageStoreCallsLock);
    gRouting.push_back(std::move(call));
    return messages;
}

MessageList setJunkLevel(JunkLevelCall call) {
    // Looked up once before the loop, so the messages of one call share one colour. With no rule,
    // or a rule without a colour, messages are flagged but not coloured.
    const auto rule = MFMessageRouter::junkMailRule();
    const std::optional<ns::Color> ruleColor = rule ? rule->color() : std::nullopt;
    for (const auto& message : call.messages) {
        // A null entry is passed over here but stays in the recorded and returned lists.
        if (!message) continue;
        const uint64_t flags = message->messageFlags();
        // Zero alone unmarks; levels 1 and 2, for example, both take the marking path below and
        // differ just in what is recorded.
        if (call.level == 0) {
            message->setMessageFlags(flags & ~kMessageFlagJunk);
            continue;
        }
        // The junk rule colours what it marks and notes that the colour is its own (bit 0x2000000).
        message->setMessageFlags(flags | kMessageFlagJunk | kMessageFlagNotJunk);
        if (ruleColor) objc::send(message, "setColor:", ruleColor);
    }
    // The messages were changed before the lock is taken, so no message method runs while the log
    // is locked.
    MessageList messages = call.messages;
    std::lock_guard guard(gMFMessageStoreCallsLock);
    gJunk.push_back(std::move(call));
    return messages;
}

}  // namespace

void registerMessageStoreCalls() {
    // The static's initialiser runs once even when threads race here, so the methods are not added
    // twice.
    static const bool once = [] {
        registerMessageColorMethods();
        LibraryDatabase::registerClasses();  // the message router with its junk rule
        objc::Class store = MFMessageStore::cls();
        objc::addMethod(store, "routeMessages:isUserAction:", [](MFMessageStore*, MessageList messages, bool user) {
            // Both bounds are inclusive: 10.9 passes and 10.10 throws. The check comes before
            // route, so a refused call leaves no record.
            requireHostOS("routeMessages:isUserAction:", 0, 9);
            return route({"routeMessages:isUserAction:", std::move(messages), user, false, {}});
        });
        objc::addMethod(store, "routeMessages:isUserAction:fetchingBodies:messagesNeedingBodies:",
                        [](MFMessageStore*, MessageList messages, bool user, bool fetching, MessageList needing) {
                            const char* selector = "routeMessages:isUserAction:fetchingBodies:messagesNeedingBodies:";
                            requireHostOS(selector, 10);
                            return route({selector, std::move(messages), user, fetching, std::move(needing)});
                        });
        objc::addMethod(store, "async_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:",
                        [](MFMessageStore*, int64_t level, MessageList messages, bool train, bool recorded) {
                            const char* selector =
                                "async_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:";
                            // The junk selectors change one release later than the routing ones:
                            // 10.10 has the longer routing form but still this async_ form.
                            requireHostOS(selector, 0, 10);
                            return setJunkLevel({selector, level, std::move(messages), train, recorded});
                        });
        objc::addMethod(store, "setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:",
                        [](MFMessageStore*, int64_t level, MessageList messages, bool train, bool recorded) {
                            const char* selector = "setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:";
                            requireHostOS(selector, 11);
                            return setJunkLevel({selector, level, std::move(messages), train, recorded});
                        });
        return true;
    }();
    (void)once;
}

std::vector<RoutingCall> recordedRoutingCalls() {
    std::lock_guard guard(gMFMessageStoreCallsLock);
    return gRouting;
}

std::vector<JunkLevelCall> recordedJunkLevelCalls() {
    std::lock_guard guard(gMFMessageStoreCallsLock);
    return gJunk;
}

void clearRecordedStoreCalls() {
    std::lock_guard guard(gMFMessageStoreCallsLock);
    gRouting.clear();
    gJunk.clear();
}

MessageList setJunkMailLevel(const StoreRef& store, int64_t level, const MessageList& messages) {
    // The selector must be on the class before it is sent, whatever the caller registered earlier.
    registerMessageStoreCalls();
    // This choice must agree with the requireHostOS ranges above: 10 gives the async_ form, 11 the
    // plain one, and the wrong one would throw.
    const char* selector = hostOSMinorVersion() >= 11
                               ? "setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:"
                               : "async_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:";
    return objc::send<MessageList>(store, selector, level, messages, true, true);
}

}  // namespace mail
