/*
 * Finds the .emlx file of a library message and splits such a file into its header block and body.
 * The public functions register the class methods and then send to them through the runtime, and
 * those methods land in the helpers at the top. Paths are built from two maps behind one lock,
 * library id to mailbox row and mailbox row to folder. A look-up by message needs the first map
 * filled beforehand; a missing folder can still come from the library database.
 */
#include "platform/mail/MFLibraryLookups.h"

#include <map>
#include <mutex>

#include "platform/foundation/FileManager.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/runtime/Implementation.h"

namespace mail {

namespace {

std::mutex gMFLibraryLookupsLock;
std::map<int64_t, std::string> gFolders;        // mailbox row → its messages folder
std::map<uint64_t, int64_t> gMailboxOfMessage;  // library id → mailbox row

using objc::addClassMethod;

// The answer of +dataPathForMessage: while a DataPathOnce is held on this thread.
struct DataPathAnswer {
    bool held = false;
    MessageRef message;  // none answered yet (held, so that no other message takes its address)
    std::string path;
};
// Each thread has its own answer, so reading and setting it takes no lock, and a hold on one
// thread does not change what another is told.
thread_local DataPathAnswer tDataPath;

// Builds the path from text alone and does not look whether the file exists. With the folder
// "/M/Messages", id 42 and type 1 the answer is "/M/Messages/42.partial.emlx". An unknown type, id
// 0 or a mailbox without a folder gives "".
std::string pathOfKind(uint64_t libraryID, int64_t mailboxID, int64_t type) {
    const char* suffix = type == kDataPathTypeFull || type == kDataPathTypeComplete ? ".emlx"
                         : type == kDataPathTypePartial                             ? ".partial.emlx"
                                                                                    : nullptr;
    if (!suffix || libraryID == 0) return "";
    std::string folder;
    {
        // The folder is copied out so that the lock is released before the database is asked.
        std::lock_guard guard(gMFLibraryLookupsLock);
        auto found = gFolders.find(mailboxID);
        if (found != gFolders.end()) folder = found->second;
    }
    // A mailbox the host library did not name (a library opened by its folder alone): its row says.
    if (folder.empty()) folder = LibraryDatabase::messagesFolderForMailbox(mailboxID);
    if (folder.empty()) return "";
    return folder + "/" + std::to_string(libraryID) + suffix;
}

// Answers "" for a null message, for one that is not a library message and for an id whose mailbox
// row was not recorded.
std::string pathOfMessage(const MessageRef& message, int64_t type) {
    auto stored = std::dynamic_pointer_cast<MFLibraryMessage>(message);
    if (!stored) return "";
    const uint64_t libraryID = stored->storedLibraryID();
    int64_t mailboxID = 0;
    {
        // Held for this look-up alone: pathOfKind takes the same mutex, which is not recursive, so
        // calling it from inside this block would deadlock.
        std::lock_guard guard(gMFLibraryLookupsLock);
        auto found = gMailboxOfMessage.find(libraryID);
        if (found == gMailboxOfMessage.end()) return "";
        mailboxID = found->second;
    }
    return pathOfKind(libraryID, mailboxID, type);
}

// The message bytes of an .emlx file (after its byte-count line), or the whole file when it has no
// count line; nullopt when unreadable or shorter than its count says.
std::optional<std::string> messageBytes(const std::string& path) {
    if (path.empty()) return std::nullopt;
    auto bytes = ns::readFile(path);
    if (!bytes) return std::nullopt;
    const size_t newline = bytes->find('\n');
    // An empty first line, or one of more than 20 characters, is not taken for a byte count, and
    // the file is answered whole.
    if (newline == std::string::npos || newline == 0 || newline > 20) return bytes;
    size_t length = 0;
    for (size_t i = 0; i < newline; ++i) {
        const char c = (*bytes)[i];
        if (c == ' ' || c == '\t' || c == '\r') continue;
        if (c < '0' || c > '9') return bytes;  // no count line: a plain message file
        // Digits gather from the left: "105" goes 1, 10, 105. Blanks are skipped wherever they
        // stand in the line.
        length = length * 10 + static_cast<size_t>(c - '0');
    }
    // The subtraction cannot wrap, since the newline found lies inside the bytes. For
    // "5\nhelloXYZ" the newline is at 1 and 8 bytes follow, so a count of 5 fits and "hello" is
    // answered without the tail; a count of 9 would give nullopt.
    if (length > bytes->size() - newline - 1) return std::nullopt;
    return bytes->substr(newline + 1, length);
}

// The header output is cleared first, so an unreadable file leaves no earlier text in it.
// Otherwise header and body are cut at one offset and together make up the message bytes.
std::string readBody(const std::string& path, std::string* headerData) {
    if (headerData) headerData->clear();
    auto message = messageBytes(path);
    if (!message) return "";
    // The block ends at its first empty line, whichever line end it has.
    const auto end = headerBlockLength(*message);
    // Without an empty line the whole message counts as header and the body is "".
    if (!end) {
        if (headerData) *headerData = *message;
        return "";
    }
    if (headerData) *headerData = message->substr(0, *end);
    return message->substr(*end);
}

}  // namespace

void MFLibraryLookups::registerClassMethods() {
    // The initialiser of a function's static runs once even when several threads arrive together,
    // so each public function can call this first at little cost.
    static const bool done = [] {
        objc::Class library = MFLibrary::cls();
        addClassMethod(MFLibraryMessage::cls(), "_residentMessageForLibraryID:", [](objc::Class, uint64_t libraryID) {
            return LibraryMessages::residentMessageWithLibraryID(libraryID);
        });
        addClassMethod(library, "dataPathForMessage:", [](objc::Class, MessageRef message) {
            // Messages are compared by identity, not by id: another object for the same library id
            // is looked up afresh.
            if (tDataPath.held && message && tDataPath.message == message) return tDataPath.path;
            // The partial file only when it is there and the full one is not; else where the full
            // one is or goes (the writer asks before the first write).
            std::string path = pathOfMessage(message, kDataPathTypeFull);
            if (!path.empty() && !ns::fileExists(path)) {
                std::string partial = pathOfMessage(message, kDataPathTypePartial);
                if (ns::fileExists(partial)) path = std::move(partial);
            }
            // The first message asked about fills the answer and keeps it until the hold ends;
            // other messages are looked up each time. An empty path is kept as well.
            if (tDataPath.held && message && !tDataPath.message) {
                tDataPath.message = message;
                tDataPath.path = path;
            }
            return path;
        });
        addClassMethod(library, "_dataPathForMessage:type:", [](objc::Class, MessageRef message, int64_t type) {
            return pathOfMessage(message, type);
        });
        addClassMethod(library, "_dataPathForMessageWithLibraryID:mailboxID:type:",
                       [](objc::Class, uint64_t libraryID, int64_t mailboxID, int64_t type) {
                           return pathOfKind(libraryID, mailboxID, type);
                       });
        addClassMethod(library, "bodyDataAtPath:headerData:", [](objc::Class, std::string path, std::string* header) {
            requireHostOS("bodyDataAtPath:headerData:", 8, 11);
            return readBody(path, header);
        });
        addClassMethod(library, "_bodyDataAtPath:headerData:", [](objc::Class, std::string path, std::string* header) {
            requireHostOS("_bodyDataAtPath:headerData:", 12);
            return readBody(path, header);
        });
        addClassMethod(library, "bodyDataForMessage:andHeaderDataIfReadilyAvailable:",
                       [](objc::Class, MessageRef message, std::string* header) {
                           // The path is asked for through the runtime, so a replaced
                           // dataPathForMessage: and a held answer count here too.
                           return readBody(dataPathForMessage(message), header);
                       });
        return true;
    }();
    (void)done;
}

// Overwrites the thread's single answer. An inner hold would therefore discard the outer one's
// path, and its end would end the outer hold as well.
MFLibraryLookups::DataPathOnce::DataPathOnce() { tDataPath = DataPathAnswer{true, nullptr, {}}; }

// Also lets go of the message reference that was kept.
MFLibraryLookups::DataPathOnce::~DataPathOnce() { tDataPath = DataPathAnswer{}; }

// Once a folder is erased, pathOfKind asks the database for it again.
void MFLibraryLookups::setMessagesFolder(int64_t mailboxID, const std::string& folder) {
    std::lock_guard guard(gMFLibraryLookupsLock);
    if (folder.empty())
        gFolders.erase(mailboxID);
    else
        gFolders[mailboxID] = folder;
}

void MFLibraryLookups::setMailboxOfMessage(uint64_t libraryID, int64_t mailboxID) {
    std::lock_guard guard(gMFLibraryLookupsLock);
    gMailboxOfMessage[libraryID] = mailboxID;
}

void MFLibraryLookups::setMailboxesOfMessages(const std::vector<std::pair<uint64_t, int64_t>>& mailboxes) {
    std::lock_guard guard(gMFLibraryLookupsLock);
    // The end is a hint: ids in ascending order go in without a search, and other orders still
    // land correctly. For an id given twice the later mailbox stays.
    for (const auto& [libraryID, mailboxID] : mailboxes)
        gMailboxOfMessage.insert_or_assign(gMailboxOfMessage.end(), libraryID, mailboxID);
}

// From here on a path asked for by message is ""; one asked for by library id and mailbox can
// still be built.
void MFLibraryLookups::forgetMessage(uint64_t libraryID) {
    std::lock_guard guard(gMFLibraryLookupsLock);
    gMailboxOfMessage.erase(libraryID);
}

void MFLibraryLookups::resetForTesting() {
    std::lock_guard guard(gMFLibraryLookupsLock);
    gFolders.clear();
    gMailboxOfMessage.clear();
}

LibraryMessageRef MFLibraryLookups::residentMessageForLibraryID(uint64_t libraryID) {
    registerClassMethods();
    return objc::send<LibraryMessageRef>(MFLibraryMessage::cls(), "_residentMessageForLibraryID:", libraryID);
}

std::string MFLibraryLookups::dataPathForMessage(const MessageRef& message) {
    registerClassMethods();
    return objc::send<std::string>(MFLibrary::cls(), "dataPathForMessage:", message);
}

std::string MFLibraryLookups::dataPathForMessage(const MessageRef& message, int64_t type) {
    registerClassMethods();
    return objc::send<std::string>(MFLibrary::cls(), "_dataPathForMessage:type:", message, type);
}

std::string MFLibraryLookups::dataPathForMessage(uint64_t libraryID, int64_t mailboxID, int64_t type) {
    registerClassMethods();
    return objc::send<std::string>(MFLibrary::cls(), "_dataPathForMessageWithLibraryID:mailboxID:type:", libraryID,
                                   mailboxID, type);
}

std::string MFLibraryLookups::bodyDataAtPath(const std::string& path, std::string* headerData) {
    registerClassMethods();
    // The reader's name changes at release 12: 11 sends to the plain selector, 12 to the one with
    // the underscore. Both reach readBody.
    const char* selector = hostOSMinorVersion() >= 12 ? "_bodyDataAtPath:headerData:" : "bodyDataAtPath:headerData:";
    return objc::send<std::string>(MFLibrary::cls(), selector, path, headerData);
}

}  // namespace mail
