/*
 * Puts the plug-in in front of a few application and toolbar methods of the host. Two classes are
 * built at run time; the load method of each exchanges its protocol-listed methods with those of
 * the host class, after which a replacement that sends its own name reaches the host's
 * implementation. The replacements use the current thread's dictionary: a path is stored there
 * while a message file opens, and a termination mark is looked up there. The toolbar replacement
 * merges the host's answer with a property list from the plug-in bundle. Redirecting standard
 * error to a log file stands apart from the exchanged methods.
 */
#include "src/bundle/CVApplicationHooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/application/Application.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemRoot.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MailToolbar.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/bundle/CVURLClick.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPluginBundle.h"

namespace {

// Searching backwards from position 0 can match only at index 0, so a miss does not scan the rest
// of the text.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Keeps "openMessagePath" for the length of the host's call and puts back what was there before,
// so a nested open leaves the outer one's path in place and an exception leaves no stale entry.
class OpenMessagePathScope {
public:
    explicit OpenMessagePathScope(const std::string& path) {
        ns::Dictionary& dictionary = ns::Thread::current().threadDictionary();
        // The old value is saved before the next line overwrites it. An empty previous_ means
        // there was no entry, and the destructor then erases the key instead of storing a null
        // under it.
        if (auto it = dictionary.find(kCVOpenMessagePathKey); it != dictionary.end()) previous_ = it->second;
        dictionary[kCVOpenMessagePathKey] = ns::Value(path);
    }
    ~OpenMessagePathScope() {
        ns::Dictionary& dictionary = ns::Thread::current().threadDictionary();
        if (previous_)
            dictionary[kCVOpenMessagePathKey] = *previous_;
        else
            dictionary.erase(kCVOpenMessagePathKey);
    }
    // A copy would restore the entry a second time, at the end of its own life.
    OpenMessagePathScope(const OpenMessagePathScope&) = delete;
    OpenMessagePathScope& operator=(const OpenMessagePathScope&) = delete;

private:
    std::optional<ns::Value> previous_;
};

void registerMailAppExtension() {
    objc::ClassBuilder("MailApp_CV", CVSwizzle::cls())
        .method(
            "CVhandleClickOnURL:visibleText:window:dontSwitch:",
            [](objc::Object* self, std::string url, std::string visibleText, objc::Object* window, bool dontSwitch) {
                // The host's handler is wrapped in a callable, so CVHandleClickOnURL decides
                // whether it runs.
                return CVHandleClickOnURL(url, [&] {
                    // After the exchange this name reaches the host's own handler.
                    return objc::send<bool>(self, "CVhandleClickOnURL:visibleText:window:dontSwitch:", url, visibleText,
                                            window, dontSwitch);
                });
            })
        .method("CVapplicationShouldTerminate:",
                [](objc::Object* self, objc::Object* asking) -> int64_t {
                    // Only the presence of the key counts: a stored false also answers
                    // terminate-now.
                    if (ns::Thread::current().threadDictionary().count(kCVForceTerminationKey)) return ns::TerminateNow;
                    objc::Class welcome = CVclassFromName("WelcomeWindowController");
                    // A null sender, or a host without this class, skips the test and leaves the
                    // answer to the host.
                    if (asking && welcome && objc::class_isSubclassOf(objc::object_getClass(asking), welcome))
                        return ns::TerminateNow;
                    return objc::send<int64_t>(self, "CVapplicationShouldTerminate:", asking);
                })
        .method("CV_handleOpenMessage:",
                [](objc::Object* self, std::string path) {
                    // The scope outlives the send below, so code that the host runs on this thread
                    // meanwhile can read the path through CVOpenMessagePath. The entry is put back
                    // once the result is in hand.
                    OpenMessagePathScope scope(path);
                    return objc::send<bool>(self, "CV_handleOpenMessage:", path);
                })
        .method("redirectNSLogToDocumentFolder", [](objc::Object*) { CVRedirectNSLogToDocumentFolder(); })
        .protocol("MailApp_CV", {"-CVhandleClickOnURL:visibleText:window:dontSwitch:", "-CVapplicationShouldTerminate:",
                                 "-CV_handleOpenMessage:"})
        .classMethod("load",
                     [](objc::Class self) {
                         CVSwizzle::swizzleMethodsUsingProtocolsToClass(self, CVclassFromName("MailApp"), false, false);
                     })
        .registerClass();
}

void registerToolbarExtension() {
    objc::ClassBuilder("NSToolbar_CV", CVSwizzle::cls())
        .method("CVconfigureToolbarItems",
                [](objc::Object* self) {
                    // The host's items are fetched first. They are returned as they stand when the
                    // object is no mail::Toolbar, since there is then no identifier to choose a
                    // resource by.
                    ns::Value items = objc::send<ns::Value>(self, "CVconfigureToolbarItems");
                    auto* toolbar = dynamic_cast<mail::Toolbar*>(self);
                    return toolbar ? CVMergeToolbarItems(toolbar->identifier(), std::move(items)) : items;
                })
        .protocol("NSToolbar_CV", {"-CVconfigureToolbarItems"})
        .classMethod("load",
                     [](objc::Class self) {
                         CVSwizzle::swizzleMethodsUsingProtocolsToClass(self, CVclassFromName("NSToolbar"));
                     })
        .registerClass();
}

}  // namespace

void CVRegisterApplicationHookClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerMailAppExtension();
        registerToolbarExtension();
    });
}

std::optional<std::string> CVOpenMessagePath() {
    const ns::Dictionary& dictionary = ns::Thread::current().threadDictionary();
    auto it = dictionary.find(kCVOpenMessagePathKey);
    // An entry that is not a string counts as no path.
    if (it == dictionary.end() || !it->second.isString()) return std::nullopt;
    return it->second.asString();
}

std::optional<std::string> CVToolbarResourceForIdentifier(const std::string& id) {
    // Matching is case-sensitive. "ComposeWindow2" takes the viewer resource by its prefix, while
    // "ComposeReplyOrForwardTiger" does not start with "ComposeWindow", falls through to the next
    // test and takes "ComposeCorvane".
    if (id == "MessageViewerTiger" || id == "TornOffViewerTiger" || id == "MainWindow" ||
        startsWith(id, "ComposeWindow") || startsWith(id, "NoteEditor") || startsWith(id, "SingleMessageViewer"))
        return "MessageViewerCorvane";
    if (id == "ComposeNewOrDraftTiger" || id == "ComposeReplyOrForwardTiger") return "ComposeCorvane";
    return std::nullopt;
}

ns::Value CVMergeToolbarItems(const std::string& toolbarIdentifier, ns::Value items) {
    const auto resource = CVToolbarResourceForIdentifier(toolbarIdentifier);
    if (!resource || !items.isDictionary()) return items;
    const auto definitions =
        ns::readPropertyListFile(CVPluginBundlePath() + "/Contents/Resources/" + *resource + ".toolbar");
    if (!definitions) {
        CVLogAlways("toolbar resource %s not found", resource->c_str());
        return items;
    }
    // The additions go into a copy of the host's dictionary. The identifier list is a copy too, so
    // it has to be stored back after the loop or the new identifiers would be lost.
    ns::Dictionary merged = items.asDictionary();
    ns::Array all = merged["AllToolbarItems"].asArray();
    for (const ns::Value& entry : (*definitions)["toolbar array"].asArray()) {
        const std::string identifier = entry["identifier"].stringValue();
        if (identifier.empty()) continue;
        // When the host already has an item of this identifier, the assignment replaces it with
        // the plug-in's entry.
        merged[identifier] = entry;
        all.push_back(ns::Value(identifier));
    }
    merged["AllToolbarItems"] = ns::Value(all);
    return ns::Value(merged);
}

std::string CVRedirectedLogPath() {
    // UTC and a fixed locale keep the name independent of the user's settings. The time goes down
    // to the second, so calls in different seconds name different files.
    const std::string date = ns::formatDate(ns::Clock::now(), "yyyy-MM-dd HH:mm:ss Z", "en_US_POSIX", "UTC");
    return ns::homeDirectory() + "/Documents/Corvane_" + date + ".log";
}

bool CVRedirectNSLogToDocumentFolder() {
    // Opened first and put in place only when it opened: reopening the stream itself would close
    // standard error for good when the file cannot be made.
    const std::string path = CVRedirectedLogPath();
    // Append mode puts each write at the file's current end, and mode 0600 gives a newly made file
    // no access for group or others. O_CREAT makes no folders, so a missing Documents folder ends
    // in the failure branch.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        CVLogAlways("could not redirect the log to %s", path.c_str());
        return false;
    }
    // Text still buffered belongs to the old destination; unflushed, it would come out in the new
    // file.
    std::fflush(stderr);
    const bool moved = ::dup2(fd, STDERR_FILENO) >= 0;
    ::close(fd);
    return moved;
}
