#pragma once
// MFMessageStore_CV — the plug-in's part of the host's "MFMessageStore", the base of every store.
// Added:
//   saveTagsForMessage: (MessageRef), immediatelySaveTagsForMessage: (MessageRef)   do nothing
//   canSaveCorvaneOnServer → false
//     (stores that keep tags on a server replace all three)
//   _CV_setJunkMailLevel:forMessages:trainJunkMailDatabase:userRecorded: (int64, MessageList, bool,
//       bool) → MessageList: the host's junk call of the running release; for level 0 (not junk)
//       the messages the junk rule coloured (its colour and bit 0x2000000) lose their colour through
//       the store's colour setter
//   _CV_routeMessages:isUserAction:fetchingBodies:messagesNeedingBodies: (MessageList, bool, bool,
//       MessageList) → std::optional<MessageList>: nullopt, without the host, while the thread's
//       dictionary holds "RebuildData"; else the host's routing of the running release
// Replacing (each reaches the host through its own name):
//   CVasync_setJunkMailLevel:… (up to 10.10), CVsetJunkMailLevel:… (from 10.11) → the junk hook
//   CVrouteMessages:isUserAction: (up to 10.9), CVrouteMessages:…messagesNeedingBodies: (from 10.10)
//       → the routing hook
//   CVsetColor:highlightTextOnly:forMessages: (from 10.9): the host gets white for no colour; a
//       plug-in message colour set without the highlight flag goes into each message's tag record
//       that differs, staged in its rule-action details to be saved with a server update
#include "platform/runtime/Runtime.h"

objc::Class MFMessageStore_CVClass();
