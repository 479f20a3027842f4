#pragma once
// Our software-update framework's feed and archive checks. The feed is XML:
//
//   <corvane-updates>
//     <release build="6.0b101" version="6.0">
//       <notes>release notes as HTML text</notes>
//       <archive url="https://…/Corvane-101.zip" length="123456" sha256="<64 hex digits>"
//                signature="<base64 Ed25519 signature of the archive bytes>"/>
//     </release>
//   </corvane-updates>
//
// An archive is taken only when its length and SHA-256 match the feed and its detached Ed25519
// signature verifies with the public key the installed plug-in ships ("CVUpdatePublicKey" in its
// Info.plist: the raw 32-byte key in base64), whoever served the feed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace softwareupdate {

struct FeedItem {
    std::string build;    // the bundle version the release installs ("6.0b101"), as compareVersions reads it
    std::string version;  // the version shown to people
    std::string releaseNotes;
    std::string archiveURL;
    uint64_t length = 0;
    std::string sha256;     // lower-case hex
    std::string signature;  // base64
};

// A feed larger than this is refused rather than read.
inline constexpr size_t kMaxFeedBytes = 4u << 20;

// The feed's releases in document order; nullopt with *why when the text is no feed, or a release
// lacks a field or carries one that cannot be read (the whole feed is then refused).
std::optional<std::vector<FeedItem>> parseFeed(std::string_view xml, std::string* why = nullptr);
// The release with the newest build above the installed bundle version (compareVersions); nullopt
// when none is newer.
std::optional<FeedItem> newestRelease(const std::vector<FeedItem>& items, std::string_view installedVersion);
// One release written as the feed's XML (as cv-update-sign prints it).
std::string releaseXML(const FeedItem& item);

// Whether the archive's bytes are the ones the item names and signed with the key (base64 of the
// raw Ed25519 public key); false with *why otherwise.
bool verifyArchive(std::string_view archive, const FeedItem& item, const std::string& publicKeyBase64,
                   std::string* why = nullptr);
// Signs bytes with an Ed25519 private key in PEM form; the base64 signature, nullopt when the key
// cannot be read. Also gives the raw public key in base64 when asked.
std::optional<std::string> signArchive(std::string_view archive, const std::string& privateKeyPEM,
                                       std::string* publicKeyBase64 = nullptr);

}  // namespace softwareupdate
