/*
 * Builds two provider classes whose import method wraps the host's mailbox import in a thread
 * flag. Both end in one helper, which sends the same selector again to reach the host's own code
 * once the methods are swapped; the second class logs the mailbox first.
 */
#include "src/mail_hooks/MailImporters_CV.h"

#include "platform/foundation/Value.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/mail_hooks/CVThreadMarkers.h"

namespace {

bool importMailbox(objc::Object* self, ns::Dictionary mailbox) {
    // Must stay a named local: it lives until the return expression below has been evaluated, so
    // the flag covers the whole import.
    CVScopedThreadFlag importing(kCVImportingThreadFlag);
    return objc::send<bool>(self, "CVimportMailbox:", mailbox);
}

}  // namespace

objc::Class EmailImporter_CVClass() {
    // Being a function-local static, the class is registered on the first call only.
    static objc::Class provider = objc::ClassBuilder("EmailImporter_CV", CVSwizzle::cls())
                                      .method("CVimportMailbox:", importMailbox)
                                      .protocol("EmailImporter_CV", {"-CVimportMailbox:"})
                                      .registerClass();
    return provider;
}

objc::Class MailEmailImporter_CVClass() {
    static objc::Class provider =
        objc::ClassBuilder("MailEmailImporter_CV", CVSwizzle::cls())
            .method("CVimportMailbox:",
                    [](objc::Object* self, ns::Dictionary mailbox) {
                        CVLogBranch("bugs/1202", "Importing mailbox: %s", ns::Value(mailbox).description().c_str());
                        return importMailbox(self, mailbox);
                    })
            .protocol("MailEmailImporter_CV", {"-CVimportMailbox:"})
            .registerClass();
    return provider;
}
