#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/foundation/Task.h"
#include "platform/softwareupdate/Transport.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;
using namespace softwareupdate;

namespace {

// scripts/test-update-server on a folder of this test, stopped by its pid at the end.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (ns::Task::run("/bin/sh", {"-c", "command -v python3 && command -v openssl"}).exitStatus != 0)
            GTEST_SKIP() << "python3 and openssl are needed for the test server";
        fs::create_directories(home_.file("server/www"));
        server_ = std::make_unique<ns::Task>(std::string(CORVANE_SOURCE_DIR) + "/scripts/test-update-server",
                                             std::vector<std::string>{"--dir", home_.file("server")});
        server_->onStdoutLine([this](const std::string& line) {
            std::lock_guard lock(mutex_);
            if (line.rfind("port ", 0) == 0) port_ = line.substr(5);
            ready_.notify_all();
        });
        server_->onTermination([this] {
            std::lock_guard lock(mutex_);
            ended_ = true;
            ready_.notify_all();
        });
        ASSERT_TRUE(server_->launch());
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(ready_.wait_for(lock, std::chrono::seconds(60), [this] { return !port_.empty() || ended_; }));
        ASSERT_FALSE(port_.empty()) << "the server did not start";
        setenv("CORVANE_UPDATER_CA_FILE", home_.file("server/tls/ca.pem").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("CORVANE_UPDATER_CA_FILE");
        if (server_) {
            server_->terminate();
            server_->waitUntilExit();
        }
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + port_ + path; }
    void serve(const std::string& path, const std::string& body) {
        std::ofstream(home_.file("server/www" + path)) << body;
    }
    void redirect(const std::map<std::string, std::string>& map) {
        std::ofstream out(home_.file("server/redirects.json"));
        out << "{";
        bool first = true;
        for (const auto& [from, to] : map) {
            out << (first ? "" : ",") << "\"" << from << "\": \"" << to << "\"";
            first = false;
        }
        out << "}";
    }
    std::string requests() const {
        std::ifstream in(home_.file("server/requests.log"));
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    cvtest::TestHome home_{"cv-transport-"};
    std::unique_ptr<ns::Task> server_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::string port_;
    bool ended_ = false;
};

TEST_F(TransportTest, OnlyVerifiedHTTPSWithinTheLimitsIsFetched) {
    serve("/feed.xml", "<corvane-updates/>");
    serve("/big.zip", std::string(4096, 'x'));
    redirect({{"/moved.xml", url("/feed.xml")},
              {"/plain.xml", "http://127.0.0.1:" + port_ + "/feed.xml"},
              {"/loop1", url("/loop2")},
              {"/loop2", url("/loop1")}});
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
    EXPECT_NE(log.find("GET /none.xml\nGET /plain.xml\n"), std::string::npos) << log;
    size_t loops = 0;
    for (size_t at = log.find("GET /loop"); at != std::string::npos; at = log.find("GET /loop", at + 1)) ++loops;
    EXPECT_EQ(loops, 6u) << "the first request and 5 redirects followed";

    unsetenv("CORVANE_UPDATER_CA_FILE");
    FetchResult unverified = fetch(url("/feed.xml"), options);
    EXPECT_FALSE(unverified.ok) << "a certificate the system does not trust";
}

}  // namespace
