#include <cstring>

#include "platform/mail/MessageFiles.h"
#include "platform/runtime/ClassBuilder.h"
#include "src/foundation/CVHeaderBlock.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/mail_hooks/CVMessageFileHooks.h"
#include "src/mail_hooks/CVMessageSlots.h"

objc::Class _MFDataCollector_CVClass() {
    static objc::Class provider =
        objc::ClassBuilder("_MFDataCollector_CV", CVSwizzle::cls())
            .method(
                "CVsetData:",
                [](objc::Object* self, std::string data) {
                    objc::send(self, "CVsetData:", data);
                    if (data.empty()) return;
                    auto message =
                        objc::send<ns::Value>(self, "valueForKey:", std::string("message")).asObject<mail::MCMessage>();
                    if (!message) return;
                    auto record = cvhooks::corvaneData(message.get());
                    if (!record || record->corvaneID().value_or("").size() >= 10) return;
                    // The header lines alone, whether they end in LF, CR LF or CR; a message of
                    // headers only is all header lines (its id is the one it keeps once tagged).
                    const size_t end = CVHeaderLinesEnd(data, CVHeaderBlockEnd(data).value_or(data.size()));
                    if (end == 0) return;
                    record->setCorvaneIDFromHeaderData(ns::Data(data.begin(), data.begin() + end));
                })
            .protocol("_MFDataCollector_CV", {"-CVsetData:"})
            .registerClass();
    return provider;
}
