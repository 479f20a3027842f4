#pragma once
// The library IMAP store's hooks on the host's own operations (methods of MFLibraryIMAPStore_CV):
//   -CV_doAppend:fromStore:error:   (up to 10.11) a message whose tags still wait for the server, or
//                                   that a rule files here with staged tags, is appended whole by
//                                   the store (its pending write dropped); on Gmail the appended
//                                   copies get their labels in one "Update Corvane" task
//   -CV_fetchForCheckingNewMail:    after the host's check, a Gmail store fetches all its labels
//                                   once (no All Mail, no reference mailbox) and its queued Gmail ids
//   -addMessages:withMailbox:fetchBodies:oldMessagesByNewMessage:   the inherited add, never with a
//                                   missing old-by-new map
//   -fetchInReplyToHeaderForMessage:   (10.11 on) the In-Reply-To Message-ID from the server,
//                                   without brackets; nullopt before 10.11 or when not found
// While an append runs, the store's mailbox carries the store (a weak reference) as its associated
// object under the key kCVAssociatedStoreKey.
#include "platform/runtime/ClassBuilder.h"

inline constexpr const char* kCVAssociatedStoreKey = "CVAssociatedStore";

void CVAddIMAPStoreHookMethods(objc::ClassBuilder& provider);
