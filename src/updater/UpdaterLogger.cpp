/*
 * Gives the helper process a plug-in logger that writes to the system log and to a log file begun
 * anew by each logger. registerAsPluginLogger creates the logger and hangs it on the application
 * object, where other code finds it. The constructor prepares the file and logs a header
 * describing the system, the installed bundles and the launch arguments. Each message then passes
 * through logString, which stamps it on the calling thread and leaves the file work to a queue
 * that runs one operation at a time. Call waitUntilWritten before consoleLog to see the lines
 * still queued.
 */
#include "src/updater/UpdaterLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <any>
#include <cerrno>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/foundation/Thread.h"
#include "platform/runtime/Implementation.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"
#include "src/foundation/settings/CVApplicationObject.h"
#include "src/foundation/settings/CVPaths.h"

namespace {

constexpr const char* kLogSubsystem = "pellmar.pluginlog";
constexpr const char* kLogCategory = "Pellmar";

// The slot every logger of the maker uses on the application object.
const void* loggerSlotKey() { return objc::sel_registerName("mailPluginLogger"); }

void nsLog(const std::string& text) { ns::SystemLog::log("CorvaneUpdater", "NSLog", text); }

// Keeps a missing value visible in the header, as in "Loaded Mail Version (null)".
std::string orNull(const ns::Value& v) { return v.isNull() ? "(null)" : v.stringValue(); }

// Line breaks trimmed from both ends, every inner one followed by two tabs, one at the end.
std::string fileText(const std::string& text) {
    // "\nA\nB\n" becomes "A\n\t\tB\n": the tabs set continuation lines apart from lines that open
    // with a timestamp. Text that is empty or holds only line breaks still yields one line break,
    // so its timestamp gets a line of its own.
    const size_t begin = text.find_first_not_of("\r\n");
    if (begin == std::string::npos) return "\n";
    const std::string core = text.substr(begin, text.find_last_not_of("\r\n") - begin + 1);
    std::string out;
    for (char c : core) {
        out += c;
        if (c == '\n') out += "\t\t";
    }
    return out + "\n";
}

// write may take only part of the text, so the loop goes on from where it stopped. An interrupted
// call is repeated; after another error, or a write of zero bytes, the rest is dropped without a
// report.
void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        text += n;
        length -= static_cast<size_t>(n);
    }
}

}  // namespace

// Returns null off the main thread, without an application object, or when a logger is already
// registered; the existing one is then left in place.
std::shared_ptr<UpdaterLogger> UpdaterLogger::registerAsPluginLogger() {
    if (!ns::Thread::isMainThread()) {
        nsLog("*** Assertion failure in UpdaterLogger: Must be called on the main thread");
        return nullptr;
    }
    objc::Object* app = CVApplicationObject();
    if (!app) return nullptr;
    // Held from the check to the registration, so that two callers using this lock cannot both
    // find the slot empty.
    std::lock_guard<std::recursive_mutex> lock(CVApplicationObjectLock());
    if (CVpluginLogger()) return nullptr;
    auto logger = std::make_shared<UpdaterLogger>(ns::Bundle::mainBundle().infoDictionary());
    // The getter is added to the class only when the object does not answer to it yet. It reads
    // the slot at call time, and gives null while that is empty.
    if (!objc::respondsToSelector(app, "pluginLogger"))
        objc::class_addMethod(
            objc::object_getClass(app), objc::sel_registerName("pluginLogger"),
            objc::imp([](objc::Object* self) -> std::shared_ptr<PXPluginLogger> {
                return objc::associatedValue<std::shared_ptr<PXPluginLogger>>(self, loggerSlotKey()).value_or(nullptr);
            }),
            "@16@0:8");
    // std::any matches the exact type only, so the pointer is stored as the base type that the
    // getter asks for. The slot shares ownership, which keeps the logger alive after the caller
    // drops the returned pointer.
    objc::objc_setAssociatedObject(app, loggerSlotKey(), std::any(std::shared_ptr<PXPluginLogger>(logger)));
    return logger;
}

// The order matters: logString needs the queue, the path and the system version, so the header is
// logged only after these are set.
UpdaterLogger::UpdaterLogger(const ns::Value& appInfo) {
    logQueue_ = std::make_shared<ns::OperationQueue>();
    // One operation at a time keeps the lines of different threads from mixing in the file.
    logQueue_->setMaxConcurrentOperationCount(1);
    logQueue_->setName("UpdaterLogger.logQueue");

    // Without a Library folder logPath_ stays unset: appendToFile then does nothing, while the
    // system log still gets its copy. If the old log cannot be removed, new lines are appended to
    // it.
    if (auto library = CVuserLibraryPath()) {
        const std::string folder = *library + "/Mail/PluginLogs";
        if (!ns::fileExists(folder)) ns::createDirectory(folder, true);
        const std::string path = folder + "/CVUpdaterConsole.log";
        if (ns::fileExists(path) && !ns::removeItem(path)) nsLog("Could not remove existing log at path " + path);
        logPath_ = path;
    }

    const ns::Value system =
        ns::readPropertyListFile(ns::systemPath("/System/Library/CoreServices/SystemVersion.plist"))
            .value_or(ns::Value());
    const std::string productVersion = system["ProductVersion"].stringValue();
    std::string header = "\nLoaded Mail Version " + orNull(appInfo["CFBundleShortVersionString"]) + " (" +
                         orNull(appInfo["CFBundleVersion"]) + ")\nOS X Version " + orNull(system["ProductVersion"]) +
                         " (" + orNull(system["ProductBuildVersion"]) + ")";
    // Keeps the part after the first dot: "10.12.6" leaves "12.6", which counts as 12 and is what
    // logString compares. The lower bound of 0 stops a negative number from turning into a huge
    // unsigned one.
    if (size_t dot = productVersion.find('.'); dot != std::string::npos)
        osVersion_ =
            static_cast<uint64_t>(std::max<int64_t>(0, ns::Value(productVersion.substr(dot + 1)).integerValue()));

    header += "\nInstalled Bundles:";
    std::vector<std::string> libraries;
    if (auto library = CVuserLibraryPath()) libraries.push_back(*library);
    libraries.push_back(ns::systemPath("/Library"));
    libraries.push_back(ns::systemPath("/System/Library"));
    for (const std::string& library : libraries) {
        const std::string bundles = library + "/Mail/Bundles";
        for (const std::string& name : ns::contentsOfDirectory(bundles)) {
            // "mailbundle" has 10 characters; the size test comes first because compare would
            // throw on a start position past the end of a shorter name.
            if (name.size() < 10 || name.compare(name.size() - 10, 10, "mailbundle") != 0) continue;
            const std::string resolved = ns::resolveSymlinks(bundles + "/" + name);
            auto info = ns::readPropertyListFile(resolved + "/Contents/Info.plist");
            // The second spelling matters on a case-sensitive file system. A bundle with neither
            // file readable is still listed, with "(null)" as its version.
            if (!info) info = ns::readPropertyListFile(resolved + "/Contents/info.plist");
            header += "\n\t" + resolved + " (" + orNull(info ? (*info)["CFBundleVersion"] : ns::Value()) + ")";
        }
    }
    const ns::Dictionary arguments = ns::UserDefaults::argumentDomain();
    if (!arguments.empty()) {
        header += "\nLaunch Arguments:";
        for (const auto& [key, value] : arguments) header += "\n\t" + key + " = " + value.stringValue();
    }
    logString(header);
    CVLogger::installExceptionHandler();
}

UpdaterLogger::~UpdaterLogger() {
    // Runs before the members are destroyed, so queued writes still find logPath_ and the rest
    // intact.
    if (logQueue_) logQueue_->waitUntilAllOperationsAreFinished();
}

// The text is formatted here, before anything is queued, because the argument list is valid only
// during this call.
void UpdaterLogger::vlogForPlugin(const char* plugin, const char* logKey, const char* branch, int64_t bug,
                                  const char* file, const char* function, int64_t lineNumber, const char* format,
                                  va_list args) {
    logString(CVLogger::prefix(plugin, logKey, branch, bug, function, lineNumber, logLine_) +
              CVStringWithFormatV(format, args));
}

void UpdaterLogger::logString(const std::string& text) {
    // Taken now and not when the line is written, so a backlog in the queue does not shift the
    // times in the file.
    const double timestamp = ns::Clock::now().seconds;
    if (logToConsole_) {
        if (osVersion_ < 12)
            nsLog(text);
        else
            ns::SystemLog::log(kLogSubsystem, kLogCategory, text);
    }
    // The destructor waits for the queue, so `this` outlives every write.
    logQueue_->addOperation([this, text, timestamp] { appendToFile(text, timestamp); });
}

void UpdaterLogger::appendToFile(const std::string& text, double timestamp) {
    if (!logPath_) return;
    const std::string line =
        ns::formatDate(ns::Date{timestamp}, "yyyy-MM-dd HH:mm:ss.SSS", "en_US_POSIX") + ": " + fileText(text);
    // The file is opened anew for each line, so if it is removed during the run, the next line
    // goes into a new file instead of a deleted one. O_APPEND puts each write at the current end,
    // even when another process writes there too.
    int fd = ::open(logPath_->c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = ::open(logPath_->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;  // a lost line; its system-log copy went out
    writeAll(fd, line.data(), line.size());
    ::close(fd);
}

// Returns an empty string both when there is no log path and when the file cannot be read. A
// symbolic link at the log's path is not followed.
std::string UpdaterLogger::consoleLog() {
    if (!logPath_) return "";
    return ns::readRegularFile(*logPath_, ns::ReadOptions{.maxBytes = 64 * ns::ReadLimit::kMiB, .followLinks = false})
        .value_or("");
}

// Blocks the caller until the queue is empty; use it also before another process may start the log
// anew.
void UpdaterLogger::waitUntilWritten() { logQueue_->waitUntilAllOperationsAreFinished(); }
