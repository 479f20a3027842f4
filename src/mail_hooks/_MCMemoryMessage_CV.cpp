/*
 * Gives a message created in memory its tag record as soon as the host's initializer is done. The
 * record comes from the message's headers when they are at hand, and is otherwise empty.
 */
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MessageFiles.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/mail_hooks/CVMessageFileHooks.h"

objc::Class _MCMemoryMessage_CVClass() {
    static objc::Class provider =
        objc::ClassBuilder("_MCMemoryMessage_CV", CVSwizzle::cls())
            .method("CVinitWithStore:",
                    [](objc::Object* self, std::shared_ptr<objc::Object> store) {
                        // Everything below works on the returned object, not on self, since an
                        // initializer may hand back a different object or null.
                        auto message = objc::send<mail::MessageRef>(self, "CVinitWithStore:", store);
                        if (!message) return message;
                        // Headers not yet there (or without tag headers) give an empty record.
                        std::optional<ns::Dictionary> tags;
                        // A host without the tag header reader installed gives the empty record too.
                        auto headers =
                            objc::respondsToSelector(message, "dictionaryForCorvaneXHeaders:")
                                ? objc::send<std::shared_ptr<mail::MCMessageHeaders>>(message, "cvHeadersIfAvailable")
                                : nullptr;
                        // Non-null headers also mean that the selector check above succeeded, so
                        // the reader can be sent here without asking again.
                        if (headers)
                            tags = objc::send<std::optional<ns::Dictionary>>(message,
                                                                             "dictionaryForCorvaneXHeaders:", headers);
                        // Runs for every message that was created, so one without tags gets an
                        // empty dictionary rather than no call at all.
                        objc::send(message, "setCorvaneDataFromDictionary:", tags.value_or(ns::Dictionary{}));
                        return message;
                    })
            .protocol("_MCMemoryMessage_CV", {"-CVinitWithStore:"})
            .registerClass();
    return provider;
}
