#include "platform/mail/ews/SOAPRequest.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <memory>

#include "platform/foundation/LoopbackAddress.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"

namespace mail::ews {

namespace {

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Each piece of the answer as it arrives; up to 10.10 the host hands it to the request's
// -connection:didReceiveData:, which collects it (so extensions of the class see every piece).
size_t receive(char* data, size_t size, size_t count, void* sink) {
    auto* self = static_cast<SOAPRequest*>(sink);
    const size_t n = size * count;
    if (self->received.size() + n > kMaxSOAPAnswerBytes) return 0;  // curl ends the transfer with a write error
    if (self->endpoint.piecewiseAnswers)
        objc::send(self->shared_from_this(), "connection:didReceiveData:", std::shared_ptr<objc::Object>(),
                   std::string(data, n));
    else
        self->received.append(data, n);
    return n;
}

bool isLoopback(const std::string& url) {
    const size_t start = url.find("://");
    if (start == std::string::npos) return false;
    const std::string rest = url.substr(start + 3);
    for (const char* host : {"127.0.0.1:", "127.0.0.1/", "localhost:", "localhost/", "[::1]:", "[::1]/"})
        if (rest.starts_with(host)) return true;
    return false;
}

// Whether the address is https: anything else (curl takes an address without a scheme for http)
// would carry the Basic credentials in the clear.
bool isHTTPS(const std::string& url) { return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

// Plain http carries the password readable by anyone on the way, so it is only spoken to a loopback
// peer, as plain IMAP is. Judged on each address curl is about to connect to (the name resolved
// once, no proxy), so no name whose answers change can lead past it.
struct PlainHTTPGuard {
    bool refused = false;
};
curl_socket_t openLoopbackSocket(void* context, curlsocktype, curl_sockaddr* address) {
    if (!ns::isLoopbackAddress(&address->addr)) {
        static_cast<PlainHTTPGuard*>(context)->refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A request that got no answer fails as the system's URL loading says so: the server could not be
// reached, the connection was lost, or the wait ran out. Callers tell such a failure (the server
// is away) from a server's refusal by these codes.
long urlErrorCode(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return kURLErrorCannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return kURLErrorCannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return kURLErrorTimedOut;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return kURLErrorNetworkConnectionLost;
        default:
            return kURLErrorUnknown;
    }
}

std::string post(SOAPRequest* self, ns::Error* error) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == 0;
    if (!initialised) return ns::setError(error, "SOAPRequest", 1, "curl could not start"), "";
    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl) return ns::setError(error, "SOAPRequest", 1, "curl could not start"), "";
    CURL* c = curl.get();
    std::unique_ptr<curl_slist, ListFree> headers(curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8"));
    const std::string action =
        "SOAPAction: \"http://schemas.microsoft.com/exchange/services/2006/messages/" + self->operation + "\"";
    headers.reset(curl_slist_append(headers.release(), action.c_str()));
    self->received.clear();
    curl_easy_setopt(c, CURLOPT_URL, self->endpoint.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, self->endpoint.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, self->endpoint.password.c_str());
    // A loopback peer is the tests' own, with a certificate of its own making.
    const bool verify = !isLoopback(self->endpoint.url);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    PlainHTTPGuard guard;
    if (!isHTTPS(self->endpoint.url)) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, openLoopbackSocket);
        curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &guard);
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, self->document.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(self->document.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, self);
    const CURLcode rc = curl_easy_perform(c);
    std::string answer = std::move(self->received);
    self->received.clear();
    if (rc != CURLE_OK && guard.refused)
        return ns::setError(error, "SOAPRequest", 4,
                            "Exchange over plain http, which sends the password in the clear, is only spoken to a "
                            "loopback address; use an https address"),
               "";
    if (rc != CURLE_OK) return ns::setError(error, kURLErrorDomain, urlErrorCode(rc), curl_easy_strerror(rc)), "";
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    objc::send(self->shared_from_this(), "_didCompleteWithResponse:data:", int64_t{status}, answer);
    if (status != 200) return ns::setError(error, "SOAPRequest", 3, "HTTP status " + std::to_string(status)), "";
    return self->response;
}

}  // namespace

objc::Class SOAPRequest::cls() {
    static objc::Class c =
        objc::ClassBuilder("SOAPRequest", "NSObject")
            .instancesAre<SOAPRequest>()
            .method("Document", [](SOAPRequest* self) { return self->document; })
            .method("XMLData", [](SOAPRequest* self) { return self->document; })
            .method("operationName", [](SOAPRequest* self) { return self->operation; })
            .method("accountName", [](SOAPRequest* self) { return self->endpoint.accountName; })
            .method("account", [](SOAPRequest* self) { return self->endpoint.account; })
            .method("responseData", [](SOAPRequest* self) { return self->response; })
            .method("HTTPStatus", [](SOAPRequest* self) { return int64_t{self->status}; })
            .method("_didCompleteWithResponse:data:",
                    [](SOAPRequest* self, int64_t status, std::string data) {
                        self->status = static_cast<long>(status);
                        self->response = std::move(data);
                    })
            .method("connection:didReceiveData:",
                    [](SOAPRequest* self, std::shared_ptr<objc::Object>, std::string data) {
                        if (!self->endpoint.piecewiseAnswers)
                            throw objc::UnrecognizedSelector("connection:didReceiveData:");
                        if (self->received.size() + data.size() <= kMaxSOAPAnswerBytes) self->received += data;
                    })
            .method("sendSynchronously:", [](SOAPRequest* self, ns::Error* error) { return post(self, error); })
            .method(
                "description",
                [](SOAPRequest* self) { return "<SOAPRequest " + self->operation + " " + self->endpoint.url + ">"; })
            .registerClass();
    return c;
}

std::shared_ptr<SOAPRequest> SOAPRequest::make(SOAPEndpoint endpoint, std::string operation, std::string document) {
    auto request = objc::createInstance<SOAPRequest>(cls());
    request->endpoint = std::move(endpoint);
    request->operation = std::move(operation);
    request->document = std::move(document);
    return request;
}

std::optional<std::string> sendSOAP(const std::shared_ptr<SOAPRequest>& request, ns::Error* error) {
    ns::Error failure;
    std::string answer = objc::send<std::string>(request, "sendSynchronously:", &failure);
    if (failure.code != 0) {
        if (error) *error = failure;
        return std::nullopt;
    }
    return answer;
}

}  // namespace mail::ews
