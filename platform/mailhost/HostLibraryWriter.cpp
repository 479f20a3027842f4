// The host library's write path: the bytes the host's bulk writer (or its older insert method)
// hands over become a message file and a row of the destination mailbox.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mail/EnvelopeIndex.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryMessageWriter.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MessageFiles.h"
#include "platform/mailhost/HostLibrary.h"
#include "platform/mailhost/LibraryNotices.h"

namespace mailhost {

namespace {

std::optional<uint64_t> failed(ns::Error* error, long code, const std::string& message) {
    if (error) *error = ns::Error{"mailhost.Library", code, message};
    return std::nullopt;
}

// Writes the whole file under a temporary name in the folder; "" (and nothing left) on failure.
std::string writeTemporary(const std::string& folder, const std::string& bytes, ns::Error* error) {
    std::string temp = folder + "/.write.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        failed(error, errno, "cannot write in " + folder + ": " + std::strerror(errno));
        return "";
    }
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int code = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(temp.c_str());
            failed(error, code, "cannot write " + temp + ": " + std::strerror(code));
            return "";
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int code = errno;
        ::unlink(temp.c_str());
        failed(error, code, "cannot write " + temp + ": " + std::strerror(code));
        return "";
    }
    return temp;
}

}  // namespace

std::optional<uint64_t> HostLibrary::writeMessage(const Mailbox& box, const std::string& bytes,
                                                  const mail::MessageRef& from, ns::Error* error) {
    if (auto file = std::dynamic_pointer_cast<mail::RecoveredMessage>(from))
        return addRecoveredMessage(box, file, error);
    if (bytes.empty()) return failed(error, 40, "no message data to write");
    if (box.folder.empty()) return failed(error, 41, "mailbox \"" + box.name + "\" has no folder");

    MessageRow added = newRowOfMessage(box, bytes);
    // A message moved or copied keeps its state (read, flagged, its flag colour), and its size
    // where the host knows one (a server's message: the size the server gave).
    added.flags = from ? from->storedMessageFlags() : 0;
    if (from && objc::respondsToSelector(from, "messageSize"))
        if (const auto size = objc::send<uint64_t>(from, "messageSize"); size != 0)
            added.size = static_cast<int64_t>(size);

    // The file first, under a temporary name: a message whose file cannot be written gets no row.
    const std::string folder = box.folder + "/" + uuid_ + "/Data/Messages";
    if (!ns::createDirectory(folder, true, error)) return std::nullopt;
    const ns::Data plist = ns::dataFromPropertyList(ns::Value(ns::Dictionary{
        {"flags", ns::Value(static_cast<int64_t>(added.flags & 0xFFFFFFFFULL))},
        {"date-received", ns::Value(added.dateReceived)},
    }));
    const std::string temp =
        writeTemporary(folder,
                       mail::LibraryFiles::emlxBytes(
                           bytes, std::string_view(reinterpret_cast<const char*>(plist.data()), plist.size())),
                       error);
    if (temp.empty()) return std::nullopt;

    if (!insertJournalledRow(added, 42, error)) {
        ::unlink(temp.c_str());
        return std::nullopt;
    }

    // Another message's file at the new place is never replaced.
    const std::string place = folder + "/" + std::to_string(added.libraryID) + ".emlx";
    if (ns::fileExists(place) || ::rename(temp.c_str(), place.c_str()) != 0) {
        ::unlink(temp.c_str());
        updateRow("DELETE FROM messages WHERE ROWID = ?2", added.libraryID, nullptr, nullptr, nullptr);
        return failed(error, 43, "cannot place the new message as " + place);
    }
    {
        std::lock_guard guard(lock_);
        rows_[added.libraryID] = added;
    }
    mail::LibraryMessages::addMessage({added.libraryID, added.messageID, added.subject, added.flags, added.mailbox,
                                       place, "", added.dateReceived, static_cast<uint64_t>(added.size)});
    noteLibraryMessageAdded(added.libraryID);
    return added.libraryID;
}

void HostLibrary::installLibraryWriteBackend() {
    mail::LibraryWriteBackend backend;
    backend.writeMessage = [this](const std::string& bytes, const mail::MessageRef& from,
                                  const mail::MailboxRef& object, ns::Error* error) -> mail::LibraryMessageRef {
        auto box = mailboxOfObject(object);
        if (!box) {
            if (error) *error = ns::Error{"mailhost.Library", 44, "not a mailbox of the library"};
            return nullptr;
        }
        auto id = writeMessage(*box, bytes, from, error);
        if (!id) return nullptr;
        return mail::LibraryMessages::messageWithLibraryID(*id);
    };
    mail::LibraryWriter::setBackend(std::move(backend));
}

}  // namespace mailhost
