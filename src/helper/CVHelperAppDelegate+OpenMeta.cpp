// File tags other applications set on message files: a file-event stream on the mail data folder;
// a message file whose file tags were set after the plug-in last wrote its tags becomes a request
// in "OpenMetaUpdates" (the plug-in turns it into keywords), any other changed message file gets its
// metadata attributes brought in line with the tags the file itself stores.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReplace.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/fsevents/FSEvents.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/helper/CVHelperAppDelegate.h"
#include "src/helper/CVMessageFileTail.h"

namespace {

constexpr const char* kLogKey = "logOpenMeta";
// 4001-01-01 00:00:00 UTC: a stamp there says the attributes are being written.
constexpr double kDistantFuture = 63113904000.0;

void helperAppDelegateOpenMetaSystemLog(const std::string& message) {
    ns::SystemLog::log(kCVHelperBundleID, "", message);
}

// The first of the names present in attributes; null when none is.
ns::Value firstPresent(const ns::Dictionary& attributes, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (auto it = attributes.find(name); it != attributes.end()) return it->second;
    return ns::Value();
}

ns::Value entry(const ns::Dictionary& dictionary, const char* key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? ns::Value() : it->second;
}

std::string stampText(ns::Date date) { return filetags::timeStampText(date); }

void setStamp(const std::string& path, ns::Date date) {
    filetags::setMetadataAttribute(ns::Value(stampText(date)), filetags::kCorvaneTimeStampName, path);
}

// Writes the request under a dot name in the request folder and renames it into place: the
// plug-in's drop folder skips dot names, so it never reads (and throws away) a half-written one.
bool writeRequest(const std::string& folder, const std::string& name, const ns::Value& request) {
    const ns::Data bytes = ns::dataFromPropertyList(request, ns::PlistFormat::XML);
    std::string temporary = folder + "/." + name + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (done != bytes.size()) {
        ::unlink(temporary.c_str());
        return false;
    }
    return ns::replaceFileWithTemporary(temporary, folder + "/" + name, {.keepMode = false, .durable = false});
}

}  // namespace

#define HELPER_LOG(message) logForKey(kLogKey, __func__, __LINE__, (message))

bool CVHelperArraysEqual(const ns::Value& array, const ns::Value& other) {
    if (!array.isArray() || !other.isArray()) return false;
    const ns::Array& a = array.asArray();
    const ns::Array& b = other.asArray();
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Texts compare literally (letter case counts); other elements as equal objects.
        if (a[i].isString() && b[i].isString() ? a[i].asString() != b[i].asString() : !(a[i] == b[i])) return false;
    }
    return true;
}

bool CVHelperAppDelegate::startOpenMetaFolderWatcher() {
    const std::string folder = CVmailV2Path();
    HELPER_LOG("starting set up OpenMeta Listener for Path: " + folder);
    // The helper's own attribute writes are reported too: the next pass finds nothing to change.
    auto stream = fsevents::FSEventStream::create(
        [this](fsevents::FSEventStream&, const std::vector<std::string>& paths, const std::vector<uint32_t>&) {
            std::vector<std::string> messages;
            for (const auto& path : paths)
                if (path.size() > 5 && path.compare(path.size() - 5, 5, ".emlx") == 0) messages.push_back(path);
            if (messages.empty()) return;
            // Each batch gets its own run half a second on, so the file settles before it is read.
            std::weak_ptr<int> alive = alive_;
            ns::RunLoop::main().addTimer(0.5, false, [this, alive, messages] {
                if (alive.lock()) delayedImport(messages);
            });
        },
        {folder}, fsevents::kFSEventStreamEventIdSinceNow, 5.0,
        fsevents::kFSEventStreamCreateFlagUseCFTypes | fsevents::kFSEventStreamCreateFlagFileEvents);
    if (stream) {
        stream->scheduleWithRunLoop(ns::RunLoop::main());
        if (stream->start()) {
            HELPER_LOG("Successfully set up OpenMeta Listener");
            openMetaStream_ = std::move(stream);
            return true;
        }
        stream->invalidate();
    }
    HELPER_LOG("failed to start the OpenMeta Listener\n");
    openMetaStream_.reset();
    return false;
}

void CVHelperAppDelegate::stopOpenMetaFolderWatcher() {
    if (!openMetaStream_) return;
    HELPER_LOG("Stopping the OpenMeta Listener");
    openMetaStream_->invalidate();
    openMetaStream_.reset();
}

void CVHelperAppDelegate::delayedImport(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        bool isDirectory = false;
        if (ns::pathExtension(path) != "emlx" || !ns::fileExists(path, &isDirectory) || isDirectory) continue;
        if (defaultForKey(kLogKey).boolValue()) helperAppDelegateOpenMetaSystemLog("emlx file changed: " + path);
        const auto item = filetags::metadataItemForPath(path);
        if (!item) continue;
        // Only files the plug-in has stamped, and not while it is writing their attributes. (An
        // item always has its file-system attributes, so it never comes without any.)
        const auto stamp = filetags::timeStampFromValue(entry(item->attributes, filetags::kCorvaneTimeStampName));
        if (stamp && stamp->seconds < kDistantFuture) importCorvaneMetadataAtPath(path, item->attributes);
    }
}

void CVHelperAppDelegate::importCorvaneMetadataAtPath(const std::string& path,
                                                      const std::optional<ns::Dictionary>& attributes) {
    const ns::Dictionary none;
    const ns::Dictionary& a = attributes ? *attributes : none;
    const bool logging = defaultForKey(kLogKey).boolValue();
    const ns::Date plugInTime =
        filetags::timeStampFromValue(firstPresent(a, {"kMDItemCorvaneTimeStamp", ":EA:kMDItemCorvaneTimeStamp"}))
            .value_or(ns::Date{-kDistantFuture});
    const auto tagTime =
        filetags::timeStampFromValue(firstPresent(a, {"kMDItemOMUserTagTime", ":EA:kMDItemOMUserTagTime"}));
    if (logging) {
        const int order = !tagTime ? -1 : *tagTime < plugInTime ? -1 : *tagTime == plugInTime ? 0 : 1;
        helperAppDelegateOpenMetaSystemLog(
            "OpenMeta Importing... TimeStamps OM: " + (tagTime ? stampText(*tagTime) : "(null)") +
            " CV: " + stampText(plugInTime) + " order: " + std::to_string(order) + " (1)");
    }
    ns::Value tags = firstPresent(a, {"kMDItemOMUserTags", "kOMUserTags", ":EA:kMDItemOMUserTags", ":EA:kOMUserTags"});
    if (!tags.isArray()) tags = ns::Value(ns::Array{});

    // The plug-in's stamp keeps whole seconds, and it writes the file tags just before it: a tag
    // time within the stamp's second is the plug-in's own write, not a later one.
    const bool tagsAreLater = tagTime && std::floor(tagTime->seconds) > plugInTime.seconds;
    if (defaultForKey("recognizeOpenMetaTags").boolValue() && tagsAreLater) {
        const std::string name = ns::deletingPathExtension(ns::lastPathComponent(path));
        const ns::Value request(
            ns::Dictionary{{"LibraryID", ns::Value(name)}, {"FilePath", ns::Value(path)}, {"Tags", tags}});
        const std::string folder = CVopenMetaPathCreateIfNeeded();
        ns::createDirectory(folder, true);
        writeRequest(folder, name, request);  // a failure is not reported: the next change brings it back
        if (logging)
            helperAppDelegateOpenMetaSystemLog("OpenMeta Importing... saving Stub OPENMETA " + folder + "/" + name);
        const ns::Date now = ns::Clock::now();
        setStamp(path, ns::Date{kDistantFuture});
        setStamp(path, now);
        return;
    }

    const auto plist = CVMessageFileTrailingPropertyList(path);
    if (!plist) return;
    const ns::Value corvane = plist->isDictionary() ? entry(plist->asDictionary(), "corvane") : ns::Value();
    const ns::Dictionary& tagsOfMessage = corvane.isDictionary() ? corvane.asDictionary() : none;
    std::vector<std::pair<std::string, ns::Value>> toImport;
    const ns::Value keywords = entry(tagsOfMessage, "corvaneKeyWords");
    if (keywords.isArray() && !CVHelperArraysEqual(keywords, entry(a, "kMDItemKeywords")))
        for (const char* name : {"kMDItemKeywords", "kMDItemOMUserTags", "kOMUserTags", "kMDItemUserTags"})
            toImport.emplace_back(name, keywords);
    ns::Value project = entry(tagsOfMessage, "corvaneProject");
    if (project.isString()) project = ns::Value(ns::Array{project});
    if (project.isArray() && !CVHelperArraysEqual(project, entry(a, "kMDItemProjects")))
        toImport.emplace_back("kMDItemProjects", project);
    const ns::Value priority = entry(tagsOfMessage, "corvanePriority");
    if (priority.isNumber() && !(priority == entry(a, "kMDItemStarRating")))
        toImport.emplace_back("kMDItemStarRating", priority);
    const ns::Value note = entry(tagsOfMessage, "corvaneAnnotation");
    if (note.isString() && !(note == entry(a, "kMDItemComment"))) toImport.emplace_back("kMDItemComment", note);
    const ns::Value due = entry(tagsOfMessage, "corvaneDueDate");
    if (due.isDate()) {
        const ns::Value list(ns::Array{due});
        if (!(list == entry(a, "corvaneItemDueDate"))) toImport.emplace_back("corvaneItemDueDate", list);
    }
    if (logging) {
        std::string shown;
        for (const auto& [name, value] : toImport) shown += "\n\t" + name + " = " + value.description();
        helperAppDelegateOpenMetaSystemLog("OpenMeta Importing... attributesToImport {" + shown + "\n}");
    }
    if (toImport.empty()) return;
    const ns::Date now = ns::Clock::now();
    setStamp(path, ns::Date{kDistantFuture});
    for (const auto& [name, value] : toImport) {
        if (logging) helperAppDelegateOpenMetaSystemLog("OpenMeta Importing... setting attribute " + name);
        filetags::setMetadataAttribute(value, name, path);  // failures are not reported
    }
    setStamp(path, now);
}

#undef HELPER_LOG
