#pragma once
// The host's own calls on a message store that the plug-in watches, added to "MFMessageStore" by
// registerMessageStoreCalls (once). Each exists only on the releases named; elsewhere it throws as
// an unknown selector (mail::requireHostOS), so a hook that picks the wrong form fails loudly.
//   -routeMessages:isUserAction: (MessageList, bool) → std::optional<MessageList>        up to 10.9
//   -routeMessages:isUserAction:fetchingBodies:messagesNeedingBodies:
//        (MessageList, bool, bool, MessageList) → std::optional<MessageList>              from 10.10
//        The host runs no rules yet: each call is recorded and answers the messages it was given.
//   -async_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:               up to 10.10
//   -setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded:                     from 10.11
//        (int64 level, MessageList, bool train, bool userRecorded) → MessageList (the messages
//        given). Level 0 (not junk) clears the junk bit and leaves the colour alone; any other
//        level sets the junk bit and, as the host's junk rule does, the rule's colour together
//        with bit 0x2000000. Each call is recorded.
// The colour setter -setColor:highlightTextOnly:forMessages: is MessageColors.h's.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageStore.h"

namespace mail {

void registerMessageStoreCalls();

struct RoutingCall {
    std::string selector;
    MessageList messages;
    bool isUserAction = false;
    bool fetchingBodies = false;
    MessageList messagesNeedingBodies;
};

struct JunkLevelCall {
    std::string selector;
    int64_t level = 0;
    MessageList messages;
    bool train = false;
    bool userRecorded = false;
};

// What the host's implementations were asked, in call order, across all stores.
std::vector<RoutingCall> recordedRoutingCalls();
std::vector<JunkLevelCall> recordedJunkLevelCalls();
void clearRecordedStoreCalls();

// The junk-level call of the running release on the store, as the viewer's junk actions make it
// (training the junk database, recorded as the user's choice).
MessageList setJunkMailLevel(const StoreRef& store, int64_t level, const MessageList& messages);

}  // namespace mail
