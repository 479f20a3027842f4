#include "src/mail_hooks/CVMailHooks.h"
#include "src/mail_hooks/MCMessage_CV+Identifiers.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/mail/MCMessageSubjects.h"
#include "platform/mail/MCMessageReplies.h"
#include "platform/mail/MFLibraryFiles.h"
#include "platform/mail/MFMessageStore.h"
#include "platform/mail/MFLibraryMessages.h"
#include "platform/mail/MFLibrarySearch.h"
#include "platform/mail/MFMessageThread.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVProviderInstallation.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/CVThreadQueue.h"
#include "platform/mail/IdleWaiters.h"
#include "platform/mail/MessageFiles.h"
#include "src/mail_hooks/CVMessageFileHooks.h"
#include "src/mail_hooks/CVTagSaveIdleWaiter.h"
#include "src/mail_hooks/CVPendingFileUpdates.h"
#include "src/mail_hooks/CVComposeHooks.h"
#include "platform/mail/ComposeBackEnd.h"
#include "src/mail_hooks/MCMessage_CV.h"
#include "src/mail_hooks/MFLibrary_CV+GmailIds.h"
#include "src/mail_hooks/MFLibrary_CV+Spotlight.h"
#include "src/mail_hooks/MFLibraryMessage_CV.h"
#include "src/mail_hooks/MFLibrary_CV.h"
#include "src/mail_hooks/MCMessageHeaders_CV.h"
#include "src/mail_hooks/MFMessageStore_CV.h"
#include "src/mail_hooks/MailImporters_CV.h"
#include "platform/mail/MFMessageStoreCalls.h"
#include "platform/mail/MailImporters.h"
#include "src/mail_hooks/MFLibraryStore_CV.h"
#include "platform/mail/MFLibraryStore.h"
#include "src/database/CVDatabaseServices.h"
#include "platform/mail/MFLibraryDatabase.h"
#include "src/mail_hooks/MFMessageThread_CV.h"
#include "src/mail_hooks/CVLibraryWritePath.h"
#include "platform/mail/MFLibraryMessageWriter.h"
#include "platform/mail/MFLibraryWorker.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/mail_hooks/CVMessageFileServices.h"
#include "platform/filetags/FileTags.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CorvaneData.h"
#include "src/tagdata/mailboxes/CVMailboxExtensions.h"

namespace {

std::mutex gLock;
std::vector<CVProviderInstallation> gInstalled;
std::optional<CVTagDataServices> gTableBefore;  // nullopt: no table was installed
bool gTableUpdated = false;
std::optional<CVDatabaseServices> gDatabaseTableBefore;
bool gDatabaseTableUpdated = false;
std::optional<CVMessageFileServices> gFileTableBefore;
bool gFileTableUpdated = false;

mail::MessageRef messageOf(const CVHostMessageRef& ref) { return mail::messageFromRef(ref); }

class HostMessages : public CVHostMessageInterface {
public:
    CVHostMessageRef libraryMessage(uint64_t libraryID) override {
        return mail::messageRef(mail::LibraryMessages::messageWithLibraryID(libraryID));
    }
    CVHostMessageRef residentLibraryMessage(uint64_t libraryID) override {
        return mail::messageRef(mail::LibraryMessages::residentMessageWithLibraryID(libraryID));
    }
    void uncacheCorvaneData(const CVHostMessageRef& ref) override {
        auto message = messageOf(ref);
        if (message && objc::respondsToSelector(message, "_uncacheCorvaneData"))
            objc::send(message, "_uncacheCorvaneData");
    }
    bool isGMailIMAPmessage(const CVHostMessageRef& ref) override {
        auto message = messageOf(ref);
        return message && objc::respondsToSelector(message, "isGMailIMAPmessage") &&
               objc::send<bool>(message, "isGMailIMAPmessage");
    }
};

class HostMessagesSaveRoad : public CVHostMessageSaveRoadInterface {
public:
    CorvaneDataRef corvaneData(const CVHostMessageRef& ref) override {
        auto message = messageOf(ref);
        if (!message || !objc::respondsToSelector(message, "corvaneData")) return nullptr;
        return objc::send<CorvaneDataRef>(message, "corvaneData");
    }
    void finalizeRuleActions(const CVHostMessageRef& ref) override {
        auto message = messageOf(ref);
        if (message && objc::respondsToSelector(message, "finalizeRuleActions"))
            objc::send(message, "finalizeRuleActions");
    }
    // The host message stand-in has no stores yet: every message falls in one group without one.
    std::vector<std::pair<CVHostMessageRef, std::vector<CVHostMessageRef>>> messagesSortedByStore(
        const std::vector<CVHostMessageRef>& messages) override {
        if (messages.empty()) return {};
        return {{nullptr, messages}};
    }
    std::optional<ns::Color> hostColor(const CVHostMessageRef&) override { return std::nullopt; }
    void setColor(const CVHostMessageRef&, const ns::Color&, bool, const std::vector<CVHostMessageRef>&) override {}
};

// quiet: logging off and nothing disabled, as the library extension installs itself.
void install(objc::Class provider, const char* hostName, bool quiet = false) {
    CVProviderInstallation installation;
    if (installation.install(provider, CVclassFromName(hostName), quiet)) gInstalled.push_back(std::move(installation));
}

}  // namespace

void CVInstallMailHooks() {
    std::lock_guard guard(gLock);
    if (!gInstalled.empty()) return;
    mail::MFLibraryMessage::cls();
    mail::registerMessageSubjectMethods();
    // Identifiers and descriptions stay for the process: they replace no host method a test restores.
    CVInstallMessageIdentifiers();
    // Every provider exists before the first exchange, so its protocols are known when the
    // replacement tables are read.
    for (objc::Class provider :
         {MCMessage_CVClass(), MFLibraryMessage_CVClass(), MCMessageHeaders_CVClass(), MFLibrary_CVClass(),
          MFMessageStore_CVClass(), MFMessageThread_CVClass(), ConversationsObserver_CVClass(),
          MFLibraryMessageWriter_CVClass(), EmailImporter_CVClass(), MailEmailImporter_CVClass(),
          ComposeBackEnd_CVClass(), ComposeBackEnd_Scripting_CVClass(), DocumentEditor_CVClass(),
          ComposeManager_CVClass(), MCMessageGenerator_CVClass(), MCOutgoingMessage_CVClass(), DeliveryQueue_CVClass(),
          MFLibraryThread_CVClass(), MFSMTPDeliverer_CVClass()})
        (void)provider;
    // The host's methods exist before they are exchanged (the library's file methods included).
    mail::registerMessageAndStoreClasses();
    mail::LibraryMessages::registerClasses();
    mail::registerReplyLookupMethods();
    mail::registerConversationClasses();
    mail::LibraryDatabase::registerClasses();
    mail::LibraryStore::registerClasses();
    mail::LibrarySearch::registerClasses();  // the searches, with the SQL and Spotlight ones
    mail::LibraryWriter::registerClasses();  // the bulk writer and the insert method
    install(MCMessage_CVClass(), "MCMessage");
    install(MFLibraryMessage_CVClass(), "MFLibraryMessage");
    install(MCMessageHeaders_CVClass(), "MCMessageHeaders");
    install(MFLibrary_CVClass(), "MFLibrary", true);
    MFLibrary_CVSetHostClass(CVclassFromName("MFLibrary"));
    // The store calls and importers the store and importer hooks replace.
    mail::registerMessageStoreCalls();
    mail::MailboxImporter::mailEmailImporterClass();
    install(MFMessageStore_CVClass(), "MFMessageStore");
    install(EmailImporter_CVClass(), "EmailImporter");
    install(MailEmailImporter_CVClass(), "MailEmailImporter");
    install(MFLibraryStore_CVClass(), "MFLibraryStore");
    install(MFMessageThread_CVClass(), "MFMessageThread");
    install(ConversationsObserver_CVClass(), "ConversationsObserver");
    install(MFLibraryMessageWriter_CVClass(), "MFLibraryMessageWriter");
    // The library's worker never ends and turns no run loop: what its work gathered on the thread
    // (rule actions, tag saves, change notices, the timed queues) goes when each piece of work ends.
    mail::LibraryWorker::setWorkEndedHandler([] {
        CVThreadQueue::finalizeRuleActionsNow();
        CVThreadQueue::saveChangesImmediately();
        CVThreadQueue::notifyOfChangesNow();
        CVThreadQueue::operationWillFinish();
    });
    gDatabaseTableBefore = CVDatabaseServicesSlot().update([](CVDatabaseServices& services) {
        services.emlxPaths = [](const std::vector<std::string>& ids) {
            std::map<std::string, std::string> paths;
            for (const auto& [id, path] : CVLibraryLookups::emlxPathsMap(ids)) paths[std::to_string(id)] = path;
            return paths;
        };
        services.hostLibraryIds = [] { return CVLibraryLookups::envelopeLibraryIdStrings(); };
        services.gmailMailboxes = MFLibrary_CVGmailMailboxes;
    });
    gDatabaseTableUpdated = true;
    // The hooks around message files.
    mail::registerMessageFileClasses();
    install(MFLibrary_CVSpotlightClass(), "MFLibrary");
    install(_MFDataCollector_CVClass(), "_MFDataCollector");
    install(CSSearchableIndex_CVClass(), "CSSearchableIndex");
    install(MessageSaver_CVClass(), "MessageSaver");
    install(_MCMemoryMessage_CVClass(), "_MCMemoryMessage");
    install(MFRecoveredMessage_CVClass(), "MFRecoveredMessage");
    // The composer and delivery hooks.
    mail::registerComposeClasses();
    install(ComposeBackEnd_CVClass(), "ComposeBackEnd");
    // The host's scripting accessors of the back end may live under their own class name; where
    // the host has none, they go on the back end itself.
    install(ComposeBackEnd_Scripting_CVClass(),
            CVclassFromName("ComposeBackEnd_Scripting") ? "ComposeBackEnd_Scripting" : "ComposeBackEnd");
    install(DocumentEditor_CVClass(), "DocumentEditor");
    install(ComposeManager_CVClass(), "ComposeManager");
    install(MCMessageGenerator_CVClass(), "MCMessageGenerator");
    install(MCOutgoingMessage_CVClass(), "MCOutgoingMessage");
    install(DeliveryQueue_CVClass(), "DeliveryQueue");
    install(MFLibraryThread_CVClass(), "MFLibraryThread");
    install(MFSMTPDeliverer_CVClass(), "MFSMTPDeliverer");
    mail::setIdleWaiter("message file attributes", [] { CVWaitForSpotlightUpdates(); });
    // A record whose colour differs from its message's queues the change on the thread that read it.
    mail::setIdleWaiter("message colours", [] { CVThreadQueue::flushColorChanges(); });
    CVAddTagSaveIdleWaiter();
    CVObservePendingFileUpdatesAtLaunch(true);
    // Message files that could not be written go again once they may be; those that still may not
    // are what idle says waits.
    mail::setIdleWaiter("message files that may not be written", [] { CVRetryWaitingMessageFiles(); });
    mail::setUnfinishedWorkReporter("message files that may not be written", [] { return CVWaitingMessageFiles(); });
    // Every file update a committed change asked for is written before idle answers, or idle says
    // how many files are not and why: never a plain ok while a file still holds older tags.
    mail::setIdleWaiter("message file writes", [] { CVWaitForMessageFileWrites(kCVMessageFileWritesWait); });
    mail::setUnfinishedWorkReporter("message file writes", [] { return CVUnwrittenMessageFiles(); });
    // Each written message file gets its attributes and file tags, and its time stamp.
    gFileTableBefore = CVMessageFileServicesSlot().update([](CVMessageFileServices& services) {
        services.updateSpotlightForMessageFile = CVUpdateSpotlightForMessageFile;
        services.finalAttributesForMessageFile = CVFinalAttributesForMessageFile;
        services.setFileTimeStamp = [](const std::string& path) {
            ns::Error error;
            if (!filetags::setTimeStamp(path, &error))
                CVLogAlways("could not stamp %s: %s", path.c_str(), error.message.c_str());
        };
    });
    gFileTableUpdated = true;
    gTableBefore = CVTagDataServicesSlot().update([](CVTagDataServices& services) {
        services.hostMessages = std::make_shared<HostMessages>();
        services.hostMessagesSaveRoad = std::make_shared<HostMessagesSaveRoad>();
    });
    gTableUpdated = true;
}

void CVUninstallMailHooks() {
    // The library's file thread runs the file hooks: let its updates end before they are taken out.
    mail::LibraryFiles::waitForFileUpdates();
    std::lock_guard guard(gLock);
    for (auto it = gInstalled.rbegin(); it != gInstalled.rend(); ++it) it->uninstall();
    gInstalled.clear();
    mail::LibraryWorker::setWorkEndedHandler(nullptr);
    CVObservePendingFileUpdatesAtLaunch(false);
    MFLibrary_CVSetHostClass(nullptr);
    if (std::exchange(gFileTableUpdated, false))
        CVMessageFileServicesSlot().restore(std::exchange(gFileTableBefore, std::nullopt));
    if (std::exchange(gDatabaseTableUpdated, false))
        CVDatabaseServicesSlot().restore(std::exchange(gDatabaseTableBefore, std::nullopt));
    if (std::exchange(gTableUpdated, false)) CVTagDataServicesSlot().restore(std::exchange(gTableBefore, std::nullopt));
}
