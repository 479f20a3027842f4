#pragma once
// The library write path: whenever the host writes messages anew into its library (moves, copies,
// drafts, sent copies, fetches, imports, Exchange rewrites, rebuilds) each new message gets a new
// library id, so its tags must follow it from the message it was written from. Two host entry
// points do the writing, by release; both run the same steps around the host's write:
//
//   MFLibraryMessageWriter_CV (installed wherever the host has "MFLibraryMessageWriter")
//     -CVinitWithMessagesToWrite:destinationMailbox: (MessageList, MailboxRef) → ObjectRef
//     -CVwriteMessagesWithError: (ns::Error*) → mail::MessagePairs
//   MFLibrary_CV (MFLibrary_CV+Insert.cpp), class methods
//     +CVinsertOrUpdateMessages:…error: and the added +_CVinsertOrUpdateMessages:…error: (the
//      host's sixteen arguments) → std::optional<MessageList>
//
// Before the write: imported messages (thread flag "TOCIMPORTING") take the tags they carry, all of
// their "X-Corvane" header, else their file's property-list tags, else none; drafts (thread flag "CVSavingDraft") get "X-Corvane" in
// their header block; Exchange rows rewritten in place keep their tags. After it, for each new
// message: the awaited-reply check on the message written from (not for outgoing messages nor
// during delivery), its tags copied to the new message, the trace line, the tag header family for
// a sent copy that asks for it, Exchange moves queued for the server, the tag colour set as the
// host colour; then each Exchange store touched starts its server update once.
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFLibraryMessageWriter.h"
#include "platform/mail/MFMailbox.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVWritingMessagesFlag = "pellmar.cv.writingMessages";
inline constexpr const char* kCVImportingFlag = "TOCIMPORTING";
inline constexpr const char* kCVSavingDraftFlag = "CVSavingDraft";
inline constexpr const char* kCVDeliveryQueueFlag = "quenbry.Corvane.DeliveryQueue";

// The provider of the writer's replacements, registered on first use.
objc::Class MFLibraryMessageWriter_CVClass();
// The insert hook's methods and protocol, added to the MFLibrary_CV provider as it is built.
void MFLibrary_CVAddInsertMethods(objc::ClassBuilder& provider);

namespace CVLibraryWritePath {

enum class Path { Writer, Insert };

// Steps 1–3, in order, on the messages about to be written.
void prepareMessages(const mail::MessageList& messages, const mail::MailboxRef& destination,
                     const mail::RowIDs& updateRowIDs, Path path);
// The steps after the host's write, over the pairs it wrote.
void carryTags(const mail::MessagePairs& pairs, const mail::MailboxRef& destination);

}  // namespace CVLibraryWritePath
