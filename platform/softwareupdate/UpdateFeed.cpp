/*
 * Reads an update feed, picks the release to install and checks a downloaded archive against it,
 * and on the publishing side signs an archive and writes its feed entry. A FeedItem ties the steps
 * together: parseFeed fills the items, newestRelease compares their builds with the installed one,
 * and verifyArchive holds the archive's bytes against the chosen item. signArchive produces the
 * base64 signature that releaseXML prints and parseFeed later accepts. The functions share no
 * state.
 */
#include "platform/softwareupdate/UpdateFeed.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <memory>
#include <pugixml.hpp>

#include "platform/foundation/MarkupEscape.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/Digest.h"
#include "platform/softwareupdate/VersionComparator.h"

namespace softwareupdate {

namespace {

// The constant false lets verifyArchive return the call directly; parseFeed drops it with a comma
// operator and returns nullopt instead.
bool feedFail(std::string* why, const std::string& reason) {
    if (why) *why = reason;
    return false;
}

std::optional<uint64_t> unsignedNumber(const std::string& text) {
    // Eighteen digits reach at most 999999999999999999, which fits in 64 bits, so stoull cannot
    // throw for range.
    if (text.empty() || text.size() > 18) return std::nullopt;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return std::stoull(text);
}

// verifyArchive compares digests as text without folding case, so upper-case digits are refused
// here.
bool isHex64(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string escapeXML(const std::string& text) { return ns::escapeMarkup(text, ns::MarkupQuotes::Double); }

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};

}  // namespace

std::optional<std::vector<FeedItem>> parseFeed(std::string_view xml, std::string* why) {
    // Checked before parsing, so an oversized feed never becomes a document tree; exactly 4194304
    // bytes still passes.
    if (xml.size() > kMaxFeedBytes) return feedFail(why, "feed too large"), std::nullopt;
    pugi::xml_document document;
    // No entities beyond the five XML ones, no DOCTYPE handling: pugixml expands nothing external.
    if (!document.load_buffer(xml.data(), xml.size(), pugi::parse_default))
        return feedFail(why, "not XML"), std::nullopt;
    pugi::xml_node root = document.child("corvane-updates");
    if (!root) return feedFail(why, "not a Corvane feed"), std::nullopt;
    std::vector<FeedItem> items;
    // Elements with other names are passed over, and a root without releases gives an empty list,
    // not nullopt.
    for (pugi::xml_node release : root.children("release")) {
        FeedItem item;
        // A missing element gives a null node whose attributes read as empty strings, so the
        // fields can be read first and judged below.
        pugi::xml_node archive = release.child("archive");
        auto length = unsignedNumber(archive.attribute("length").value());
        item.build = release.attribute("build").value();
        item.version = release.attribute("version").value();
        item.releaseNotes = release.child("notes").text().get();
        item.archiveURL = archive.attribute("url").value();
        item.sha256 = archive.attribute("sha256").value();
        item.signature = archive.attribute("signature").value();
        if (!isVersionText(item.build)) return feedFail(why, "a release without a build"), std::nullopt;
        if (!archive || item.archiveURL.empty()) return feedFail(why, "a release without an archive"), std::nullopt;
        if (!length) return feedFail(why, "an archive without a length"), std::nullopt;
        if (!isHex64(item.sha256)) return feedFail(why, "an archive without a SHA-256"), std::nullopt;
        // Decoded just to check that it has the 64 bytes of an Ed25519 signature; the item keeps
        // the base64 text, which verifyArchive decodes again.
        auto signature = ns::base64Decode(item.signature);
        if (!signature || signature->size() != 64) return feedFail(why, "an archive without a signature"), std::nullopt;
        item.length = *length;
        items.push_back(std::move(item));
    }
    return items;
}

// Both comparisons are strict, so of two equal builds the earlier in the feed stays. With
// "6.0b100" installed and builds "6.0b99", "6.0b102", "6.0b101", the first fails the installed
// test, the second becomes best and the third does not beat it.
std::optional<FeedItem> newestRelease(const std::vector<FeedItem>& items, std::string_view installedVersion) {
    std::optional<FeedItem> best;
    for (const auto& item : items)
        if (compareVersions(item.build, installedVersion) > 0 &&
            (!best || compareVersions(item.build, best->build) > 0))
            best = item;
    return best;
}

// Gives a bare release element; parseFeed reads it only inside a corvane-updates root.
std::string releaseXML(const FeedItem& item) {
    return "<release build=\"" + escapeXML(item.build) + "\" version=\"" + escapeXML(item.version) + "\">\n  <notes>" +
           escapeXML(item.releaseNotes) + "</notes>\n  <archive url=\"" + escapeXML(item.archiveURL) + "\" length=\"" +
           std::to_string(item.length) + "\" sha256=\"" + item.sha256 + "\"\n           signature=\"" + item.signature +
           "\"/>\n</release>\n";
}

bool verifyArchive(std::string_view archive, const FeedItem& item, const std::string& publicKeyBase64,
                   std::string* why) {
    // The cheapest test comes first: a truncated download is refused before anything is hashed.
    if (archive.size() != item.length) return feedFail(why, "the archive's length differs from the feed's");
    if (ns::hexString(ns::sha256(archive)) != item.sha256) return feedFail(why, "the archive's SHA-256 differs");
    auto key = ns::base64Decode(publicKeyBase64);
    auto signature = ns::base64Decode(item.signature);
    if (!key || key->size() != 32) return feedFail(why, "no public key to check the signature with");
    if (!signature || signature->size() != 64) return feedFail(why, "the signature cannot be read");
    // A raw Ed25519 public key is exactly 32 bytes, as checked above. A null result is caught
    // together with a null context below.
    std::unique_ptr<EVP_PKEY, KeyFree> pkey(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key->data()), key->size()));
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // digest named here. It also works in one shot, so the whole archive must be in memory.
    if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return feedFail(why, "the public key cannot be used");
    const int verified =
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                         reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
    // OpenSSL answers 1 for a match, 0 for a mismatch and possibly a negative value for other
    // errors, so a plain truth test would take an error for success.
    if (verified != 1) return feedFail(why, "the signature does not verify");
    return true;
}

std::optional<std::string> signArchive(std::string_view archive, const std::string& privateKeyPEM,
                                       std::string* publicKeyBase64) {
    // The BIO reads the PEM text in place without copying it, so the string must outlive it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(privateKeyPEM.data(), static_cast<int>(privateKeyPEM.size())));
    std::unique_ptr<EVP_PKEY, KeyFree> pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                                                : nullptr);
    // PEM can hold other key types, such as RSA, whose signatures would not fit the 64-byte buffer
    // or the feed's format.
    if (!pkey || EVP_PKEY_id(pkey.get()) != EVP_PKEY_ED25519) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    unsigned char signature[64];
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    size_t length = sizeof signature;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(archive.data()),
                       archive.size()) != 1)
        return std::nullopt;
    // Derived from the private key, so the two always belong together. If this step fails the
    // signature is withheld too, and the caller's string is left as it was.
    if (publicKeyBase64) {
        unsigned char raw[32];
        size_t rawLength = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(pkey.get(), raw, &rawLength) != 1) return std::nullopt;
        *publicKeyBase64 = ns::base64Encode(std::string_view(reinterpret_cast<const char*>(raw), rawLength));
    }
    return ns::base64Encode(std::string_view(reinterpret_cast<const char*>(signature), length));
}

}  // namespace softwareupdate
