#pragma once
// MFMessageThread_CV — the tag questions of a message asked of a conversation (the host's
// "MFMessageThread"), answered from its members; and ConversationsObserver_CV, which marks the
// thread while the host's conversations observer loads members (ConversationsObserver_CV.h).
//
// Added to MFMessageThread (receiver first, as objc::send calls them):
//   cvOrderedMessages → MessageList   orderedMessages above OS X 10.11, filteredMessages before
//   corvaneProjectArray → std::optional<std::vector<std::string>>  one entry per member with one
//   corvaneProject, corvaneAlternateSubject → std::optional<std::string>
//   corvaneKeywords → std::vector<std::string> (duplicates kept)
//   corvaneImportance, corvanePriority → ns::Value (highest member priority of 1 or more, else null)
//   earliestDueDate → std::optional<ns::Date>
//   hasCorvaneData, hasListViewTagData, isGMailIMAPmessage → bool
//   colorBasedOnTagData, backgroundColorBasedOnTagData, threadColorWithOptions: (int64_t)
//                                     → std::optional<ns::Color>
// Replaced from OS X 10.10: updateSubjectEtc runs with the thread flag
// "quenbry.Corvane.MessageListObjectProxyUpdatingSubject" set, so members answer the note as subject.
#include "platform/runtime/Runtime.h"
#include "src/mail_hooks/CVThreadMarkers.h"

inline constexpr uint64_t kCVMessageFlagTextColor = uint64_t{1} << 30;

objc::Class MFMessageThread_CVClass();
objc::Class ConversationsObserver_CVClass();
