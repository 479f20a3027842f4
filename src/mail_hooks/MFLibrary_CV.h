#pragma once
// MFLibrary_CV — the class-side extension of the host's library class "MFLibrary": look-ups made
// usable by the plug-in, tag clean-up when the host removes messages, and read-only queries on the
// host's own library database ("Envelope Index", through the host's block executor, never a
// connection of our own).
//
// Replacements (class methods; each reaches the host's own through its own name):
//   +CVmessagesWithMessageIDHeader: (std::string) → std::vector<LibraryMessageRef>   all releases
//   +CVmessageWithRemoteID:inRemoteMailbox:options: (std::string, MailboxRef, int64) → LibraryMessageRef
//   +CV_removeMessages:cleanUpAfter: (MessageList, bool)                          all releases
//   +CVremoveMessages:cleanUpAfter: (MessageList, bool)                           10.12 and later
//   +CVqueueMessagesAddedNotification: (MessageList)   10.8 and 10.9: on the next run-loop turn
//   +CVurlForMailboxID: (int64) → std::string ("" for none)                       10.12 and later
// Added class methods:
//   +cvDeferredQueueMessagesAddedNotification: (MessageList)
//   +cvRemoteStoreForMessage: (MessageRef) → StoreRef
//   +cvEnvelopeLibraryIdStrings → std::set<std::string>
//   +cvEmlxPathForMessageWithLibraryID: (uint64) → std::optional<std::string>
//   +cvEmlxPathsMapForMessagesWithLibraryIdStrings: (std::vector<std::string>) → std::map<uint64_t, std::string>
//        ("" for an id whose mailbox has no folder or whose file is missing; no entry for an id the
//        library does not hold; texts that are not unsigned 64-bit decimals are dropped and logged)
//   +cvExistingPathForMessageWithLibraryID:mailboxID: (uint64, int64) → std::optional<std::string>
//   +cvFilePathforMailboxID: (int64) → std::optional<std::string>
// Message files and their updates after tag changes:
//   message files (MFLibrary_CV+EmlxFiles.cpp)
//     CVplistDataForMessage:…mergeWithDictionary:, CVpropertyListForMessage:… (10.12 on)
//                                  the host's property-list builders, with "corvane" merged in
//     _CV_mergeWithDictionary:forMessage: (Dictionary, MessageRef) → Dictionary
//     CVwriteEmlxFile:forMessage:withBodyData:plistData:error:
//     writeEmlxFile:forMessage:withBodyData:plistData:corvaneData:error:
//                                  every write of a message file: the tag property list, a
//                                  temporary file renamed over the old one under the message's
//                                  lock; NO (both files kept) when the rename fails
//     _CVplistDataFromEmlxFile:forMessage: (path, MessageRef) → optional<Data>
//   file updates after tag changes (MFLibrary_CV+FileUpdate.cpp)
//     CVupdateFileForMessage:, CVscheduleMessageFileUpdate, CV_addMessagesNeedingEmlxUpdate:,
//     CV_mergeRestoreMessageLibraryIDsToUpdate:, CVsetData:forMessage:isPartial:hasCompleteText:
// Awaited replies: MFLibrary_CV+AwaitedReplies.cpp; the active-mailbox cache and count identifiers:
// MFLibrary_CV+ActiveMailboxes.h.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MFMessageCriterion.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVIndexSet.h"
#include "src/mail_hooks/CVThreadMarkers.h"
#include "platform/runtime/Runtime.h"

// The provider class, registered on first use.
objc::Class MFLibrary_CVClass();

// The methods of the message-file files, added to the provider's builder.
void CVAddEmlxFileMethods(objc::ClassBuilder& builder);
void CVAddFileUpdateMethods(objc::ClassBuilder& builder);

// While one message's file update runs on this thread (a scope held by it), the writer keeps the
// bytes it had the host put in place in the thread's batch of replacements, so that the update's
// later steps take them from memory instead of reading back the file just written. Kept only for a
// file the batch holds under a name of its own, which nothing else writes until the batch commits.
class CVWrittenMessageFileScope {
public:
    CVWrittenMessageFileScope();
    ~CVWrittenMessageFileScope();
    CVWrittenMessageFileScope(const CVWrittenMessageFileScope&) = delete;
    CVWrittenMessageFileScope& operator=(const CVWrittenMessageFileScope&) = delete;
};
// The bytes the writer left at stagedPath (ns::stagedContentPath of the message file) within the
// scope open on this thread; null when it left none there.
const std::string* CVWrittenMessageFileBytes(const std::string& stagedPath);
// Forgets them, before the staged file is written again.
void CVForgetWrittenMessageFile();

// The host's library class the extension was installed on (every later class-side call of the
// library hooks goes to it); null before the installation.
objc::Class MFLibrary_CVHostClass();
// Records the host class (called by the installation) and forgets the mailboxes known to have no
// folder when host is null.
void MFLibrary_CVSetHostClass(objc::Class host);

// C++ callers of the added methods, dispatched through the host class.
namespace CVLibraryLookups {
std::set<std::string> envelopeLibraryIdStrings();
std::optional<std::string> emlxPathForMessageWithLibraryID(uint64_t libraryID);
std::map<uint64_t, std::string> emlxPathsMap(const std::vector<std::string>& libraryIdStrings);
}  // namespace CVLibraryLookups

// ---- Tag-criterion searches (MFLibrary_CV+Searches.cpp) ----
// Adds the search methods and their protocols to the provider being built.
void MFLibrary_CVAddSearchMethods(objc::ClassBuilder& provider);

// MFLibrary_CV (the C++ front of these class methods) is declared with the active-mailbox cache.
#include "src/mail_hooks/MFLibrary_CV+ActiveMailboxes.h"
