#pragma once
// How our software-update framework reaches its feed and archives: libcurl over HTTPS only (the
// first address and every redirect, at most 5), the server's certificate verified against the
// system's CAs or the file named by CORVANE_UPDATER_CA_FILE, 30 seconds at most, nothing cached,
// never more than the caller's limit. A failure answers why; nothing is written anywhere.
#include <cstddef>
#include <optional>
#include <string>

namespace softwareupdate {

struct FetchOptions {
    size_t maxBytes = 0;  // required: a body past it fails the fetch
    double timeoutSeconds = 30;
    std::string userAgent = "CorvaneUpdater";
    int maxRedirects = 5;
};

struct FetchResult {
    bool ok = false;
    std::string body;
    std::string error;     // why it failed
    long status = 0;       // the last HTTP status
    std::string finalURL;  // after redirects
};

FetchResult fetch(const std::string& url, const FetchOptions& options);

}  // namespace softwareupdate
