/*
 * Fetches one https address into memory with libcurl, within a byte limit and a time limit.
 * Unsuitable arguments are refused before a handle exists; after that, curl hands each received
 * piece to a callback that appends it to the result's body or stops the transfer. Status and final
 * address are filled in for failed transfers too, while the body is kept only on success.
 */
#include "platform/softwareupdate/Transport.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/foundation/AddressCredentials.h"

namespace softwareupdate {

namespace {

struct Sink {
    std::string* body;
    size_t limit;
    // Tells a stop made by the callback from other write errors, since curl reports both with the
    // same code.
    bool overLimit = false;
};

size_t receive(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    // Reaching the limit exactly is allowed. With limit 10 and 8 bytes held, a piece of 2 is
    // appended, while a piece of 3 is refused whole.
    if (sink->body->size() + n > sink->limit) {
        sink->overLimit = true;
        return 0;  // stops the transfer
    }
    sink->body->append(data, n);
    return n;
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Schemes are compared without regard to case ("Https://" too).
bool isHTTPS(const std::string& url) { return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0; }

}  // namespace

FetchResult fetch(const std::string& url, const FetchOptions& options) {
    FetchResult result;
    if (!isHTTPS(url)) {
        result.error = "not an https address: " + ns::addressWithoutCredentials(url);
        return result;
    }
    // Zero counts as a forgotten limit, not as "unlimited".
    if (options.maxBytes == 0) {
        result.error = "no size limit given";
        return result;
    }
    static std::once_flag once;
    // The global setup runs once per process, even when several threads make their first fetch
    // together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
    if (!curl) {
        result.error = "no transfer handle";
        return result;
    }
    Sink sink{&result.body, options.maxBytes};
    // curl keeps a pointer to this list instead of copying it, so it must live until the transfer
    // has ended.
    std::unique_ptr<curl_slist, ListFree> headers(
        curl_slist_append(curl_slist_append(nullptr, "Cache-Control: no-cache"), "Pragma: no-cache"));
    // Zeroed so that an empty first character means curl left no message.
    char errorText[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // The check at the top sees only the first address; this holds every redirect to https as
    // well.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // A non-empty value replaces the file of accepted authorities; peer and host name are still
    // verified against it.
    if (const char* ca = std::getenv("CORVANE_UPDATER_CA_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeoutSeconds * 1000));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeoutSeconds * 1000));
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Turns a status of 400 or above into a failed transfer, so an error page is not returned as
    // the body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // Refuses early when the server announces too large a size; the callback covers answers that
    // announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBytes));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
    // Loopback peers are reached directly, whatever proxy the environment names.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    const CURLcode code = curl_easy_perform(c);
    // Read before the result code is examined, so a caller can still see, say, 404 after a
    // failure.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    char* effective = nullptr;
    // The string belongs to the handle, so it is copied before the handle is freed.
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) result.finalURL = effective;
    if (code != CURLE_OK) {
        // Pieces were appended directly to the result, so a broken transfer may have left a
        // truncated body.
        result.body.clear();
        // The transfer's own message may name parts of the address (the host it tried, which a
        // password with a raw "@" or "/" becomes): for an address with credentials, the failure's
        // kind alone.
        result.error = sink.overLimit || code == CURLE_FILESIZE_EXCEEDED
                           ? "larger than " + std::to_string(options.maxBytes) + " bytes"
                       : errorText[0] && !ns::addressHasCredentials(url) ? errorText
                                                                         : curl_easy_strerror(code);
        return result;
    }
    result.ok = true;
    return result;
}

}  // namespace softwareupdate
