// The Exchange traffic log: the SOAP requests of the traced account and their answers, numbered,
// written to the system log as indented XML; failed requests of any account in one line.
#include "src/remotesync/SOAPRequest_CV.h"

#include <atomic>

#include "platform/foundation/Error.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/mail/ews/EWSSoap.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;

const char kSequenceKey = 0;  // "quenbry.ewsSequence"
constexpr const char* kLogExchangeTraffic = "logExchangeTraffic";
const char kCollectedKey = 0;  // "quenbry.Corvane.ewsData"
std::atomic<uint64_t> gSequence{0};

std::string textOf(const ObjectRef& object, const char* selector) {
    return object && objc::respondsToSelector(object, selector) ? objc::send<std::string>(object, selector) : "";
}

// The setting names the account by either of the names an account shows.
bool isTraced(objc::Object* request) {
    if (CV_OSVersion() < 11) return false;
    const ns::Value traced = CVDefaults::sharedDefaults().objectForKey("traceAccountCommunication");
    if (!traced.isString() || traced.asString().empty()) return false;
    auto self = request->shared_from_this();
    auto account = objc::respondsToSelector(request, "account") ? objc::send<ObjectRef>(self, "account") : nullptr;
    const std::string names[] = {textOf(account, "accountDescription"), textOf(account, "displayName"),
                                 textOf(self, "accountName")};
    for (const std::string& name : names)
        if (!name.empty() && name == traced.asString()) return true;
    return false;
}

uint64_t sequenceOf(objc::Object* request) {
    return objc::associatedValue<uint64_t>(request, &kSequenceKey).value_or(0);
}

std::string sendSynchronously(objc::Object* self, ns::Error* error) {
    const auto request = self->shared_from_this();
    const std::string document = textOf(request, "XMLData");
    const bool traced = isTraced(self);
    if (traced) {
        const uint64_t number = ++gSequence;
        objc::objc_setAssociatedObject(self, &kSequenceKey, number);
        if (auto pretty = mail::ews::prettyPrintedXML(document))
            CVLogAlways("[%llu] ->SEND->%s\n", static_cast<unsigned long long>(number), pretty->c_str());
    }
    ns::Error failure;
    std::string answer = objc::send<std::string>(request, "CVsendSynchronously:", &failure);
    if (failure.code != 0) {
        // The operation and what went wrong; the document itself only for the traced account.
        CVLogAlways("EWS ERROR from Command:%s %s%s%s", textOf(request, "operationName").c_str(),
                    failure.message.c_str(), traced ? "\n" : "", traced ? document.c_str() : "");
        if (error) *error = failure;
    }
    return answer;
}

void didComplete(objc::Object* self, int64_t status, std::string data) {
    if (isTraced(self))
        if (auto pretty = mail::ews::prettyPrintedXML(data))
            CVLogAlways("[%llu] <-RECEIVE<-\n%s\n", static_cast<unsigned long long>(sequenceOf(self)), pretty->c_str());
    objc::send(self->shared_from_this(), "CV_didCompleteWithResponse:data:", status, data);
}

// Up to 10.10 the answer arrives in pieces: they are collected on the request until together they
// make one XML document, which is then logged once. Only the answer's body passes here (no header
// of the connection, so no credentials); a collection that outgrows the reader's limit is dropped.
void didReceiveData(objc::Object* self, std::shared_ptr<objc::Object> connection, std::string data) {
    if (CVLogKeyIsOn(kLogExchangeTraffic)) {
        std::string collected = objc::associatedValue<std::string>(self, &kCollectedKey).value_or("") + data;
        std::optional<std::string> pretty;
        if (collected.size() <= mail::ews::kMaxSoapDocumentBytes) pretty = mail::ews::prettyPrintedXML(collected);
        if (pretty)
            CVLog(kLogExchangeTraffic, "[%llu] <-RECEIVE<-\n%s\n", static_cast<unsigned long long>(sequenceOf(self)),
                  pretty->c_str());
        const bool keep = !pretty && collected.size() <= mail::ews::kMaxSoapDocumentBytes;
        objc::objc_setAssociatedObject(self, &kCollectedKey, keep ? std::move(collected) : std::string());
    }
    objc::send(self->shared_from_this(), "CVconnection:didReceiveData:", std::move(connection), std::move(data));
}

}  // namespace

bool CVEWSTrafficLogIsWanted() {
    return CV_OSVersion() == 11 || ns::UserDefaults::argumentDomain()["CVlogExchangeTraffic"].boolValue();
}

uint64_t CVEWSRequestSequence(objc::Object* request) { return sequenceOf(request); }

objc::Class SOAPRequest_CVClass() {
    static objc::Class cls = objc::ClassBuilder("SOAPRequest_CV", CVSwizzle::cls())
                                 .method("CVsendSynchronously:", &sendSynchronously)
                                 .method("CV_didCompleteWithResponse:data:", &didComplete)
                                 .method("CVconnection:didReceiveData:", &didReceiveData)
                                 .protocol("SOAPRequest_CV", {"-CVsendSynchronously:"})
                                 .protocol("SOAPRequest_CV_10_11_MIN", {"-CV_didCompleteWithResponse:data:"})
                                 .protocol("SOAPRequest_CV_10_10_MAX", {"-CVconnection:didReceiveData:"})
                                 .registerClass();
    return cls;
}
