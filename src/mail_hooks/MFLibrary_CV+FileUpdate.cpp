// Message files after a tag change: the host updates a changed message's file (and, through the
// writer, its "corvane" property list); for records with a pending file change the header block is
// then rewritten with the tag header family, keeping the property list the host just wrote.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "platform/foundation/Color.h"
#include "platform/foundation/DataBytes.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MFLibrary.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/spotlight/CSSearchableItem.h"
#include "src/mail_hooks/MCMessage_CV.h"
#include "src/foundation/CVHeaderBlock.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary+Loading.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVFileTagReread.h"
#include "src/mail_hooks/CVPendingFileUpdates.h"
#include "src/mail_hooks/MFLibraryMessage_CV.h"
#include "src/mail_hooks/MFLibrary_CV.h"

namespace {

using mail::MessageRef;

constexpr size_t kValidityProbe = 1020;

std::string mfLibraryFileUpdateDescribe(const MessageRef& message) {
    return message ? objc::send<std::string>(message, "description") : "(null)";
}

void hostUpdate(objc::Class self, const MessageRef& message) { objc::send(self, "CVupdateFileForMessage:", message); }

// The message's file, as the host's searchable item of the message names it.
spotlight::SearchableItemRef searchableItemOf(const MessageRef& message) {
    const int64_t os = CV_OSVersion();
    const char* selector = os >= 13   ? "searchableItemWithHTML:messageBody:updatableAttributesOnly:"
                           : os == 12 ? "searchableItemWithHTML:parsedMessage:updatableAttributesOnly:"
                                      : "searchableItemWithHTML:includingText:";
    if (!message || !objc::respondsToSelector(message, selector)) return nullptr;
    if (os >= 12) return objc::send<spotlight::SearchableItemRef>(message, selector, std::string(), ns::Value(), false);
    return objc::send<spotlight::SearchableItemRef>(message, selector, std::string(), false);
}

std::string filePathOf(const MessageRef& message) {
    CVSearchableItemForPlaceOnly placeOnly;
    auto item = searchableItemOf(message);
    return item && item->attributeSet() ? item->attributeSet()->contentURL() : "";
}

// A file counts as a message file when a colon (of a header) shows in its first bytes.
bool looksValid(std::string_view bytes) {
    const std::string_view probe = bytes.substr(0, kValidityProbe);
    return probe.find(':') != std::string_view::npos;
}

bool looksValid(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[kValidityProbe];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 && looksValid(std::string_view(buffer, static_cast<size_t>(n)));
}

// A record still without a tag id, as a message whose header block had no empty line until the
// rewrite gave it one, takes the id of the file just written (which may still wait in the
// thread's batch), for the database only: the file has all it needs.
void takeTagIDOfWrittenFile(const CorvaneDataRef& record, const std::string& path) {
    if (!record || !record->corvaneID().value_or("").empty()) return;
    auto fresh = CorvaneData::fromEmlxFileAtPath(ns::stagedContentPath(path));
    if (!fresh || fresh->corvaneID().value_or("").empty()) return;
    record->setCorvaneID(fresh->corvaneID());
    if (record->messageIDHeader().value_or("").empty()) record->setMessageIDHeader(fresh->messageIDHeader());
    record->queueSaveToDatabase(true, false, false);
}

std::string encodedHeaders(const std::shared_ptr<mail::MCMessageHeaders>& headers) {
    if (CV_OSVersion() >= 13) return objc::send<std::string>(headers, "encodedHeaders");
    return objc::send<std::string>(headers, "encodedHeadersIncludingFromSpace:", false);
}

// Writes the new message bytes with the file's property list; true when the file was replaced. Why
// not, through *why.
bool writeMessageFile(const MessageRef& message, const std::string& path, ns::Data bytes, std::string* why) {
    objc::Class library = mail::MFLibrary::cls();
    const auto plistBytes =
        objc::send<std::optional<ns::Data>>(library, "_CVplistDataFromEmlxFile:forMessage:", path, message);
    // The file is written again below: what was kept of it no longer holds.
    CVForgetWrittenMessageFile();
    if (CV_OSVersion() <= 11) {
        // Without the file's property list nothing is written: the host would lose its facts.
        if (!plistBytes || plistBytes->empty()) {
            *why = "its property list cannot be read";
            return false;
        }
        ns::Error* noError = nullptr;
        const bool written = objc::send<bool>(library, "writeEmlxFile:forMessage:withBodyData:plistData:error:", path,
                                              message, std::move(bytes), std::move(*plistBytes), noError);
        if (!written) *why = "it could not be written";
        return written;
    }
    ns::Value plist;
    if (plistBytes && !plistBytes->empty())
        if (auto parsed = ns::propertyListFromData(*plistBytes)) plist = std::move(*parsed);
    // The file the update located through the message's searchable item: making the item again
    // would name the same file.
    const std::string& target = path;
    objc::Class persistence = CVclassFromName("MFFileSystemPersistenceManager");
    // The bytes and the list go to the writer as they are, copied only where the item below reads
    // them again.
    objc::Class recovered = CVclassFromName("MFRecoveredMessage");
    const char* itemSelector = "searchableItemForMessageData:propertyList:path:persistentID:";
    const bool itemFromData = recovered && objc::class_respondsToSelector(objc::object_getClass(recovered),
                                                                          objc::sel_registerName(itemSelector));
    ns::Error error;
    const bool written =
        CV_OSVersion() >= 13
            ? objc::send<bool>(persistence, "writeMimeData:toURL:isPart:propertyList:compress:outError:",
                               itemFromData ? ns::Data(bytes) : std::move(bytes), target, false,
                               itemFromData ? ns::Value(plist) : std::move(plist), false, &error)
            : objc::send<bool>(persistence, "writeMimeData:toURL:isPart:propertyList:outError:",
                               itemFromData ? ns::Data(bytes) : std::move(bytes), target, false,
                               itemFromData ? ns::Value(plist) : std::move(plist), &error);
    if (!written) {
        CVLogAlways("UpdateFileForMessage: could not write %s: %s", target.c_str(), error.message.c_str());
        *why = "it could not be written: " + error.message;
        return false;
    }
    // The index learns the rewritten file at once, with whether the message is tagged.
    const uint64_t libraryID = objc::send<uint64_t>(message, "libraryID");
    spotlight::SearchableItemRef item;
    if (itemFromData)
        // The bytes' and the list's last use: handed on, not copied.
        item = objc::send<spotlight::SearchableItemRef>(recovered, itemSelector, std::move(bytes), std::move(plist),
                                                        target, libraryID);
    if (!item) {
        auto attributes = std::make_shared<spotlight::CSSearchableItemAttributeSet>();
        attributes->setContentURL(target);
        item = std::make_shared<spotlight::CSSearchableItem>(std::to_string(libraryID), attributes);
    }
    auto record = objc::send<CorvaneDataRef>(message, "corvaneData");
    item->attributeSet()->setAttribute("pellmar_corvane_tagged", ns::Value(record && record->hasTagData()));
    objc::send(library, "sendSearchableItemsToCoreSpotlight:", spotlight::SearchableItems{item});
    return true;
}

void updateFileForMessage(objc::Class self, const MessageRef& message) {
    const std::string path = filePathOf(message);
    if (path.empty() || !ns::fileExists(path)) return hostUpdate(self, message);

    const bool library =
        message && objc::class_isSubclassOf(objc::object_getClass(message.get()), CVclassFromName("MFLibraryMessage"));
    const uint64_t libraryID = library ? objc::send<uint64_t>(message, "libraryID") : 0;
    CorvaneDataRef record = libraryID ? CVDataLibrary::residentTagDataForLibraryID(libraryID) : nullptr;

    if (record && (record->internalFlags() & kCVInternalFlag_rereadFromFile))
        record = CVRereadTagsFromMessageFile(record, path, libraryID);
    // Still a placeholder: the file could not be read, so its tags are not known, and nothing is
    // written over them.
    if (record && (record->internalFlags() & kCVInternalFlag_rereadFromFile)) return;
    if (record) {
        if (record->corvaneID().value_or("").empty() || record->messageIDHeader().value_or("").empty()) {
            auto fromFile = CorvaneData::fromEmlxFileAtPath(path);
            // A file without them (a message without headers) gives nothing new: no save, or
            // every update of the file would queue one, and the save another update.
            if (fromFile && (fromFile->corvaneID().value_or("") != record->corvaneID().value_or("") ||
                             fromFile->messageIDHeader().value_or("") != record->messageIDHeader().value_or(""))) {
                record->setCorvaneID(fromFile->corvaneID());
                record->setMessageIDHeader(fromFile->messageIDHeader());
                record->queueSaveToDatabase(true, false, false);
            }
        }
        if (!record->isInCorvaneDatabase()) {
            const std::string header = message->messageIDHeader();
            if (!header.empty()) record->setMessageIDHeader(header);
            if (auto controller = CVDBController::sharedInstance()) CVDBCore::saveTagData(*controller, record);
        }
        if (!(record->internalFlags() & kCVInternalFlag_saveToFile)) return hostUpdate(self, message);
        if (record->flag("isOutgoingMessage") && !record->flag("includeDataInOutgoingMessage"))
            return hostUpdate(self, message);
    }
    // Only library messages have a file of their own to rewrite; the others get the host's update.
    if (!library) return hostUpdate(self, message);

    // The host's update may reset the message's colour from the file's facts; the colour the
    // message showed before is the one it keeps.
    // The counts before the host's update writes the property list and before the header block is
    // made: a set arriving after them keeps the file change pending (see the end).
    auto own = objc::send<CorvaneDataRef>(message, "corvaneData");
    // A file that may not be written (made read-only) is not tried: it is said once, and its change
    // stays pending until the file may be written.
    auto pending = [](const CorvaneDataRef& r) { return r && (r->internalFlags() & kCVInternalFlag_saveToFile); };
    if ((pending(record) || pending(own)) && !CVMessageFileMayBeWritten(libraryID, path)) return;
    const uint64_t recordCount = record ? record->fileChangeCount() : 0;
    const uint64_t ownCount = own ? own->fileChangeCount() : 0;
    // The file is written only from tags the database has committed, and only while no change came
    // since they were counted (setters change and count under the record's lock): a kill then never
    // leaves the file ahead of its row. Tags still to be committed are written by the update their
    // save asks for after its commit.
    const uint64_t recordTags = record ? record->tagChangeCount() : 0;
    const uint64_t ownTags = own ? own->tagChangeCount() : 0;
    auto committed = [&] {
        return (!record || (CVDBCore::fileMayTakeTagsOf(*record) && record->tagChangeCount() == recordTags)) &&
               (!own || (CVDBCore::fileMayTakeTagsOf(*own) && own->tagChangeCount() == ownTags));
    };
    const bool fromCommitted = committed();
    const bool coloured = objc::respondsToSelector(message, "color") && objc::respondsToSelector(message, "setColor:");
    const uint64_t colourWrites = CVColourWriteCount(message.get());
    const auto color = coloured ? objc::send<std::optional<ns::Color>>(message, "color") : std::nullopt;
    // The file the host's update writes is read back from what its writer kept (see below).
    CVWrittenMessageFileScope keptWrite;
    hostUpdate(self, message);
    // A colour the plug-in wrote while the host's update ran is the newer one and stays.
    if (coloured && objc::send<std::optional<ns::Color>>(message, "color") != color)
        CVPutColourBackUnlessWritten(message.get(), colourWrites, [&] { objc::send(message, "setColor:", color); });

    // The host's own write has passed through the writer, which lowers the pending file change;
    // until the header block carries the tags too, the change stays pending for the next update.
    auto keepPending = [&record] {
        if (record) record->addInternalFlag(kCVInternalFlag_saveToFile);
    };
    // The file is not written, and no later save will change why: idle names it while its mark stays.
    auto notWritten = [&](const std::string& why) {
        CVNoteMessageFileNotWritten(libraryID, path, why);
        keepPending();
    };
    if (!fromCommitted) return keepPending();
    // The file holds what it can of the tags. A set that came meanwhile raised the change again:
    // the update its save queues rewrites the file, and until then the change stays pending here
    // and in the database. Otherwise, once the file is in place for good, the database no longer
    // keeps the update pending, unless a set since raised it again or its row holds other tags
    // than the file; a file that could not be put in place keeps it pending here too.
    auto finishUpdate = [&] {
        if (!committed()) return keepPending();
        // The tags the file holds: no set came since the counts were taken when the changes are
        // lowered below, so these are the ones read for the file. The database's mark goes only
        // while its row holds them too: the record may hold sets not committed yet.
        const CorvaneDataRef written = own ? own : record;
        std::optional<std::string> writtenTags;
        if (written) writtenTags = CVDBCore::storedTagsText(*written);
        bool latest = !record || record->removeSaveToFileUnlessChangedSince(recordCount);
        if (own && own != record) latest = own->removeSaveToFileUnlessChangedSince(ownCount) && latest;
        if (!latest) return keepPending();
        ns::whenReplaced(path, [record, own, libraryID, writtenTags, path](bool replaced) {
            if (!replaced) {
                if (record) record->addInternalFlag(kCVInternalFlag_saveToFile);
                if (own && own != record) own->addInternalFlag(kCVInternalFlag_saveToFile);
                // No save will ask for it: the file the other writer put there gets the tags now.
                CVUpdateMessageFileAgain(libraryID, path);
                return;
            }
            CVNoteMessageFilePutInPlace(libraryID);
            if ((record && (record->internalFlags() & kCVInternalFlag_saveToFile)) ||
                (own && (own->internalFlags() & kCVInternalFlag_saveToFile)))
                return;
            if (auto controller = CVDBController::sharedInstance())
                CVDBCore::clearPendingFileUpdate(*controller, libraryID, writtenTags);
        });
    };
    // After an invalid file or a missing body the update stops: the file is never rewritten
    // without its body. The host's write may still wait in the file thread's batch: its bytes are
    // the ones read.
    const std::string staged = ns::stagedContentPath(path);
    // The file is read once: its first bytes show whether it is a message file (probed on their
    // own only when the whole cannot be read). What the host's writer has just put there is known
    // already, when the file is still held in this thread's batch.
    const std::string* known = CVWrittenMessageFileBytes(staged);
    const std::optional<std::string> read = known ? std::nullopt : ns::readFile(staged);
    const std::string* bytes = known ? known : read ? &*read : nullptr;
    if (!(bytes ? looksValid(std::string_view(*bytes)) : looksValid(staged))) {
        CVLogAlways("UpdateFileForMessage: emlx file doesn't appear valid:  %s",
                    mfLibraryFileUpdateDescribe(message).c_str());
        // A file read whole that shows no header never will: the host's update has put the tags
        // into its property list, and the change ends here, or it would be retried for ever.
        if (bytes) return finishUpdate();
        return notWritten("it cannot be read");
    }
    auto parts = bytes ? mail::LibraryFiles::splitViews(*bytes) : std::nullopt;
    if (!parts) {
        CVLogAlways("UpdateFileForMessage: Could get bodyData for message:  %s",
                    mfLibraryFileUpdateDescribe(message).c_str());
        return notWritten("it is not a whole message file: its length line does not fit its bytes");
    }
    // The body goes back byte for byte after the new header block, whatever line ends it has. It is
    // copied once, into the new bytes; the header block once, into the headers read from it.
    const size_t cut = CVHeaderBlockEnd(parts->message).value_or(parts->message.size());
    const std::string_view headerData = parts->message.substr(0, cut);
    const std::string_view body = parts->message.substr(cut);

    std::string newHeaders;
    if (!headerData.empty()) {
        auto headers = mail::MCMessageHeaders::withHeaderData(std::string(headerData), true);
        if (objc::respondsToSelector(headers, "appendCorvaneDataFromMessage:"))
            objc::send(headers, "appendCorvaneDataFromMessage:", message);
        newHeaders = encodedHeaders(headers);
    } else if (objc::respondsToSelector(message, "headerDataIncludingCorvane")) {
        newHeaders = objc::send<std::optional<std::string>>(message, "headerDataIncludingCorvane").value_or("");
    }
    if (newHeaders.size() < 5) {
        CVLogAlways("UpdateFileForMessage: Could not update headers for message:  %s",
                    mfLibraryFileUpdateDescribe(message).c_str());
        return notWritten("its header block cannot be made");
    }
    // A message of headers only that gets no tag lines keeps its bytes: the block end the encoder
    // gives it would be the only change.
    if (body.empty() && newHeaders.size() >= headerData.size() &&
        newHeaders.compare(0, headerData.size(), headerData) == 0 &&
        newHeaders.find_first_not_of("\r\n", headerData.size()) == std::string::npos)
        newHeaders.assign(headerData);
    ns::Data newBytes;
    newBytes.reserve(newHeaders.size() + body.size());
    ns::appendBytes(newBytes, newHeaders);
    ns::appendBytes(newBytes, body);
    CVLog("logFileUpdating", "%s (%s)", mfLibraryFileUpdateDescribe(message).c_str(), path.c_str());

    if (!committed()) return keepPending();
    std::string why;
    if (!writeMessageFile(message, path, std::move(newBytes), &why)) return notWritten(why);
    CVNoteMessageFileWritten(libraryID);
    finishUpdate();
    takeTagIDOfWrittenFile(record, path);
    if (own != record) takeTagIDOfWrittenFile(own, path);
}

}  // namespace

CorvaneDataRef CVRereadTagsFromMessageFile(const CorvaneDataRef& record, const std::string& path, uint64_t libraryID) {
    return CVDataLibrary::readPlaceholderFromFile(record, path, libraryID);
}

void CVAddFileUpdateMethods(objc::ClassBuilder& builder) {
    builder
        .classMethod("CVupdateFileForMessage:",
                     [](objc::Class self, MessageRef message) { updateFileForMessage(self, message); })
        .classMethod("CVscheduleMessageFileUpdate",
                     [](objc::Class self) {
                         CVLog("logFileUpdating", "%s", "");
                         objc::send(self, "CVscheduleMessageFileUpdate");
                     })
        .classMethod("CV_addMessagesNeedingEmlxUpdate:",
                     [](objc::Class self, mail::MessageList messages) {
                         objc::send(self, "CV_addMessagesNeedingEmlxUpdate:", messages);
                     })
        .classMethod("CV_mergeRestoreMessageLibraryIDsToUpdate:",
                     [](objc::Class self, std::vector<uint64_t> libraryIDs) {
                         std::vector<std::string> ids;
                         for (uint64_t id : libraryIDs) ids.push_back(std::to_string(id));
                         auto missing = std::make_shared<std::set<std::string>>(ids.begin(), ids.end());
                         CVDataLibraryLoading::loadTagsForLibraryIds(ids, [missing](const CVIdSet& loaded) {
                             for (const auto& id : loaded) missing->erase(id);
                             if (!missing->empty())
                                 CVLogAlways("Found %ld messages not in cache", static_cast<long>(missing->size()));
                         });
                         objc::send(self, "CV_mergeRestoreMessageLibraryIDsToUpdate:", libraryIDs);
                     })
        .classMethod("CVsetData:forMessage:isPartial:hasCompleteText:",
                     [](objc::Class self, ns::Data bytes, MessageRef message, bool partial, bool complete) {
                         objc::send(self, "CVsetData:forMessage:isPartial:hasCompleteText:", bytes, message, partial,
                                    complete);
                     });
}
