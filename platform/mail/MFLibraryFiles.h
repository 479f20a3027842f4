#pragma once
// The host library's message files (".emlx"): a line with the message's byte count, the message,
// then an XML property list of the host's facts about it. What the plug-in meets of them lives on
// the runtime classes, so a replacement reaches every caller:
//
// "MFLibrary" class methods
//   (the data paths are MFLibraryLookups')
//   plistDataForMessage:dateReceived:dateLastViewed:remoteID:gmailLabels:flags:mergeWithDictionary:
//       (MessageRef, Value, Value, string, Value, int64, Dictionary) → ns::Data (XML)
//   propertyListForMessage:… (same arguments, 10.12 on) → Dictionary
//   writeEmlxFile:forMessage:withBodyData:plistData:error:
//       (path, MessageRef, Data message, Data plist, ns::Error*) → bool: writes the file at path
//   updateFileForMessage: (MessageRef): rebuilds the file's property list and writes the file
//   _addMessagesNeedingEmlxUpdate: (MessageList), scheduleMessageFileUpdate: the pending messages'
//       files are updated on the library's file thread, one updateFileForMessage: each
//   _mergeRestoreMessageLibraryIDsToUpdate: (vector<uint64>), setData:forMessage:isPartial:
//       hasCompleteText: (Data, MessageRef, bool, bool; 10.12 on): bookkeeping only here
//   sendSearchableItemsToCoreSpotlight: (SearchableItems): recorded by spotlight::SearchableIndex
//   bodyDataForMessage:andHeaderDataIfReadilyAvailable: (MessageRef, Data*) → Data
//       (path, Data*) → the body; the header block through the pointer
// "MFLibraryMessage" instance methods (contentURL of the item = the message file)
//   searchableItemWithHTML:includingText: (string, bool; up to 10.11)
//   searchableItemWithHTML:parsedMessage:updatableAttributesOnly: (string, Value, bool; 10.12)
//   searchableItemWithHTML:messageBody:updatableAttributesOnly: (string, Value, bool; 10.13 on)
// "MFFileSystemPersistenceManager" class methods (the file is replaced atomically, keeping its
//   mode and extended attributes)
//   writeMimeData:toURL:isPart:propertyList:outError: (Data, path, bool, Value, Error*; 10.12)
//   writeMimeData:toURL:isPart:propertyList:compress:outError: (…, bool compress, Error*; 10.13 on)
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"

namespace mail {

// The parts of a message file's bytes.
struct EmlxParts {
    std::string message;
    std::string plist;  // every byte after the message
};

// The same parts seen in the bytes they were split from (valid while those bytes are).
struct EmlxPartViews {
    std::string_view message;
    std::string_view plist;
};

class LibraryFiles {
public:
    // Registers the methods above (idempotent; LibraryMessages::registerClasses calls it).
    static void registerClasses();

    // "<count>\n" + message + plist.
    static std::string emlxBytes(std::string_view message, std::string_view plist);
    // The same appended to out (a buffer kept for many files).
    static void appendEmlxBytes(std::string& out, std::string_view message, std::string_view plist);
    // The count line (at most 20 bytes, digits only) must fit the file; nullopt otherwise.
    static std::optional<EmlxParts> split(std::string_view bytes);
    // The same without copying the parts: a file update reads them once and copies only what it
    // hands on.
    static std::optional<EmlxPartViews> splitViews(std::string_view bytes);

    // Waits until the file thread has no update left (what "idle" waits for).
    static void waitForFileUpdates();
    // Runs fn on the file thread, after every update queued before it; returns when it has run. A
    // message's file is removed this way, so no update in progress writes it back afterwards.
    static void performOnFileThread(const std::function<void()>& fn);
    // Queues fn on the file thread, after every update queued before it, and returns at once.
    static void postOnFileThread(std::function<void()> fn);
    // Drops pending updates (after waiting for a running one) and the resolver.
    static void reset();

    // Holds a background caller about to queue updates while more than mostWaiting messages wait
    // for theirs, until the file thread has caught up or longestWait seconds have passed: a burst
    // of changes would otherwise run thousands of messages ahead of the file thread, and what it
    // keeps alive meanwhile leaves the heap grown for good. The wait is timed, so a caller the file
    // thread itself waits on delays it, never stops it; the main thread and the file thread do not
    // wait at all.
    static void waitForRoomForUpdates();
    static constexpr size_t kMostWaitingUpdates = 64;
    static constexpr double kLongestWaitForRoom = 0.2;
    // Tests: another bound and longest wait (reset() restores the defaults), and the callers held.
    static void setRoomForUpdates(size_t mostWaiting, double longestWait);
    static size_t callersWaitingForRoom();
};

// Writes bytes to a new file beside path and renames it over path, keeping the replaced file's
// mode and extended attributes. False with *error, and path untouched, when any step fails.
bool replaceFileKeepingAttributes(const std::string& path, std::string_view bytes, ns::Error* error = nullptr);

}  // namespace mail
