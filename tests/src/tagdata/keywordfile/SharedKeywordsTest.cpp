// Shared keywords: the fetch against a server on loopback and the merge that follows identifiers.
#include "platform/foundation/AddressCredentials.h"
#include "platform/foundation/NotificationCenter.h"
#include "src/tagdata/CVSharedKeywords.h"
#include "tests/src/tagdata/keywordfile/KeywordFileFixture.h"
#include "tests/src/tagdata/keywordfile/LoopbackHTTPServer.h"

namespace {

using namespace listfiletest;

std::string binaryPlist(const ns::Array& list) {
    const ns::Data data = ns::dataFromPropertyList(ns::Value(list), ns::PlistFormat::Binary);
    return std::string(data.begin(), data.end());
}

class SharedKeywordsTest : public KeywordFileTest {
protected:
    void SetUp() override {
        KeywordFileTest::SetUp();
        // Generous times so a loaded machine still completes a good fetch; only the case that
        // waits for the time-out shortens it.
        CVSharedKeywords::setFetchLimits(kGenerous);
        set("includeSharedKeywords", true);
        set("sharedKeywordsURL", server.url());
    }
    void TearDown() override {
        CVSharedKeywords::setFetchLimits(CVFetchLimits{});
        KeywordFileTest::TearDown();
    }
    static constexpr CVFetchLimits kGenerous{30, 30, 64 * 1024};
    LoopbackHTTPServer server;
};

TEST_F(SharedKeywordsTest, FetchGivesTheListOrNothing) {
    const std::string good = binaryPlist({kwDict("Team", 17, "T-1"), kwDict("Budget", 17, "T-2")});
    const std::string plistFile = home->path() + "/shared.plist";
    ASSERT_TRUE(ns::writeFileAtomically(plistFile, good));
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"a good list", [&] { server.answer(200, good); }, {"Team", "Budget"}},
        {"an error status", [&] { server.answer(404, good); }, {}},
        {"not a property list", [&] { server.answer(200, "<html>no</html>"); }, {}},
        {"a property list that is no array",
         [&] {
             const ns::Data d = ns::dataFromPropertyList(dict({{"title", "Team"}}), ns::PlistFormat::XML);
             server.answer(200, std::string(d.begin(), d.end()));
         },
         {}},
        {"a slow server: the time-out ends the wait",
         [&] {
             server.setMode(LoopbackHTTPServer::Mode::Hold);
             CVSharedKeywords::setFetchLimits(CVFetchLimits{30, 1, 64 * 1024});
         },
         {}},
        {"an answer over the size bound", [&] { server.setMode(LoopbackHTTPServer::Mode::Endless); }, {}},
        {"a file address is refused", [&] { set("sharedKeywordsURL", "file://" + plistFile); }, {}},
        {"an ftp address is refused",
         [&] { set("sharedKeywordsURL", "ftp://127.0.0.1:" + std::to_string(server.port()) + "/k.plist"); },
         {}},
        {"not an address", [&] { set("sharedKeywordsURL", "::: nothing"); }, {}},
    };
    for (const auto& c : cases) {
        set("sharedKeywordsURL", server.url());
        CVSharedKeywords::setFetchLimits(kGenerous);
        c.arrange();
        ns::SystemLog::clearCaptured();
        const auto fetched = CVSharedKeywords::fetchedSharedKeywords();
        EXPECT_EQ(titles(fetched), c.expected) << c.name;
        for (const auto& k : fetched) EXPECT_TRUE(k->source() & kCVKeywordSourceShared) << c.name;
        if (c.expected.empty()) {
            EXPECT_FALSE(ns::SystemLog::capturedLines().empty()) << c.name << ": a failure is logged";
        }
    }

    const int before = server.requests();
    set("includeSharedKeywords", false);
    server.answer(200, good);
    EXPECT_TRUE(CVSharedKeywords::fetchedSharedKeywords().empty());
    set("includeSharedKeywords", true);
    set("sharedKeywordsURL", "");
    EXPECT_TRUE(CVSharedKeywords::fetchedSharedKeywords().empty());
    EXPECT_EQ(server.requests(), before) << "nothing is asked for while the setting is off or the address empty";
}

// An address may carry a user name and password: no log line shows them, whatever goes wrong and
// however the password is written (percent-encoded, or with a raw "@" and "/", which a transfer
// library reads as the end of the host part: here "localhost" would become the host it tries).
TEST_F(SharedKeywordsTest, NoLogLineShowsTheAddresssUserOrPassword) {
    const std::string hostAndPath = server.url().substr(std::string("http://").size());
    for (const char* credentials : {"alice:s3cret@", "alice:Qz%40localhost%2FWv9Kp@", "alice:Qz@localhost/Wv9Kp@"}) {
        set("sharedKeywordsURL", std::string("http://") + credentials + hostAndPath);
        for (const auto& [status, body] :
             std::vector<std::pair<int, std::string>>{{200, "<html>no</html>"}, {404, ""}}) {
            SCOPED_TRACE(std::string(credentials) + " " + std::to_string(status));
            server.answer(status, body);
            ns::SystemLog::clearCaptured();
            EXPECT_TRUE(CVSharedKeywords::fetchedSharedKeywords().empty());
            const auto lines = ns::SystemLog::capturedLines();
            EXPECT_FALSE(lines.empty()) << "the failure is logged";
            for (const auto& line : lines)
                for (const char* secret : {"alice", "s3cret", "Qz", "Wv9Kp", "localhost"})
                    EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
    // Addresses that are no plain ones lose everything up to their last "@", never keep a password.
    const std::vector<std::pair<std::string, std::string>> addresses{
        {"https://alice:s3cret@example.org/k.plist", "https://example.org/k.plist"},
        {"https://alice:s3/cret@example.org/k.plist", "https://example.org/k.plist"},
        {"https://alice:s3?cret@example.org/k.plist", "https://example.org/k.plist"},
        {"https://alice:s3@c/ret@example.org/k.plist", "https://example.org/k.plist"},
        {"HTTPS://alice:s3%40c%2Fret@example.org/k.plist", "HTTPS://example.org/k.plist"},
        {"alice:s3cret@example.org/k.plist", "example.org/k.plist"},
        {"https://example.org/k.plist", "https://example.org/k.plist"},
    };
    for (const auto& [address, logged] : addresses)
        EXPECT_EQ(ns::addressWithoutCredentials(address), logged) << address;
}

TEST_F(SharedKeywordsTest, SharedKeywordsFollowTheirIdentifier) {
    server.answer(200, binaryPlist({kwDict("NewTitle", 17, "U1"), kwDict("Plus", 17, "U3"), kwDict("Home", 17, "U4"),
                                    kwDict("HOME", 17, "U5"), kwDict("Fresh", 17, "U6")}));
    auto mine = kw("Home", 17), renamed = kw("OldTitle", 64), gone = kw("Gone", 65), plus = kw("Plus", 65);
    renamed->setUuid("U1");
    gone->setUuid("U2");
    plus->setUuid("U3");
    int renamedNotices = 0;
    ns::ScopedObserver observer(ns::NotificationCenter::defaultCenter(),
                                ns::NotificationCenter::defaultCenter().addObserver(
                                    kCVKeywordDidChangeNotification, [&](const ns::Notification& note) {
                                        if (note.object.asObject<CorvaneKeyword>() == renamed) ++renamedNotices;
                                    }));

    const auto merged = CVSharedKeywords::_fetchAndAddSharedKeywordsToKeywords({mine, renamed, gone, plus});
    EXPECT_EQ(titles(merged), (std::vector<std::string>{"Home", "NewTitle", "Plus", "HOME", "Fresh"}));
    EXPECT_EQ(merged[1], renamed) << "the record keeps its place and identity";
    EXPECT_EQ(renamed->source(), 17 | 64);
    EXPECT_EQ(renamedNotices, 0) << "a shared retitle announces nothing";

    set("includeSharedKeywords", false);
    EXPECT_EQ(titles(CVSharedKeywords::_fetchAndAddSharedKeywordsToKeywords(merged)), std::vector<std::string>{"Home"});
}

TEST_F(SharedKeywordsTest, FetchFromTheMainThreadRunsOnTheWorkerThread) {
    server.answer(200, binaryPlist({kwDict("Team", 17, "T-1")}));
    km().setKeywords({kw("Mine", 17)});
    mail::MCWorkerThread::clearCompletedTaskNames();
    CVSharedKeywords::fetchSharedKeywords();
    ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
    EXPECT_EQ(mail::MCWorkerThread::completedTaskNames(), std::vector<std::string>{"Fetching hosted keywords…"});
    EXPECT_EQ(titles(km().keywords()), (std::vector<std::string>{"Mine", "Team"}));
}

TEST_F(SharedKeywordsTest, ALoadMergesSharedKeywordsBeforeFinderTags) {
    server.answer(200, binaryPlist({kwDict("Team", 17, "T-1")}));
    writePlist(local(), ns::Array{kwDict("Mine", 17), kwDict("Team", 64, "T-1")});
    writePlist(finderFile(), ns::Array{dict({{"title", "team"}, {"colorNum", 2}})});
    CVKeywordListFile::readKeywordsFromDisk();
    const auto list = km().keywords();
    ASSERT_EQ(titles(list), (std::vector<std::string>{"Mine", "Team"}));
    EXPECT_EQ(list[1]->source(), 17 | 64 | 2);
    EXPECT_EQ(list[1]->colorIdentifier(), 2u);
}

}  // namespace
