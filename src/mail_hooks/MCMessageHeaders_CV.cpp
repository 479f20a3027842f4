/*
 * Writes a message's tag record into a header block. A mutable block is edited directly; for
 * another one the tags are set on a mutable copy, the copy is encoded, and the resulting bytes
 * replace those of the original, so holders of that block see the change. The last step goes
 * through cv_setHeaderData:, which picks the storage key by system version.
 */
#include "src/mail_hooks/MCMessageHeaders_CV.h"

#include <mutex>

#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVBuildInfo.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

using mail::MCMessageHeaders;
using HeadersRef = std::shared_ptr<MCMessageHeaders>;

// Stands in for the lock of each header block while its raw bytes are replaced.
std::mutex gBlockLock;

// If the mutable class can't be found, each block counts as immutable and takes the copy route.
bool isMutableBlock(MCMessageHeaders* headers) {
    objc::Class mutableClass = CVclassFromName("MCMutableMessageHeaders");
    return mutableClass && objc::class_isSubclassOf(objc::object_getClass(headers), mutableClass);
}

objc::Class buildProvider() {
    return objc::ClassBuilder("MCMessageHeaders_CV", CVSwizzle::cls())
        .method("appendCorvaneDataFromMessage:",
                [](MCMessageHeaders* self, mail::MessageRef message) {
                    auto own = std::static_pointer_cast<MCMessageHeaders>(self->shared_from_this());
                    const bool isMutable = isMutableBlock(self);
                    HeadersRef block = isMutable ? own : objc::send<HeadersRef>(own, "mutableCopy");
                    // A null message gives a null record, which makes CVSetTagHeaders remove the
                    // tag headers.
                    auto record = message ? objc::send<CorvaneDataRef>(message, "corvaneData") : nullptr;
                    if (record && CVgitBugNum() == 211)
                        CVLogBug(211, "setting x-corvaneHeader to:%s",
                                 record->jsonRepresentationForSaveFormat(1).value_or("").c_str());
                    CVSetTagHeaders(block, record);
                    // Here block is the receiver itself, so the edit is already complete.
                    if (isMutable) return;
                    // The encoding selector changes at version 13; the older one takes an extra
                    // argument.
                    const std::string bytes =
                        CV_OSVersion() >= 13
                            ? objc::send<std::string>(block, "encodedHeaders")
                            : objc::send<std::string>(block, "encodedHeadersIncludingFromSpace:", false);
                    std::lock_guard guard(gBlockLock);
                    objc::send(own, "cv_setHeaderData:", bytes);
                })
        .method("cv_setHeaderData:",
                [](MCMessageHeaders* self, std::string bytes) {
                    // The bytes are set by key, so the name must match the host's field for the
                    // running version.
                    objc::send(self, "setValue:forKey:", ns::Value(ns::Data(bytes.begin(), bytes.end())),
                               std::string(CV_OSVersion() < 11 ? "_data" : "_headerData"));
                })
        .protocol("MCMessageHeaders_CV", {})
        .registerClass();
}

}  // namespace

objc::Class MCMessageHeaders_CVClass() {
    static objc::Class provider = buildProvider();
    return provider;
}
