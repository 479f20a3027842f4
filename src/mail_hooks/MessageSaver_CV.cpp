/*
 * Tags a saved mail file with the keywords of the messages in it. The hook lets the host save
 * first, then reads the destination and the messages back from the saver by key, gathers one
 * keyword list and writes it to the file as the user's defaults ask.
 */
#include <algorithm>

#include "platform/filetags/FileTags.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MessageFiles.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVMessageFileHooks.h"
#include "src/mail_hooks/MFLibrary_CV+Spotlight.h"

namespace {

// Walks up the superclass chain, so instances of subclasses count too. If the host class is not
// registered, nothing matches and the answer is false.
bool isLibraryMessage(const objc::Object* object) {
    objc::Class library = objc::objc_getClass("MFLibraryMessage");
    for (objc::Class c = objc::object_getClass(object); c; c = objc::class_getSuperclass(c))
        if (c == library) return true;
    return false;
}

// The saved messages' keywords, message by message; only exact repeats are dropped.
std::vector<std::string> keywordList(objc::Object* saver) {
    std::vector<std::string> list;
    const auto messages = objc::send<ns::Value>(saver, "valueForKey:", std::string("_messages"));
    for (const auto& value : messages.asArray()) {
        auto message = value.asObject<mail::MCMessage>();
        if (!message || !isLibraryMessage(message.get())) continue;
        // Keeps first-seen order and compares case-sensitively: messages tagged {Work, Home} and
        // {work, Home} give Work, Home, work.
        for (auto& keyword : objc::send<std::vector<std::string>>(message, "corvaneKeywords"))
            if (std::find(list.begin(), list.end(), keyword) == list.end()) list.push_back(keyword);
    }
    return list;
}

}  // namespace

objc::Class MessageSaver_CVClass() {
    static objc::Class provider =
        objc::ClassBuilder("MessageSaver_CV", CVSwizzle::cls())
            .method("CV_saveMessages",
                    [](objc::Object* self) {
                        // With the methods swapped, this runs the host's save. It has to come
                        // first, because the tags are set on the file it writes.
                        objc::send(self, "CV_saveMessages");
                        const auto path =
                            objc::send<ns::Value>(self, "valueForKey:", std::string("_saveDestination")).asString();
                        const auto keywords = keywordList(self);
                        auto& defaults = CVDefaults::sharedDefaults();
                        ns::Error error;
                        bool ok = true;
                        if (mail::hostOSMinorVersion() >= 9 && defaults.boolForKey("strictFinderTagIndexing")) {
                            // The full list and this subset go to the setter together; the other
                            // branch hands over the full list alone.
                            const auto finder = CVFinderTagSubset(keywords);
                            if (defaults.boolForKey("recognizeOpenMetaTags"))
                                ok = filetags::setUserTagsAndFinderTags(keywords, finder, path, &error);
                        } else if (defaults.boolForKey("recognizeOpenMetaTags")) {
                            ok = filetags::setUserTags(keywords, path, &error);
                        }
                        // A failed tagging is only logged, as the save itself is already done.
                        // When neither branch runs, ok is still true and nothing is logged.
                        if (!ok)
                            CVLogAlways("could not tag the saved file %s: %s", path.c_str(), error.message.c_str());
                    })
            .protocol("MessageSaver_CV", {"-CV_saveMessages"})
            .registerClass();
    return provider;
}
