// cv-update-sign --key KEY.pem --build B [--version V] --url URL [--notes FILE] ARCHIVE
// Prints the feed's release item for the archive (B: the bundle version it installs, "6.0b101"; URL:
// the https address the update helper fetches it from): its
// length, SHA-256 and Ed25519 signature made with the private key, preceded by a comment with the
// public key for the plug-in's Info.plist ("CVUpdatePublicKey"). For maintainers and tests.
#include <cerrno>
#include <cstdio>
#include <strings.h>
#include <string>

#include "platform/foundation/Digest.h"
#include "platform/foundation/FileReading.h"
#include "platform/softwareupdate/UpdateFeed.h"
#include "platform/softwareupdate/VersionComparator.h"

namespace {

constexpr const char* kUsage =
    "usage: cv-update-sign --key KEY.pem --build B [--version V] --url https://… [--notes FILE] ARCHIVE\n"
    "  B is the bundle version the archive installs (6.0b101); the update helper fetches the archive\n"
    "  from the https address only. V, the version shown, is B unless given.\n";

// What is wrong, then the usage.
int usage(const std::string& problem) {
    std::fprintf(stderr, "cv-update-sign: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

std::optional<std::string> readFile(const std::string& path, size_t limit) {
    ns::Error error;
    auto bytes = ns::readRegularFile(path, ns::ReadOptions{.maxBytes = limit, .followLinks = true}, &error);
    // The error names the file and why ("Cannot read PATH: …"): said once. A name that is not there
    // is most often mistyped: said in so many words.
    if (!bytes && error.code == ENOENT)
        std::fprintf(stderr, "cv-update-sign: %s is missing\n", path.c_str());
    else if (!bytes)
        std::fprintf(stderr, "cv-update-sign: %s\n", error.message.c_str());
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    std::string key, archivePath, notesPath;
    softwareupdate::FeedItem item;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--key" && hasValue)
            key = argv[++i];
        else if (arg == "--build" && hasValue)
            item.build = argv[++i];
        else if (arg == "--version" && hasValue)
            item.version = argv[++i];
        else if (arg == "--url" && hasValue)
            item.archiveURL = argv[++i];
        else if (arg == "--notes" && hasValue)
            notesPath = argv[++i];
        else if (archivePath.empty() && arg.rfind("-", 0) != 0)
            archivePath = arg;
        else if (arg == "--key" || arg == "--build" || arg == "--version" || arg == "--url" || arg == "--notes")
            return usage("no value after " + arg);
        else
            return usage((arg.rfind("-", 0) == 0 ? "unknown option " : "a second archive ") + arg);
    }
    if (key.empty()) return usage("--key is needed");
    if (archivePath.empty()) return usage("no ARCHIVE to sign");
    // A made-up build would offer every installed bundle the wrong update, and an address the
    // update helper does not fetch (http, a bare file name) an item that can never install.
    if (item.build.empty()) return usage("--build is needed: the bundle version the archive installs, as 6.0b101");
    if (item.archiveURL.size() <= 8 || strncasecmp(item.archiveURL.c_str(), "https://", 8) != 0)
        return usage(item.archiveURL.empty()
                         ? "--url is needed: the https address the archive is fetched from"
                         : "--url takes an https address (the update helper fetches no other), not \"" +
                               item.archiveURL + "\"");
    if (item.version.empty()) item.version = item.build;
    if (!softwareupdate::isVersionText(item.build))
        return usage("--build takes a version text, as 1.2.3; \"" + item.build + "\" is not one");
    auto pem = readFile(key, 64 * 1024);
    auto archive = readFile(archivePath, 1024 * ns::ReadLimit::kMiB);
    if (!pem || !archive) return 1;
    if (!notesPath.empty()) {
        auto notes = readFile(notesPath, softwareupdate::kMaxFeedBytes / 2);
        if (!notes) return 1;
        item.releaseNotes = *notes;
    }
    std::string publicKey;
    auto signature = softwareupdate::signArchive(*archive, *pem, &publicKey);
    if (!signature) {
        std::fprintf(stderr, "cv-update-sign: %s is no Ed25519 private key\n", key.c_str());
        return 1;
    }
    item.length = archive->size();
    item.sha256 = ns::hexString(ns::sha256(*archive));
    item.signature = *signature;
    std::printf("<!-- CVUpdatePublicKey: %s -->\n%s", publicKey.c_str(), softwareupdate::releaseXML(item).c_str());
    return 0;
}
