/*
 * Turns a folder of plug-in bundles into code loaded in this process and keeps a record of the
 * outcome. Each bundle passes through a fixed chain: its property list is parsed, its executable
 * checked for ownership and kind, the image opened, its load methods run and its principal class
 * initialized. A step that fails before the image is open ends that bundle with an entry in the
 * skipped list, and the next bundle is tried. The classes a bundle brought are found by comparing
 * the runtime's class list before and after, so bundles must load one at a time.
 */
#include "platform/mailhost/BundleLoader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/application/Application.h"
#include "platform/foundation/Contracts.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "platform/runtime/Runtime.h"
#include "platform/runtime/Send.h"

namespace mailhost {

namespace {

void log(const std::string& message) { ns::SystemLog::log("mailhost", "bundles", message); }

// The size test has to come first: with a text shorter than the suffix the subtraction would wrap
// around and compare would throw. "A.mailbundle" has 12 characters and the suffix 11, so the
// comparison starts at 1.
bool hasSuffix(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string BundleLoader::bundlesFolder(const std::string& libraryMailFolder) {
    return ns::appendPathComponent(libraryMailFolder, "Bundles");
}

std::string BundleLoader::unsafeReason(const std::string& path, std::string* resolved) {
    // O_NONBLOCK keeps the open from waiting when the path names a pipe without a writer, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. A path that cannot be opened
    // gets a non-empty reason, and *resolved is left as it was.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return path + " cannot be examined";
    std::string reason = ns::unsafeOwnershipReason(fd, true);
    // Taken from the same descriptor that was just judged, before it is closed, so the path and
    // the verdict concern one file. It is filled in even when the reason is not empty.
    if (resolved) *resolved = ns::pathOfDescriptor(fd);
    ::close(fd);
    return reason;
}

void BundleLoader::skip(const std::string& path, const std::string& reason) {
    log("skipped bundle " + path + ": " + reason);
    skipped_.push_back({path, reason});
}

void BundleLoader::loadBundles(const std::string& folder) {
    NS_ASSERT_MAIN_THREAD("BundleLoader::loadBundles");
    bool isDirectory = false;
    // A missing folder is the ordinary case of no plug-ins, so it leaves neither a log line nor a
    // skipped entry.
    if (!ns::fileExists(folder, &isDirectory) || !isDirectory) return;
    if (std::string reason = unsafeReason(folder); !reason.empty()) {
        log("not loading bundles from " + folder + ": " + reason);
        skipped_.push_back({folder, reason});
        return;
    }
    std::vector<std::string> names = ns::contentsOfDirectory(folder);
    // Byte order, so the loading order does not depend on the file system; "B.mailbundle" comes
    // before "a.mailbundle".
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!hasSuffix(name, ".mailbundle")) continue;
        loadBundle(ns::appendPathComponent(folder, name));
        // A plug-in that asked the host to quit (its version gate) ends the loading.
        if (ns::NSApp()->terminationRequested()) return;
    }
}

void BundleLoader::loadBundle(const std::string& path) {
    const std::string infoPath = path + "/Contents/Info.plist";
    if (!ns::fileExists(infoPath)) return skip(path, "no Contents/Info.plist");
    ns::Error error;
    auto info = ns::readPropertyListFile(infoPath, &error);
    if (!info || !info->isDictionary())
        return skip(path, "Info.plist does not parse" + (error.message.empty() ? "" : ": " + error.message));
    const std::string executable = (*info)["CFBundleExecutable"].stringValue();
    // The name becomes part of a path, so one with a slash is refused, which keeps the path inside
    // Contents/MacOS. "Foo" leads to Contents/MacOS/Foo.so.
    if (executable.empty() || executable.find('/') != std::string::npos || executable == "." || executable == "..")
        return skip(path, "Info.plist names no executable");
    const std::string executablePath = path + "/Contents/MacOS/" + executable + ".so";
    bool isDirectory = false;
    if (!ns::fileExists(executablePath, &isDirectory) || isDirectory)
        return skip(path, "no executable " + executablePath);
    std::string checked;
    if (std::string reason = unsafeReason(executablePath, &checked); !reason.empty()) return skip(path, reason);
    // Asks about the resolved path, the one dlopen gets below. An empty path means the
    // descriptor's name could not be found, and nothing is opened then.
    struct stat st {};
    if (checked.empty() || ::stat(checked.c_str(), &st) != 0) return skip(path, executablePath + " cannot be examined");
    if (!S_ISREG(st.st_mode)) return skip(path, "no executable " + executablePath + " (not a regular file)");

    // The runtime lists classes in the order they were registered, which the code relies on: this
    // count is also the index of the first class the bundle adds.
    const size_t classesBefore = objc::objc_copyClassList().size();
    // The checked file by its resolved path: every folder above it is this user's or root's alone,
    // so no one else can put another file there before it is opened.
    void* handle = ::dlopen(checked.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = ::dlerror();
        return skip(path, std::string("dlopen failed: ") + (reason ? reason : "unknown error"));
    }
    // The image stays loaded for the life of the process, as the host never unloads a bundle.
    LoadedBundle bundle;
    bundle.path = path;
    bundle.identifier = (*info)["CFBundleIdentifier"].stringValue();
    bundle.version = (*info)["CFBundleVersion"].stringValue();
    // Must be taken between dlopen and the load methods, to tell the image's own classes from
    // those made at run time. With 40 classes before, 43 here and 44 afterwards, the log line says
    // 3 while bundle.classes holds 4 names.
    const auto imageClasses = objc::objc_copyClassList();
    objc::callLoadMethods();
    // The classes of the image and those its load methods made (a runtime principal class).
    const auto classes = objc::objc_copyClassList();
    for (size_t i = classesBefore; i < classes.size(); ++i) bundle.classes.push_back(objc::class_getName(classes[i]));
    log("loaded bundle " + path + " (" + std::to_string(imageClasses.size() - classesBefore) + " classes)");
    // The bundle still counts as loaded, since its image is in the process, but its principal
    // class stays empty and gets no initialize. loadBundles then stops.
    if (ns::NSApp()->terminationRequested()) {
        log("bundle " + path + " asked the application to terminate while loading");
        loaded_.push_back(std::move(bundle));
        return;
    }
    std::string principalName = (*info)["NSPrincipalClass"].stringValue();
    // The fallback uses the image's own classes, so a class made by a load method is picked only
    // when the property list names it.
    if (principalName.empty() && imageClasses.size() > classesBefore)
        principalName = objc::class_getName(imageClasses[classesBefore]);
    objc::Class principal = principalName.empty() ? nullptr : objc::objc_getClass(principalName);
    if (!principal) {
        log("bundle " + path + " has no principal class " + principalName);
    } else {
        bundle.principalClass = principalName;
        // Class methods live on the metaclass, hence object_getClass; a principal class without
        // initialize is not sent the message.
        if (objc::class_respondsToSelector(objc::object_getClass(principal), objc::sel_registerName("initialize")))
            objc::send<void>(principal, "initialize");
    }
    loaded_.push_back(std::move(bundle));
}

std::vector<std::string> BundleLoader::disabledBundles(const std::string& libraryMailFolder) {
    std::vector<std::string> found;
    std::vector<std::string> names = ns::contentsOfDirectory(libraryMailFolder);
    // In byte order a space sorts before a closing parenthesis, so "Bundles (Disabled 2)" comes
    // ahead of "Bundles (Disabled)", and "Bundles (Disabled 10)" ahead of both.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // rfind with position 0 is a starts-with test. The plain "Bundles" folder fails it, and
        // what matches is listed without being checked or loaded.
        if (name.rfind("Bundles (Disabled", 0) != 0 || !hasSuffix(name, ")")) continue;
        const std::string folder = ns::appendPathComponent(libraryMailFolder, name);
        std::vector<std::string> bundles = ns::contentsOfDirectory(folder);
        std::sort(bundles.begin(), bundles.end());
        for (const std::string& bundle : bundles)
            if (hasSuffix(bundle, ".mailbundle")) found.push_back(ns::appendPathComponent(folder, bundle));
    }
    return found;
}

}  // namespace mailhost
