// The tag property list of message files: every write of a message file passes through here, so
// the file keeps the message's tags under "corvane" whatever the host writes it for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/foundation/DataBytes.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryFiles.h"
#include "src/foundation/CVHeaderBlock.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/settings/CVKeptDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVMessageFileServices.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/MFLibrary_CV.h"

namespace {

using mail::MessageRef;

constexpr const char* kPlistBuilderArgs = "dateReceived:dateLastViewed:remoteID:gmailLabels:flags:mergeWithDictionary:";

bool isKindOf(const MessageRef& message, const char* className) {
    objc::Class cls = CVclassFromName(className);
    return message && cls && objc::class_isSubclassOf(objc::object_getClass(message.get()), cls);
}

bool hasPrefixLongerThan(const std::string& key, const std::string& prefix) {
    return key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
}

CorvaneDataRef mfLibraryEmlxFilesRecordOf(const MessageRef& message) {
    if (!message || !objc::respondsToSelector(message, "corvaneData")) return nullptr;
    return objc::send<CorvaneDataRef>(message, "corvaneData");
}

std::string mfLibraryEmlxFilesDescribe(const MessageRef& message) {
    return message ? objc::send<std::string>(message, "description") : "(null)";
}

// The given dictionary is changed and handed on, not copied.
ns::Dictionary mergeWithDictionary(ns::Dictionary merged, const MessageRef& message) {
    std::erase_if(merged, [](const auto& entry) { return entry.first.compare(0, 7, "corvane") == 0; });
    ns::Dictionary form;
    if (auto record = mfLibraryEmlxFilesRecordOf(message)) form = record->plistRepresentation();
    merged["corvane"] = ns::Value(std::move(form));
    return merged;
}

// The property list the writer puts into a library message's file: the host's keys, the record's
// form under "corvane" (the older per-value keys dropped), its Gmail id and the remote id.
ns::Dictionary libraryPlist(const ns::Data& hostPlist, const MessageRef& message, const CorvaneDataRef& record) {
    ns::Dictionary dictionary;
    if (auto parsed = ns::propertyListFromData(hostPlist); parsed && parsed->isDictionary()) {
        dictionary = std::move(*parsed->mutableDictionary());
        std::erase_if(dictionary, [](const auto& entry) { return hasPrefixLongerThan(entry.first, "corvane"); });
    }
    if (record) {
        ns::Dictionary form = record->plistRepresentation();
        // An empty form of a tagged record means it could not be made; what the file had stays.
        if (!form.empty() || !record->hasTagData() || !dictionary.count("corvane")) {
            if (form.empty() && record->hasTagData())
                CVLogAlways("Cannot generate plistRepresentation from CorvaneData: %s", record->description().c_str());
            else
                dictionary["corvane"] = ns::Value(std::move(form));
        }
        if (record->gmailMsgID() != 0)
            dictionary["gmailMessageID"] = ns::Value(static_cast<int64_t>(record->gmailMsgID()));
    } else if (!dictionary.count("corvane")) {
        dictionary["corvane"] = ns::Value(ns::Dictionary{});
    }
    const std::string remoteID = message->remoteID();
    if (!remoteID.empty()) dictionary["remote-id"] = ns::Value(remoteID);
    return dictionary;
}

// The bytes of the file the writer last had put in place within an update's scope (see
// CVWrittenMessageFileScope).
struct WrittenFile {
    int scopes = 0;
    std::string staged;  // empty: nothing known
    std::string bytes;
};
thread_local WrittenFile tWritten;

// The bytes' buffer is kept for the next file, unless a very large one made it large.
constexpr size_t kKeptWrittenBuffer = 1024 * 1024;

void forgetWritten() {
    tWritten.staged.clear();
    ns::emptyKeptBuffer(tWritten.bytes, kKeptWrittenBuffer);
}

// The host's writer puts the count line, the message and the property list into the file: its
// bytes are kept before the body and the list go to the writer (they are handed on, not copied),
// and known to the update (noteWritten) once the file has taken its place.
void keepWritten(const ns::Data& body, const ns::Data& plist) {
    if (tWritten.scopes == 0) return;
    // Into the buffer kept from the last file: one of a file's size is not made afresh per write.
    tWritten.bytes.clear();
    mail::LibraryFiles::appendEmlxBytes(tWritten.bytes, ns::textOf(body), ns::textOf(plist));
}

void noteWritten(const std::string& path) {
    if (tWritten.scopes == 0) return;
    const std::string staged = ns::stagedContentPath(path);
    // A file put in place at once may be replaced by any writer: it is read again when needed.
    if (staged == path) return forgetWritten();
    tWritten.staged = staged;
}

// The property-list bytes of a message file's bytes, where the file's own reading below would find
// them without complaint; nullopt leaves it to that reading (and its log lines).
std::optional<ns::Data> plistTail(std::string_view bytes) {
    constexpr size_t kHead = 11;
    if (bytes.size() < kHead) return std::nullopt;
    int64_t count = 0;
    for (size_t i = 0; i < kHead && bytes[i] >= '0' && bytes[i] <= '9'; ++i) count = count * 10 + (bytes[i] - '0');
    const size_t newline = bytes.substr(0, kHead).find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    const int64_t start = static_cast<int64_t>(newline) + 1 + count;
    if (start > static_cast<int64_t>(bytes.size())) return std::nullopt;
    const std::string_view tail = bytes.substr(static_cast<size_t>(start));
    return ns::dataOf(tail);
}

bool traceSubject(const MessageRef& message) {
    const std::string prefix = CVKeptStringForKey("subjectTracePrefix");
    return !prefix.empty() && message->subject().compare(0, prefix.size(), prefix) == 0;
}

std::optional<ns::Data> plistDataFromEmlxFile(const std::string& pathArgument, const MessageRef& message);

bool writeEmlxFile(const std::string& path, const MessageRef& message, ns::Data body, ns::Data hostPlist,
                   const CorvaneDataRef& record, ns::Error* error) {
    if (!message) return ns::setError(error, "MFLibrary_CV", EINVAL, "no message for " + path);
    // Taken before the record's tags are read for the property list.
    const uint64_t changeCount = record ? record->fileChangeCount() : 0;
    const uint64_t tagCount = record ? record->tagChangeCount() : 0;
    const bool committedAtStart = !record || CVDBCore::fileMayTakeTagsOf(*record);
    // Whether the record's tags went into the file (not those the file had).
    bool recordWritten = true;
    CVLog("logFileUpdating", "%s (%s) bodyDataLength: %ld", mfLibraryEmlxFilesDescribe(message).c_str(), path.c_str(),
          static_cast<long>(body.size()));

    // The tag id comes from the header block, when the record has none worth keeping; a message of
    // headers only is all header block.
    const std::string_view bodyText = ns::textOf(body);
    const std::size_t headerEnd = CVHeaderBlockEnd(bodyText).value_or(bodyText.size());
    if (record && record->corvaneID().value_or("").size() < 10 && CVHeaderLinesEnd(bodyText, headerEnd) > 0)
        record->setCorvaneIDFromHeaderData(ns::dataOf(bodyText.substr(0, headerEnd)));

    // The file's time stamp: where the file's attribute update follows the write, that update
    // writes it, beside the attributes it writes anyway and off the writer's thread; otherwise it is
    // written here. The new file takes the replaced one's attributes, so either way it keeps it.
    auto services = CVMessageFileServicesSlot().get();
    const bool stampWithUpdate = services->setFileTimeStamp && services->updateSpotlightForMessageFile;
    if (services->setFileTimeStamp && !stampWithUpdate) services->setFileTimeStamp(path);

    ns::Data plistData = std::move(hostPlist);
    ns::Dictionary written;  // what the Spotlight update reads
    if (isKindOf(message, "MCOutgoingMessage") || isKindOf(message, "MFPOPMessage") ||
        isKindOf(message, "IMAPMessage") || isKindOf(message, "MFRecoveredMessage")) {
        if (auto parsed = ns::propertyListFromData(plistData); parsed && parsed->isDictionary())
            written = parsed->asDictionary();
        // A file named "<id>.emlx" is the library's own; "<id>.partial.emlx" and the like are not.
        const std::string stem = ns::deletingPathExtension(ns::lastPathComponent(path));
        if (record && ns::pathExtension(stem).empty())
            if (auto controller = CVDBController::sharedInstance()) CVDBCore::saveTagData(*controller, record);
    } else if (isKindOf(message, "MFLibraryMessage")) {
        written = libraryPlist(plistData, message, record);
        // Tags not committed yet never reach the file: a kill before their commit would leave the
        // file ahead of its row. It keeps the tags it has until the save's own update; a change
        // made while the form was read counts (setters change and count under the record's lock).
        if (record && (!committedAtStart || record->tagChangeCount() != tagCount)) {
            recordWritten = false;
            if (ns::fileExists(ns::stagedContentPath(path))) {
                const auto before = plistDataFromEmlxFile(path, message);
                const auto parsed = before ? ns::propertyListFromData(*before) : std::nullopt;
                if (parsed && parsed->isDictionary() && parsed->asDictionary().count("corvane"))
                    written["corvane"] = parsed->asDictionary().at("corvane");
                else
                    written.erase("corvane");
            }
        }
        ns::Error serializeError;
        // Written from where it is: the list moves into the value the writer takes and back.
        ns::Value held(std::move(written));
        plistData = ns::dataFromPropertyList(held);
        written = std::move(*held.mutableDictionary());
        if (plistData.empty())
            CVLogAlways("Error serializing plist data for file: %s \n error: %s, data: %s", path.c_str(),
                        serializeError.message.c_str(), ns::Value(written).description().c_str());
    }

    // The host writes a temporary file beside the message file, which then replaces it in one
    // rename: the message has a complete file at every moment. The new file takes the replaced
    // file's mode and extended attributes (its time stamp among them), which a file written afresh
    // would not have; no attribute update runs between their copy and the rename. When the rename
    // fails the temporary file is removed, the old file stays and the write reports NO, so the
    // pending file change is kept for the next update. On the host's file thread the replacement
    // waits for the commit of the thread's batch of files, which flushes them all at once.
    // The attribute update of the written file is made as the new file takes its place, where it
    // can be: the new file then gets its final attributes at once instead of the old file's, which
    // the update would read back and write again.
    const std::string temp = ns::deletingPathExtension(path) + ".CVtemp";
    const auto finalAttributes = services->finalAttributesForMessageFile
                                     ? services->finalAttributesForMessageFile(written, message, path, stampWithUpdate)
                                     : nullptr;
    bool result = false;
    forgetWritten();
    {
        std::lock_guard guard(cvhooks::messageLock(message.get()));
        keepWritten(body, plistData);
        result =
            objc::send<bool>(mail::MFLibrary::cls(), "CVwriteEmlxFile:forMessage:withBodyData:plistData:error:", temp,
                             message, std::move(body), std::move(plistData), error);
        // A write that failed part way (no space) leaves nothing of it beside the message file.
        if (!result) ::unlink(temp.c_str());
        ns::Error failure;
        if (result && !ns::replaceFileWithTemporary(temp, path,
                                                    {.keepAttributes = true,
                                                     .finalAttributes = finalAttributes,
                                                     .joinBatch = true,
                                                     .temporaryInfix = ".new"},
                                                    &failure)) {
            CVLogAlways("Could not replace message file %s with %s: %s", path.c_str(), temp.c_str(),
                        failure.message.c_str());
            result = ns::setError(error, "MFLibrary_CV", failure.code,
                                  "cannot replace " + path + ": " + std::strerror(static_cast<int>(failure.code)));
        }
        if (result)
            noteWritten(path);
        else
            forgetWritten();
    }

    if (traceSubject(message) || (record && record->shouldTrace())) {
        CVLogAlways("[CVTrace] writeEmlx libraryID %ld GmailID: %lld CVID %s \n\t\t\toPath: %s\n\t\tTagData:%s",
                    static_cast<long>(record ? record->libraryID() : 0),
                    static_cast<long long>(record ? record->gmailMsgID() : 0),
                    record ? record->corvaneID().value_or("(null)").c_str() : "(null)", path.c_str(),
                    record ? record->jsonRepresentationForSaveFormat(0).value_or("").c_str() : "");
    }

    // A record still without a tag id takes the one of the file just written (which may still wait
    // in the writing thread's batch). A file that yields none (a message without headers) changes
    // nothing: saving would write the file again, and again.
    if (auto current = mfLibraryEmlxFilesRecordOf(message); current && !current->corvaneID()) {
        auto fresh = CorvaneData::fromEmlxFileAtPath(ns::stagedContentPath(path));
        if (fresh && !fresh->corvaneID().value_or("").empty()) {
            current->setCorvaneID(fresh->corvaneID());
            current->saveLocallyForReason("CorvaneID");
        }
    }

    if (!finalAttributes && services->updateSpotlightForMessageFile)
        services->updateSpotlightForMessageFile(written, message, path, stampWithUpdate);

    if (record && result && recordWritten) {
        record->removeSaveToFileUnlessChangedSince(changeCount);
        // A file left waiting in the thread's batch may yet fail to take its place: then the change
        // stays pending.
        ns::whenReplaced(path, [record](bool replaced) {
            if (!replaced) record->addInternalFlag(kCVInternalFlag_saveToFile);
        });
    }
    return result;
}

void logReadError(const char* what, const std::string& path, const MessageRef& message) {
    CVLogAlways("[Corvane] error reading cache file (%s)\n\t\tFile: %s\n\t\tMessage: %s", what, path.c_str(),
                mfLibraryEmlxFilesDescribe(message).c_str());
}

// The raw property-list bytes after the message in a message file. The count line is at most 10
// digits, and every offset is checked against the file's size before anything is read.
std::optional<ns::Data> plistDataFromEmlxFile(const std::string& pathArgument, const MessageRef& message) {
    const bool library = isKindOf(message, "MFLibraryMessage");
    if (!library && !isKindOf(message, "MFRecoveredMessage")) return std::nullopt;
    objc::Class host = mail::MFLibrary::cls();
    std::string path = library ? objc::send<std::string>(host, "dataPathForMessage:", message) : pathArgument;
    // A new file still waiting in the writing thread's batch is the one to read.
    if (!path.empty()) path = ns::stagedContentPath(path);
    if (const std::string* written = path.empty() ? nullptr : CVWrittenMessageFileBytes(path))
        if (auto tail = plistTail(*written)) return tail;
    int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (int64_t type = 1; fd < 0 && type <= 2; ++type) {
        path = objc::send<std::string>(host, "_dataPathForMessage:type:", message, type);
        if (!path.empty()) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    char head[11];
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) {
        logReadError("can't read plist offset", pathArgument, message);
        return std::nullopt;
    }
    int64_t count = 0;
    size_t i = 0;
    for (; i < sizeof head && head[i] >= '0' && head[i] <= '9'; ++i) count = count * 10 + (head[i] - '0');
    const void* newline = std::memchr(head, '\n', sizeof head);
    if (!newline) {
        logReadError("plist offset too large", pathArgument, message);
        return std::nullopt;
    }
    const int64_t start = static_cast<int64_t>(static_cast<const char*>(newline) - head) + 1 + count;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0 || start > static_cast<int64_t>(size)) {
        logReadError(
            CVStringWithFormat("plist offset is beyond file size: %lld", static_cast<long long>(start)).c_str(),
            pathArgument, message);
        return std::nullopt;
    }
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) != static_cast<off_t>(start)) {
        logReadError(CVStringWithFormat("can't seek plist: %lld", static_cast<long long>(start)).c_str(), pathArgument,
                     message);
        return std::nullopt;
    }
    const int64_t length = static_cast<int64_t>(size) - start;
    ns::Data bytes(static_cast<size_t>(length));
    int64_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, bytes.data() + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    if (done != length) {
        logReadError(CVStringWithFormat("plist data length inconsistent: %lld", static_cast<long long>(length)).c_str(),
                     pathArgument, message);
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

CVWrittenMessageFileScope::CVWrittenMessageFileScope() {
    ++tWritten.scopes;
    forgetWritten();
}

CVWrittenMessageFileScope::~CVWrittenMessageFileScope() {
    --tWritten.scopes;
    forgetWritten();
}

const std::string* CVWrittenMessageFileBytes(const std::string& stagedPath) {
    if (tWritten.scopes == 0 || tWritten.staged.empty() || tWritten.staged != stagedPath) return nullptr;
    return &tWritten.bytes;
}

void CVForgetWrittenMessageFile() { forgetWritten(); }

void CVAddEmlxFileMethods(objc::ClassBuilder& builder) {
    builder
        .classMethod(std::string("CVplistDataForMessage:") + kPlistBuilderArgs,
                     [](objc::Class self, MessageRef m, ns::Value received, ns::Value viewed, std::string remoteID,
                        ns::Value labels, int64_t flags, ns::Dictionary merge) {
                         // Each value is handed on rather than copied.
                         auto merged = objc::send<ns::Dictionary>(
                             self, "_CV_mergeWithDictionary:forMessage:", std::move(merge), m);
                         return objc::send<ns::Data>(self, std::string("CVplistDataForMessage:") + kPlistBuilderArgs, m,
                                                     std::move(received), std::move(viewed), std::move(remoteID),
                                                     std::move(labels), flags, std::move(merged));
                     })
        .classMethod(std::string("CVpropertyListForMessage:") + kPlistBuilderArgs,
                     [](objc::Class self, MessageRef m, ns::Value received, ns::Value viewed, std::string remoteID,
                        ns::Value labels, int64_t flags, ns::Dictionary merge) {
                         auto merged = objc::send<ns::Dictionary>(
                             self, "_CV_mergeWithDictionary:forMessage:", std::move(merge), m);
                         return objc::send<ns::Dictionary>(
                             self, std::string("CVpropertyListForMessage:") + kPlistBuilderArgs, m, std::move(received),
                             std::move(viewed), std::move(remoteID), std::move(labels), flags, std::move(merged));
                     })
        .classMethod(
            "_CV_mergeWithDictionary:forMessage:",
            [](objc::Class, ns::Dictionary given, MessageRef m) { return mergeWithDictionary(std::move(given), m); })
        .classMethod(
            "CVwriteEmlxFile:forMessage:withBodyData:plistData:error:",
            [](objc::Class self, std::string path, MessageRef m, ns::Data body, ns::Data plist, ns::Error* error) {
                return objc::send<bool>(
                    self, "writeEmlxFile:forMessage:withBodyData:plistData:corvaneData:error:", std::move(path), m,
                    std::move(body), std::move(plist), mfLibraryEmlxFilesRecordOf(m), error);
            })
        .classMethod(
            "writeEmlxFile:forMessage:withBodyData:plistData:corvaneData:error:",
            [](objc::Class, std::string path, MessageRef m, ns::Data body, ns::Data plist, CorvaneDataRef record,
               ns::Error* error) { return writeEmlxFile(path, m, std::move(body), std::move(plist), record, error); })
        .classMethod("_CVplistDataFromEmlxFile:forMessage:",
                     [](objc::Class, std::string path, MessageRef m) { return plistDataFromEmlxFile(path, m); });
}
