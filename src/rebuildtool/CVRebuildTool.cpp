#include "src/rebuildtool/CVRebuildTool.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <sqlite3.h>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/Value.h"
#include "platform/foundation/Thread.h"
#include "platform/fsevents/FSEvents.h"
#include "src/database/CVDBController.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/rebuildtool/CVRebuildCheckpointWrites.h"
#include "src/rebuildtool/CVRebuildFiles.h"
#include "src/rebuildtool/CVRebuildLog.h"
#include "src/rebuildtool/RebuildEngine.h"

namespace {

constexpr const char* kUsage =
    "usage: CVRebuildTool -options <bits> [-restorePath <older database>] -db <new database> <root folder>\n"
    "\n"
    "Builds a new tag database from the .emlx message files under <root folder>, the versioned mail\n"
    "folder: ~/Library/Mail/V5 (macOS 10.13; V4 on 10.12, V3 on 10.11, V2 before), whose\n"
    "MailData/Envelope Index names the mail library.\n"
    "  -options <bits>         2: also write each message file's attributes from its tags\n"
    "  -restorePath <file>     an older tag database; files without tags take theirs from it\n"
    "  -db <file>              the database to write (a file already there is replaced), such as\n"
    "                          ~/Library/Mail/Quenbry/RebuiltCorvane5Data.db\n"
    "Progress lines go to standard output, errors to standard error.\n";

constexpr double kFileEventLatency = 1.0;
// The system's flags 0x19, and one of ours: a file is scanned again for what it holds, and a change
// of its attributes alone (the tool's own writes above all, on every file with tags) changes
// nothing that a scan reads, so the watch does not ask for them.
constexpr uint32_t kFileEventFlags =
    fsevents::kFSEventStreamCreateFlagUseCFTypes | fsevents::kFSEventStreamCreateFlagIgnoreSelf |
    fsevents::kFSEventStreamCreateFlagFileEvents | fsevents::kCVFSEventStreamCreateFlagNoAttributeChanges;

// "~" expanded; symbolic links of the path (or, for a file still to be made, of its folder) resolved.
std::string resolvedPath(const std::string& path) {
    std::string expanded = ns::expandTilde(path);
    if (ns::fileExists(expanded)) return ns::resolveSymlinks(expanded);
    std::string folder = ns::deletingLastPathComponent(expanded);
    if (folder.empty() || !ns::fileExists(folder)) return expanded;
    return ns::appendPathComponent(ns::resolveSymlinks(folder), ns::lastPathComponent(expanded));
}

// Whether the file at path may be replaced by a new tag database: empty, an SQLite file without any
// table (a run killed before it made its tables), or a tag database (one with a "tagdata" table).
// Anything else (the host's library, a document) is someone's data. Read as an immutable file, so
// the check neither locks nor changes it, nor any log beside it.
bool replaceableDatabase(const std::string& path, off_t size) {
    if (size == 0) return true;
    // In a URI's path only "%", "?" and "#" have a meaning of their own.
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            std::snprintf(escaped, sizeof(escaped), "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    uri += "?immutable=1";
    sqlite3* db = nullptr;
    bool replaceable = false;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT count(*), coalesce(sum(name = 'tagdata' COLLATE NOCASE), 0) FROM sqlite_master "
                               "WHERE type = 'table'",
                               -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            replaceable = sqlite3_column_int64(statement, 0) == 0 || sqlite3_column_int64(statement, 1) > 0;
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return replaceable;
}

// The bits of "-options" the tool or the plug-in that starts it knows: 2 (write each message file's
// attributes) is read; the plug-in adds 4 and passes its own 8, which have no effect here.
constexpr long long kKnownOptionBits = 2 | 4 | 8;

// Why the "-options" value cannot be taken: it is not a whole number of bits from 0 up. "" when it can;
// *unread then names the bits that have no effect (none of the known ones), to be said as a warning.
std::string optionsProblem(const std::vector<std::string>& arguments, std::string* unread) {
    std::string text;
    bool given = false;
    for (size_t i = 0; i + 1 < arguments.size(); i += 2)
        if (arguments[i] == "-options") {
            text = arguments[i + 1];
            given = true;
        }
    if (!given) return "";
    long long bits = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bits);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || bits < 0)
        return "-options takes the option bits as a whole number from 0 up (2: also write each message file's "
               "attributes), not \"" +
               text + "\"";
    for (int bit = 0; bit < 63; ++bit) {
        const long long value = 1LL << bit;
        if ((bits & value) && !(kKnownOptionBits & value))
            *unread += (unread->empty() ? "" : ", ") + std::to_string(value);
    }
    return "";
}

// The exclusive lock of "<database>.lock", held while the tool runs and removed when it ends (a
// killed tool leaves the file, which the next one takes over).
class DatabaseLock {
public:
    ~DatabaseLock() {
        if (fd_ < 0) return;
        // Removed while still held: a tool that opened the file meanwhile finds it gone and
        // tries again on a new one.
        ::unlink(path_.c_str());
        ::close(fd_);
    }
    // Takes the lock; why not, or "" once taken.
    std::string take(const std::string& databasePath) {
        path_ = databasePath + ".lock";
        for (int attempt = 0; attempt < 100; ++attempt) {
            const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0)
                return errno == ENOENT
                           ? "the folder of the database is missing: " + ns::deletingLastPathComponent(databasePath)
                           : "cannot open the lock " + path_ + ": " + std::strerror(errno);
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const int lockErrno = errno;
                ::close(fd);
                if (lockErrno != EWOULDBLOCK) return "cannot lock " + path_ + ": " + std::strerror(lockErrno);
                return "another rebuild tool is writing " + databasePath + " (it holds " + path_ +
                       "); wait for it to end, or give another -db path";
            }
            // The lock counts only on the file still at the path: one its holder removed as it
            // ended is left for the new one.
            struct stat held, named;
            if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                fd_ = fd;
                return "";
            }
            ::close(fd);
        }
        return "cannot lock " + path_ + ": it keeps being replaced";
    }

private:
    std::string path_;
    int fd_ = -1;
};

// The options the tool reads, beside the launch-argument settings ("-CV<key> <value>").
constexpr const char* kOptions[] = {"-options", "-restorePath", "-db"};

}  // namespace

bool CVRebuildArgumentsAreWellFormed(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    // "-<key> <value>" pairs, then the root folder; no option is written with two dashes.
    for (size_t i = 0; i + 1 < arguments.size(); i += 2)
        if (arguments[i].size() < 2 || arguments[i][0] != '-' || arguments[i][1] == '-' ||
            !CVRebuildOptionIsKnown(arguments[i]))
            return false;
    return arguments.size() % 2 == 1 && arguments.back().rfind("-", 0) != 0;
}

bool CVRebuildOptionIsKnown(const std::string& option) {
    // A launch-argument setting is "-CV" and a key.
    if (option.size() > 3 && option.compare(0, 3, "-CV") == 0) return true;
    return std::find(std::begin(kOptions), std::end(kOptions), option) != std::end(kOptions);
}

std::string CVRebuildArgumentsProblem(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return "no arguments";
    for (size_t i = 0; i < arguments.size(); i += 2) {
        const std::string& argument = arguments[i];
        if (argument.rfind("--", 0) == 0) return "unknown option " + argument + " (an option has one dash, as -db)";
        if (i + 1 == arguments.size())
            return argument.rfind("-", 0) == 0 ? argument + " needs a value, and the folder to scan comes last" : "";
        if (argument.size() < 2 || argument[0] != '-')
            return "unexpected \"" + argument + "\": the folder to scan comes last, after the options";
        if (!CVRebuildOptionIsKnown(argument))
            return "unknown option " + argument + " (it takes -options, -restorePath and -db)";
    }
    return "the folder to scan is missing: it comes last, after the options";
}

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

std::string CVRebuildDatabasePathProblem(const CVRebuildArguments& arguments) {
    struct stat database;
    if (::stat(arguments.databasePath.c_str(), &database) != 0) return "";
    if (!S_ISREG(database.st_mode))
        return "the database path names something that is not a file: " + arguments.databasePath;
    // Compared as files, so another spelling or a link of the same path is caught too.
    struct stat older;
    if (!arguments.restorePath.empty() && ::stat(arguments.restorePath.c_str(), &older) == 0 &&
        older.st_dev == database.st_dev && older.st_ino == database.st_ino)
        return "the database path names the older database given with -restorePath: " + arguments.databasePath;
    if (!replaceableDatabase(arguments.databasePath, database.st_size))
        return "the database path names a file that is not a tag database: " + arguments.databasePath;
    return "";
}

int CVRebuildToolMain(int argc, const char* const* argv) {
    ns::Thread::markMainThread();
    // Set before SQLite starts. Each connection of the tool is used by one thread at a time (its
    // statements run on its own queue; the log-copying thread has a connection of its own), so
    // SQLite need not lock every call on it; and nothing asks for SQLite's memory figures, which
    // would take a global lock on every allocation. Together a tenth of the main thread's time.
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // Before any database is opened: the connections' file systems build on the default one.
    CVInstallRebuildCheckpointWrites();
    // The readers' heaps grow in steps of a megabyte rather than of a few pages: each step is a
    // system call, and a trim gives back all but one step.
    ::mallopt(M_TOP_PAD, 1 << 20);
    // Launch-argument settings (-CV<key> value) reach the settings store through the argument domain.
    ns::ProcessInfo::setArguments(argc, argv);
    // A command-line process shows its system-log lines on standard error.
    ns::SystemLog::setSink([](const std::string& line) {
        std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    });

    std::vector<std::string> arguments(argv + 1, argv + argc);
    // Asked for, the usage is the answer (standard output, status 0); without arguments, or with
    // an option the tool does not take ("--…", or an option with no value), it is the complaint,
    // after the word that is wrong.
    const bool asked = std::find(arguments.begin(), arguments.end(), "--help") != arguments.end() ||
                       (arguments.size() == 1 && arguments[0] == "-h");
    if (asked) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (!CVRebuildArgumentsAreWellFormed(arguments)) {
        if (!arguments.empty())
            std::fprintf(stderr, "CVRebuildTool: %s\n", CVRebuildArgumentsProblem(arguments).c_str());
        std::fputs(kUsage, stderr);
        return kCVRebuildExitUsage;
    }
    std::string unreadBits;
    if (const std::string problem = optionsProblem(arguments, &unreadBits); !problem.empty()) {
        std::fprintf(stderr, "CVRebuildTool: %s\n", problem.c_str());
        std::fputs(kUsage, stderr);
        return kCVRebuildExitUsage;
    }
    if (!unreadBits.empty())
        std::fprintf(stderr,
                     "Warning: -options bits %s have no effect; only 2 (write each message file's attributes) "
                     "is read\n",
                     unreadBits.c_str());
    CVRebuildArguments args = CVParseRebuildArguments(arguments);

    if (args.databasePath.empty()) {
        CVLogAlways("Cannot open database -- path is not valid");
        CVRLogError("no database to build: give its path with -db");
        return kCVRebuildExitFailure;
    }
    // Checked before anything is removed: a root that is not there would give an empty database,
    // and the file at "-db" is deleted before the new one is made.
    struct stat rootInfo;
    if (::stat(args.rootFolder.c_str(), &rootInfo) != 0) {
        CVRLogError("the folder to scan is missing: %s", args.rootFolder.c_str());
        return kCVRebuildExitFailure;
    }
    if (!S_ISDIR(rootInfo.st_mode)) {
        CVRLogError("the folder to scan is not a folder: %s", args.rootFolder.c_str());
        return kCVRebuildExitFailure;
    }
    if (std::string problem = CVRebuildDatabasePathProblem(args); !problem.empty()) {
        CVRLogError("%s", problem.c_str());
        return kCVRebuildExitFailure;
    }

    // The library's identifier is read from the Envelope Index of the folder scanned (the versioned
    // mail folder holds its MailData), else from the home's: a folder or file that is not there is
    // named as missing, before anything else is asked of it.
    std::string mailData = ns::appendPathComponent(args.rootFolder, "MailData");
    if (ns::fileExists(ns::appendPathComponent(mailData, "Envelope Index")))
        CVUseMailLibraryEnvelopeIndex(ns::appendPathComponent(mailData, "Envelope Index"));
    else
        mailData = CVmailV2MailDataPath();
    const std::string envelopeIndex = ns::appendPathComponent(mailData, "Envelope Index");
    if (!ns::fileExists(envelopeIndex)) {
        const std::string mailFolder = ns::deletingLastPathComponent(mailData);
        const std::string missing = !ns::fileExists(mailFolder) ? mailFolder
                                    : !ns::fileExists(mailData) ? mailData
                                                                : envelopeIndex;
        CVRLogError("%s is missing: the mail library's identifier is read from its MailData/Envelope Index",
                    missing.c_str());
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

    // One tool at a time into one database: a second one would remove the file the first is writing
    // and meet its journal ("database is locked"). The lock is taken before anything is removed and
    // held until the process ends.
    DatabaseLock lock;
    if (std::string problem = lock.take(args.databasePath); !problem.empty()) {
        CVRLogError("%s", problem.c_str());
        return kCVRebuildExitFailure;
    }

    std::unique_ptr<RebuildEngine> engine;
    auto stream = fsevents::FSEventStream::create(
        [&engine](fsevents::FSEventStream&, const std::vector<std::string>& paths, const std::vector<uint32_t>&) {
            std::vector<std::string> messages;
            for (const std::string& path : paths)
                if (CVIsEmlxPath(path)) messages.push_back(path);
            if (!messages.empty() && engine) engine->queueEmlxPaths(messages);
        },
        {args.rootFolder}, fsevents::kFSEventStreamEventIdSinceNow, kFileEventLatency, kFileEventFlags);
    auto watcherFailed = [&stream] {
        CVLogAlways("Cannot set up FileSystem Watcher");
        stream->invalidate();
        stream.reset();
    };
    if (stream) {
        stream->scheduleWithRunLoop(ns::RunLoop::main());
        if (!stream->startWatchingRootsOnly()) watcherFailed();
    }

    // The listing watches each folder right before it reads it: one walk over the tree, and a file
    // made after its folder was read comes as an event.
    std::vector<CVListingFailure> listingFailures;
    CVRebuildPathList files = emlxFileListInDirectory(args.rootFolder, &listingFailures,
                                                      [&](const std::string& folder, std::pair<dev_t, ino_t> identity) {
                                                          if (stream && !stream->watchFolder(folder, identity))
                                                              watcherFailed();
                                                      });
    for (const CVListingFailure& failure : listingFailures)
        CVRLogError("cannot list %s: %s", failure.path.c_str(), std::strerror(failure.error));

    // Only ever a file (checked above); unlink never removes a folder that took its place since.
    if (::unlink(args.databasePath.c_str()) != 0 && errno != ENOENT) {
        CVRLogError("cannot remove the old file at %s: %s", args.databasePath.c_str(), std::strerror(errno));
        if (stream) stream->invalidate();
        return kCVRebuildExitFailure;
    }
    engine = std::make_unique<RebuildEngine>(args.databasePath, static_cast<int64_t>(args.options),
                                             RebuildEngine::kBatchWriteInterval);
    if (!engine->hasDatabase()) {
        CVRLogError("cannot open or create the database at %s", args.databasePath.c_str());
        if (stream) stream->invalidate();
        return kCVRebuildExitFailure;
    }
    // The file was removed above: the database is new, and is indexed once its rows are in.
    if (!CVDBRebuild::dropDeferredIndexes(*engine->dbController())) {
        CVRLogError("cannot prepare the database at %s", args.databasePath.c_str());
        if (stream) stream->invalidate();
        return kCVRebuildExitFailure;
    }
    engine->setRestoreCorvaneIDMapping(std::move(restoreMaps.byCorvaneID));
    engine->setRestoreMessageIDMapping(std::move(restoreMaps.byMessageID));

    engine->queueEmlxPaths(std::move(files));
    engine->start();
    if (!CVDBRebuild::createDeferredIndexes(*engine->dbController())) {
        CVRLogError("cannot index the database at %s", args.databasePath.c_str());
        if (stream) stream->invalidate();
        return kCVRebuildExitFailure;
    }
    CVRLog("progressComplete");
    CVRLog("recoveryCount: %ld\n", static_cast<long>(engine->recoveryCount()));
    // An empty database is a true answer for a folder without messages, but not one to take silently.
    if (engine->progressMax() == 0)
        std::fprintf(stderr, "Warning: no message files (.emlx) under %s; the new database holds no tags\n",
                     args.rootFolder.c_str());

    if (stream) stream->invalidate();
    // Files that could not be read are missing from the new database: a failing status keeps the
    // controller from swapping it in over the live one.
    int64_t unread = static_cast<int64_t>(listingFailures.size()) + engine->unreadableCount();
    engine.reset();
    if (unread > 0) {
        CVRLogError("%ld files or folders could not be read; the new database lacks their tags",
                    static_cast<long>(unread));
        return kCVRebuildExitFailure;
    }
    // The database holds every file's tags: it is no first reading left to do (the mark made with the
    // new file would have the plug-in read the files again once it is put in place).
    ns::removeItem(args.databasePath + kCVFirstReadingMarkSuffix);
    return kCVRebuildExitOK;
}
