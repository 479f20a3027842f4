#pragma once
// The class side of the host library that the plug-in reads message files through:
//   +[MFLibraryMessage _residentMessageForLibraryID:]   (uint64_t) → the resident message or null
//   +[MFLibrary dataPathForMessage:]                    (MessageRef) → its file: the partial one when
//                                                       only that exists, else the full one's path
//   +[MFLibrary _dataPathForMessage:type:]              (MessageRef, int64_t) → the path of that kind
//   +[MFLibrary _dataPathForMessageWithLibraryID:mailboxID:type:]
//                                                       (uint64_t, int64_t, int64_t) → the same by ids
//   +[MFLibrary bodyDataAtPath:headerData:]             (std::string, std::string*) → body, before 10.12
//   +[MFLibrary _bodyDataAtPath:headerData:]            the same, from 10.12
//   +[MFLibrary bodyDataForMessage:andHeaderDataIfReadilyAvailable:]
//                                                       (MessageRef, std::string*) → body of its file
// Data path types: 0 and 2 "<id>.emlx", 1 "<id>.partial.emlx"; any other type has no path (""). The
// files of a mailbox live in its messages folder "<mailbox>.mbox/<library uuid>/Data/Messages",
// which the library names when it opens; for a mailbox it did not name, the folder comes from the
// mailbox row of the library database (LibraryDatabase::messagesFolderForMailbox). A body reader's
// header out-parameter (may be null) gets the header block up to and including its empty line; an
// unreadable file gives "" for both.
// Thread safe.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/mail/MCMessage.h"

namespace mail {

inline constexpr int64_t kDataPathTypeFull = 0;
inline constexpr int64_t kDataPathTypeComplete = 2;  // the whole message, as type 0
inline constexpr int64_t kDataPathTypePartial = 1;

class MFLibraryLookups {
public:
    // Adds the class methods above (idempotent; registerHostClasses calls it).
    static void registerClassMethods();

    // The folder holding the message files of a mailbox row ("" forgets it).
    static void setMessagesFolder(int64_t mailboxID, const std::string& folder);
    // The mailbox row of a stored message (LibraryMessages keeps it with the message's row).
    static void setMailboxOfMessage(uint64_t libraryID, int64_t mailboxID);
    // The same for many messages (library id, mailbox row) under one lock.
    static void setMailboxesOfMessages(const std::vector<std::pair<uint64_t, int64_t>>& mailboxes);
    static void forgetMessage(uint64_t libraryID);
    static void resetForTesting();

    // Dispatched to the class methods.
    static LibraryMessageRef residentMessageForLibraryID(uint64_t libraryID);
    static std::string dataPathForMessage(const MessageRef& message);
    static std::string dataPathForMessage(const MessageRef& message, int64_t type);
    static std::string dataPathForMessage(uint64_t libraryID, int64_t mailboxID, int64_t type);
    // Through the reader of the emulated release.
    static std::string bodyDataAtPath(const std::string& path, std::string* headerData);

    // While one is held on a thread, +dataPathForMessage: looks for the files of the message it is
    // first asked about once and answers again from that look-up: the file thread's update of one
    // message asks for its path several times (the update, its writer and their hooks), and the
    // update itself neither makes nor removes the file at that path. Not nested.
    class DataPathOnce {
    public:
        DataPathOnce();
        ~DataPathOnce();
        DataPathOnce(const DataPathOnce&) = delete;
        DataPathOnce& operator=(const DataPathOnce&) = delete;
    };
};

}  // namespace mail
