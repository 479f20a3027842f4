/*
 * Checks which addresses the updater's fetch accepts, using a local HTTPS server that the fixture
 * starts inside a temporary home. SetUp makes that server's certificate verifiable by putting its
 * CA file in an environment variable, which TearDown clears. The test registers bodies and
 * redirects first, then fetches, and finally reads the server's request log, whose checks depend
 * on the order of the fetches.
 */
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/Task.h"
#include "platform/softwareupdate/Transport.h"
#include "tests/support/TestHome.h"
#include "tests/support/UpdateServer.h"

namespace fs = std::filesystem;
using namespace softwareupdate;

namespace {

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so server_ stays null; the test body is then not run,
        // though TearDown still is.
        if (!cvtest::UpdateServer::available()) GTEST_SKIP() << "python3 and openssl are needed for the test server";
        server_ = std::make_unique<cvtest::UpdateServer>(home_.file("server"));
        ASSERT_TRUE(server_->running()) << "the server did not start";
        port_ = server_->port();
        setenv("CORVANE_UPDATER_CA_FILE", server_->caFile().c_str(), 1);
    }
    void TearDown() override { unsetenv("CORVANE_UPDATER_CA_FILE"); }
    std::string url(const std::string& path) const { return server_->url(path); }
    void serve(const std::string& path, const std::string& body) { server_->serve(path, body); }
    void redirect(const std::map<std::string, std::string>& map) { server_->redirect(map); }
    std::string requests() const { return server_->requests(); }

    cvtest::TestHome home_{"cv-transport-"};
    std::unique_ptr<cvtest::UpdateServer> server_;
    std::string port_;
};

TEST_F(TransportTest, OnlyVerifiedHTTPSWithinTheLimitsIsFetched) {
    serve("/feed.xml", "<corvane-updates/>");
    serve("/big.zip", std::string(4096, 'x'));
    // The two loop paths point at each other, so following them never reaches a body, while
    // /moved.xml needs a single hop.
    redirect({{"/moved.xml", url("/feed.xml")},
              {"/plain.xml", "http://127.0.0.1:" + port_ + "/feed.xml"},
              {"/loop1", url("/loop2")},
              {"/loop2", url("/loop1")}});
    // The 18-byte feed fits in this limit and the 4096-byte archive does not.
    const FetchOptions options{.maxBytes = 1024};

    FetchResult feed = fetch(url("/feed.xml"), options);
    EXPECT_TRUE(feed.ok) << feed.error;
    EXPECT_EQ(feed.body, "<corvane-updates/>");
    FetchResult moved = fetch(url("/moved.xml"), options);
    EXPECT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.finalURL, url("/feed.xml"));

    struct Case {
        const char* name;
        std::string url;
    };
    for (const auto& c : std::vector<Case>{{"missing", url("/none.xml")},
                                           {"redirect to plain http", url("/plain.xml")},
                                           {"endless redirects", url("/loop1")},
                                           {"over the limit", url("/big.zip")},
                                           {"plain http", "http://127.0.0.1:" + port_ + "/feed.xml"}}) {
        FetchResult r = fetch(c.url, options);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_TRUE(r.body.empty()) << c.name;
        EXPECT_FALSE(r.error.empty()) << c.name;
    }
    const std::string log = requests();
    // The two lines are adjacent because the missing file is fetched directly before the redirect
    // to plain http; keep those cases together in the table.
    EXPECT_NE(log.find("GET /none.xml\nGET /plain.xml\n"), std::string::npos) << log;
    size_t loops = 0;
    // Searching on from at + 1 counts /loop1 and /loop2 alike: 1, 2, 1, 2, 1, 2 makes six.
    for (size_t at = log.find("GET /loop"); at != std::string::npos; at = log.find("GET /loop", at + 1)) ++loops;
    EXPECT_EQ(loops, 6u) << "the first request and 5 redirects followed";

    // This comes last because the fetches above need the CA file. The same address gave a body
    // earlier, so only the missing CA can explain the refusal.
    unsetenv("CORVANE_UPDATER_CA_FILE");
    FetchResult unverified = fetch(url("/feed.xml"), options);
    EXPECT_FALSE(unverified.ok) << "a certificate the system does not trust";
}

}  // namespace
