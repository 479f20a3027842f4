#include <charconv>
#include <cstring>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MessageFiles.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/database/CVDataLibrary.h"
#include "src/mail_hooks/CVMessageFileHooks.h"
#include "src/mail_hooks/CVMessageSlots.h"
#include "src/mail_hooks/MFLibraryStore_CV.h"
#include "src/tagdata/CVTagDataServices.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

const void* recoveredKey() { return objc::sel_registerName("recoveredCVdata"); }
const void* libraryMessageKey() { return objc::sel_registerName("MFLibraryMessage"); }

template <class T>
std::optional<T> slot(objc::Object* self, const void* key) {
    std::lock_guard guard(cvhooks::messageLock(self));
    auto value = objc::objc_getAssociatedObject(self, key);
    if (auto* held = std::any_cast<T>(&value)) return *held;
    return std::nullopt;
}

template <class T>
void setSlot(objc::Object* self, const void* key, T value) {
    std::lock_guard guard(cvhooks::messageLock(self));
    objc::objc_setAssociatedObject(self, key, std::move(value));
}

std::string filePath(objc::Object* self) {
    auto kvc = [&](const char* key) {
        return objc::send<ns::Value>(self, "valueForKey:", std::string(key)).asString();
    };
    if (mail::hostOSMinorVersion() >= 11) return kvc("_url");
    std::string path = kvc("_path");
    const std::string container = "Containers/com.apple.mail/Data/Library/";
    for (size_t at; (at = path.find(container)) != std::string::npos;) path.erase(at, container.size());
    return path;
}

mail::LibraryMessageRef libraryMessage(objc::Object* self) {
    if (auto kept = slot<mail::LibraryMessageRef>(self, libraryMessageKey()); kept && *kept) return *kept;
    const std::string path = filePath(self);
    std::string stem = ns::lastPathComponent(path);
    stem = stem.substr(0, stem.find('.'));
    uint64_t id = 0;
    std::from_chars(stem.data(), stem.data() + stem.size(), id);
    if (id == 0) return nullptr;
    // Only the library message whose file this is: a file elsewhere named like another message's
    // (a staged import's "1.emlx") is not that message.
    auto message = mail::LibraryMessages::messageWithLibraryID(id, 0);
    if (!message || !objc::respondsToSelector(message, "path") || objc::send<std::string>(message, "path") != path)
        return nullptr;
    setSlot(self, libraryMessageKey(), message);
    return message;
}

CorvaneDataRef ownRecord(mail::MCMessage* self) {
    std::lock_guard guard(cvhooks::messageLock(self));
    if (auto record = cvhooks::storedRecord(self)) return record;
    auto record = std::make_shared<CorvaneData>(0, ns::Dictionary{}, std::vector<std::string>{});
    if (auto recovered = slot<ns::Dictionary>(self, recoveredKey()))
        record->setTagsDataFromDictionary(*recovered, true);
    cvhooks::storeRecord(self, record);
    return record;
}

// The row a rebuilt message's new row replaces: the library id its file had before the rebuild,
// unless the library has given that id to another message since (the new rows may take ids the
// rebuild freed), whose row it now is.
uint64_t replacedLibraryID(const std::string& oldPath, uint64_t libraryID) {
    const uint64_t old = CVLibraryIDBeforeRebuild(oldPath).value_or(0);
    if (old == 0 || old == libraryID || mail::LibraryMessages::messageWithLibraryID(old, 0)) return 0;
    return old;
}

bool placeInLibrary(mail::MCMessage* self, uint64_t libraryID, const std::string& location) {
    const std::string oldPath = filePath(self);
    const bool placed = mail::hostOSMinorVersion() < 12
                            ? objc::send<bool>(self, "CVsetMessageID:directory:", libraryID, location)
                            : objc::send<bool>(self, "CVsetMessageID:newMessageLocation:", libraryID, location);
    if (!placed) return false;
    // Tags given to the message before it was placed (an import's header, a rebuild's saved tags)
    // are its tags from now on; without any, the file's own.
    CorvaneDataRef own;
    {
        std::lock_guard guard(cvhooks::messageLock(self));
        own = cvhooks::storedRecord(self);
    }
    auto record = std::make_shared<CorvaneData>(
        libraryID,
        own ? own->dictionaryRepresentation() : slot<ns::Dictionary>(self, recoveredKey()).value_or(ns::Dictionary{}),
        std::vector<std::string>{});
    record->setMessageIDHeader(objc::send<std::string>(self, "messageIDHeader"));
    // The database save writes only records marked for it; a new row's record always is.
    record->addInternalFlag(kCVInternalFlag_saveToDatabase);
    // A rebuilt message's old row goes in the transaction that writes its new one.
    if (auto store = CVTagDataServicesSlot().get()->tagStore) {
        if (const uint64_t replaced = replacedLibraryID(oldPath, libraryID))
            store->saveTagDataReplacingRow(record, replaced);
        else
            store->saveTagData(record);
    }
    // The new id's library message answers this record at once, not a later read of a file that
    // may not carry these tags yet.
    CVDataLibrary::setTagData(record, libraryID);
    return true;
}

// The tags of the file's property list, read with the file (through the runtime, so that the
// load hook above keeps them) or from the data when it was read before.
ns::Dictionary fileTagDictionary(mail::MCMessage* self) {
    objc::send(self, "_loadFileDataIfNeeded");
    if (auto kept = slot<ns::Dictionary>(self, recoveredKey())) return *kept;
    const ns::Value loaded = objc::send<ns::Value>(self, "valueForKey:", std::string("_allData"));
    if (!loaded.isData()) return {};
    const auto& bytes = loaded.asData();
    auto tags = CVRecoveredTagsFromFileData(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                            filePath(self));
    if (!tags) return {};
    setSlot(self, recoveredKey(), *tags);
    return *tags;
}

}  // namespace

std::string CVRecoveredMessageFilePath(objc::Object* message) {
    objc::Class recovered = CVclassFromName("MFRecoveredMessage");
    if (!message || !recovered || !objc::class_isSubclassOf(objc::object_getClass(message), recovered)) return "";
    return filePath(message);
}

std::optional<ns::Dictionary> CVRecoveredTagsFromFileData(std::string_view data, const std::string& path) {
    if (data.size() < 10) return std::nullopt;
    // The count line: a decimal byte count, ended by a line feed within the first 11 bytes.
    const size_t window = std::min<size_t>(11, data.size());
    const size_t lineEnd = data.substr(0, window).find('\n');
    if (lineEnd == std::string_view::npos) return std::nullopt;
    uint64_t count = 0;
    std::from_chars(data.data(), data.data() + lineEnd, count);
    const uint64_t start = lineEnd + 1;
    if (count >= data.size() - start) {  // 64-bit count: no sum that could wrap
        CVNSLog("Error finding metadata in file: " + path + " (offset>file length)");
        return std::nullopt;
    }
    ns::Error error;
    auto plist = ns::propertyListFromData(data.substr(start + count), &error);
    if (!plist) {
        CVNSLog("Error parsing metadata from file: " + path + "\n Error: " + error.message);
        return std::nullopt;
    }
    if (!plist->isDictionary()) {
        CVNSLog("Error parsing metadata from file: " + path + "\n Error: Plist is not a dictionary?");
        return std::nullopt;
    }
    const auto& top = plist->asDictionary();
    ns::Dictionary tags;
    if (auto it = top.find("corvane"); it != top.end() && it->second.isDictionary()) tags = it->second.asDictionary();
    if (tags.empty())
        for (const auto& [key, value] : top)
            if (key.rfind("corvane", 0) == 0 && key != "corvane") tags[key] = value;
    return tags;
}

objc::Class MFRecoveredMessage_CVClass() {
    using mail::MCMessage;
    static objc::Class provider =
        objc::ClassBuilder("MFRecoveredMessage_CV", CVSwizzle::cls())
            .method("CV_loadFileDataIfNeeded",
                    [](MCMessage* self) {
                        auto kvcData = [&] {
                            return objc::send<ns::Value>(self, "valueForKey:", std::string("_allData"));
                        };
                        if (!kvcData().isNull()) return;
                        objc::send(self, "CV_loadFileDataIfNeeded");
                        const ns::Value loaded = kvcData();
                        if (!loaded.isData()) return;
                        const auto& bytes = loaded.asData();
                        const std::string path =
                            objc::send<ns::Value>(self, "valueForKey:", std::string("_path")).asString();
                        auto tags = CVRecoveredTagsFromFileData(
                            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
                        if (tags) setSlot(self, recoveredKey(), *tags);
                    })
            .method("CVsetMessageID:directory:",
                    [](MCMessage* self, uint64_t id, std::string directory) {
                        return objc::send<bool>(self, "_CVsetMessageID:newMessageLocation:", id, directory);
                    })
            .method("CVsetMessageID:newMessageLocation:",
                    [](MCMessage* self, uint64_t id, std::string location) {
                        return objc::send<bool>(self, "_CVsetMessageID:newMessageLocation:", id, location);
                    })
            .method(
                "_CVsetMessageID:newMessageLocation:",
                [](MCMessage* self, uint64_t id, std::string location) { return placeInLibrary(self, id, location); })
            .method("libraryMessage", [](MCMessage* self) { return libraryMessage(self); })
            .method(kCVFileTagDictionarySelector, [](MCMessage* self) { return fileTagDictionary(self); })
            .method("isGMailIMAPmessage",
                    [](MCMessage* self) {
                        auto library = libraryMessage(self);
                        return library && objc::send<bool>(library, "isGMailIMAPmessage");
                    })
            .method("corvaneData",
                    [](MCMessage* self) -> CorvaneDataRef {
                        if (auto library = libraryMessage(self)) return cvhooks::corvaneData(library.get());
                        return ownRecord(self);
                    })
            .protocol("MFRecoveredMessage_CV", {"-CV_loadFileDataIfNeeded"})
            .protocol("MFRecoveredMessage_CV_10_11_MAX", {"-CVsetMessageID:directory:"})
            .protocol("MFRecoveredMessage_CV_10_12_MIN", {"-CVsetMessageID:newMessageLocation:"})
            .registerClass();
    return provider;
}
