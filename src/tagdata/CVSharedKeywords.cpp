/*
 * Downloads a property list of keywords and merges it into the vocabulary, matching entries by
 * uuid. A fetch asked for on the main thread is queued to a worker thread, where the same function
 * runs again, downloads, merges and replaces the manager's list. The download limits are shared
 * between threads under a mutex, and each fetch works on its own copy of them.
 */
#include "src/tagdata/CVSharedKeywords.h"

#include <curl/curl.h>

#include <strings.h>

#include <mutex>
#include <set>

#include "platform/foundation/AddressCredentials.h"
#include "platform/foundation/PropertyList.h"
#include "src/foundation/settings/CVLogger.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMonitoredInvocation.h"
#include "platform/mail/MCWorkerThread.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/KeywordManager.h"

namespace {

// Held only while gLimits is copied in or out, never during a transfer, so a slow server does not
// block setFetchLimits.
std::mutex gLimitsMutex;
CVFetchLimits gLimits;

// State of one transfer, filled by collect. The tooLarge flag tells a stop at the size bound from
// other write failures, which libcurl reports with the same code.
struct Download {
    ns::Data bytes;
    size_t maxBytes = 0;
    bool tooLarge = false;
};

// libcurl calls this once per received chunk, and any return value other than n makes it fail the
// transfer. With maxBytes 100 and 90 bytes held, a chunk of 10 is still taken, while one of 20
// would make 110 and stops it.
size_t collect(char* data, size_t size, size_t count, void* context) {
    auto* download = static_cast<Download*>(context);
    const size_t n = size * count;
    if (download->bytes.size() + n > download->maxBytes) {
        download->tooLarge = true;
        return 0;  // aborts the transfer
    }
    download->bytes.insert(download->bytes.end(), data, data + n);
    return n;
}

// Concurrent first fetches wait here until the one global initialisation is done, so no handle is
// created before it.
void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ns::Error fetchError(long code, const std::string& message) { return ns::Error{"CVSharedKeywords", code, message}; }

}  // namespace

std::optional<ns::Data> CVFetchURLData(const std::string& url, const CVFetchLimits& limits, ns::Error* error) {
    initialiseCurl();
    CURL* curl = curl_easy_init();
    if (!curl) {
        if (error) *error = fetchError(-1, "could not start a transfer");
        return std::nullopt;
    }
    Download download;
    download.maxBytes = limits.maxBytes;
    char message[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // time-outs without signals: safe on any thread
    // libcurl takes whole milliseconds as a long, so fractions of a second survive: 0.5 becomes
    // 500.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTimeoutSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeoutSeconds * 1000));
    // This refuses a too large answer early when the server declares its size; collect enforces
    // the same bound while the bytes arrive, for answers without a declared size.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
    // Without this, the body of an error page (status 400 or more) would come back as if it were
    // the list.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
    const CURLcode code = curl_easy_perform(curl);
    // Stored settings may name an http address, and a server may redirect to one: such a fetch is
    // allowed but not encrypted, and the log says so.
    const char* scheme = nullptr;
    // The scheme is that of the last request, after redirects. It must be read before the cleanup,
    // because the text belongs to the handle, and its letter case differs between libcurl
    // versions.
    if (code == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme &&
        strcasecmp(scheme, "http") == 0)
        CVLogAlways("fetched over plain http, not encrypted: %s", ns::addressWithoutCredentials(url).c_str());
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) {
        if (error) {
            // The transfer's own message may name parts of the address (the host it tried, which a
            // password with a raw "@" or "/" becomes): for an address with credentials, the
            // failure's kind alone.
            std::string text = download.tooLarge || code == CURLE_FILESIZE_EXCEEDED
                                   ? "answer larger than " + std::to_string(limits.maxBytes) + " bytes"
                               : message[0] && !ns::addressHasCredentials(url) ? std::string(message)
                                                                               : std::string(curl_easy_strerror(code));
            *error = fetchError(code, text);
        }
        return std::nullopt;
    }
    return std::move(download.bytes);
}

void CVSharedKeywords::setFetchLimits(const CVFetchLimits& limits) {
    std::lock_guard<std::mutex> guard(gLimitsMutex);
    gLimits = limits;
}

CVFetchLimits CVSharedKeywords::fetchLimits() {
    std::lock_guard<std::mutex> guard(gLimitsMutex);
    return gLimits;
}

CorvaneKeywordList CVSharedKeywords::fetchedSharedKeywords() {
    auto& defaults = CVDefaults::sharedDefaults();
    if (!defaults.boolForKey("includeSharedKeywords")) return {};
    const ns::Value address = defaults.objectForKey("sharedKeywordsURL");
    if (!address.isString() || address.asString().empty()) return {};

    ns::Error error;
    const auto data = CVFetchURLData(address.asString(), fetchLimits(), &error);
    if (!data) {
        CVLogAlways("%s", ("shared keywords not fetched from " + ns::addressWithoutCredentials(address.asString()) +
                           ": " + error.message)
                              .c_str());
        return {};
    }
    const auto list = ns::propertyListFromData(*data);
    if (!list || !list->isArray()) {
        CVLogAlways("%s", ("shared keywords at " + ns::addressWithoutCredentials(address.asString()) +
                           " are not a property-list array")
                              .c_str());
        return {};
    }
    CorvaneKeywordList fetched;
    for (const auto& entry : list->asArray()) {
        if (!entry.isDictionary()) continue;  // outside the format: skipped, the rest still serve
        auto keyword = CorvaneKeyword::keywordWithDictionaryRepresentation(entry);
        // Observation is off while the bit is added, so that marking a fetched keyword as shared
        // does not count as a change to it. The other source bits stay: 3 becomes 67.
        keyword->setObserveChanges(false);
        keyword->setSource(keyword->source() | kCVKeywordSourceShared);
        keyword->setObserveChanges(true);
        fetched.push_back(keyword);
    }
    return fetched;
}

// Works in two passes: the first keeps or drops the existing keywords in their order, the second
// appends fetched entries that no existing keyword took. An empty fetched list, which a failed
// fetch gives too, leaves no shared keyword in the result.
CorvaneKeywordList CVSharedKeywords::_fetchAndAddSharedKeywordsToKeywords(const CorvaneKeywordList& keywords) {
    const CorvaneKeywordList fetched = fetchedSharedKeywords();
    std::set<std::string> fetchedIDs;
    for (const auto& k : fetched) fetchedIDs.insert(k->uuid());
    std::vector<bool> used(fetched.size(), false);

    CorvaneKeywordList out;
    for (const auto& keyword : keywords) {
        // A keyword without the shared bit passes through untouched, even when the fetched list
        // holds its uuid.
        if (!(keyword->source() & kCVKeywordSourceShared)) {
            out.push_back(keyword);
            continue;
        }
        const std::string id = keyword->uuid();
        if (!fetchedIDs.count(id)) continue;  // left the shared list
        out.push_back(keyword);
        // Searching from the end lets the last of several entries with the same uuid win. For
        // fetched ids A, B, A, the first keyword with id A takes index 2 and a second one index 0;
        // a third finds none free and keeps its title and source.
        for (size_t i = fetched.size(); i-- > 0;) {
            if (used[i] || fetched[i]->uuid() != id) continue;
            const bool observing = keyword->observeChanges();
            keyword->setObserveChanges(false);
            keyword->setTitle(fetched[i]->title());
            keyword->setSource(fetched[i]->source() | kCVKeywordSourceShared);
            // Puts back the earlier state instead of plain true, so a keyword that was not being
            // observed stays that way.
            keyword->setObserveChanges(observing);
            used[i] = true;
            break;
        }
    }
    for (size_t i = 0; i < fetched.size(); ++i) {
        if (used[i]) continue;
        const std::string title = fetched[i]->title();
        bool taken = false;
        // The search covers entries appended earlier in this loop, so of two new ones with the
        // same title only the first gets in. The comparison is exact: "Work" and "work" can both
        // stay.
        for (const auto& k : out)
            if (k->title() == title) {
                taken = true;
                break;
            }
        if (!taken) out.push_back(fetched[i]);
    }
    return out;
}

void CVSharedKeywords::fetchSharedKeywords() {
    // The queued call finds itself off the main thread, skips this branch and does the blocking
    // work below.
    if (ns::Thread::isMainThread()) {
        const std::string taskName = CVPluginLocalizedString("FETCHING_HOSTED_KEYWORDS");
        CVLogAlways("starting Fetch on bg thread");
        mail::MCWorkerThread::addInvocationToQueue(mail::MCMonitoredInvocation::invocationWithSelector(
            "fetchSharedKeywords", [] { fetchSharedKeywords(); }, taskName, 13, true));
        return;
    }
    CVLogAlways("fetching group keywords");
    auto& manager = KeywordManager::sharedInstance();
    manager.setKeywords(_fetchAndAddSharedKeywordsToKeywords(manager.keywords()));
}
