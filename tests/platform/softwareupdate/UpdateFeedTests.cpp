/*
 * Exercises the update feed from signing to verification: items are built and signed with
 * throwaway keys, written as XML, parsed back, ranked by version and checked against the archive
 * bytes. The helpers form a chain in which newKey supplies the PEM text, signedItem fills and
 * signs an item, and feed wraps the items in the root element. The last test takes the same path
 * through the command-line signing tool, run as a separate process, and feeds its output to the
 * same parser and verifier.
 */
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>

#include "platform/foundation/Digest.h"
#include "platform/foundation/Task.h"
#include "platform/softwareupdate/UpdateFeed.h"
#include "platform/softwareupdate/VersionComparator.h"
#include "tests/support/TestHome.h"

using namespace softwareupdate;

namespace {

// A fresh Ed25519 private key in PEM form.
std::string newKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text has to be copied into pem before
    // BIO_free.
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// Describes the archive by its length and digest and signs it with pem. The public half of the key
// comes back through publicKey, which is what verifyArchive later needs. If signing fails the
// signature is left empty, so the failure shows up where the item is parsed or verified.
FeedItem signedItem(const std::string& archive, const std::string& pem, std::string* publicKey,
                    const std::string& build = "6.0b101") {
    FeedItem item;
    item.build = build;
    item.version = "6.0";
    item.archiveURL = "https://updates.example/Corvane-" + build + ".zip";
    item.length = archive.size();
    item.sha256 = ns::hexString(ns::sha256(archive));
    item.signature = signArchive(archive, pem, publicKey).value_or("");
    return item;
}

std::string feed(const std::vector<FeedItem>& items) {
    std::string xml = "<?xml version=\"1.0\"?>\n<corvane-updates>\n";
    for (const auto& item : items) xml += releaseXML(item);
    return xml + "</corvane-updates>\n";
}

TEST(UpdateFeedTest, ReleasesAreReadWholeOrTheFeedIsRefused) {
    std::string key;
    const std::string pem = newKey();
    FeedItem a = signedItem("archive 101", pem, &key, "6.0b101");
    // The ampersand, the tags and the comment inside the notes must come back unchanged, so they
    // check that releaseXML and parseFeed agree on escaping.
    a.releaseNotes = "<p>New & better</p><!--{640,480}-->";
    FeedItem b = signedItem("archive 103", pem, &key, "6.0b103");
    auto items = parseFeed(feed({a, b}));
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].releaseNotes, a.releaseNotes);
    EXPECT_EQ((*items)[0].archiveURL, a.archiveURL);
    EXPECT_EQ((*items)[1].signature, b.signature);

    // The newest release above the installed version, build number included; nothing when none is
    // newer (no downgrade).
    EXPECT_EQ(newestRelease(*items, "6.0b100")->build, "6.0b103");
    EXPECT_EQ(newestRelease(*items, "6.0b102")->build, "6.0b103");
    // An installed version equal to the newest release yields nothing, and so does 6.0.1b1 below:
    // it ranks above 6.0b103 although its build number is lower.
    EXPECT_FALSE(newestRelease(*items, "6.0b103"));
    EXPECT_FALSE(newestRelease(*items, "6.0.1b1"));

    const std::string good = releaseXML(a);
    // Damages one place in an otherwise valid release, so a refusal can be traced to that change.
    // The text in from must occur in the release: otherwise find gives npos and replace throws
    // std::out_of_range.
    auto broken = [&](const std::string& from, const std::string& to) {
        std::string xml = good;
        xml.replace(xml.find(from), from.size(), to);
        return "<corvane-updates>" + xml + "</corvane-updates>";
    };
    // Where the replaced text ends in an opening quote, the new characters land in front of the
    // existing value: the 11 bytes of "archive 101" become a length of -11, and the digest gains
    // two characters that are not hex digits.
    for (const auto& [name, xml] : std::vector<std::pair<std::string, std::string>>{
             {"not XML", "<corvane-updates><release"},
             {"another root", "<rss/>"},
             {"no build", broken("build=\"6.0b101\"", "")},
             {"a build that is no version", broken("build=\"6.0b101\"", "build=\"6.0 b101\"")},
             {"a negative length", broken("length=\"", "length=\"-")},
             {"no digest", broken("sha256=\"", "sha256=\"zz")},
             {"a short signature", broken("signature=\"", "signature=\"AAAA")},
             {"no archive", broken("<archive", "<other")}}) {
        std::string why;
        EXPECT_FALSE(parseFeed(xml, &why)) << name;
        EXPECT_FALSE(why.empty()) << name;
    }
    EXPECT_FALSE(parseFeed(std::string(kMaxFeedBytes + 1, ' ')));
}

TEST(VersionComparatorTest, VersionsAreComparedByTheirParts) {
    struct Case {
        const char* older;
        const char* newer;
    };
    // Digit runs compare as numbers, so 99 comes before 100 and 9 before 10, even when they are
    // too long for a 64-bit integer. A letter marks a stage before the plain version, which puts
    // 6.0b100 below 6.0 and 6.0a5 below 6.0b1. Each pair is compared both ways round, so the sign
    // must flip with the order.
    for (const auto& c : std::vector<Case>{{"6.0b100", "6.0b101"},
                                           {"6.0b99", "6.0b100"},
                                           {"6.0", "6.0.1"},
                                           {"6.9", "6.10"},
                                           {"6.0b100", "6.0.1b1"},
                                           {"6.0b100", "6.0"},
                                           {"6.0a5", "6.0b1"},
                                           {"100", "101"},
                                           {"1.99999999999999999999998", "1.99999999999999999999999"}}) {
        EXPECT_LT(compareVersions(c.older, c.newer), 0) << c.older << " < " << c.newer;
        EXPECT_GT(compareVersions(c.newer, c.older), 0) << c.newer << " > " << c.older;
    }
    // Leading zeros do not count, and a hyphen separates parts just as a dot does.
    for (const auto& [a, b] : std::vector<std::pair<const char*, const char*>>{
             {"6.0b101", "6.0b101"}, {"6.0b0101", "6.0b101"}, {"6.0-1", "6.0.1"}})
        EXPECT_EQ(compareVersions(a, b), 0) << a << " = " << b;
    for (const char* good : {"6.0b1234", "101", "6.0.1-rc_2"}) EXPECT_TRUE(isVersionText(good)) << good;
    // A text without a digit, a blank, a markup character and a length of 65 are each refused.
    for (const std::string& bad : std::vector<std::string>{"", "b", "6.0 b1", "6.0b1<", std::string(65, '1')})
        EXPECT_FALSE(isVersionText(bad)) << bad;
}

TEST(UpdateFeedTest, OnlyTheNamedBytesSignedWithTheShippedKeyPass) {
    std::string key, otherKey;
    const std::string archive = "PK\x03\x04 the new bundle";
    const FeedItem item = signedItem(archive, newKey(), &key);
    // Each newKey call makes a different key, so this item matches the archive in length and
    // digest and only its signature fails against key.
    const FeedItem byOther = signedItem(archive, newKey(), &otherKey);
    std::string why;
    EXPECT_TRUE(verifyArchive(archive, item, key, &why)) << why;

    std::string tampered = archive;
    // Flipping one bit keeps the length, so the length alone cannot give the change away.
    tampered.back() ^= 1;
    FeedItem retitled = item;  // a feed that names the tampered bytes but keeps the signature
    // With the digest now matching the tampered bytes, the signature is the only thing left to
    // refuse them.
    retitled.sha256 = ns::hexString(ns::sha256(tampered));
    struct Case {
        const char* name;
        std::string bytes;
        FeedItem item;
        std::string key;
    };
    for (const auto& c : std::vector<Case>{{"tampered bytes", tampered, item, key},
                                           {"tampered bytes the feed names", tampered, retitled, key},
                                           {"signed by another key", archive, byOther, key},
                                           {"shorter than named", archive.substr(1), item, key},
                                           {"no shipped key", archive, item, ""},
                                           {"a key that is no key", archive, item, "AAAA"}}) {
        EXPECT_FALSE(verifyArchive(c.bytes, c.item, c.key, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    EXPECT_FALSE(signArchive(archive, "not a key"));
}

TEST(UpdateFeedTest, TheSigningToolPrintsAnItemTheFeedReaderAccepts) {
    cvtest::TestHome home("cv-sign-");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool reads it.
    std::ofstream(home.file("key.pem")) << newKey();
    const std::string archive = "zip bytes\n";
    std::ofstream(home.file("Corvane.zip")) << archive;
    auto run = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/cv-update-sign",
                             {"--key", home.file("key.pem"), "--build", "6.0b101", "--version", "6.0", "--url",
                              "https://updates.example/Corvane.zip", home.file("Corvane.zip")});
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    const std::string marker = "<!-- CVUpdatePublicKey: ";
    // A search that starts and ends at position 0 tests for a prefix: the tool's output has to
    // open with the public key comment.
    ASSERT_EQ(run.stdout.rfind(marker, 0), 0u) << run.stdout;
    const std::string key = run.stdout.substr(marker.size(), run.stdout.find(" -->") - marker.size());
    // The key comment stays in the text, since an XML comment is allowed inside the root element;
    // the output can therefore go into a feed as it is.
    auto items = parseFeed("<corvane-updates>" + run.stdout + "</corvane-updates>");
    ASSERT_TRUE(items && items->size() == 1) << run.stdout;
    EXPECT_EQ((*items)[0].build, "6.0b101");
    EXPECT_TRUE(verifyArchive(archive, (*items)[0], key));

    const std::vector<std::string> release = {"--build", "6.0b101", "--url", "https://updates.example/Corvane.zip"};
    auto withRelease = [&](std::vector<std::string> args) {
        args.insert(args.begin(), release.begin(), release.end());
        return args;
    };
    auto refused = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/cv-update-sign",
                                 withRelease({"--key", home.file("Corvane.zip"), home.file("Corvane.zip")}));
    // Status 1 stands for input files that cannot be used, here an archive given as the key; the
    // unusable options below end with 2.
    EXPECT_EQ(refused.exitStatus, 1);
    // An item the update helper could never install is not signed: no build, or an address it
    // does not fetch.
    struct Unusable {
        std::vector<std::string> args;
        const char* says;
    };
    for (const Unusable& c : std::vector<Unusable>{
             {{"--url", "https://updates.example/Corvane.zip"}, "--build is needed"},
             {{"--build", "6.0b101"}, "--url is needed"},
             {{"--build", "6.0b101", "--url", "http://updates.example/Corvane.zip"}, "--url takes an https address"}}) {
        auto args = c.args;
        // The key and the archive are both good here, so the refusal can only come from the
        // options in the table.
        args.insert(args.end(), {"--key", home.file("key.pem"), home.file("Corvane.zip")});
        auto run = ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/cv-update-sign", args);
        EXPECT_EQ(run.exitStatus, 2) << c.says;
        EXPECT_NE(run.stderr.find(c.says), std::string::npos) << run.stderr;
        EXPECT_EQ(run.stdout, "") << c.says;
    }
    // A file that is not there is called missing, by its name.
    for (const char* missing : {"missing.zip", "missing.pem"}) {
        // One of the two files is absent in each round and the other exists, so the message must
        // name the right one by its full path.
        const bool isKey = std::string(missing) == "missing.pem";
        auto absent = ns::Task::run(
            std::string(CORVANE_BINARY_DIR) + "/bin/cv-update-sign",
            withRelease({"--key", home.file(isKey ? missing : "key.pem"), home.file(isKey ? "Corvane.zip" : missing)}));
        EXPECT_EQ(absent.exitStatus, 1) << missing;
        EXPECT_NE(absent.stderr.find(home.file(missing) + " is missing"), std::string::npos) << absent.stderr;
    }
}

}  // namespace
