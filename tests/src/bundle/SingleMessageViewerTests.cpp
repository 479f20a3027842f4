// The start-up's single-message viewer: on each release the host's viewer is made with the class
// operation that release has (another release's form fails as the host would) and is shown.
#include <gtest/gtest.h>

#include "platform/foundation/Thread.h"
#include "platform/mail/HostOS.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MVMailBundle.h"
#include "platform/mail/SingleMessageViewer.h"
#include "src/bundle/CVBundleServices.h"
#include "src/bundle/CVSingleMessageViewer.h"
#include "src/foundation/CVServices.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"

namespace {

// Repeats one opening under four emulated releases: host state is set back, the host's classes are
// registered, and the installed service is called with a single message. That message must be
// recorded as shown without an exception, and uninstalling must leave the service empty.
TEST(SingleMessageViewer, EachReleaseOpensTheMessageWithItsOwnClassOperation) {
    ns::Thread::markMainThread();
    for (const char* release : {"10.8.5", "10.9.5", "10.10.5", "10.13.6"}) {
        // The release must be in force before the host's version is reset and its classes are
        // registered, so that both follow it.
        EmulatedSystem system(release);
        mail::resetHostOSVersionForTesting();
        CVServices::resetAllForTesting();
        mail::registerHostClasses();
        mail::LibraryMessages::reset();
        mail::SingleMessageViewer::resetShownForTesting();
        auto message = mail::LibraryMessages::addMessage({7, "<m7@example.org>", "Report", 0, 1});

        CVInstallSingleMessageViewer();
        auto show = CVBundleServicesSlot().get()->showSingleMessageViewer;
        // Stops on an empty service, which the next line would call.
        ASSERT_TRUE(show) << release;
        EXPECT_NO_THROW(show(message)) << release;
        EXPECT_EQ(mail::SingleMessageViewer::shownLibraryIDs(), std::vector<uint64_t>{7}) << release;
        CVUninstallSingleMessageViewer();
        EXPECT_FALSE(CVBundleServicesSlot().get()->showSingleMessageViewer) << "uninstall takes the default back";
    }
    // Leaves no message, shown viewer or emulated version behind for later tests.
    mail::LibraryMessages::reset();
    mail::SingleMessageViewer::resetShownForTesting();
    mail::resetHostOSVersionForTesting();
}

}  // namespace
