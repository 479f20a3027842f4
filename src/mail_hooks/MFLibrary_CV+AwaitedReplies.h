#pragma once
// Awaited replies: +[MFLibrary_CV checkIfAwaitedReplyMessage:] (mail::MessageRef → bool), added to
// the host's library class. When a message arrives whose In-Reply-To names a message of the
// follow-up mailbox "CVTickle://awaitingreplies", the awaited message loses the awaiting keyword
// (setting "awaitingKeyword", default "@Waiting") and its follow-up date, and the reply gets the
// awaited-reply keyword (setting "awaitedReplyKeyword", default "@Reply") as its first keyword.
// Runs only while "showTickleMailboxes" and "showAwaitingMailbox" are both on.
//
// Each thread keeps the awaiting messages by Message-ID in its dictionary ("messagesWaitingReplies")
// and builds that map again when "CorvaneDidChangeForMessages" was posted after it was built, so a
// message that has just been marked as awaiting is found on every thread.
#include "platform/runtime/ClassBuilder.h"

inline constexpr const char* kCVMessagesWaitingRepliesKey = "messagesWaitingReplies";

void MFLibrary_CVAddAwaitedReplyMethods(objc::ClassBuilder& provider);
