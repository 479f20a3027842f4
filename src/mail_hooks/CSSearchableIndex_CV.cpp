/*
 * Passes searchable mail items on to the host's indexing first, then, when the setting allows,
 * writes each item's user tags onto the file its content URL names.
 */
#include "platform/filetags/FileTags.h"
#include "platform/mail/MessageFiles.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVMessageFileHooks.h"

objc::Class CSSearchableIndex_CVClass() {
    // Built on the first call only; later calls answer the same class, so the name is registered
    // once.
    static objc::Class provider =
        objc::ClassBuilder("CSSearchableIndex_CV", CVSwizzle::cls())
            .method("CV_setMailMessageAttributes:",
                    [](objc::Object* self, std::vector<mail::SearchableItemRef> items) {
                        // Once the methods are exchanged, this name reaches the host's own
                        // implementation, so the call is no recursion.
                        objc::send(self, "CV_setMailMessageAttributes:", items);
                        if (!CVDefaults::sharedDefaults().boolForKey("recognizeOpenMetaTags")) return;
                        for (const auto& item : items) {
                            if (!item) continue;
                            auto tags = objc::send<std::optional<std::vector<std::string>>>(item, "userTags");
                            auto url = objc::send<std::string>(item, "contentURL");
                            // Only an absent tag list is skipped: an empty one still goes to
                            // setUserTags.
                            if (!tags || url.empty()) continue;
                            ns::Error error;
                            // A failed write is logged and the loop goes on, so one bad file does
                            // not stop the rest.
                            if (!filetags::setUserTags(tags, url, &error))
                                CVLogAlways("could not write the user tags of %s: %s", url.c_str(),
                                            error.message.c_str());
                        }
                    })
            .protocol("CSSearchableIndex_CV", {"-CV_setMailMessageAttributes:"})
            .registerClass();
    return provider;
}
