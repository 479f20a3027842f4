#include "src/mail_hooks/MFLibrary_CV+Spotlight.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/filetags/FileTags.h"
#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/HandedWork.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/foundation/Task.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVArrayHelpers.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVKeptDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/KeywordManager.h"

namespace {

constexpr size_t kTouchGroupSize = 10;
// Files' updates go to the indexing queue in groups: handing over one operation per file woke a
// worker for each, a cost the writer's thread paid for every message file. A group goes once it
// holds this many files, or this many seconds after its first file, whichever comes first.
constexpr size_t kHandOffFiles = 32;
constexpr double kHandOffDelay = 0.02;

ns::OperationQueue& indexingQueue() {
    static ns::OperationQueue* queue = [] {
        auto* q = new ns::OperationQueue();
        q->setName("quenbry.Corvane.spotlightIndexing");
        q->setMaxConcurrentOperationCount(10);
        // Attributes of files already written: they yield the processor to the writer.
        q->setQualityOfService(ns::QualityOfService::Background);
        return q;
    }();
    return *queue;
}

ns::Value entry(const ns::Dictionary& dictionary, const std::string& key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? ns::Value() : it->second;
}

std::vector<std::string> strings(const ns::Value& array) {
    std::vector<std::string> out;
    for (const auto& v : array.asArray())
        if (v.isString()) out.push_back(v.asString());
    return out;
}

std::string mfLibrarySpotlightDescribe(const mail::MessageRef& message) {
    if (!message) return "(no message)";
    return objc::send<std::string>(message, "subject");
}

// One attribute write; a refusal (too large for the file system, no such file) is logged and the
// other attributes still go on.
void check(bool ok, const ns::Error& error, const char* what, const std::string& path) {
    if (!ok) CVLogAlways("could not write %s of %s: %s", what, path.c_str(), error.message.c_str());
}

struct Update {
    mail::MessageRef message;
    std::string path;
    std::string mailFolder;  // unresolved: resolved where the update runs
    // The message file's "corvane" entry: all the update reads of the file's property list, so the
    // rest of the list is not copied into each update.
    ns::Value tags;
    bool logging = false;
    bool strict = false;
    bool stamp = false;  // the writer's time stamp is due, whatever else changes
    // With strict: the keywords that are Finder tags, where known when the update was made.
    std::optional<std::vector<std::string>> finderTags;
    std::optional<std::string> stampText;  // the stamp's text, where made when the update was
};

// The stamp's text, where given, was made when the update was (the writer's time).
void writeTimeStamp(const std::string& path, const std::optional<std::string>& text = std::nullopt) {
    ns::Error error;
    const bool written =
        text ? filetags::setMetadataAttribute(ns::Value(*text), filetags::kCorvaneTimeStampName, path, &error)
             : filetags::setTimeStamp(path, &error);
    check(written, error, filetags::kCorvaneTimeStampName, path);
}

// The mail folder with its links resolved: worked out once for each folder named (a home's mail
// folder stays where it is while the process runs), where each file's own path is resolved anew.
// A folder that is not there yet is not kept.
std::string resolvedMailFolder(const std::string& folder) {
    static std::mutex lock;
    static std::string named, resolved;
    std::lock_guard guard(lock);
    if (folder == named && !resolved.empty()) return resolved;
    std::string now = ns::resolveSymlinks(folder);
    if (now.empty() || !ns::fileExists(now)) return now;
    named = folder;
    resolved = now;
    return resolved;
}

bool insideMailFolder(const std::string& path, const std::string& folder) {
    if (path.empty() || folder.empty()) return false;
    std::string base = resolvedMailFolder(folder);
    if (base.empty()) return false;
    if (base.back() != '/') base += '/';
    return ns::resolveSymlinks(path).rfind(base, 0) == 0;
}

// Whether a file put in place at path by a replacement lies inside the mail folder: a rename puts a
// regular file into path's folder (a link there is replaced, not followed), so that folder's place
// decides, worked out once for the last folder asked about.
bool replacementInsideMailFolder(const std::string& path, const std::string& mailFolder) {
    const std::string folder = ns::deletingLastPathComponent(path);
    static std::mutex lock;
    static std::string askedFolder, askedMailFolder;
    static bool inside = false;
    {
        std::lock_guard guard(lock);
        if (!askedFolder.empty() && folder == askedFolder && mailFolder == askedMailFolder) return inside;
    }
    const bool now = insideMailFolder(folder, mailFolder);
    std::lock_guard guard(lock);
    askedFolder = folder;
    askedMailFolder = mailFolder;
    inside = now;
    return now;
}

// The file's attributes as the update's "corvane" entry gives them, current holding the file's
// metadata now: only what changes is written (through filetags, to the file or to a plan of it).
void writeTags(const Update& u, const ns::Dictionary& current) {
    static const ns::Dictionary kNoTags;
    const ns::Dictionary& tags = u.tags.isDictionary() ? u.tags.asDictionary() : kNoTags;
    const auto has = [&](const char* name) { return current.count(name) != 0; };
    bool changed = false;
    ns::Error error;
    const ns::Value keywordsValue = entry(tags, kCVKeywordDataKey);
    const std::vector<std::string> keywords = strings(keywordsValue);
    if (!keywords.empty()) {
        const ns::Value keywordArray(ns::Array(keywords.begin(), keywords.end()));
        if (!(entry(current, "kMDItemKeywords") == keywordArray)) {
            if (u.strict)
                check(filetags::setUserTagsAndFinderTags(
                          keywords, u.finderTags ? *u.finderTags : CVFinderTagSubset(keywords), u.path, &error),
                      error, "user and Finder tags", u.path);
            else
                check(filetags::setUserTags(keywords, u.path, &error), error, "user tags", u.path);
            check(filetags::setExtendedAttribute(keywordArray, "com.apple.metadata:kMDItemKeywords", u.path, &error),
                  error, "kMDItemKeywords", u.path);
            changed = true;
        }
    } else if (has("kMDItemKeywords")) {
        if (u.strict)
            check(filetags::setUserTagsAndFinderTags(std::nullopt, std::nullopt, u.path, &error), error,
                  "user and Finder tags", u.path);
        else
            check(filetags::setUserTags(std::nullopt, u.path, &error), error, "user tags", u.path);
        check(filetags::setExtendedAttribute(std::nullopt, "com.apple.metadata:kMDItemKeywords", u.path, &error), error,
              "kMDItemKeywords", u.path);
        changed = true;
    }

    ns::Value project = entry(tags, kCVProjectDataKey);
    if (project.isArray()) project = project.asArray().empty() ? ns::Value() : project.asArray().front();
    if (project.isString()) {
        const ns::Value projects(ns::Array{project});
        if (!(entry(current, "kMDItemProjects") == projects)) {
            check(filetags::setExtendedAttribute(projects, "com.apple.metadata:kMDItemProjects", u.path, &error), error,
                  "kMDItemProjects", u.path);
            changed = true;
        }
    } else if (has("kMDItemProjects")) {
        check(filetags::setExtendedAttribute(std::nullopt, "com.apple.metadata:kMDItemProjects", u.path, &error), error,
              "kMDItemProjects", u.path);
        changed = true;
    }

    const ns::Value note = entry(tags, kCVNoteDataKey);
    if (note.isString()) {
        if (!(entry(current, "kMDItemComment") == note)) {
            check(filetags::setExtendedAttribute(note, "com.apple.metadata:kMDItemComment", u.path, &error), error,
                  "kMDItemComment", u.path);
            changed = true;
        }
    } else if (has("kMDItemComment")) {
        check(filetags::setExtendedAttribute(std::nullopt, "com.apple.metadata:kMDItemComment", u.path, &error), error,
              "kMDItemComment", u.path);
        changed = true;
    }

    if (u.stamp || changed || !has(filetags::kCorvaneTimeStampName)) writeTimeStamp(u.path, u.stampText);
}

void runUpdate(const Update& u) {
    // Checked here, off the writer's thread: the file must still be there, and lie inside the mail
    // folder once links are resolved. Any written file that is there gets the writer's stamp.
    if (!ns::fileExists(u.path)) return;
    if (!insideMailFolder(u.path, u.mailFolder)) {
        if (u.stamp) writeTimeStamp(u.path);
        return;
    }
    if (u.logging)
        CVLogAlways("indexing Message: %s at path: %s ", mfLibrarySpotlightDescribe(u.message).c_str(), u.path.c_str());
    ns::Dictionary current;
    if (auto item = filetags::metadataItemForPath(u.path)) current = item->attributes;
    // The writes reach the file through one descriptor.
    filetags::AttributeWrites writes(u.path);
    writeTags(u, current);
}

// Updates of one file run one at a time in the order they were handed over: each writes the tags of
// one version of the file, so an older one running after a newer one would bring back attributes
// the newer one removed. Different files' updates run side by side.
// Kept for the process's life, as the queue is: its threads may still run at exit.
struct FileUpdates {
    std::mutex lock;
    std::map<std::string, std::deque<Update>> waiting;  // a path's waiting updates, while one runs
    std::vector<std::string> ready;                     // paths whose run is not yet handed over
    bool handOffTimed = false;                          // a timed hand-off of `ready` is on its way
};
FileUpdates& fileUpdates() {
    static auto* updates = new FileUpdates();
    return *updates;
}

void runUpdatesOfFile(const std::string& path) {
    for (;;) {
        Update next;
        {
            std::lock_guard guard(fileUpdates().lock);
            auto it = fileUpdates().waiting.find(path);
            if (it->second.empty()) {
                fileUpdates().waiting.erase(it);
                return;
            }
            next = std::move(it->second.front());
            it->second.pop_front();
        }
        runUpdate(next);
    }
}

// Queues one run for the paths waiting for theirs. Called with the lock held, so that whoever
// takes it next finds the run queued (a wait for the queue then covers it).
void handOffLocked(FileUpdates& updates) {
    if (updates.ready.empty()) return;
    indexingQueue().addOperation([paths = std::exchange(updates.ready, {})] {
        for (const auto& path : paths) runUpdatesOfFile(path);
    });
}

void handOffReady() {
    std::lock_guard guard(fileUpdates().lock);
    fileUpdates().handOffTimed = false;
    handOffLocked(fileUpdates());
}

void enqueueUpdate(Update update) {
    const std::string path = update.path;
    {
        std::lock_guard guard(fileUpdates().lock);
        auto& updates = fileUpdates();
        auto [it, first] = updates.waiting.try_emplace(path);
        it->second.push_back(std::move(update));
        // The path's run, waiting for its hand-over, queued or running, takes the update; otherwise
        // the path waits for one.
        if (!first) return;
        updates.ready.push_back(path);
        if (updates.ready.size() >= kHandOffFiles) return handOffLocked(updates);
        if (updates.handOffTimed) return;
        updates.handOffTimed = true;
    }
    ns::DispatchQueue::global(ns::DispatchPriority::Background)->after(kHandOffDelay, handOffReady);
}

// One touch run, waited for through its termination callback.
void touchGroup(const std::string& program, const std::vector<std::string>& group) {
    std::vector<std::string> args{"-c"};
    args.insert(args.end(), group.begin(), group.end());
    ns::Task task(program, args);
    ns::Error error;
    if (!task.launch(&error)) {
        CVLogAlways("could not start %s: %s", program.c_str(), error.message.c_str());
        return;
    }
    task.waitUntilExit();
}

// With "logSpotlightIndexing" on, logs what the file's metadata holds before an update; says whether it is on.
bool logSpotlightData(const mail::MessageRef& message, const std::string& path) {
    if (!CVKeptBoolForKey("logSpotlightIndexing")) return false;
    if (auto item = filetags::metadataItemForPath(path))
        CVLogAlways("%s (%s)\nPath: %s\nSpotlightData %s\n------------\n", mfLibrarySpotlightDescribe(message).c_str(),
                    message ? message->subject().c_str() : "(null)", path.c_str(),
                    ns::Value(item->attributes).description().c_str());
    return true;
}

}  // namespace

bool CVPathIsInsideFolder(const std::string& path, const std::string& folder) {
    if (path.empty() || folder.empty()) return false;
    std::string base = ns::resolveSymlinks(folder);
    if (base.empty()) return false;
    if (base.back() != '/') base += '/';
    return ns::resolveSymlinks(path).rfind(base, 0) == 0;
}

std::vector<std::string> CVFinderTagSubset(const std::vector<std::string>& keywords) {
    std::set<std::string> titles;
    for (const auto& keyword : KeywordManager::sharedInstance().finderTags())
        if (keyword) titles.insert(ns::toUpper(keyword->title()));
    std::vector<std::string> subset;
    for (const auto& keyword : keywords)
        if (titles.count(ns::toUpper(keyword))) subset.push_back(keyword);
    return subset;
}

void CVUpdateSpotlightForMessageFile(const ns::Dictionary& messageFilePlist, const mail::MessageRef& message,
                                     const std::string& path, bool stamp) {
    indexingQueue();
    const bool logging = logSpotlightData(message, path);
    if (CVKeptBoolForKey("skipSpotlightImport")) {
        if (stamp && ns::fileExists(path)) writeTimeStamp(path);
        return;
    }
    Update update{message,
                  path,
                  ns::homeDirectory() + "/Library/Mail",
                  entry(messageFilePlist, "corvane"),
                  logging,
                  CVKeptBoolForKey("strictFinderTagIndexing"),
                  stamp,
                  std::nullopt,
                  std::nullopt};
    enqueueUpdate(std::move(update));
}

std::function<void(ns::FileAttributes&)> CVFinalAttributesForMessageFile(const ns::Dictionary& messageFilePlist,
                                                                         const mail::MessageRef& message,
                                                                         const std::string& path, bool stamp) {
    {
        std::lock_guard guard(fileUpdates().lock);
        if (fileUpdates().waiting.count(path)) return nullptr;
    }
    const bool logging = logSpotlightData(message, path);
    // As the queued update: skipped, or outside the mail folder, the file gets the stamp alone.
    // The stamp is the writer's time, its text made here rather than under the file's turn.
    const std::string stampText = filetags::timeStampText(ns::Clock::now());
    if (CVKeptBoolForKey("skipSpotlightImport") ||
        !replacementInsideMailFolder(path, ns::homeDirectory() + "/Library/Mail"))
        return [path, stamp, stampText](ns::FileAttributes& attributes) {
            filetags::AttributeWrites planned(path, attributes);
            if (stamp) writeTimeStamp(path, stampText);
        };
    if (logging)
        CVLogAlways("indexing Message: %s at path: %s ", mfLibrarySpotlightDescribe(message).c_str(), path.c_str());
    Update update{nullptr,  path,
                  "",       entry(messageFilePlist, "corvane"),
                  logging,  CVKeptBoolForKey("strictFinderTagIndexing"),
                  stamp,    std::nullopt,
                  stampText};
    // Worked out now: the replacement runs this under the file's turn, where nothing else is waited for.
    if (update.strict) {
        const ns::Value& tags = update.tags;
        update.finderTags = CVFinderTagSubset(
            tags.isDictionary() ? strings(entry(tags.asDictionary(), kCVKeywordDataKey)) : std::vector<std::string>{});
    }
    return [update = std::move(update)](ns::FileAttributes& attributes) {
        // Only the attributes the update compares are read.
        ns::FileAttributes compared;
        for (const char* name : {"com.apple.metadata:kMDItemKeywords", "com.apple.metadata:kMDItemProjects",
                                 "com.apple.metadata:kMDItemComment", "com.apple.metadata:kMDItemCorvaneTimeStamp"})
            if (auto it = attributes.find(name); it != attributes.end()) compared.insert(*it);
        const ns::Dictionary current = filetags::metadataOf(compared);
        filetags::AttributeWrites planned(update.path, attributes);
        writeTags(update, current);
    };
}

namespace {

// The touch runs under way, so the host's idle can wait for them.
std::mutex gTouchLock;
std::condition_variable gTouchesDone;
int gTouches = 0;

}  // namespace

void CVWaitForSpotlightUpdates() {
    handOffReady();
    indexingQueue().waitUntilAllOperationsAreFinished();
    std::unique_lock lock(gTouchLock);
    ns::waitForWork(lock, gTouchesDone, [] { return gTouches == 0; });
}

void CVTouchFiles(const std::vector<std::string>& paths, const std::string& program) {
    std::vector<std::string> absolute;
    for (const auto& path : paths)
        if (!path.empty() && path.front() == '/') absolute.push_back(path);
    for (const auto& group : CVArrayByChunkingWithSize(absolute, kTouchGroupSize)) touchGroup(program, group);
}

void CVTouchEmlxFilesForLibraryIDStrings(const std::vector<std::string>& libraryIDs) {
    {
        std::lock_guard lock(gTouchLock);
        ++gTouches;
    }
    ns::DispatchQueue::global(ns::DispatchPriority::Background)->async([libraryIDs] {
        // The library lookups answer a map of library id to file path.
        std::vector<std::string> paths;
        for (const auto& [id, path] : objc::send<std::map<uint64_t, std::string>>(
                 objc::objc_getClass("MFLibrary"), "cvEmlxPathsMapForMessagesWithLibraryIdStrings:", libraryIDs))
            if (!path.empty()) paths.push_back(path);
        CVTouchFiles(paths);
        {
            std::lock_guard lock(gTouchLock);
            --gTouches;
        }
        gTouchesDone.notify_all();
    });
}

objc::Class MFLibrary_CVSpotlightClass() {
    static objc::Class provider =
        objc::ClassBuilder("MFLibrary_CVSpotlight", CVSwizzle::cls())
            .classMethod("corvaneUpdateSpotlightForDictionary:andMessage:atEmlxPath:",
                         [](objc::Class, ns::Dictionary plist, mail::MessageRef message, std::string path) {
                             CVUpdateSpotlightForMessageFile(plist, message, path);
                         })
            .classMethod("touchEmlxFilesForLibraryIDStrings:",
                         [](objc::Class, std::vector<std::string> ids) { CVTouchEmlxFilesForLibraryIDStrings(ids); })
            .registerClass();
    return provider;
}
