#include "src/remotesync/CVIMAPSyncHooks.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Thread.h"
#include "platform/mail/IMAPCommands.h"
#include "platform/mail/imap/IMAPConnection.h"
#include "platform/mail/imap/IMAPSync.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/foundation/CVThreadQueue.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using mail::FetchDataItems;
using mail::UIDSet;

const char kGmailItemsMarkKey = 0;

ObjectRef gmailMsgIdDataItem() {
    static const ObjectRef item = mail::makeFetchDataItem("X-GM-MSGID");
    return item;
}

ObjectRef gmailLabelsDataItem() {
    objc::Class host = objc::objc_getClass("IMAPFetchDataItem");
    return host ? objc::send<ObjectRef>(host, "gmailLabelsDataItem") : nullptr;
}

std::string commandOf(const ObjectRef& item) {
    return item && objc::respondsToSelector(item, "commandString") ? objc::send<std::string>(item, "commandString")
                                                                   : std::string();
}

bool holds(objc::Object* command, const ObjectRef& item) {
    const std::string wanted = commandOf(item);
    for (const auto& held : objc::send<FetchDataItems>(command, "dataItems"))
        if (held == item || (!wanted.empty() && commandOf(held) == wanted)) return true;
    return false;
}

// Around a sync operation's main: the flags for its fetches, then the thread's queued saves.
void runFlagged(objc::Object* self, bool corvaneHeaders) {
    auto delegate = objc::respondsToSelector(self, "delegate") ? objc::send<ObjectRef>(self, "delegate") : nullptr;
    const bool gmail =
        delegate && objc::respondsToSelector(delegate, "isGmail") && objc::send<bool>(delegate, "isGmail");
    if (corvaneHeaders) CVThread::setCorvaneThreadFlag(kCVFetchCorvaneHeadersThreadFlag, true);
    if (gmail) CVThread::setCorvaneThreadFlag(kCVFetchGmailDataThreadFlag, true);
    struct Clear {
        ~Clear() {
            CVThread::setCorvaneThreadFlag(kCVFetchCorvaneHeadersThreadFlag, false);
            CVThread::setCorvaneThreadFlag(kCVFetchGmailDataThreadFlag, false);
        }
    } clear;
    objc::send(self, "CVmain");
    CVThreadQueue::operationWillFinish();
}

objc::Class skeletonsProvider() {
    static objc::Class cls = objc::ClassBuilder("IMAPSyncSkeletonsOperation_CV", CVSwizzle::cls())
                                 .method("CVmain", [](objc::Object* self) { runFlagged(self, true); })
                                 .protocol("IMAPSyncSkeletonsOperation_CV_10_11_MIN", {"-CVmain"})
                                 .registerClass();
    return cls;
}

objc::Class fetchCommandProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPFetchCommand_CV", CVSwizzle::cls())
            .method("CVaddDataItem:",
                    [](objc::Object* self, ObjectRef item) {
                        if (!holds(self, item)) objc::send(self, "CVaddDataItem:", item);
                        if (!CVThread::corvaneThreadFlag(kCVFetchGmailDataThreadFlag)) return;
                        if (holds(self, gmailMsgIdDataItem())) return;
                        objc::send(self, "CVaddDataItem:", gmailMsgIdDataItem());
                        objc::send(self, "setHasCorvaneGmailDataItems:", true);
                        auto labels = gmailLabelsDataItem();
                        if (labels && !holds(self, labels)) objc::send(self, "CVaddDataItem:", labels);
                    })
            .method("hasCorvaneGmailDataItems",
                    [](objc::Object* self) {
                        return objc::associatedValue<bool>(self, &kGmailItemsMarkKey).value_or(false);
                    })
            .method("setHasCorvaneGmailDataItems:",
                    [](objc::Object* self, bool on) { objc::objc_setAssociatedObject(self, &kGmailItemsMarkKey, on); })
            .protocol("IMAPFetchCommand_CV_10_11_MIN", {"-CVaddDataItem:"})
            .registerClass();
    return cls;
}

objc::Class fetchDataItemProvider() {
    static objc::Class cls = objc::ClassBuilder("IMAPFetchDataItem_CV", CVSwizzle::cls())
                                 .classMethod("gmailMsgIdDataItem", [](objc::Object*) { return gmailMsgIdDataItem(); })
                                 .registerClass();
    return cls;
}

objc::Class bodyItemProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPFetchBodyDataItem_CV", CVSwizzle::cls())
            .method("CVinitWithHeaderFieldNames:",
                    [](objc::Object* self, std::vector<std::string> names) {
                        const bool asked = std::any_of(names.begin(), names.end(), [](std::string name) {
                            std::transform(name.begin(), name.end(), name.begin(),
                                           [](unsigned char c) { return std::tolower(c); });
                            return name == "x-corvane";
                        });
                        if (CVThread::corvaneThreadFlag(kCVFetchCorvaneHeadersThreadFlag) && !asked)
                            names.push_back("x-corvane");
                        return objc::send<bool>(self, "CVinitWithHeaderFieldNames:", names);
                    })
            .protocol("IMAPFetchBodyDataItem_CV_10_11_MIN", {"-CVinitWithHeaderFieldNames:"})
            .registerClass();
    return cls;
}

objc::Class fetchResultProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPUidFetchResult_CV", CVSwizzle::cls())
            .method("CVinitWithConnection:",
                    [](mail::IMAPFetchResult* self, ObjectRef connection) {
                        const bool ok = objc::send<bool>(self, "CVinitWithConnection:", connection);
                        ns::Dictionary& thread = ns::Thread::current().threadDictionary();
                        thread.erase("ANNOTATE_CURRENT_FETCH_RESULT");
                        if (auto labels = thread.find("GMailLabels"); labels != thread.end()) {
                            std::vector<std::string> names;
                            if (labels->second.isArray())
                                for (const auto& label : labels->second.asArray())
                                    if (label.isString()) names.push_back(label.asString());
                            self->gmailLabels = std::move(names);
                            thread.erase(labels);
                        }
                        if (auto id = thread.find("GMailMsgIdNumber"); id != thread.end()) {
                            self->gmailMessageID =
                                id->second.isInteger() ? static_cast<uint64_t>(id->second.asInteger()) : 0;
                            thread.erase(id);
                        }
                        return ok;
                    })
            .method("_CVGMailLabels", [](mail::IMAPFetchResult* self) { return self->gmailLabels; })
            .method("_CVsetGmailLabels:",
                    [](mail::IMAPFetchResult* self, std::vector<std::string> labels) { self->gmailLabels = labels; })
            .method("_CVGMailMsgId", [](mail::IMAPFetchResult* self) { return self->gmailMessageID; })
            .method("_CVsetGMailMsgId:", [](mail::IMAPFetchResult* self, uint64_t id) { self->gmailMessageID = id; })
            .protocol("IMAPUidFetchResult_CV_10_9_MIN", {"-CVinitWithConnection:"})
            .registerClass();
    return cls;
}

// Takes `own` out of the task's set read and written by the selectors, and out of the store,
// when the set holds every one of them.
void keepOut(objc::Object* task, const std::vector<uint32_t>& own, const char* getter, const char* setter,
             const ObjectRef& store, const char* remover) {
    if (own.empty()) return;
    UIDSet set = objc::send<UIDSet>(task, getter);
    if (!std::all_of(own.begin(), own.end(), [&](uint32_t uid) { return set.count(uid) != 0; })) return;
    for (uint32_t uid : own) set.erase(uid);
    objc::send(task, setter, set);
    objc::send(store, remover, own);
}

objc::Class syncTaskProvider() {
    static objc::Class cls =
        objc::ClassBuilder("IMAPMailboxSyncTask_CV", CVSwizzle::cls())
            .method("CV_nextNetworkPriorityAndOperation:reservedNetworkPriority:",
                    [](objc::Object* self, int64_t* priority, int64_t reserved) {
                        auto store = objc::send<ObjectRef>(self, "dataSource");
                        if (store && objc::respondsToSelector(store, "cvAppendedUids")) {
                            if (CV_OSVersion() >= 12)
                                keepOut(self, objc::send<std::vector<uint32_t>>(store, "cvObsoletedUids"),
                                        "_uidsToDelete", "_setUidsToDelete:", store, "cvRemoveObsoletedUids:");
                            keepOut(self, objc::send<std::vector<uint32_t>>(store, "cvAppendedUids"),
                                    "_uidsNeedingSkeletons", "_setUidsNeedingSkeletons:", store,
                                    "cvRemoveAppendedUids:");
                        }
                        return objc::send<ObjectRef>(
                            self, "CV_nextNetworkPriorityAndOperation:reservedNetworkPriority:", priority, reserved);
                    })
            .protocol("IMAPMailboxSyncTask_CV_10_11_MIN",
                      {"-CV_nextNetworkPriorityAndOperation:reservedNetworkPriority:"})
            .registerClass();
    return cls;
}

}  // namespace

void CVInstallIMAPSyncHooks(const std::function<void(objc::Class provider, const char* host)>& install) {
    mail::registerIMAPSyncClasses();
    mail::registerIMAPConnectionClasses();
    install(skeletonsProvider(), "IMAPSyncSkeletonsOperation");
    install(fetchCommandProvider(), "IMAPFetchCommand");
    install(fetchDataItemProvider(), "IMAPFetchDataItem");
    install(bodyItemProvider(), "IMAPFetchBodyDataItem");
    install(fetchResultProvider(), "IMAPFetchResult");
    install(syncTaskProvider(), "IMAPMailboxSyncTask");
}
