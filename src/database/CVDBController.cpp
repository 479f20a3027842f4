#include "src/database/CVDBController.h"
#include "src/database/CVFullDiskLog.h"
#include "src/database/CVDBController+Core.h"
#include "src/database/CVDBMaintenance.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Task.h"
#include "platform/foundation/Thread.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"

// ---- Schema ------------------------------------------------------------------------------------

namespace CVDBSchema {

const char* const kCreateNotesTable = "CREATE VIRTUAL TABLE Notes using fts3(libraryID integer,note text)";

const char* const kCreateDeleteTrigger =
    "CREATE TRIGGER after_delete_message AFTER DELETE ON tagdata\n"
    "  BEGIN\n"
    "    DELETE FROM Keywords WHERE Keywords.LibraryID = OLD.LibraryID;\n"
    "    DELETE FROM Projects WHERE Projects.LibraryID = OLD.LibraryID;\n"
    "    DELETE FROM IcalUIDs WHERE IcalUIDs.LibraryID = OLD.LibraryID;\n"
    "    DELETE FROM DueDates WHERE DueDates.LibraryID = OLD.LibraryID;\n"
    "    DELETE FROM Notes    WHERE Notes.LibraryID = Old.LibraryID;\n"
    "    DELETE FROM GmailLabels where gmailMsgId = OLD.GmailMsgId and (select count() from tagData where "
    "gmailMsgId=old.gmailmsgid limit 1)=0;\n"
    " END";

const char* const kCreatePendingFileUpdates =
    "CREATE TABLE IF NOT EXISTS PendingFileUpdates (LibraryID INTEGER PRIMARY KEY)";

const char* const kCreateProperties =
    "CREATE table  IF NOT EXISTS properties (ROWID INTEGER PRIMARY KEY, key TEXT, value TEXT, UNIQUE (key))";

const std::vector<std::string>& tableStatements() {
    static const std::vector<std::string> statements = {
        "CREATE table IF NOT EXISTS tagdata (LibraryID INTEGER PRIMARY KEY, GMailMsgID INTEGER, CorvaneID TEXT, "
        "tags BLOB, notes TEXT, priority INTEGER, messageID TEXT, serverTagState INTEGER, UNIQUE (LibraryID))",
        "CREATE TABLE IF NOT EXISTS Keywords (keyword TEXT, LibraryID INTEGER)",
        "CREATE TABLE IF NOT EXISTS Projects (project TEXT, LibraryID INTEGER)",
        "CREATE TABLE IF NOT EXISTS IcalUIDs (uid TEXT, LibraryID INTEGER, type INTEGER, completionState INTEGER)",
        "CREATE TABLE IF NOT EXISTS DueDates (date INTEGER, LibraryID INTEGER)",
        "CREATE table IF NOT EXISTS GMailLabels (label TEXT, GMailMsgID INTEGER)",
        kCreateNotesTable,
    };
    return statements;
}

const std::vector<std::string>& indexStatements() {
    static const std::vector<std::string> statements = {
        "CREATE INDEX IF NOT EXISTS duedate_index on DueDates (date)",
        "CREATE INDEX IF NOT EXISTS ical_index on IcalUids (type)",
        "CREATE INDEX IF NOT EXISTS keyword_index on Keywords (keyword)",
        "CREATE INDEX IF NOT EXISTS messageID_index on tagData (messageID)",
        "CREATE INDEX IF NOT EXISTS priority_index on tagData (priority)",
        "CREATE INDEX IF NOT EXISTS project_index on Projects (project)",
        "CREATE UNIQUE INDEX IF NOT EXISTS tagdata_index on tagData (libraryID)",
        "CREATE INDEX IF NOT EXISTS gmailMsgID_index on tagData (GMailMsgID)",
        "CREATE INDEX IF NOT EXISTS idx_kw_libraryId  ON 'Keywords' ('LibraryID' ASC)",
        "CREATE INDEX IF NOT EXISTS idx_pr_libraryId  ON 'Projects' ('LibraryID' ASC)",
        "CREATE INDEX IF NOT EXISTS idx_cal_libraryId  ON 'icalUids' ('LibraryID' ASC)",
        "CREATE INDEX IF NOT EXISTS idx_dt_libraryId  ON 'dueDates' ('LibraryID' ASC)",
    };
    return statements;
}

const std::vector<std::string>& readingIndexStatements() {
    static const std::vector<std::string> statements = [] {
        static const char* const names[] = {"duedate_index",   "ical_index",     "keyword_index",
                                            "messageID_index", "priority_index", "project_index"};
        std::vector<std::string> chosen;
        for (const std::string& statement : indexStatements())
            for (const char* name : names)
                if (statement.find(std::string(" ") + name + " ") != std::string::npos) chosen.push_back(statement);
        return chosen;
    }();
    return statements;
}

}  // namespace CVDBSchema

namespace {

bool isReadingIndex(const std::string& statement) {
    const auto& reading = CVDBSchema::readingIndexStatements();
    return std::find(reading.begin(), reading.end(), statement) != reading.end();
}

}  // namespace

// ---- Host library identifier -------------------------------------------------------------------

namespace {

const char* const kLibraryUUIDQuery = "select value from properties where key = 'UUID'";
const char* const kDefaultSqliteProgram = "/usr/bin/sqlite3";

struct LibraryUUIDState {
    std::mutex mutex;
    std::optional<std::string> held;
    std::optional<std::string> programOverride;
    std::optional<std::string> envelopeIndexOverride;
};

LibraryUUIDState& libraryUUIDState() {
    static LibraryUUIDState* state = new LibraryUUIDState();
    return *state;
}

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<std::string> mailLibraryUUID() {
    LibraryUUIDState& state = libraryUUIDState();
    std::lock_guard lock(state.mutex);
    if (state.held) return state.held;

    std::string program = state.programOverride.value_or(kDefaultSqliteProgram);
    std::string envelopeIndex =
        state.envelopeIndexOverride.value_or(ns::appendPathComponent(CVmailV2MailDataPath(), "Envelope Index"));

    if (!ns::fileExists(envelopeIndex)) {
        // The program would leave an empty file in the host's folder and print nothing; the outcome
        // is the same without running it.
        CVLogAlways("mail library uuid: no Envelope Index at %s; the library identifier is empty",
                    envelopeIndex.c_str());
        state.held = std::string();
        return state.held;
    }

    ns::TaskOptions options;
    options.timeoutSeconds = 60;
    ns::TaskResult result = ns::Task::run(program, {envelopeIndex, kLibraryUUIDQuery}, options);
    if (!result.launched) {
        CVLogAlways("error querying mail library uuid: %s (%s)", result.error.message.c_str(), program.c_str());
        return std::nullopt;
    }
    std::string uuid = trimmed(result.stdout);
    if (uuid.empty()) {
        CVLogAlways("mail library uuid: %s printed nothing for %s (exit status %d): %s", program.c_str(),
                    envelopeIndex.c_str(), result.exitStatus, trimmed(result.stderr).c_str());
    }
    state.held = uuid;
    return state.held;
}

void CVSetMailLibraryUUIDSourceForTesting(std::optional<std::string> program,
                                          std::optional<std::string> envelopeIndexPath) {
    LibraryUUIDState& state = libraryUUIDState();
    std::lock_guard lock(state.mutex);
    state.programOverride = std::move(program);
    state.envelopeIndexOverride = std::move(envelopeIndexPath);
    state.held.reset();
}

void CVUseMailLibraryEnvelopeIndex(const std::string& envelopeIndexPath) {
    LibraryUUIDState& state = libraryUUIDState();
    std::lock_guard lock(state.mutex);
    state.envelopeIndexOverride = envelopeIndexPath;
    state.held.reset();
}

void CVResetMailLibraryUUIDForTesting() {
    LibraryUUIDState& state = libraryUUIDState();
    std::lock_guard lock(state.mutex);
    state.held.reset();
}

// ---- Database file -----------------------------------------------------------------------------

std::string CVDBController::migratePreviousGenerationDatabase(const std::string& folder) {
    std::string path = ns::appendPathComponent(folder, kCVDatabaseFileName);
    std::string previous = ns::appendPathComponent(folder, kCVPreviousDatabaseFileName);
    if (ns::fileExists(path) || !ns::fileExists(previous)) return path;
    // The old file is only moved aside once its copy is in place; failures are not reported.
    if (!ns::copyItem(previous, path)) return path;
    std::string base = ns::deletingPathExtension(previous) + "_backup";
    std::string candidate = base + ".db";
    for (long counter = 1; ns::fileExists(candidate);) {
        ++counter;
        candidate = base + "_" + std::to_string(counter) + ".db";
    }
    ns::moveItem(previous, candidate);
    return path;
}

std::optional<std::string> CVDBController::databasePath() {
    static const std::optional<std::string> path = []() -> std::optional<std::string> {
        std::string folder = CVdatabasePathCreateIfNeeded();
        if (folder.empty()) return std::nullopt;
        return migratePreviousGenerationDatabase(folder);
    }();
    return path;
}

// ---- Damaged files -----------------------------------------------------------------------------

namespace {

// SQLite's companions of a file: moved before the file itself, so that a new file made in its
// place never meets the old file's log.
constexpr const char* kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};
constexpr const char* kMovingToPrefix = "moving to: ";

// For the crash tests of the move aside: with CORVANE_KILL_AT_SET_ASIDE_STEP naming a step, the
// process kills itself right after that step, as a kill at that moment would leave it.
void stepDone(const std::string& step) {
    static const char* const stopAt = std::getenv("CORVANE_KILL_AT_SET_ASIDE_STEP");
    if (stopAt && step == stopAt) ::kill(::getpid(), SIGKILL);
}

// A damage mark: why, and where the file goes once the move has begun.
struct DamageMark {
    std::string cause;
    std::optional<std::string> target;
};

DamageMark readDamageMark(const std::string& mark) {
    DamageMark read;
    const std::string text = ns::readFile(mark).value_or("");
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(kMovingToPrefix, 0) == 0)
            read.target = line.substr(std::strlen(kMovingToPrefix));
        else if (read.cause.empty())
            read.cause = line;
        at = end + 1;
    }
    if (read.target && read.target->empty()) read.target.reset();
    return read;
}

bool writeDamageMark(const std::string& mark, const DamageMark& content) {
    std::string text = content.cause + "\n";
    if (content.target) text += kMovingToPrefix + *content.target + "\n";
    ns::Error error;
    if (ns::writeFileAtomically(mark, text, &error)) return true;
    CVLogAlways("Could not mark the damaged database at %s: %s", mark.c_str(), error.message.c_str());
    return false;
}

// "<folder>/Corvane5Data-damaged-2026-12-16-225130.db", dated by the mark (a counter added when that
// name is taken).
std::string damagedCopyName(const std::string& path, const std::string& mark, int counter) {
    struct stat info {};
    const time_t when = ::stat(mark.c_str(), &info) == 0 ? info.st_mtime : std::time(nullptr);
    struct tm local {};
    localtime_r(&when, &local);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
    const std::string extension = ns::pathExtension(path);
    std::string base = ns::deletingPathExtension(path) + "-damaged-" + stamp;
    if (counter > 1) base += "-" + std::to_string(counter);
    return extension.empty() ? base : base + "." + extension;
}

// A name beside `taken` that nothing has: "<taken>-2", "<taken>-3", ...
std::string freeNameBeside(const std::string& taken) {
    std::string candidate = taken;
    for (int counter = 2; ns::fileExists(candidate); ++counter) candidate = taken + "-" + std::to_string(counter);
    return candidate;
}

bool moveAside(const std::string& from, const std::string& to) {
    ns::Error error;
    if (ns::moveItem(from, to, &error)) return true;
    CVLogAlways("Error %s moving %s to %s", error.message.c_str(), from.c_str(), to.c_str());
    return false;
}

}  // namespace

bool CVDBController::setDamagedFileAside(const std::string& path) {
    const std::string mark = path + kCVDamagedMarkSuffix;
    DamageMark content = readDamageMark(mark);
    if (!content.target) {
        // Marked while in use, and named now by the mark's date. An earlier version moved files
        // under that name without noting it in the mark: a file already there is this file, moved
        // by a start a kill cut short, and what is at the path now is new.
        content.target = damagedCopyName(path, mark, 1);
        if (!writeDamageMark(mark, content)) return false;
        stepDone("named");
    }
    const std::string& target = *content.target;
    if (!ns::fileExists(target)) {
        // The file has not moved yet: its companions first, then the file. A companion whose name
        // is taken (an earlier start moved the file's own and then made another) goes beside it.
        for (const char* suffix : kCompanionSuffixes) {
            if (!ns::fileExists(path + suffix)) continue;
            if (!moveAside(path + suffix, freeNameBeside(target + suffix))) return false;
            stepDone(suffix);
        }
        if (ns::fileExists(path) && !moveAside(path, target)) return false;
        stepDone("file");
    }
    // Moved, now or at an earlier start: whatever is at the path now is a new file, never set aside.
    // The tags are to be read again from the message files until that is done, across starts.
    ns::Error error;
    if (!ns::writeFileAtomically(path + kCVRebuildingMarkSuffix, target + "\n", &error))
        CVLogAlways("Could not note the rebuild at %s: %s", (path + kCVRebuildingMarkSuffix).c_str(),
                    error.message.c_str());
    stepDone("rebuild noted");
    ns::removeItem(mark);
    stepDone("unmarked");
    {
        std::lock_guard lock(readFailureLock_);
        rebuildingFromMessageFiles_ = true;
    }
    CVLogAlways("Corvane database damaged -- moved to %s", target.c_str());
    return true;
}

void CVDBController::noteFirstReading(const std::string& path) {
    ns::Error error;
    if (!ns::writeFileAtomically(path + kCVFirstReadingMarkSuffix, "\n", &error))
        CVLogAlways("Could not note the first reading of the message files at %s: %s",
                    (path + kCVFirstReadingMarkSuffix).c_str(), error.message.c_str());
    std::lock_guard lock(readFailureLock_);
    firstReading_ = true;
}

void CVDBController::watchForDamage(CVDatabase& database) {
    // The first statement of a connection that meets damage marks its file (so that a quit or a kill
    // before the move leaves it to the next start) and has it set aside; the log says so once.
    auto reported = std::make_shared<std::atomic<bool>>(false);
    const std::string mark = database.databasePath() + kCVDamagedMarkSuffix;
    std::weak_ptr<CVDBController> weak = weak_from_this();
    database.setDamageObserver([reported, mark, weak](int code, const std::string& message, const std::string& sql) {
        if (reported->exchange(true)) return;
        const std::string cause = "(" + std::to_string(code) + ": " + message + ")";
        CVLogAlways(
            "Corvane database damaged %s in: %s -- it is set aside now and the tags are read again from the "
            "message files",
            cause.c_str(), sql.c_str());
        // Kept as it is once a move has begun.
        if (!ns::fileExists(mark)) writeDamageMark(mark, DamageMark{cause, std::nullopt});
        if (auto self = weak.lock()) self->damageMetWhileRunning();
    });
    database.setReadFailureObserver([weak](int code, const std::string& message, const std::string&) {
        auto self = weak.lock();
        if (!self) return;
        std::string cause = "the tag database could not be read (" + std::to_string(code) + ": " + message + ")";
        if (LanyxDatabase::isDamageCode(code))
            cause += "; it is damaged: it is set aside and the tags are read again from the message files";
        self->noteReadFailure(cause);
    });
}

void CVDBController::damageMetWhileRunning() {
    {
        std::lock_guard lock(readFailureLock_);
        if (settingAsideWhileRunning_) return;
        settingAsideWhileRunning_ = true;
        // From now on nothing read from the damaged file is an answer, and idle waits for the road
        // back.
        rebuildingFromMessageFiles_ = true;
        reading_ = ReadingProgress{};
        reading_.running = true;
        ++readingRoad_;
    }
    readingChanged_.notify_all();
    // Called inside the statement that met the damage, on the connection's queue: the move waits for
    // the statements queued before it, as a write of its own.
    std::weak_ptr<CVDBController> weak = weak_from_this();
    ns::DispatchQueue::global(ns::DispatchPriority::Default)->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (!self->queueWrite([weak] {
                if (auto strong = weak.lock()) strong->setDamagedFileAsideWhileRunning();
            })) {
            {
                std::lock_guard lock(self->readFailureLock_);
                self->settingAsideWhileRunning_ = false;
                self->reading_.running = false;
            }
            // A wait for the reading (idle's) ends here too.
            self->readingChanged_.notify_all();
        }
    });
}

void CVDBController::setDamagedFileAsideWhileRunning() {
    auto database = mainDatabase();
    bool opened = false;
    std::string path;
    if (database) {
        path = database->databasePath();
        database->closeLeavingLog();
        if (setDamagedFileAside(path)) {
            // A new, empty file takes its place on the same connection, as at a start: whoever holds
            // the connection reads and writes the new file from now on.
            opened = database->open() && initializeStructureForDatabase(database);
            if (opened) {
                readingIndexesLeft_ = false;
                watchForDamage(*database);
                setDatabaseUUID(mailLibraryUUID());
                setDatabaseStatus(kStatusMustBuild);
                notesKeyedByLibraryID_ = -1;
                // The indexes are patched row by row after saves: they start anew with the new rows.
                keywordIndex_.set(nullptr);
                projectIndex_.set(nullptr);
            } else {
                CVLogAlways("Could not make a new database at %s; the tags are read again at the next start",
                            path.c_str());
            }
        } else if (!database->open()) {
            // The file stays in use, damaged, and marked for the next start; a reopening that failed
            // is said, not passed over.
            CVLogAlways("Could not open the damaged database %s again; the tags are read again at the next start",
                        path.c_str());
        }
    }
    {
        std::lock_guard lock(readFailureLock_);
        settingAsideWhileRunning_ = false;
        if (!opened) {
            reading_.running = false;
            // Set aside but no new file: reads stay refused until the next start rebuilds.
            rebuildingFromMessageFiles_ = !path.empty() && ns::fileExists(path + kCVRebuildingMarkSuffix);
        }
    }
    readingChanged_.notify_all();
    if (!opened) return;
    // The tags the cache holds (the changes the damaged file refused among them) and those of the
    // message files go into the new file: not from inside this operation, which they queue behind.
    std::weak_ptr<CVDBController> weak = weak_from_this();
    ns::DispatchQueue::global(ns::DispatchPriority::Default)->async([weak] {
        if (auto self = weak.lock()) CVDBMaintenance::rebuildAfterSetAsideWhileRunning(self);
    });
}

bool CVDBController::checkForDamage(const std::shared_ptr<CVDatabase>& database, bool setAside) {
    std::pair<int, std::string> failure;
    if (database->structureLooksWhole(&failure)) return true;
    const std::string path = database->databasePath();
    const std::string cause = "(" + std::to_string(failure.first) + ": " + failure.second + ")";
    CVLogAlways("Corvane database %s is damaged %s", path.c_str(), cause.c_str());
    database->closeLeavingLog();
    if (!setAside) return false;
    // Marked first, with the copy's name: a move cut short is finished at the next start, under the
    // same name. The name is one nothing has yet, companions included.
    const std::string mark = path + kCVDamagedMarkSuffix;
    std::string target = damagedCopyName(path, mark, 1);
    const auto taken = [](const std::string& name) {
        if (ns::fileExists(name)) return true;
        for (const char* suffix : kCompanionSuffixes)
            if (ns::fileExists(name + suffix)) return true;
        return false;
    };
    for (int counter = 2; taken(target); ++counter) target = damagedCopyName(path, mark, counter);
    if (!writeDamageMark(mark, DamageMark{cause, target})) return false;
    stepDone("marked");
    if (!setDamagedFileAside(path)) return false;
    // A new, empty file takes its place, as for a missing one.
    return database->open();
}

// ---- Reads that cannot be answered whole -------------------------------------------------------

CVDBController::ReadFailures CVDBController::readFailures() const {
    std::lock_guard lock(readFailureLock_);
    return readFailures_;
}

void CVDBController::noteReadFailure(const std::string& cause) {
    std::lock_guard lock(readFailureLock_);
    ++readFailures_.count;
    readFailures_.lastCause = cause;
}

CVDBController::ReadFailures CVDBController::partialReads() const {
    std::lock_guard lock(readFailureLock_);
    return partialReads_;
}

bool CVDBController::rebuildingFromMessageFiles() const {
    std::lock_guard lock(readFailureLock_);
    return rebuildingFromMessageFiles_;
}

bool CVDBController::firstReadingOfMessageFiles() const {
    std::lock_guard lock(readFailureLock_);
    return firstReading_ && !rebuildingFromMessageFiles_;
}

bool CVDBController::readingMessageFiles() const {
    std::lock_guard lock(readFailureLock_);
    return firstReading_ || rebuildingFromMessageFiles_;
}

bool CVDBController::settingDamagedFileAside() const {
    std::lock_guard lock(readFailureLock_);
    return settingAsideWhileRunning_;
}

std::string CVDBController::readingTextLocked(bool rebuilding) const {
    std::string text = rebuilding ? kCVTagsBeingRebuilt : kCVTagsStillBeingRead;
    text += rebuilding ? " (the tag database was damaged and set aside; " : " (the tag database is new; ";
    if (settingAsideWhileRunning_) {
        text += "the damaged file is being set aside";
    } else if (!reading_.waiting.empty()) {
        text += "the tag database did not take every message's tags: " + reading_.waiting +
                "; the reading goes on when it takes them";
    } else if (reading_.begun) {
        text += std::to_string(reading_.done) + " of " + std::to_string(reading_.total) + " messages read";
    } else if (reading_.running) {
        text += "the reading is about to begin";
    } else {
        text += "the reading begins once the mail accounts have loaded";
    }
    text += rebuilding ? "); try again when the rebuild has finished"
                       : "); try again when the reading has finished (idle waits for it)";
    return text;
}

std::optional<std::string> CVDBController::readsUnavailable() const {
    std::lock_guard lock(readFailureLock_);
    if (rebuildingFromMessageFiles_) return readingTextLocked(true);
    return std::nullopt;
}

std::optional<std::string> CVDBController::wholeReadsUnavailable() const {
    std::lock_guard lock(readFailureLock_);
    if (rebuildingFromMessageFiles_) return readingTextLocked(true);
    if (firstReading_) return readingTextLocked(false);
    return std::nullopt;
}

bool CVDBController::refusesReads() {
    const auto why = readsUnavailable();
    if (!why) return false;
    noteReadFailure(*why);
    return true;
}

bool CVDBController::refusesWholeReads() {
    if (refusesReads()) return true;
    std::lock_guard lock(readFailureLock_);
    if (!firstReading_) return false;
    ++partialReads_.count;
    partialReads_.lastCause = readingTextLocked(false);
    return true;
}

CVDBController::ReadingProgress CVDBController::readingProgress() const {
    std::lock_guard lock(readFailureLock_);
    return reading_;
}

uint64_t CVDBController::beginReadingRoad() {
    uint64_t road;
    {
        std::lock_guard lock(readFailureLock_);
        road = ++readingRoad_;
        reading_ = ReadingProgress{};
        reading_.running = true;
    }
    readingChanged_.notify_all();
    return road;
}

bool CVDBController::readingRoadCurrent(uint64_t road) const {
    std::lock_guard lock(readFailureLock_);
    return road == readingRoad_;
}

void CVDBController::readingPassBegan(uint64_t road, std::size_t total) {
    std::lock_guard lock(readFailureLock_);
    if (road != readingRoad_) return;
    reading_.running = true;
    reading_.begun = true;
    reading_.done = 0;
    reading_.total = total;
    reading_.waiting.clear();
}

void CVDBController::readingPassProgressed(uint64_t road, std::size_t done, std::size_t total) {
    std::lock_guard lock(readFailureLock_);
    if (road != readingRoad_) return;
    reading_.done = done;
    reading_.total = total;
}

void CVDBController::readingPassWaits(uint64_t road, const std::string& cause) {
    {
        std::lock_guard lock(readFailureLock_);
        if (road != readingRoad_) return;
        reading_.running = false;
        reading_.waiting = cause.empty() ? std::string("a write failed") : cause;
    }
    readingChanged_.notify_all();
}

void CVDBController::readingRoadStopped(uint64_t road) {
    {
        std::lock_guard lock(readFailureLock_);
        if (road != readingRoad_) return;
        reading_.running = false;
    }
    readingChanged_.notify_all();
}

void CVDBController::finishReadingMessageFiles(std::optional<uint64_t> road) {
    bool reading;
    {
        std::lock_guard lock(readFailureLock_);
        if (road && *road != readingRoad_) return;
        reading = rebuildingFromMessageFiles_ || firstReading_;
    }
    // The marks and the status first: whoever sees the reading ended (idle among them) finds them
    // gone and the database usable. The indexes the reading went without come after the writes
    // queued (the reading's own end has made them already): a kill before they are made leaves a
    // file without the mark, whose next opening makes them.
    if (reading) {
        if (readingIndexesLeft_) {
            std::weak_ptr<CVDBController> weak = weak_from_this();
            queueWrite([weak] {
                if (auto self = weak.lock()) self->makeReadingIndexesNow();
            });
        }
        if (auto database = mainDatabase()) {
            ns::removeItem(database->databasePath() + kCVRebuildingMarkSuffix);
            ns::removeItem(database->databasePath() + kCVFirstReadingMarkSuffix);
        }
        if (databaseStatus() == kStatusMustBuild) setDatabaseStatus(kStatusUsable);
    }
    {
        std::lock_guard lock(readFailureLock_);
        // Damage met meanwhile began another road: its state stays, and its rebuild mark, written by
        // the set-aside that follows on the database queue, too.
        if (road && *road != readingRoad_) return;
        reading_ = ReadingProgress{};
        rebuildingFromMessageFiles_ = false;
        firstReading_ = false;
    }
    readingChanged_.notify_all();
}

std::optional<std::string> CVDBController::makeReadingIndexesNow() {
    if (!readingIndexesLeft_) return std::nullopt;
    auto database = mainDatabase();
    if (!database) return std::string("no tag database is open");
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> failure;
    database->performInDatabase([&] {
        auto run = [&](const std::string& statement) {
            database->executeUpdate(statement, {}, false);
            if (!logIfError(*database, statement)) return true;
            failure = database->lastErrorMessage().value_or(sqlite3_errstr(database->lastErrorCode()));
            return false;
        };
        if (!run("BEGIN TRANSACTION")) return;
        for (const std::string& statement : CVDBSchema::readingIndexStatements())
            if (!run(statement)) break;
        if (!failure && run("COMMIT TRANSACTION")) return;
        // Nothing of it stays: a commit that failed leaves the transaction open.
        sqlite3* handle = database->sqliteHandle();
        if (handle && !sqlite3_get_autocommit(handle)) database->executeUpdate("ROLLBACK TRANSACTION");
    });
    if (failure) return failure;
    readingIndexesLeft_ = false;
    CVLogAlways("Corvane database: the tag values indexed in %0.2f seconds",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return std::nullopt;
}

void CVDBController::makeReadingIndexesThen(std::function<void(std::optional<std::string>)> done) {
    if (!readingIndexesLeft_) {
        done(std::nullopt);
        return;
    }
    std::weak_ptr<CVDBController> weak = weak_from_this();
    auto handed = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
    if (!queueWrite([weak, handed] {
            auto self = weak.lock();
            (*handed)(self ? self->makeReadingIndexesNow() : std::string("no tag database is open"));
        }))
        (*handed)(std::string("no tag database is open"));
}

void CVDBController::readingStepDone(const std::string& step) {
    static const char* const stopAt = std::getenv("CORVANE_KILL_AT_READING_STEP");
    if (stopAt && step == stopAt) ::kill(::getpid(), SIGKILL);
}

void CVDBController::waitWhileReadingMessageFiles() const {
    // The reading may need the main thread (a rebuild's progress window opens there): a wait on it
    // turns its run loop meanwhile, or the two would wait for each other.
    if (ns::Thread::isMainThread()) {
        while (readingProgress().running) ns::RunLoop::main().runOnce(0.05);
        return;
    }
    std::unique_lock lock(readFailureLock_);
    readingChanged_.wait(lock, [&] { return !reading_.running; });
}

// ---- Creation and opening ----------------------------------------------------------------------

std::shared_ptr<CVDBController> CVDBController::sharedInstance() {
    static const std::shared_ptr<CVDBController>* shared =
        new std::shared_ptr<CVDBController>(initWithDatabasePath(databasePath()));
    return *shared;
}

CVDBController::CVDBController() = default;

std::shared_ptr<CVDBController> CVDBController::initWithDatabasePath(const std::optional<std::string>& path) {
    std::shared_ptr<CVDBController> controller(new CVDBController());
    controller->start(path);
    return controller;
}

void CVDBController::start(const std::optional<std::string>& path) {
    if (!path) {
        CVLogAlways("Cannot open database -- path is not valid");
    } else {
        setDatabaseStatus(kStatusMustBuild);
        auto scanQueue = std::make_shared<ns::OperationQueue>();
        scanQueue->setMaxConcurrentOperationCount(1);
        scanQueue->setName("quenbry.Corvane.scanEmlxQueue");
        setScanEmlxQueue(scanQueue);
        auto database = CVDatabase::databaseWithPath(*path);
        if (openDatabase(database, true)) {
            setMainDatabase(database);
        } else {
            CVLogAlways("Cannot open database -- problem with opening");
            std::lock_guard lock(mutex_);
            startPath_ = path;
        }
    }
    std::weak_ptr<CVDBController> weakSelf = weak_from_this();
    ns::ObserverToken token = ns::NotificationCenter::defaultCenter().addObserver(
        kCorvaneAccountsDidFinishLoading, [weakSelf](const ns::Notification& note) {
            if (auto self = weakSelf.lock()) self->accountsDidFinishLoading(note);
        });
    std::lock_guard lock(mutex_);
    accountsObserver_ = token;
}

CVDBController::~CVDBController() {
    if (accountsObserver_) ns::NotificationCenter::defaultCenter().removeObserver(*accountsObserver_);
    closeMainDatabase();
}

bool CVDBController::openDatabase(const std::shared_ptr<CVDatabase>& database) { return openDatabase(database, false); }

bool CVDBController::openDatabase(const std::shared_ptr<CVDatabase>& database, bool setAsideDamage) {
    auto queue = std::make_shared<ns::OperationQueue>();
    queue->setMaxConcurrentOperationCount(1);
    queue->setName("quenbry.Corvane.dbOperationQueue");
    bool opened = false;
    // The controller's files log their writes ahead: commits need no sync of their own.
    if (database) database->setUsesWriteAheadLog(true);
    auto openOperation = std::make_shared<ns::Operation>([&] { opened = openStep(database, setAsideDamage); });
    queue->addOperations({openOperation}, true);
    setDbOperationQueue(queue);
    return opened;
}

bool CVDBController::openStep(const std::shared_ptr<CVDatabase>& database, bool setAsideDamage) {
    if (database) {
        // A mark beside the file: met damaged while in use, or a move aside a kill cut short. It is
        // dealt with before the file is opened, since opening makes companions of its own.
        const std::string path = database->databasePath();
        const std::string mark = path + kCVDamagedMarkSuffix;
        if (ns::fileExists(mark)) {
            std::string cause = readDamageMark(mark).cause;
            CVLogAlways("Corvane database %s was found damaged while in use %s", path.c_str(), cause.c_str());
            if (!setAsideDamage || !setDamagedFileAside(path)) {
                CVLogAlways("Could not open database %s.", database->description().c_str());
                return false;
            }
        } else if (setAsideDamage && ns::fileExists(path + kCVRebuildingMarkSuffix)) {
            // A rebuild a quit or a kill cut short goes on.
            std::lock_guard lock(readFailureLock_);
            rebuildingFromMessageFiles_ = true;
        }
        // So does a first reading: a file swapped in (built elsewhere) has no mark and holds its tags.
        std::lock_guard lock(readFailureLock_);
        firstReading_ = ns::fileExists(path + kCVFirstReadingMarkSuffix);
        if (!setAsideDamage) rebuildingFromMessageFiles_ = ns::fileExists(path + kCVRebuildingMarkSuffix);
    }
    readingIndexesLeft_ = false;
    if (!database || !database->open() || !checkForDamage(database, setAsideDamage)) {
        CVLogAlways("Could not open database %s.", database ? database->description().c_str() : "(none)");
        return false;
    }
    watchForDamage(*database);

    if (!database->tableExists("properties")) {
        setDatabaseStatus(kStatusMustBuild);
        // A new file of the database in place holds none of the tags the message files hold (a
        // damaged file's successor is read again as its rebuild): its reading fills it first and
        // indexes the tag values at its end. A kill before the mark leaves a file without it, whose
        // next opening makes every index.
        const bool firstReading = setAsideDamage && !rebuildingFromMessageFiles();
        initializeStructureForDatabase(database, firstReading);
        if (database->tableExists("properties")) {
            readingIndexesLeft_ = firstReading;
            if (firstReading) noteFirstReading(database->databasePath());
            return true;
        }
        database->close();
        return false;
    }

    auto versionResult = database->executeQuery("select value from properties where key = 'version'");
    int64_t version = 0;
    if (versionResult->count() > 0) {
        version = versionResult->rowAtIndex(0)->intForColumn("value");
        std::lock_guard lock(mutex_);
        currentDatabaseVersion_ = version;
    }
    if (version < kRequiredDatabaseVersion) {
        CVLogAlways("Corvane database Current version: %ld, required Version %ld", static_cast<long>(version),
                    static_cast<long>(kRequiredDatabaseVersion));
        setDatabaseStatus(kStatusMustUpdate);
        return false;
    }

    auto uuidResult = database->executeQuery("select value from properties where key = 'databaseUUID'");
    std::optional<std::string> fileUUID;
    if (uuidResult->count() > 0) {
        fileUUID = uuidResult->rowAtIndex(0)->stringForColumn("value");
        setDatabaseUUID(fileUUID);
    }
    std::optional<std::string> hostUUID = mailLibraryUUID();

    if (hostUUID && !fileUUID) {
        // A file without an identifier joins the host's library.
        database->executeUpdate("insert into properties (value, key) values (?, ?)", {*hostUUID, "databaseUUID"});
        database->executeUpdate("update properties set Value = ? where key = ?", {kRequiredDatabaseVersion, "version"});
        setUpdateSelector(std::nullopt);
        setDatabaseStatus(kStatusUsable);
        return true;
    }
    if (hostUUID && fileUUID == hostUUID) {
        upgradeInPlace(database);
        setDatabaseStatus(kStatusUsable);
        return true;
    }
    CVLogAlways("Corvane database uuid %s doesn't match Mail's Library UUID %s", fileUUID.value_or("(null)").c_str(),
                hostUUID.value_or("(null)").c_str());
    setDatabaseStatus(kStatusMustBuild);
    return false;
}

void CVDBController::upgradeInPlace(const std::shared_ptr<CVDatabase>& database) {
    if (!database->tableExists("Notes")) {
        database->executeUpdate(CVDBSchema::kCreateNotesTable);
        database->executeUpdate("DROP TRIGGER IF EXISTS after_delete_message");
        database->executeUpdate(CVDBSchema::kCreateDeleteTrigger);
        database->executeUpdate(
            "insert into notes (libraryID,note) select libraryid ,notes as note from tagdata where note!=''");
        database->executeUpdate("update properties set Value = ? where key = ?", {kRequiredDatabaseVersion, "version"});
    }
    if (!database->columnExists("CorvaneID", "TagData"))
        database->executeUpdate("ALTER TABLE TagData ADD COLUMN CorvaneID TEXT");
    // An older file gains the table of pending file updates; older programs pass it over.
    database->executeUpdate(CVDBSchema::kCreatePendingFileUpdates);
    logIfError(*database, CVDBSchema::kCreatePendingFileUpdates);
    // A first reading cut short by a quit or a kill goes on without the indexes of the tag values,
    // which its end makes; any other opening makes whatever index is missing.
    const bool reading = firstReadingOfMessageFiles();
    readingIndexesLeft_ = reading;
    for (const std::string& statement : CVDBSchema::indexStatements()) {
        if (reading && isReadingIndex(statement)) continue;
        database->executeUpdate(statement);
        // The database stays usable without the remaining indexes.
        if (logIfError(*database, statement)) break;
    }
}

bool CVDBController::initializeStructureForDatabase(const std::shared_ptr<CVDatabase>& database, bool forFirstReading) {
    std::lock_guard objectLock(database->objectLock());
    database->executeUpdate("BEGIN TRANSACTION");

    auto run = [&](const std::string& statement, const ns::Array& parameters = {}) {
        database->executeUpdate(statement, parameters);
        if (!logIfError(*database, statement)) return true;
        database->executeUpdate("ROLLBACK TRANSACTION");
        return false;
    };

    for (const std::string& statement : CVDBSchema::tableStatements())
        if (!run(statement)) return false;
    for (const std::string& statement : CVDBSchema::indexStatements())
        if (!(forFirstReading && isReadingIndex(statement)) && !run(statement)) return false;
    if (!run(CVDBSchema::kCreateDeleteTrigger)) return false;
    if (!run(CVDBSchema::kCreateProperties)) return false;
    if (!run(CVDBSchema::kCreatePendingFileUpdates)) return false;
    const char* insertProperty = "INSERT into properties (key, value) values (?, ?)";
    if (!run(insertProperty, {"version", kRequiredDatabaseVersion})) return false;
    if (std::optional<std::string> hostUUID = mailLibraryUUID())
        if (!run(insertProperty, {"databaseUUID", *hostUUID})) return false;
    if (!run("COMMIT TRANSACTION")) return false;
    return true;
}

bool CVDBController::logIfError(LanyxDatabase& database, const std::string& statement) {
    int code = database.lastErrorCode();
    if (code == 0 || code == 101) return false;
    // A full disk is said once a minute (CVFullDiskLog), not for each statement it refuses.
    if (!CVFullDiskLog::isFull(code))
        CVLogAlways("CVDB Err %d: %s\nQuery:%s", code, database.lastErrorMessage().value_or("").c_str(),
                    statement.c_str());
    return true;
}

// ---- Closing -----------------------------------------------------------------------------------

void CVDBController::closeMainDatabase() {
    std::shared_ptr<ns::OperationQueue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = std::move(dbOperationQueue_);
        dbOperationQueue_.reset();
        startPath_.reset();  // closed on purpose: not opened again
    }
    if (queue) queue->waitUntilAllOperationsAreFinished();
    std::shared_ptr<CVDatabase> database;
    {
        std::lock_guard lock(mutex_);
        database = std::move(mainDatabase_);
        mainDatabase_.reset();
    }
    if (database) database->close();
}

std::optional<std::string> CVDBController::libraryUUIDString() const { return mailLibraryUUID(); }

// ---- Accessors ---------------------------------------------------------------------------------

int32_t CVDBController::databaseStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}
void CVDBController::setDatabaseStatus(int32_t status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}
std::shared_ptr<CVDatabase> CVDBController::mainDatabase() const {
    std::lock_guard lock(mutex_);
    return mainDatabase_;
}
void CVDBController::setMainDatabase(std::shared_ptr<CVDatabase> database) {
    bool another = false;
    {
        std::lock_guard lock(mutex_);
        another = mainDatabase_ != database;
        mainDatabase_ = std::move(database);
        notesKeyedByLibraryID_ = -1;
    }
    if (!another) return;
    // Another file's rows: the indexes are patched row by row after saves, so they must start anew.
    keywordIndex_.set(nullptr);
    projectIndex_.set(nullptr);
}
std::optional<std::string> CVDBController::databaseUUID() const {
    std::lock_guard lock(mutex_);
    return databaseUUID_;
}
void CVDBController::setDatabaseUUID(std::optional<std::string> uuid) {
    std::lock_guard lock(mutex_);
    databaseUUID_ = std::move(uuid);
}
int64_t CVDBController::currentDatabaseVersion() const {
    std::lock_guard lock(mutex_);
    return currentDatabaseVersion_;
}
std::optional<std::string> CVDBController::updateSelector() const {
    std::lock_guard lock(mutex_);
    return updateSelector_;
}
void CVDBController::setUpdateSelector(std::optional<std::string> selector) {
    std::lock_guard lock(mutex_);
    updateSelector_ = std::move(selector);
}
CVDBController::IndexCache CVDBController::keywordCache() const { return keywordIndex_.current(); }
void CVDBController::setKeywordCache(IndexCache cache) { keywordIndex_.set(std::move(cache)); }
CVDBController::IndexCache CVDBController::projectCache() const { return projectIndex_.current(); }
void CVDBController::setProjectCache(IndexCache cache) { projectIndex_.set(std::move(cache)); }
void CVDBController::tagRowsDeleted(const LanyxIndexSet& libraryIDs) {
    CVDBCore::noteRowsDeleted(libraryIDs);
    keywordIndex_.rowsDeleted(libraryIDs);
    projectIndex_.rowsDeleted(libraryIDs);
}
std::shared_ptr<ns::OperationQueue> CVDBController::scanEmlxQueue() const {
    std::lock_guard lock(mutex_);
    return scanEmlxQueue_;
}
void CVDBController::setScanEmlxQueue(std::shared_ptr<ns::OperationQueue> queue) {
    std::lock_guard lock(mutex_);
    scanEmlxQueue_ = std::move(queue);
}
std::shared_ptr<ns::OperationQueue> CVDBController::dbOperationQueue() const {
    std::lock_guard lock(mutex_);
    return dbOperationQueue_;
}
void CVDBController::setDbOperationQueue(std::shared_ptr<ns::OperationQueue> queue) {
    std::shared_ptr<ns::OperationQueue> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(dbOperationQueue_);
        dbOperationQueue_ = std::move(queue);
    }
    // A replaced queue still runs what was queued on it (writes must not be lost), and is let go
    // elsewhere: this may be one of its own operations, which it would wait for.
    if (previous) {
        ns::DispatchQueue::global(ns::DispatchPriority::Background)->async([previous] {
            previous->waitUntilAllOperationsAreFinished();
        });
    }
}

void CVDBController::accountsDidFinishLoading(const ns::Notification&) {
    std::function<void(CVDBController&)> action;
    {
        std::lock_guard lock(mutex_);
        action = accountsDidFinishLoadingAction_;
    }
    if (action) action(*this);
}

void CVDBController::setAccountsDidFinishLoadingAction(std::function<void(CVDBController&)> action) {
    std::lock_guard lock(mutex_);
    accountsDidFinishLoadingAction_ = std::move(action);
}

bool CVDBController::openAgainIfNotOpen() {
    std::optional<std::string> path;
    {
        std::lock_guard lock(mutex_);
        if (mainDatabase_) return true;
        path = startPath_;
    }
    if (!path || CVDBIsInsideOperation()) return false;
    auto queue = dbOperationQueue();
    if (!queue) return false;
    auto database = CVDatabase::databaseWithPath(*path);
    database->setUsesWriteAheadLog(true);
    bool opened = false;
    queue->addOperations({CVDBWriteOperation::writeOperationWithBlock([&] {
                             if (mainDatabase()) return;
                             opened = openStep(database, true);
                         })},
                         true);
    if (!opened) return mainDatabase() != nullptr;
    CVLogAlways("Opened the database %s, which could not be opened before", path->c_str());
    {
        std::lock_guard lock(mutex_);
        startPath_.reset();
    }
    setMainDatabase(database);
    return true;
}

// ---- The database operation queue --------------------------------------------------------------

bool CVDBController::performReadAndWait(std::function<void()> block) {
    if (CVDBIsInsideOperation()) {
        // Waiting here would wait on the very queue this thread is running.
        CVLogAlways("CVDB warning: a read was asked for from inside a database operation; running it in place");
        block();
        return true;
    }
    auto queue = dbOperationQueue();
    if (!queue) return false;
    queue->addOperations({CVDBReadOperation::readOperationWithBlock(std::move(block))}, true);
    return true;
}

bool CVDBController::queueWrite(std::function<void()> block, uint64_t* number) {
    CVDBCore::flushGatheredSavesBeforeWrite(*this);
    std::lock_guard order(writeOrderLock_);
    if (!addOperation(CVDBWriteOperation::writeOperationWithBlock(std::move(block)))) return false;
    ++writesQueued_;
    if (number) *number = writesQueued_;
    return true;
}

uint64_t CVDBController::writesQueued() const {
    std::lock_guard order(writeOrderLock_);
    return writesQueued_;
}

bool CVDBController::addOperation(const std::shared_ptr<ns::Operation>& operation) {
    auto queue = dbOperationQueue();
    if (!queue) return false;
    queue->addOperation(operation);
    return true;
}
