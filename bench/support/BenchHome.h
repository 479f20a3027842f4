#pragma once
// A throw-away HOME for a benchmark: the host's library made and an empty tag database opened in
// it. The benchmark fills the database, then installs it as the data library; the destructor
// closes everything and removes the folder.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/EnvelopeIndex.h"
#include "src/database/CVDBController.h"
#include "src/database/CVDataLibrary.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPaths.h"

namespace benchsupport {

struct BenchHome {
    explicit BenchHome(const std::string& prefix) {
        home = ns::makeTemporaryDirectory(prefix);
        setenv("HOME", home.c_str(), 1);
        CVResetRememberedPathsForTesting();
        CVDefaults::resetSharedDefaultsForTesting();
        ns::Thread::markMainThread();
        mail::createEnvelopeIndex(mail::envelopeIndexPath(CVmailV2MailDataPath()), "BENCH-LIBRARY");
        CVResetMailLibraryUUIDForTesting();
        controller = CVDBController::initWithDatabasePath(
            ns::appendPathComponent(CVdatabasePathCreateIfNeeded(), kCVDatabaseFileName));
    }
    ~BenchHome() {
        CVDataLibrary::uninstall();
        controller->closeMainDatabase();
        CVDataLibrary::resetForTesting();
        std::filesystem::remove_all(home);
    }
    BenchHome(const BenchHome&) = delete;
    BenchHome& operator=(const BenchHome&) = delete;

    std::string home;
    std::shared_ptr<CVDBController> controller;
};

}  // namespace benchsupport
