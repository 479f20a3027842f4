#pragma once
// Conversations and the list's row proxy, and the 10.9 message header's tag segment:
//   ConversationMember  a conversation opened from a mailbox with tag criteria (a tag mailbox, or a
//                       smart mailbox whose rules test tags) remembers which of each member's primary
//                       messages satisfy them ("CorvaneMessages") and prefers one of those as the
//                       member's original message.
//   Conversation        messages added to a conversation have their tag records loaded; building is
//                       logged with "logConversationOpen".
//   MessageListObjectProxy  while the host refreshes a row's subject the thread carries
//                       "quenbry.Corvane.MessageListObjectProxyUpdatingSubject", so the subject getters
//                       answer the note shown as subject (10.10 on).
//   MessageSegmentedCell/Control (10.9)  the tag segment (tag 666) is drawn with a cross while Option
//                       is held; the control redraws at every modifier change.
// Replacements ("CV" reaches the host's own): ConversationMember initWithMessages:primaryMessages:
// forConversation:, initWithMessage:isPrimary:forConversation:, _preferredOriginalMessage; Conversation
// setOrderedConversationMembers:, _updateConversationMembersWithAddedMessages:primaryMessages:;
// MessageListObjectProxy _updateSubject; MessageSegmentedCell drawSegment:inFrame:withView:;
// MessageSegmentedControl updateTrackingAreas, dealloc. Added: ConversationMember setCorvaneMessages:,
// corvaneMessages (MessageList).
#include <cstdint>

inline constexpr int64_t kCVTagSegmentTag = 666;
// The event mask of modifier-flag changes.
inline constexpr uint64_t kCVFlagsChangedMask = 4096;

void CVInstallConversationHooks();
void CVUninstallConversationHooks();
