#include "src/remotesync/RemoteTagUpdateController.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/BackgroundClose.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFMailbox.h"
#include "src/database/CVDBController.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/tagdata/CorvaneData.h"
#include "src/remotesync/CVRemoteSync.h"

namespace {

using mail::MessageList;
using mail::MessageRef;
using ObjectRef = std::shared_ptr<objc::Object>;

const char* folderName(int kind) {
    return kind == 0   ? "RemoteUpdates"
           : kind == 1 ? "RemoteDeletions"
           : kind == 2 ? "RemoteLocalOnly"
                       : "RemoteGivenUp";
}

bool isDecimal(const std::string& text) {
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The record's file name: the library id in decimal, only for a library message whose id is one.
std::string libraryIDText(const MessageRef& message) {
    if (!std::dynamic_pointer_cast<mail::MFLibraryMessage>(message)) return "";
    std::string id = message->messageID();
    return isDecimal(id) && id != "0" ? id : "";
}

CorvaneDataRef recordOf(const MessageRef& message) {
    if (!message || !objc::respondsToSelector(message, "corvaneData")) return nullptr;
    return objc::send<CorvaneDataRef>(message, "corvaneData");
}

mail::MailboxRef mailboxOf(const MessageRef& message) {
    if (!message || !objc::respondsToSelector(message, "mailbox")) return nullptr;
    return objc::send<mail::MailboxRef>(message, "mailbox");
}

std::string storeURLOf(const MessageRef& message) {
    auto mailbox = mailboxOf(message);
    return mailbox ? mailbox->URLString() : std::string();
}

ObjectRef storeOf(const MessageRef& message) {
    if (!message || !objc::respondsToSelector(message, "dataSource")) return nullptr;
    return objc::send<ObjectRef>(message, "dataSource");
}

std::string describe(const MessageRef& message) {
    if (objc::respondsToSelector(message, "description")) return objc::send<std::string>(message, "description");
    return message->messageID();
}

void logRemovalProblem(const std::string& id, const ns::Error& error) {
    CVLogAlways("Problem removing queued Message %s from Application support\nError: %s", id.c_str(),
                error.message.c_str());
}

std::optional<ns::Dictionary> readRecord(const std::string& path) {
    ns::ReadOptions options;
    options.maxBytes = ns::ReadLimit::kPropertyList;
    options.followLinks = false;
    auto value = ns::readPropertyListFile(path, options);
    if (!value || !value->isDictionary()) return std::nullopt;
    return value->asDictionary();
}

// Giving a removed file's space back can wait for the disk: where the file system discards freed
// blocks on the device, the unlink (or the rename that replaces a file) waits 1-3 ms for that.
// A removed record's name goes at once, so what a relaunch finds is settled then; the file is held
// open across the removal and closed in the background, which is where its space is given back.
// The file at path held open (by its path only, never followed) while its name is removed or
// replaced, so its space is given back later; -1 when there is none.
int holdForRemoval(const std::string& path) { return ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }

void releaseHeld(int held, bool removed) {
    if (held < 0) return;
    const int code = errno;
    // Still linked, the file loses nothing at its close: that close is quick.
    if (removed)
        ns::closeInBackground({held});
    else
        ::close(held);
    errno = code;
}

// unlink of a record (errno as unlink left it).
bool unlinkRecord(const std::string& path) {
    const int held = holdForRemoval(path);
    const bool removed = ::unlink(path.c_str()) == 0;
    releaseHeld(held, removed);
    return removed;
}

// folderFd, when open, is path's folder: a new record is made relative to it, which spares the
// look-up of the folder's path; when that fails (the folder was replaced, say) path is used.
// `existing`: the record is known to be there (an attempt counted), so it is replaced at once
// rather than first tried as a new file.
bool writeRecord(const std::string& path, const ns::Dictionary& record, std::string* error, int folderFd = -1,
                 bool existing = false) {
    const ns::Data bytes = ns::dataFromPropertyList(ns::Value(record), ns::PlistFormat::XML);
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Most records are new: made whole in one step, of this user only (a record holds the
    // message's tags). An existing record is replaced below.
    ns::Error made;
    if (!existing && folderFd >= 0 &&
        ns::createFileWholeInFolder(folderFd, ns::lastPathComponent(path), view, 0600, &made))
        return true;
    if (!existing && (folderFd < 0 || made.code != EEXIST) && ns::createFileWhole(path, view, 0600)) return true;
    // The bytes go to a temporary file of this user only (a record holds the message's tags), which
    // then replaces the record whole; a new record keeps that file's mode.
    std::string temporary = path + ".tmp.XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        if (error) *error = std::string("cannot write ") + path + ": " + std::strerror(errno);
        return false;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    const int writeErrno = errno;
    ::close(fd);
    if (written != bytes.size()) {
        ::unlink(temporary.c_str());
        if (error) *error = std::string("cannot write ") + path + ": " + std::strerror(writeErrno);
        return false;
    }
    ns::ReplaceOptions options;
    // A record must outlive a quit of the host, not a crash of the system: no flush per record.
    options.durable = false;
    ns::Error failure;
    const int held = holdForRemoval(path);
    const bool replaced = ns::replaceFileWithTemporary(temporary, path, options, &failure);
    releaseHeld(held, replaced);
    if (replaced) return true;
    if (error) *error = failure.message;
    return false;
}

// Runs work for each message; a batch of many is split over up to four threads (the folder takes
// its new entries one at a time, so more threads only wait there), and this returns when all are
// done.
void forEachInParallel(const MessageList& messages, const std::function<void(const MessageRef&)>& work) {
    constexpr size_t kPerThread = 256;
    const size_t threads = std::min<size_t>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())),
                                            (messages.size() + kPerThread - 1) / kPerThread);
    if (threads <= 1) {
        for (const auto& message : messages) work(message);
        return;
    }
    std::atomic<size_t> next{0};
    auto drain = [&] {
        for (size_t i = next++; i < messages.size(); i = next++) work(messages[i]);
    };
    std::vector<std::thread> helpers;
    // A helper the system refuses (logged) is done without: this thread drains what is left.
    for (size_t t = 1; t < threads; ++t) {
        std::thread helper = ns::Thread::startJoinable("remote update helper", drain);
        if (!helper.joinable()) break;
        helpers.push_back(std::move(helper));
    }
    drain();
    for (auto& helper : helpers) helper.join();
}

// Groups messages by their store, in the order the stores first appear.
std::vector<std::pair<ObjectRef, MessageList>> byStore(const MessageList& messages) {
    std::vector<std::pair<ObjectRef, MessageList>> groups;
    for (const auto& message : messages) {
        ObjectRef store = storeOf(message);
        auto it = groups.begin();
        while (it != groups.end() && it->first != store) ++it;
        if (it == groups.end()) {
            groups.emplace_back(store, MessageList{});
            it = groups.end() - 1;
        }
        it->second.push_back(message);
    }
    return groups;
}

}  // namespace

bool CVIsCanonicalUUIDString(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::shared_ptr<RemoteTagUpdateController> RemoteTagUpdateController::sharedInstance() {
    static auto* shared = new std::shared_ptr<RemoteTagUpdateController>(make({}));
    return *shared;
}

std::shared_ptr<RemoteTagUpdateController> RemoteTagUpdateController::current() {
    if (auto controller = CVRemoteSyncServicesSlot().get()->controller) return controller;
    return sharedInstance();
}

std::shared_ptr<RemoteTagUpdateController> RemoteTagUpdateController::make(Environment environment) {
    std::shared_ptr<RemoteTagUpdateController> controller(new RemoteTagUpdateController(std::move(environment)));
    controller->onRecords([&] {
        controller->refreshCountLocked(Kind::Update);
        controller->refreshCountLocked(Kind::Deletion);
        controller->refreshCountLocked(Kind::LocalOnly);
        controller->refreshCountLocked(Kind::GivenUp);
    });
    return controller;
}

RemoteTagUpdateController::RemoteTagUpdateController(Environment environment)
    : environment_(std::move(environment)),
      records_(ns::DispatchQueue::serial("quenbry.Corvane.RemoteUpdateRecords")),
      remoteUpdateQueue_(ns::DispatchQueue::serial("quenbry.Corvane.RemoteUpdate")) {
    if (!environment_.libraryFolder) environment_.libraryFolder = [] { return CVuserLibraryPath(); };
    if (!environment_.libraryUUID) environment_.libraryUUID = [] { return mailLibraryUUID(); };
    if (!environment_.messageWithLibraryID)
        environment_.messageWithLibraryID = [](uint64_t id) -> MessageRef {
            return mail::LibraryMessages::messageWithLibraryID(id, 0);
        };
}

template <class F>
auto RemoteTagUpdateController::onRecords(F&& work) -> decltype(work()) {
    if (records_->isCurrent()) return work();
    // The removals left for later go first, in the same step: no step of the queue overtakes them,
    // and they cost no thread of their own (a synchronous step runs on the calling thread).
    if constexpr (std::is_void_v<decltype(work())>) {
        records_->sync([&] {
            removeLaterRemovalsLocked();
            work();
        });
    } else {
        std::optional<decltype(work())> result;
        records_->sync([&] {
            removeLaterRemovalsLocked();
            result.emplace(work());
        });
        return std::move(*result);
    }
}

void RemoteTagUpdateController::removeLaterRemovalsLocked() {
    std::vector<std::pair<Kind, MessageList>> removals;
    {
        std::lock_guard guard(laterLock_);
        removals.swap(laterRemovals_);
    }
    for (const auto& [kind, messages] : removals) {
        if (kind == Kind::Update)
            removeUpdateRecordsLocked(messages);
        else
            removeDeletionRecordsLocked(messages);
    }
}

std::optional<std::string> RemoteTagUpdateController::folderLocked(Kind kind) {
    Folder& folder = folders_[static_cast<int>(kind)];
    if (folder.resolved) return folder.path;
    const auto library = environment_.libraryFolder();
    if (!library || library->empty()) return std::nullopt;
    // Without the library's own UUID every entry would look like another library's: nothing is
    // swept and nothing written until it is known.
    const auto uuid = environment_.libraryUUID();
    if (!uuid || !CVIsCanonicalUUIDString(*uuid)) return std::nullopt;
    const std::string base = *library + "/Mail/Quenbry/Corvane/" + folderName(static_cast<int>(kind));
    for (const std::string& entry : ns::contentsOfDirectory(base))
        if (entry != *uuid) {
            ns::Error error;
            if (!ns::removeItem(base + "/" + entry, &error))
                CVLog(kLogIMAPupdating, "could not remove %s/%s: %s", base.c_str(), entry.c_str(),
                      error.message.c_str());
        }
    const std::string path = base + "/" + *uuid;
    if (!ns::fileExists(path)) ns::createDirectory(path, true);
    folder.resolved = true;
    folder.path = path;
    folder.descriptor = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return path;
}

RemoteTagUpdateController::Folder::~Folder() {
    if (descriptor >= 0) ::close(descriptor);
}

std::optional<std::string> RemoteTagUpdateController::updateFolder() {
    return onRecords([&] { return folderLocked(Kind::Update); });
}

std::optional<std::string> RemoteTagUpdateController::deletionFolder() {
    return onRecords([&] { return folderLocked(Kind::Deletion); });
}

int64_t RemoteTagUpdateController::countLocked(Kind kind) {
    const auto folder = folderLocked(kind);
    return folder ? static_cast<int64_t>(ns::contentsOfDirectory(*folder).size()) : 0;
}

void RemoteTagUpdateController::refreshCountLocked(Kind kind) {
    (kind == Kind::Update      ? countAwaitingUpdate_
     : kind == Kind::Deletion  ? countAwaitingDeletion_
     : kind == Kind::LocalOnly ? countLocalOnly_
                               : countGivenUp_) = countLocked(kind);
}

bool RemoteTagUpdateController::writeUpdateRecordLocked(const MessageRef& message, const std::string& libraryID,
                                                        std::string* error) {
    const auto folder = folderLocked(Kind::Update);
    if (!folder) {
        *error = "no folder for update records (no Library folder or no library UUID yet)";
        return false;
    }
    auto record = recordOf(message);
    const ns::Dictionary entry{
        {"action", ns::Value("append")},
        {"storeURL", ns::Value(storeURLOf(message))},
        {"remoteId", ns::Value(message->remoteID())},
        {"tagData", ns::Value(record ? record->jsonRepresentationForSaveFormat(1).value_or("") : std::string())}};
    return writeRecord(*folder + "/" + libraryID, entry, error, folders_[static_cast<int>(Kind::Update)].descriptor);
}

void RemoteTagUpdateController::queueMessagesForRemoteUpdate(const MessageList& messages) {
    onRecords([&] {
        // The folder is found (and swept) once, before several threads write into it.
        folderLocked(Kind::Update);
        const auto givenUp = countGivenUp_ > 0 ? folderLocked(Kind::GivenUp) : std::nullopt;
        // Still one step of the record queue; a large batch writes its files from several threads.
        forEachInParallel(messages, [&](const MessageRef& message) {
            auto record = recordOf(message);
            if (!record || !(record->internalFlags() & kCVInternalFlag_saveToServer)) return;
            if (!objc::respondsToSelector(message, "canSaveCorvaneOnServer") ||
                !objc::send<bool>(message, "canSaveCorvaneOnServer"))
                return;
            const std::string id = libraryIDText(message);
            if (id.empty()) return;
            if (record->shouldTrace())
                CVLogAlways("[CVTrace] queued for remote update: libraryID %ld gmailID %llu",
                            static_cast<long>(record->libraryID()),
                            static_cast<unsigned long long>(record->gmailMsgID()));
            CVLog(kLogIMAPupdating, "Message is being Queued for remoteUpdate: %s  UID:%s", describe(message).c_str(),
                  message->remoteID().c_str());
            std::string error;
            if (writeUpdateRecordLocked(message, id, &error)) {
                record->removeInternalFlag(kCVInternalFlag_saveToServer);
                // A change given up earlier is superseded by this one, which is tried afresh.
                if (givenUp) unlinkRecord(*givenUp + "/" + id);
            } else {
                // The flag stays, so the message's next change tries again.
                CVLog(kLogIMAPupdating, "Could not write the remote update record of message %s: %s", id.c_str(),
                      error.c_str());
            }
        });
        refreshCountLocked(Kind::Update);
        if (givenUp) refreshCountLocked(Kind::GivenUp);
    });
}

std::vector<int64_t> RemoteTagUpdateController::incrementUpdateAttemptCountForMessages(const MessageList& messages,
                                                                                       bool removeAtLimit,
                                                                                       const std::string& reason) {
    std::vector<int64_t> before(messages.size(), -1);
    onRecords([&] {
        const auto folder = folderLocked(Kind::Update);
        if (!folder) return;
        bool givenUp = false;
        for (size_t i = 0; i < messages.size(); ++i) {
            const std::string id = libraryIDText(messages[i]);
            const std::string path = *folder + "/" + id;
            if (id.empty() || !ns::fileExists(path)) continue;
            ns::Dictionary record = readRecord(path).value_or(ns::Dictionary{});
            before[i] = record.count("attempts") ? record["attempts"].integerValue() : 0;
            const int64_t attempts = before[i] + 1;
            if (attempts <= kLastAttempt) {
                record["attempts"] = ns::Value(attempts);
                std::string error;
                if (!writeRecord(path, record, &error, -1, true))
                    CVLog(kLogIMAPupdating, "Could not count an attempt of message %s: %s", id.c_str(), error.c_str());
                continue;
            }
            if (!removeAtLimit) continue;
            // A road that counts its attempts ahead of the send has made every attempt counted so far
            // without a copy the server confirmed: the change is given up, said and kept, never
            // dropped without a word.
            const std::string why = reason.empty() ? "no copy with its tags was confirmed by the server" : reason;
            if (giveUpLocked(messages[i], record, why + " (after " + std::to_string(kLastAttempt + 1) + " attempts)"))
                countAwaitingUpdate_ = std::max<int64_t>(0, countAwaitingUpdate_.load() - 1);
            givenUp = true;
        }
        if (givenUp) refreshCountLocked(Kind::GivenUp);
    });
    return before;
}

void RemoteTagUpdateController::restoreUpdateAttemptCounts(const MessageList& messages,
                                                           const std::vector<int64_t>& before) {
    onRecords([&] {
        const auto folder = folderLocked(Kind::Update);
        if (!folder) return;
        for (size_t i = 0; i < messages.size() && i < before.size(); ++i) {
            if (before[i] < 0 || before[i] >= kLastAttempt) continue;
            const std::string id = libraryIDText(messages[i]);
            const std::string path = *folder + "/" + id;
            if (id.empty() || !ns::fileExists(path)) continue;
            auto record = readRecord(path);
            if (!record) continue;
            (*record)["attempts"] = ns::Value(before[i]);
            std::string error;
            if (!writeRecord(path, *record, &error, -1, true))
                CVLog(kLogIMAPupdating, "Could not set back the attempts of message %s: %s", id.c_str(), error.c_str());
        }
    });
}

void RemoteTagUpdateController::removeUpdateRecordsLocked(const MessageList& messages) {
    const auto folder = folderLocked(Kind::Update);
    if (!folder) return;
    // A whole batch's records go from several threads, as they came (each removal waits on the
    // folder in the file system, so one thread alone spent most of a large batch waiting).
    std::atomic<int64_t> removed{0};
    forEachInParallel(messages, [&](const MessageRef& message) {
        const std::string id = libraryIDText(message);
        if (id.empty()) return;
        const std::string path = *folder + "/" + id;
        // A record is a plain file: one unlink, and one already gone is no problem.
        if (unlinkRecord(path)) {
            CVLog(kLogIMAPupdating, "Message is being UNQUEUED for remoteUpdate: %s", describe(message).c_str());
            ++removed;
        } else if (errno != ENOENT) {
            logRemovalProblem(id, ns::Error{"NSPOSIXErrorDomain", errno, std::strerror(errno)});
        }
    });
    // Counted down rather than recounted: a run dequeues its messages one by one, and listing
    // a folder of thousands of records each time made a large run quadratic.
    countAwaitingUpdate_ = std::max<int64_t>(0, countAwaitingUpdate_.load() - removed.load());
    // A change that reached the server (or a message deleted) leaves nothing given up behind.
    if (countGivenUp_ > 0)
        if (const auto kept = folderLocked(Kind::GivenUp)) {
            for (const auto& message : messages)
                if (const std::string id = libraryIDText(message); !id.empty()) unlinkRecord(*kept + "/" + id);
            refreshCountLocked(Kind::GivenUp);
        }
    // A message no longer waiting is no longer one whose tags stay here (deleted, say).
    if (countLocalOnly_ > 0)
        if (const auto kept = folderLocked(Kind::LocalOnly)) {
            for (const auto& message : messages)
                if (const std::string id = libraryIDText(message); !id.empty()) unlinkRecord(*kept + "/" + id);
            refreshCountLocked(Kind::LocalOnly);
        }
}

bool RemoteTagUpdateController::giveUpLocked(const MessageRef& message, ns::Dictionary record,
                                             const std::string& reason) {
    const std::string id = libraryIDText(message);
    const auto folder = folderLocked(Kind::Update);
    if (id.empty() || !folder) return false;
    const auto kept = folderLocked(Kind::GivenUp);
    const bool told = kept && ns::fileExists(*kept + "/" + id);
    record["reason"] = ns::Value(reason);
    record["givenUp"] = ns::Value(ns::Clock::now());
    std::string error = "no folder for given-up records";
    if (!kept ||
        !writeRecord(*kept + "/" + id, record, &error, folders_[static_cast<int>(Kind::GivenUp)].descriptor, told))
        CVLog(kLogIMAPupdating, "Could not keep the given-up record of message %s: %s", id.c_str(), error.c_str());
    // Said once per message, also where the record could not be kept: the change is not dropped
    // without a word.
    if (!told)
        CVLogAlways("The tag change of message %s is given up, its server keeps its old tags: %s",
                    describe(message).c_str(), reason.c_str());
    if (!unlinkRecord(*folder + "/" + id)) {
        if (errno != ENOENT) logRemovalProblem(id, ns::Error{"NSPOSIXErrorDomain", errno, std::strerror(errno)});
        return false;
    }
    return true;
}

void RemoteTagUpdateController::giveUp(const MessageList& messages, const std::string& reason) {
    onRecords([&] {
        const auto folder = folderLocked(Kind::Update);
        if (!folder) return;
        for (const auto& message : messages) {
            const std::string id = libraryIDText(message);
            if (id.empty()) continue;
            auto record = readRecord(*folder + "/" + id);
            if (!record) continue;
            record->erase("attempts");
            if (giveUpLocked(message, *record, reason))
                countAwaitingUpdate_ = std::max<int64_t>(0, countAwaitingUpdate_.load() - 1);
        }
        refreshCountLocked(Kind::GivenUp);
    });
}

void RemoteTagUpdateController::keepTagsHere(const MessageList& messages, const std::string& reason) {
    onRecords([&] {
        const auto folder = folderLocked(Kind::Update);
        const auto kept = folderLocked(Kind::LocalOnly);
        if (!folder || !kept) return;
        for (const auto& message : messages) {
            const std::string id = libraryIDText(message);
            if (id.empty()) continue;
            auto record = readRecord(*folder + "/" + id);
            if (!record) continue;
            // Said once: a message kept here already (a later change of its tags) is not told again.
            const bool told = ns::fileExists(*kept + "/" + id);
            (*record)["reason"] = ns::Value(reason);
            record->erase("attempts");
            std::string error;
            if (!writeRecord(*kept + "/" + id, *record, &error, folders_[static_cast<int>(Kind::LocalOnly)].descriptor,
                             told)) {
                // The update record stays (and is tried again) rather than going without a word.
                CVLog(kLogIMAPupdating, "Could not keep the record of message %s: %s", id.c_str(), error.c_str());
                continue;
            }
            if (!told)
                CVLogAlways("The tags of message %s stay on this computer: its server copy cannot carry them (%s)",
                            describe(message).c_str(), reason.c_str());
            if (unlinkRecord(*folder + "/" + id))
                countAwaitingUpdate_ = std::max<int64_t>(0, countAwaitingUpdate_.load() - 1);
        }
        refreshCountLocked(Kind::LocalOnly);
    });
}

void RemoteTagUpdateController::dequeueMessagesForRemoteUpdate(const MessageList& messages) {
    onRecords([&] { removeUpdateRecordsLocked(messages); });
}

void RemoteTagUpdateController::dequeueMessagesForRemoteUpdateSoon(const MessageList& messages) {
    if (messages.empty()) return;
    std::lock_guard guard(laterLock_);
    laterRemovals_.emplace_back(Kind::Update, messages);
}

void RemoteTagUpdateController::queueMessageForRemoteDeletion(const MessageRef& message, uint64_t remoteUid) {
    queueMessagesForRemoteDeletion({message}, remoteUid);
}

void RemoteTagUpdateController::queueMessagesForRemoteDeletion(const MessageList& messages, uint64_t remoteUid) {
    std::vector<std::pair<std::string, ns::Dictionary>> entries;
    for (const auto& message : messages) {
        const std::string id = libraryIDText(message);
        if (id.empty()) continue;
        const uint64_t uid = remoteUid != 0 ? remoteUid : objc::send<uint64_t>(message, "currentRemoteUid");
        objc::send(message, "addUidToPendingRemoteDeletions:", uid);
        CVLog(kLogIMAPupdating, "Message is being Queued for remoteDelete: %s UID: %" PRIu64, describe(message).c_str(),
              uid);
        auto mailbox = mailboxOf(message);
        ns::Value validity = mailbox ? mailbox->valueForKey("UIDVALIDITY") : ns::Value();
        if (validity.isNull()) validity = ns::Value("");
        entries.emplace_back(id, ns::Dictionary{{"action", ns::Value("delete")},
                                                {"remoteID", ns::Value(static_cast<int64_t>(uid))},
                                                {"storeURL", ns::Value(mailbox ? mailbox->URLString() : std::string())},
                                                {"uidValidity", validity}});
    }
    if (entries.empty()) return;
    // One step of the record queue for the whole list.
    onRecords([&] {
        const auto folder = folderLocked(Kind::Deletion);
        for (const auto& [id, entry] : entries) {
            std::string error = "no folder for deletion records (no Library folder or no library UUID yet)";
            if (!folder || !writeRecord(*folder + "/" + id, entry, &error))
                CVLog(kLogIMAPupdating, "Could not write the remote deletion record of message %s: %s", id.c_str(),
                      error.c_str());
        }
        refreshCountLocked(Kind::Deletion);
    });
}

void RemoteTagUpdateController::removeDeletionRecordsLocked(const MessageList& messages) {
    int64_t removed = 0;
    if (const auto folder = folderLocked(Kind::Deletion))
        for (const auto& message : messages) {
            const std::string id = libraryIDText(message);
            // Failures are of no consequence.
            if (!id.empty() && unlinkRecord(*folder + "/" + id)) ++removed;
        }
    countAwaitingDeletion_ = std::max<int64_t>(0, countAwaitingDeletion_.load() - removed);
}

void RemoteTagUpdateController::dequeueMessagesForRemoteDeletion(const MessageList& messages) {
    for (const auto& message : messages)
        if (message && objc::respondsToSelector(message, "clearPendingRemoteUidDeletions"))
            objc::send(message, "clearPendingRemoteUidDeletions");
    onRecords([&] { removeDeletionRecordsLocked(messages); });
}

void RemoteTagUpdateController::dequeueMessagesForRemoteDeletionSoon(const MessageList& messages) {
    if (messages.empty()) return;
    for (const auto& message : messages)
        if (message && objc::respondsToSelector(message, "clearPendingRemoteUidDeletions"))
            objc::send(message, "clearPendingRemoteUidDeletions");
    std::lock_guard guard(laterLock_);
    laterRemovals_.emplace_back(Kind::Deletion, messages);
}

void RemoteTagUpdateController::waitForRecords() {
    onRecords([] {});
}

std::optional<ns::Dictionary> RemoteTagUpdateController::deletionRecordOf(const MessageRef& message) {
    const std::string id = libraryIDText(message);
    if (id.empty()) return std::nullopt;
    return onRecords([&]() -> std::optional<ns::Dictionary> {
        const auto folder = folderLocked(Kind::Deletion);
        if (!folder) return std::nullopt;
        return readRecord(*folder + "/" + id);
    });
}

std::optional<ns::Dictionary> RemoteTagUpdateController::updateRecordOf(const MessageRef& message) {
    const std::string id = libraryIDText(message);
    if (id.empty()) return std::nullopt;
    return onRecords([&]() -> std::optional<ns::Dictionary> {
        const auto folder = folderLocked(Kind::Update);
        if (!folder) return std::nullopt;
        return readRecord(*folder + "/" + id);
    });
}

MessageList RemoteTagUpdateController::messagesOfFolder(Kind kind, ns::Dictionary* remoteIDs) {
    const auto listed = onRecords([&] {
        const auto folder = folderLocked(kind);
        return std::make_pair(folder.value_or(""),
                              folder ? ns::contentsOfDirectory(*folder) : std::vector<std::string>{});
    });
    const std::string& folder = listed.first;
    MessageList found;
    std::vector<std::string> gone;
    for (const std::string& name : listed.second) {
        const uint64_t id = isDecimal(name) ? std::strtoull(name.c_str(), nullptr, 10) : 0;
        MessageRef message = id ? environment_.messageWithLibraryID(id) : nullptr;
        if (!message) {
            gone.push_back(name);
            continue;
        }
        if (remoteIDs) {
            const auto record = onRecords([&] { return readRecord(folder + "/" + name); });
            if (record && record->count("remoteID")) (*remoteIDs)[name] = record->at("remoteID");
        }
        found.push_back(std::move(message));
    }
    if (!gone.empty())
        onRecords([&] {
            for (const std::string& name : gone) ns::removeItem(folder + "/" + name);
            refreshCountLocked(kind);
        });
    return found;
}

MessageList RemoteTagUpdateController::allQueuedMessagesForRemoteUpdate() {
    return messagesOfFolder(Kind::Update, nullptr);
}

MessageList RemoteTagUpdateController::allQueuedMessagesForRemoteDeletion() {
    ns::Dictionary remoteIDs;
    MessageList messages = messagesOfFolder(Kind::Deletion, &remoteIDs);
    for (const auto& message : messages) {
        auto uid = remoteIDs.find(libraryIDText(message));
        if (uid != remoteIDs.end() && uid->second.isInteger() && uid->second.asInteger() > 0)
            objc::send(message, "addUidToPendingRemoteDeletions:", static_cast<uint64_t>(uid->second.asInteger()));
    }
    return messages;
}

MessageList RemoteTagUpdateController::messagesToUpdateInMessages(const MessageList& messages) {
    return onRecords([&] {
        MessageList out;
        const auto folder = folderLocked(Kind::Update);
        if (!folder) return out;
        for (const auto& message : messages) {
            const std::string id = libraryIDText(message);
            if (!id.empty() && ns::fileExists(*folder + "/" + id)) out.push_back(message);
        }
        return out;
    });
}

bool RemoteTagUpdateController::hasMessagesAwaitingUpdate() {
    return onRecords([&] { return countLocked(Kind::Update) > 0 || countLocked(Kind::Deletion) > 0; });
}

void RemoteTagUpdateController::startRemoteUpdate() {
    if (countAwaitingUpdate_ == 0 && countAwaitingDeletion_ == 0) return;
    auto self = shared_from_this();
    remoteUpdateQueue_->async([self] { self->run(std::nullopt); });
}

void RemoteTagUpdateController::startRemoteUpdateForStores(const std::set<const objc::Object*>& stores) {
    if (countAwaitingUpdate_ == 0 && countAwaitingDeletion_ == 0) return;
    auto self = shared_from_this();
    remoteUpdateQueue_->async([self, stores] { self->run(stores); });
}

void RemoteTagUpdateController::run(const std::optional<std::set<const objc::Object*>>& only) {
    if (!enabled()) {
        CVLog(kLogIMAPupdating, "RemoteTagUpdateController disabled (%lld)", static_cast<long long>(disabledCount()));
        return;
    }
    // The records of messages whose tags stay here go with their messages.
    if (countLocalOnly_ > 0) messagesOfFolder(Kind::LocalOnly, nullptr);
    if (countGivenUp_ > 0) messagesOfFolder(Kind::GivenUp, nullptr);
    auto included = [&](const ObjectRef& store) { return !only || (store && only->count(store.get())); };
    for (const auto& [store, messages] : byStore(allQueuedMessagesForRemoteDeletion())) {
        if (!included(store)) continue;
        if (store && objc::respondsToSelector(store, "queueMessagesForRemoteDeletion:savePersistentRecord:") &&
            (!only || objc::respondsToSelector(store, "queueMessagesForRemoteDeletion:"))) {
            objc::send(store, "queueMessagesForRemoteDeletion:savePersistentRecord:", messages, false);
            // Old copies whose deletion waits (read back after a relaunch) need a run of their own.
            if (objc::respondsToSelector(store, "startRemoteTagUpdate")) objc::send(store, "startRemoteTagUpdate");
        } else
            dequeueMessagesForRemoteDeletion(messages);
    }
    for (const auto& [store, messages] : byStore(allQueuedMessagesForRemoteUpdate())) {
        if (!included(store)) continue;
        if (store && objc::respondsToSelector(store, "queueMessagesForRemoteTagUpdate:")) {
            objc::send(store, "queueMessagesForRemoteTagUpdate:", messages);
            if (objc::respondsToSelector(store, "startRemoteTagUpdate")) objc::send(store, "startRemoteTagUpdate");
        } else {
            dequeueMessagesForRemoteUpdate(messages);
        }
    }
}

bool RemoteTagUpdateController::enabled() const { return disabledCount() == 0; }

int64_t RemoteTagUpdateController::disabledCount() const {
    std::lock_guard guard(lock_);
    return disabledCount_;
}

void RemoteTagUpdateController::disableUpdates() {
    int64_t count = 0;
    {
        std::lock_guard guard(lock_);
        count = ++disabledCount_;
    }
    CVLog(kLogIMAPupdating, "RemoteTagUpdateController disabling (%lld)", static_cast<long long>(count));
}

void RemoteTagUpdateController::enableUpdates() {
    int64_t count = 0;
    {
        std::lock_guard guard(lock_);
        if (disabledCount_ > 0) --disabledCount_;
        count = disabledCount_;
    }
    CVLog(kLogIMAPupdating, "RemoteTagUpdateController enabling (%lld)", static_cast<long long>(count));
}

ns::Dictionary RemoteTagUpdateController::status() {
    return onRecords([&] {
        ns::Dictionary out{{"countAwaitingUpdate", ns::Value(countAwaitingUpdate_.load())},
                           {"countAwaitingDeletion", ns::Value(countAwaitingDeletion_.load())},
                           {"countLocalOnly", ns::Value(countLocalOnly_.load())},
                           {"countGivenUp", ns::Value(countGivenUp_.load())},
                           {"disabledCount", ns::Value(disabledCount())}};
        for (Kind kind : {Kind::Update, Kind::Deletion, Kind::LocalOnly, Kind::GivenUp}) {
            ns::Array records;
            const auto folder = folderLocked(kind);
            if (folder)
                for (const std::string& name : ns::contentsOfDirectory(*folder)) {
                    ns::Dictionary record = readRecord(*folder + "/" + name).value_or(ns::Dictionary{});
                    record["libraryID"] = ns::Value(name);
                    records.push_back(ns::Value(record));
                }
            out[kind == Kind::Update      ? "updates"
                : kind == Kind::Deletion  ? "deletions"
                : kind == Kind::LocalOnly ? "localOnly"
                                          : "givenUp"] = ns::Value(records);
            out[kind == Kind::Update      ? "updateFolder"
                : kind == Kind::Deletion  ? "deletionFolder"
                : kind == Kind::LocalOnly ? "localOnlyFolder"
                                          : "givenUpFolder"] = ns::Value(folder.value_or(""));
        }
        return out;
    });
}

void RemoteTagUpdateController::waitUntilIdle() {
    remoteUpdateQueue_->sync([] {});
}
