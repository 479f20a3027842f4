#pragma once
// The host's carrier of one Exchange Web Services request: `SOAPRequest`, a runtime class whose
// -sendSynchronously: posts the request document over HTTP(S) with Basic authentication and keeps
// the answer. The endpoint's password never appears in the object's description or in an error.
// TLS is verified except to a loopback peer (the tests' own); plain http, which would carry the
// credentials in the clear, goes to a loopback peer only (the request fails otherwise, nothing sent).
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/runtime/Runtime.h"

namespace mail::ews {

struct SOAPEndpoint {
    std::string url;  // "http(s)://host:port/EWS/Exchange.asmx"
    std::string user;
    std::string password;
    std::string accountName;                // the name of the account the request belongs to
    std::shared_ptr<objc::Object> account;  // that account (-account of the request)
    // Up to 10.10 the host's connection hands the answer over piece by piece to the request's
    // -connection:didReceiveData:; later releases have no such method.
    bool piecewiseAnswers = false;
};

// Largest answer taken (the SOAP reader's own limit).
inline constexpr size_t kMaxSOAPAnswerBytes = 32u * 1024 * 1024;

// Selectors: -Document / -XMLData (the request text), -operationName, -accountName, -account,
// -sendSynchronously: (ns::Error* out, may be null; answers the response text, "" on failure),
// -responseData, -HTTPStatus, -_didCompleteWithResponse:data: (status, data; called once the answer is
// whole, before -sendSynchronously: returns); up to 10.10 also -connection:didReceiveData: (connection,
// data; each piece of the answer as it arrives, collected into the answer).
class SOAPRequest : public objc::Object {
public:
    static objc::Class cls();
    explicit SOAPRequest(objc::Class c = cls()) : Object(c) {}
    static std::shared_ptr<SOAPRequest> make(SOAPEndpoint endpoint, std::string operation, std::string document);

    SOAPEndpoint endpoint;
    std::string operation;
    std::string document;
    std::string response;
    std::string received;  // the answer's pieces so far, while the request is out
    long status = 0;
};

// A request that got no answer fails in this domain, with the code of what happened (the URL
// loading system's codes); an answer with an HTTP status other than 200 is the server's own.
inline constexpr const char* kURLErrorDomain = "NSURLErrorDomain";
inline constexpr long kURLErrorUnknown = -1;
inline constexpr long kURLErrorTimedOut = -1001;
inline constexpr long kURLErrorCannotFindHost = -1003;
inline constexpr long kURLErrorCannotConnectToHost = -1004;
inline constexpr long kURLErrorNetworkConnectionLost = -1005;
// Whether the error says the server could not be reached or went away mid-request (not a refusal).
inline bool isUnreachableError(const ns::Error& error) {
    return error.domain == kURLErrorDomain &&
           (error.code == kURLErrorTimedOut || error.code == kURLErrorCannotFindHost ||
            error.code == kURLErrorCannotConnectToHost || error.code == kURLErrorNetworkConnectionLost);
}

// Posts the request through its -sendSynchronously: (so extensions of the class see it); the
// response text, or nullopt with *error for a transport failure or an HTTP status other than 200.
std::optional<std::string> sendSOAP(const std::shared_ptr<SOAPRequest>& request, ns::Error* error = nullptr);

}  // namespace mail::ews
