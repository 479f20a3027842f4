#include "src/rebuildtool/CVRebuildTool.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Value.h"
#include "platform/foundation/Thread.h"
#include "platform/fsevents/FSEvents.h"
#include "src/database/CVDBController.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/rebuildtool/CVRebuildFiles.h"
#include "src/rebuildtool/CVRebuildLog.h"
#include "src/rebuildtool/RebuildEngine.h"

namespace {

constexpr double kFileEventLatency = 1.0;
constexpr uint32_t kFileEventFlags = fsevents::kFSEventStreamCreateFlagUseCFTypes |
                                     fsevents::kFSEventStreamCreateFlagIgnoreSelf |
                                     fsevents::kFSEventStreamCreateFlagFileEvents;  // 0x19

// "~" expanded; symbolic links of the path (or, for a file still to be made, of its folder) resolved.
std::string resolvedPath(const std::string& path) {
    std::string expanded = ns::expandTilde(path);
    if (ns::fileExists(expanded)) return ns::resolveSymlinks(expanded);
    std::string folder = ns::deletingLastPathComponent(expanded);
    if (folder.empty() || !ns::fileExists(folder)) return expanded;
    return ns::appendPathComponent(ns::resolveSymlinks(folder), ns::lastPathComponent(expanded));
}

}  // namespace

CVRebuildArguments CVParseRebuildArguments(const std::vector<std::string>& arguments) {
    CVRebuildArguments parsed;
    if (arguments.empty()) return parsed;
    std::map<std::string, std::string> domain;
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument.size() > 1 && argument[0] == '-') {
            domain[argument.substr(1)] = arguments[i + 1];
            ++i;
        }
    }
    parsed.rootFolder = resolvedPath(arguments.back());
    if (auto db = domain.find("db"); db != domain.end() && !db->second.empty())
        parsed.databasePath = resolvedPath(db->second);
    if (auto restore = domain.find("restorePath"); restore != domain.end()) parsed.restorePath = restore->second;
    if (auto options = domain.find("options"); options != domain.end())
        parsed.options = ns::leadingInteger(options->second);
    return parsed;
}

int CVRebuildToolMain(int argc, const char* const* argv) {
    ns::Thread::markMainThread();
    // Launch-argument settings (-CV<key> value) reach the settings store through the argument domain.
    ns::ProcessInfo::setArguments(argc, argv);
    // A command-line process shows its system-log lines on standard error.
    ns::SystemLog::setSink([](const std::string& line) {
        std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    });

    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        CVRLogError(
            "usage: CVRebuildTool -options <bits> [-restorePath <older database>] -db <new database> <root folder>");
        return kCVRebuildExitUsage;
    }
    CVRebuildArguments args = CVParseRebuildArguments(arguments);

    if (args.databasePath.empty()) {
        CVLogAlways("Cannot open database -- path is not valid");
        CVRLogError("no database to build: give its path with -db");
        return kCVRebuildExitFailure;
    }
    std::optional<std::string> libraryUUID = mailLibraryUUID();
    if (!libraryUUID || libraryUUID->empty()) {
        CVRLogError(
            "cannot read the mail library's identifier from its Envelope Index; nothing can be grouped by mailbox");
        return kCVRebuildExitFailure;
    }

    // The older database is read before anything is removed, from a copy, so it never changes.
    CVRestoreMaps restoreMaps;
    if (!args.restorePath.empty()) {
        std::string reason;
        if (!CVReadRestoreMaps(args.restorePath, restoreMaps, &reason)) {
            CVRLogError("cannot restore from the older database: %s", reason.c_str());
            return kCVRebuildExitFailure;
        }
    }

    std::vector<std::string> files = emlxFilesInDirectory(args.rootFolder);

    std::unique_ptr<RebuildEngine> engine;
    auto stream = fsevents::FSEventStream::create(
        [&engine](fsevents::FSEventStream&, const std::vector<std::string>& paths, const std::vector<uint32_t>&) {
            std::vector<std::string> messages;
            for (const std::string& path : paths)
                if (CVIsEmlxPath(path)) messages.push_back(path);
            if (!messages.empty() && engine) engine->queueEmlxPaths(messages);
        },
        {args.rootFolder}, fsevents::kFSEventStreamEventIdSinceNow, kFileEventLatency, kFileEventFlags);
    if (stream) {
        stream->scheduleWithRunLoop(ns::RunLoop::main());
        if (!stream->start()) {
            CVLogAlways("Cannot set up FileSystem Watcher");
            stream->invalidate();
            stream.reset();
        }
    }

    if (ns::fileExists(args.databasePath)) ns::removeItem(args.databasePath);
    engine = std::make_unique<RebuildEngine>(args.databasePath, static_cast<int64_t>(args.options),
                                             RebuildEngine::kBatchWriteInterval);
    if (!engine->hasDatabase()) {
        CVRLogError("cannot open or create the database at %s", args.databasePath.c_str());
        if (stream) stream->invalidate();
        return kCVRebuildExitFailure;
    }
    engine->setRestoreCorvaneIDMapping(std::move(restoreMaps.byCorvaneID));
    engine->setRestoreMessageIDMapping(std::move(restoreMaps.byMessageID));

    engine->queueEmlxPaths(files);
    engine->start();
    CVRLog("progressComplete");
    CVRLog("recoveryCount: %ld\n", static_cast<long>(engine->recoveryCount()));

    if (stream) stream->invalidate();
    engine.reset();
    return kCVRebuildExitOK;
}
