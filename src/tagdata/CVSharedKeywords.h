#pragma once
// The shared keyword list: a team's common keywords, fetched from the address in the setting
// "sharedKeywordsURL" while "includeSharedKeywords" is on. Its keywords carry source bit 64, follow
// the shared list by identifier ("uuid") and leave the vocabulary when they leave the shared list.
//
// The fetch is one plain GET of the whole resource through libcurl: only http and https (also
// after redirects), TLS peers and host names verified, bounded connect and total times, and an
// upper bound on the size of the answer. Every failure (bad address, refused scheme, time-out,
// oversized or non-property-list answer) gives an empty shared list and one system-log line. The
// fetch blocks its thread, so it is only run off the main thread (the start-up load runs on a
// background queue, fetchSharedKeywords moves itself to the host's worker thread).
#include <cstddef>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "src/tagdata/CorvaneKeyword.h"

struct CVFetchLimits {
    double connectTimeoutSeconds = 10;
    double totalTimeoutSeconds = 30;
    size_t maxBytes = 4 * 1024 * 1024;
};

// One GET of `url` over https (certificates checked) or plain http, following up to 5 redirects
// of either kind; a fetch that ends over plain http is logged as such. nullopt (with the reason in
// `error`) on any failure, an HTTP status of 400 or more included.
std::optional<ns::Data> CVFetchURLData(const std::string& url, const CVFetchLimits& limits, ns::Error* error = nullptr);

class CVSharedKeywords {
public:
    // The fetch and merge: shared keywords of `keywords` that the fetched list still holds keep their
    // place (taking its title and source quietly), the others leave; new shared keywords follow in
    // the fetched order unless a keyword has exactly their title. Answers a new array.
    static CorvaneKeywordList _fetchAndAddSharedKeywordsToKeywords(const CorvaneKeywordList& keywords);
    // The fetched list alone (keywords with bit 64 added); empty when off or on any failure.
    static CorvaneKeywordList fetchedSharedKeywords();
    // Fetches and replaces the vocabulary's list with the merge; on the main thread it hands itself
    // to the host's worker thread (cancellable, priority 13).
    static void fetchSharedKeywords();

    // Tests shorten the time-outs and the size bound.
    static void setFetchLimits(const CVFetchLimits& limits);
    static CVFetchLimits fetchLimits();
};
