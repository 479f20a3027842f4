#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFLibraryLookups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "platform/foundation/DataBytes.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/FreedMemory.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryWorker.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Implementation.h"
#include "platform/spotlight/CSSearchableItem.h"

namespace mail {

namespace {

std::mutex gMFLibraryFilesLock;
MessageList gPending;
// The messages queued whose update has not run yet (gPending and those the file thread took), and
// the callers held until there are fewer (waitForRoomForUpdates); under gMFLibraryFilesLock.
size_t gWaiting = 0;
std::condition_variable gRoom;
size_t gMostWaiting = LibraryFiles::kMostWaitingUpdates;
double gLongestWait = LibraryFiles::kLongestWaitForRoom;
size_t gHeldCallers = 0;

// One queued update done (or dropped): a held caller may go on once few enough wait.
void updateDone() {
    std::lock_guard guard(gMFLibraryFilesLock);
    if (gWaiting > 0) --gWaiting;
    if (gWaiting <= gMostWaiting) gRoom.notify_all();
}

std::shared_ptr<ns::DispatchQueue> fileQueue() {
    static auto queue = ns::DispatchQueue::serial("com.apple.mail.library.fileUpdates");
    return queue;
}

// For tests of what an answer may rely on: with CORVANE_HOLD_FILE_UPDATES set, a run of the file
// updates waits until someone next waits for the file updates (as idle does), so that an answer
// given before then cannot have been helped by them.
std::mutex gHoldLock;
std::condition_variable gHoldWake;
uint64_t gFileUpdateWaits = 0;   // under gHoldLock
int gWaitingForFileUpdates = 0;  // under gHoldLock: a run scheduled during such a wait is not held

bool holdsFileUpdates() {
    static const bool held = [] {
        const char* set = std::getenv("CORVANE_HOLD_FILE_UPDATES");
        return set && *set;
    }();
    return held;
}

uint64_t fileUpdateWaitsSoFar() {
    std::lock_guard guard(gHoldLock);
    return gFileUpdateWaits;
}

void holdUntilWaitedFor(uint64_t waitsBefore) {
    if (!holdsFileUpdates()) return;
    std::unique_lock guard(gHoldLock);
    gHoldWake.wait(guard, [&] { return gFileUpdateWaits > waitsBefore || gWaitingForFileUpdates > 0; });
}

using objc::addClassMethod;
using objc::addMethod;

// The host's own property list of a message: its facts over whatever it is told to merge.
ns::Dictionary hostPropertyList(const MessageRef& message, const ns::Value& dateReceived,
                                const ns::Value& dateLastViewed, const std::string& remoteID,
                                const ns::Value& gmailLabels, int64_t flags, ns::Dictionary merge) {
    ns::Dictionary plist = std::move(merge);
    if (!dateReceived.isNull()) plist["date-received"] = dateReceived;
    if (!dateLastViewed.isNull()) plist["date-last-viewed"] = dateLastViewed;
    if (!remoteID.empty()) plist["remote-id"] = ns::Value(remoteID);
    if (!gmailLabels.isNull()) plist["X-Gmail-Labels"] = gmailLabels;
    plist["flags"] = ns::Value(flags);
    (void)message;
    return plist;
}

// The host's update of one file: its property list rebuilt from the message's facts (through the
// replaceable builder), written through the replaceable writer.
void updateFile(const MessageRef& message) {
    const std::string path = objc::send<std::string>(MFLibrary::cls(), "dataPathForMessage:", message);
    if (path.empty()) return;
    auto bytes = ns::readFile(ns::stagedContentPath(path));
    if (!bytes) return;
    auto parts = LibraryFiles::splitViews(*bytes);
    if (!parts) return;
    ns::Dictionary existing;
    if (auto plist = ns::propertyListFromData(parts->plist); plist && plist->isDictionary())
        existing = std::move(*plist->mutableDictionary());
    auto value = [&](const char* key) {
        auto it = existing.find(key);
        return it == existing.end() ? ns::Value() : it->second;
    };
    ns::Data plistData = objc::send<ns::Data>(
        MFLibrary::cls(),
        "plistDataForMessage:dateReceived:dateLastViewed:remoteID:gmailLabels:flags:mergeWithDictionary:", message,
        value("date-received"), value("date-last-viewed"), message->remoteID(), value("X-Gmail-Labels"),
        // The facts are read out of the file's list above; the list itself is handed on, not copied.
        static_cast<int64_t>(message->messageFlags() & 0xFFFFFFFFULL), std::move(existing));
    ns::Error* noError = nullptr;
    objc::send<bool>(MFLibrary::cls(), "writeEmlxFile:forMessage:withBodyData:plistData:error:", path, message,
                     ns::dataOf(parts->message), std::move(plistData), noError);
}

// The most files one flush covers: a bigger batch saves little more and keeps its files waiting.
constexpr size_t kFilesPerFlush = 4096;
// The fewest staged files handed to the committing thread at once: a flush costs about the same for
// a few files as for many.
constexpr size_t kFilesPerHandOff = 128;

// A part of the batch committed on a thread of its own while the file thread stages the next. The
// thread is a serial queue's worker, kept between parts (and for a while after): a new thread for
// every part would be made, given a stack and torn down again many times in a long run of changes.
class Committer {
public:
    Committer() = default;
    Committer(const Committer&) = delete;
    Committer& operator=(const Committer&) = delete;
    ~Committer() { wait(); }

    bool busy() const {
        if (!part_) return false;
        std::lock_guard guard(part_->lock);
        return !part_->done;
    }
    bool holds(const MCMessage* message) const { return messages_.count(message) != 0; }

    void start(ns::StagedReplacements files, std::set<const MCMessage*> messages) {
        wait();
        messages_ = std::move(messages);
        part_ = std::make_shared<Part>();
        auto staged = std::make_shared<ns::StagedReplacements>(std::move(files));
        queue()->async([staged, part = part_] {
            struct Done {
                Part& part;
                ~Done() {  // even when the commit throws: the file thread waits for it
                    {
                        std::lock_guard guard(part.lock);
                        part.done = true;
                    }
                    part.finished.notify_all();
                }
            } done{*part};
            staged->commit();
        });
    }

    void wait() {
        if (part_) {
            std::unique_lock guard(part_->lock);
            ns::waitForWork(guard, part_->finished, [&] { return part_->done; });
        }
        part_.reset();
        messages_.clear();
    }

private:
    struct Part {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;  // under lock
    };

    static std::shared_ptr<ns::DispatchQueue> queue() {
        static auto* queue =
            new std::shared_ptr<ns::DispatchQueue>(ns::DispatchQueue::serial("com.apple.mail.library.fileCommits"));
        return *queue;
    }

    std::shared_ptr<Part> part_;
    std::set<const MCMessage*> messages_;
};

// Once a burst of updates has been written and nothing more waits, what the burst freed (parsed
// files, staged contents, the plug-ins' records) goes back to the system: the allocator keeps freed
// memory in each of its arenas, and over a long session of bursts the host's resident memory grew
// with it. A hand-back walks every arena, and pages handed back are faulted in again when next
// used: so it waits until the file thread has been quiet for a while (a steady stream of changes,
// whose runs end between one message and the next, hands back nothing until it ends), or until
// someone waits for the file updates to be done.
constexpr double kQuietBeforeHandBack = 0.5;
std::atomic<uint64_t> gUpdateRuns{0};  // runs of the pending updates started
std::atomic<bool> gHandBackDue{false};
// One look at the file thread's quiet is queued at a time, however many runs end meanwhile: a
// timer per run would wake the timer's thread and a worker for every change of a steady stream.
std::mutex gQuietCheckLock;
bool gQuietCheckQueued = false;  // under gQuietCheckLock

void handBackFreedMemory() {
    if (gHandBackDue.exchange(false)) ns::handBackFreedMemory();
}

// Hands back once no run has started since `run` for kQuietBeforeHandBack; while runs go on, looks
// again as long after the last look.
void checkQuietAfter(uint64_t run) {
    ns::DispatchQueue::global(ns::DispatchPriority::Background)->after(kQuietBeforeHandBack, [run] {
        {
            std::lock_guard guard(gQuietCheckLock);
            const uint64_t now = gUpdateRuns.load();
            if (now != run && gHandBackDue.load()) {
                checkQuietAfter(now);
                return;
            }
            gQuietCheckQueued = false;
        }
        if (gUpdateRuns.load() == run) handBackFreedMemory();
    });
}

void handBackWhenQuiet() {
    {
        std::lock_guard guard(gMFLibraryFilesLock);
        if (!gPending.empty()) return;
    }
    gHandBackDue = true;
    std::lock_guard guard(gQuietCheckLock);
    if (std::exchange(gQuietCheckQueued, true)) return;  // the queued look sees this run
    checkQuietAfter(gUpdateRuns.load());
}

// For tests of a file another writer replaces while an update of it waits in the batch: with
// CORVANE_HOLD_FILE_COMMIT naming a file, each commit of the file thread's batch waits while that
// file is there, after making "<file>.reached" (the test's sign that the files are staged).
void holdCommitWhileAsked() {
    static const char* const marker = std::getenv("CORVANE_HOLD_FILE_COMMIT");
    if (!marker || !*marker || !ns::fileExists(marker)) return;
    ns::writeFileAtomically(std::string(marker) + ".reached", "");
    while (ns::fileExists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// The pending updates, and those queued while they run, as batches of files made durable together:
// each batch's files are written, flushed at once and then renamed into place (ns::ReplaceBatch), so
// a message's file is still old-and-whole or new-and-whole after a crash. A message updated twice
// starts a new batch, so every step of an update reads the file as the previous batch left it.
// While one part of the batch commits (its flush waits on the disk), the next is staged: a part is
// handed off once the previous one is in place, and a message of the part still committing waits
// for it. Everything is in place, and its callbacks have run, when this returns.
void runPendingUpdates() {
    ++gUpdateRuns;
    ns::ReplaceBatch batch;
    Committer committer;
    std::set<const MCMessage*> inBatch;
    for (;;) {
        MessageList pending;
        {
            std::lock_guard guard(gMFLibraryFilesLock);
            pending.swap(gPending);
        }
        if (pending.empty()) break;
        for (const auto& message : pending) {
            const MCMessage* key = message.get();
            if (committer.holds(key)) committer.wait();
            if (inBatch.count(key) || batch.stagedCount() >= kFilesPerFlush) {
                holdCommitWhileAsked();
                batch.commit();
                inBatch.clear();
            } else if (batch.stagedCount() >= kFilesPerHandOff && !committer.busy()) {
                committer.start(batch.takeStaged(), std::exchange(inBatch, {}));
            }
            inBatch.insert(key);
            struct Done {
                ~Done() { updateDone(); }
            } done;
            MFLibraryLookups::DataPathOnce onePath;
            objc::send(MFLibrary::cls(), "updateFileForMessage:", message);
        }
    }
    // The rest commits while the part handed off last may still be committing: their messages
    // differ, and each flushes its own files before its renames.
    if (batch.stagedCount() > 0) holdCommitWhileAsked();
    batch.commit();
    committer.wait();
    handBackWhenQuiet();
}

// A file's bytes are put together in a buffer the thread keeps: a fresh one the size of the file
// for every write is an allocation and a free of that size each time.
constexpr size_t kKeptFileBuffer = 1024 * 1024;

std::string& fileBuffer() {
    thread_local std::string bytes;
    ns::emptyKeptBuffer(bytes, kKeptFileBuffer);
    return bytes;
}

bool writePersisted(const ns::Data& mime, const std::string& path, const ns::Value& plist, ns::Error* error) {
    static const ns::Value kEmptyList{ns::Dictionary{}};
    const ns::Value& list = plist.isDictionary() ? plist : kEmptyList;
    // The property list is written straight after the message (nothing when it has no form).
    std::string& bytes = fileBuffer();
    LibraryFiles::appendEmlxBytes(bytes, ns::textOf(mime), {});
    ns::appendXMLPropertyList(list, bytes);
    return replaceFileKeepingAttributes(path, bytes, error);
}

spotlight::SearchableItemRef searchableItem(MFLibraryMessage* self) {
    auto attributes = std::make_shared<spotlight::CSSearchableItemAttributeSet>();
    MessageRef message = std::dynamic_pointer_cast<MCMessage>(self->shared_from_this());
    attributes->setContentURL(objc::send<std::string>(MFLibrary::cls(), "dataPathForMessage:", message));
    attributes->setAttribute("kMDItemSubject", ns::Value(self->subject()));
    return std::make_shared<spotlight::CSSearchableItem>(std::to_string(self->libraryID()), attributes);
}

void registerOnce() {
    objc::Class library = MFLibrary::cls();
    objc::Class libraryMessage = MFLibraryMessage::cls();
    addClassMethod(library,
                   "plistDataForMessage:dateReceived:dateLastViewed:remoteID:gmailLabels:flags:mergeWithDictionary:",
                   [](objc::Class, MessageRef m, ns::Value received, ns::Value viewed, std::string remoteID,
                      ns::Value labels, int64_t flags, ns::Dictionary merge) {
                       return ns::dataFromPropertyList(
                           ns::Value(hostPropertyList(m, received, viewed, remoteID, labels, flags, std::move(merge))));
                   });
    addClassMethod(library,
                   "propertyListForMessage:dateReceived:dateLastViewed:remoteID:gmailLabels:flags:mergeWithDictionary:",
                   [](objc::Class, MessageRef m, ns::Value received, ns::Value viewed, std::string remoteID,
                      ns::Value labels, int64_t flags, ns::Dictionary merge) {
                       requireHostOS("propertyListForMessage:…", 12);
                       return hostPropertyList(m, received, viewed, remoteID, labels, flags, std::move(merge));
                   });
    // The host writes the whole file at the path it is given (the plug-in hands it a temporary one).
    addClassMethod(library, "writeEmlxFile:forMessage:withBodyData:plistData:error:",
                   [](objc::Class, std::string path, MessageRef, ns::Data body, ns::Data plist, ns::Error* error) {
                       std::string& bytes = fileBuffer();
                       LibraryFiles::appendEmlxBytes(bytes, ns::textOf(body), ns::textOf(plist));
                       const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                       if (fd < 0) return ns::setError(error, "MFLibrary", errno, path + ": " + std::strerror(errno));
                       size_t done = 0;
                       while (done < bytes.size()) {
                           const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                           if (n < 0 && errno == EINTR) continue;
                           if (n <= 0) {
                               const int code = errno;
                               ::close(fd);
                               return ns::setError(error, "MFLibrary", code, path + ": " + std::strerror(code));
                           }
                           done += static_cast<size_t>(n);
                       }
                       return ::close(fd) == 0 ||
                              ns::setError(error, "MFLibrary", errno, path + ": " + std::strerror(errno));
                   });
    addClassMethod(library, "updateFileForMessage:", [](objc::Class, MessageRef m) { updateFile(m); });
    addClassMethod(library, "_addMessagesNeedingEmlxUpdate:", [](objc::Class, MessageList messages) {
        std::lock_guard guard(gMFLibraryFilesLock);
        for (auto& m : messages)
            if (std::dynamic_pointer_cast<MFLibraryMessage>(m)) {
                gPending.push_back(m);
                ++gWaiting;
            }
    });
    addClassMethod(library, "scheduleMessageFileUpdate", [](objc::Class) {
        const uint64_t waitsBefore = holdsFileUpdates() ? fileUpdateWaitsSoFar() : 0;
        fileQueue()->async([waitsBefore] {
            holdUntilWaitedFor(waitsBefore);
            runPendingUpdates();
            // What the updates gathered on the thread (a tag id read back from a
            // file, queued for the database) would otherwise wait for its end.
            LibraryWorker::operationEnded();
        });
    });
    addClassMethod(library, "_mergeRestoreMessageLibraryIDsToUpdate:", [](objc::Class, std::vector<uint64_t>) {});
    addClassMethod(library,
                   "setData:forMessage:isPartial:hasCompleteText:", [](objc::Class, ns::Data, MessageRef, bool, bool) {
                       requireHostOS("setData:forMessage:isPartial:hasCompleteText:", 12);
                   });
    addClassMethod(library, "sendSearchableItemsToCoreSpotlight:", [](objc::Class, spotlight::SearchableItems items) {
        spotlight::SearchableIndex::indexSearchableItems(items);
    });

    addMethod(libraryMessage, "searchableItemWithHTML:includingText:", [](MFLibraryMessage* self, std::string, bool) {
        requireHostOS("searchableItemWithHTML:includingText:", 0, 11);
        return searchableItem(self);
    });
    addMethod(libraryMessage, "searchableItemWithHTML:parsedMessage:updatableAttributesOnly:",
              [](MFLibraryMessage* self, std::string, ns::Value, bool) {
                  requireHostOS("searchableItemWithHTML:parsedMessage:updatableAttributesOnly:", 12, 12);
                  return searchableItem(self);
              });
    addMethod(libraryMessage, "searchableItemWithHTML:messageBody:updatableAttributesOnly:",
              [](MFLibraryMessage* self, std::string, ns::Value, bool) {
                  requireHostOS("searchableItemWithHTML:messageBody:updatableAttributesOnly:", 13);
                  return searchableItem(self);
              });

    objc::Class persistence = objc::ClassBuilder("MFFileSystemPersistenceManager", "NSObject").registerClass();
    addClassMethod(persistence, "writeMimeData:toURL:isPart:propertyList:outError:",
                   [](objc::Class, ns::Data mime, std::string path, bool, ns::Value plist, ns::Error* error) {
                       requireHostOS("writeMimeData:toURL:isPart:propertyList:outError:", 12, 12);
                       return writePersisted(mime, path, plist, error);
                   });
    addClassMethod(persistence, "writeMimeData:toURL:isPart:propertyList:compress:outError:",
                   [](objc::Class, ns::Data mime, std::string path, bool, ns::Value plist, bool, ns::Error* error) {
                       requireHostOS("writeMimeData:toURL:isPart:propertyList:compress:outError:", 13);
                       return writePersisted(mime, path, plist, error);
                   });
}

}  // namespace

void LibraryFiles::registerClasses() {
    static std::once_flag once;
    std::call_once(once, registerOnce);
}

std::string LibraryFiles::emlxBytes(std::string_view message, std::string_view plist) {
    std::string bytes;
    appendEmlxBytes(bytes, message, plist);
    return bytes;
}

void LibraryFiles::appendEmlxBytes(std::string& out, std::string_view message, std::string_view plist) {
    char count[24];
    const int length = std::snprintf(count, sizeof count, "%zu\n", message.size());
    out.reserve(out.size() + static_cast<size_t>(length) + message.size() + plist.size());
    out.append(count, static_cast<size_t>(length));
    out.append(message);
    out.append(plist);
}

std::optional<EmlxParts> LibraryFiles::split(std::string_view bytes) {
    auto views = splitViews(bytes);
    if (!views) return std::nullopt;
    return EmlxParts{std::string(views->message), std::string(views->plist)};
}

std::optional<EmlxPartViews> LibraryFiles::splitViews(std::string_view bytes) {
    const size_t newline = bytes.substr(0, 21).find('\n');
    if (newline == std::string_view::npos || newline == 0) return std::nullopt;
    uint64_t length = 0;
    for (size_t i = 0; i < newline; ++i) {
        const char c = bytes[i];
        if (c < '0' || c > '9') return std::nullopt;
        if (length > (UINT64_MAX - 9) / 10) return std::nullopt;
        length = length * 10 + static_cast<uint64_t>(c - '0');
    }
    const size_t start = newline + 1;
    if (length > bytes.size() - start) return std::nullopt;
    return EmlxPartViews{bytes.substr(start, length), bytes.substr(start + length)};
}

void LibraryFiles::waitForFileUpdates() {
    {
        std::lock_guard guard(gHoldLock);
        ++gFileUpdateWaits;
        ++gWaitingForFileUpdates;
    }
    gHoldWake.notify_all();
    fileQueue()->waitUntilIdle();
    {
        std::lock_guard guard(gHoldLock);
        --gWaitingForFileUpdates;
    }
    handBackFreedMemory();
}

void LibraryFiles::performOnFileThread(const std::function<void()>& fn) { fileQueue()->sync(fn); }

void LibraryFiles::postOnFileThread(std::function<void()> fn) { fileQueue()->async(std::move(fn)); }

void LibraryFiles::reset() {
    waitForFileUpdates();
    std::lock_guard guard(gMFLibraryFilesLock);
    gPending.clear();
    gWaiting = 0;
    gMostWaiting = kMostWaitingUpdates;
    gLongestWait = kLongestWaitForRoom;
    gRoom.notify_all();
}

void LibraryFiles::waitForRoomForUpdates() {
    if (ns::Thread::isMainThread() || fileQueue()->isCurrent()) return;
    std::unique_lock guard(gMFLibraryFilesLock);
    if (gWaiting <= gMostWaiting) return;
    ++gHeldCallers;
    gRoom.wait_for(guard, std::chrono::duration<double>(gLongestWait), [] { return gWaiting <= gMostWaiting; });
    --gHeldCallers;
}

void LibraryFiles::setRoomForUpdates(size_t mostWaiting, double longestWait) {
    std::lock_guard guard(gMFLibraryFilesLock);
    gMostWaiting = mostWaiting;
    gLongestWait = longestWait;
    gRoom.notify_all();
}

size_t LibraryFiles::callersWaitingForRoom() {
    std::lock_guard guard(gMFLibraryFilesLock);
    return gHeldCallers;
}

bool replaceFileKeepingAttributes(const std::string& path, std::string_view bytes, ns::Error* error) {
    ns::Error failure;
    // On the file thread the update's batch puts it in place (runPendingUpdates).
    if (ns::replaceFile(path, bytes, {.keepAttributes = true, .joinBatch = true, .temporaryInfix = ".new"}, &failure))
        return true;
    return ns::setError(error, "MFFileSystemPersistenceManager", failure.code, failure.message);
}

}  // namespace mail
