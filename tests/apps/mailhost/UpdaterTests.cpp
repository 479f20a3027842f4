// CorvaneUpdater end to end: mailhost running the plug-in at version 6.0b100, a feed and archives on
// the HTTPS test peer, and the helper run from its place inside the installed bundle.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/Digest.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/application/Workspace.h"
#include "platform/foundation/RunLoop.h"
#include "platform/softwareupdate/Package.h"
#include "platform/softwareupdate/UpdateFeed.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/TestHome.h"
#include "tests/support/UpdateServer.h"

namespace fs = std::filesystem;

namespace {

// Makes a fresh Ed25519 private key and returns it as unencrypted PEM. Two calls give unrelated
// keys, so a second call yields a signer whose public half is not in the installed bundle.
std::string newKey() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory and the text has no terminating zero, so it is
    // copied with its length before the BIO is freed.
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

// A file that can't be read gives an empty string rather than a failure, which lets a log be
// polled before it exists. Links are not followed.
std::string readAll(const std::string& path) {
    return ns::readRegularFile(path, ns::ReadOptions{.maxBytes = ns::ReadLimit::kAnyFile, .followLinks = false})
        .value_or("");
}

// Every file of a folder with the digest of its bytes, for "byte-identical".
std::map<std::string, std::string> snapshotOf(const std::string& folder) {
    // The keys are full paths, so an added, removed or renamed entry makes two snapshots differ
    // just as changed bytes do, but only snapshots of the same folder can be compared. Times and
    // permissions are not part of it.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        out[e.path().string()] = e.is_regular_file() ? ns::hexString(ns::sha256(readAll(e.path().string()))) : "<dir>";
    return out;
}

// Gives each test its own home, update server, signing key, installed plug-in and running host.
// SetUp leaves build 6.0b100 installed with the matching public key in its Info.plist; a test then
// builds an archive with archiveOf or hostileArchive, offers it with publish, runs the helper and
// looks at the host's pid, the bundle's snapshot, the marker file and the log.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip ends SetUp here, yet gtest still calls TearDown, with server_ and host_ still
        // null.
        if (!cvtest::UpdateServer::available()) GTEST_SKIP() << "python3 and openssl are needed for the test server";
        server_ = std::make_unique<cvtest::UpdateServer>(home_.file("server"));
        ASSERT_TRUE(server_->running());
        key_ = newKey();
        std::string publicKey;
        // The signing is done for its third argument alone: it yields the public half of key_,
        // which setInfo writes into the bundle.
        ASSERT_TRUE(softwareupdate::signArchive("", key_, &publicKey));
        installed_ = home_.file("Library/Mail/Bundles/Corvane.mailbundle");
        mailhosttest::installBundle(home_.file("Library/Mail"));
        // Needs the bundle already installed, since it edits the Info.plist there, and the server
        // running, since the feed's address comes from it.
        setInfo(installed_, "6.0b100", publicKey);
        helper_ = installed_ + "/Contents/Resources/CorvaneUpdater.app/Contents/MacOS/CorvaneUpdater";
        // The helper is put into the bundle before any snapshot or archive is made, so it counts
        // as part of the installed files and a whole archive carries it along.
        fs::create_directories(fs::path(helper_).parent_path());
        fs::copy_file(std::string(CORVANE_BINARY_DIR) + "/bin/CorvaneUpdater", helper_,
                      fs::copy_options::overwrite_existing);
        // Comes last, so that the host starts with the finished bundle: build, feed address, key
        // and helper are all in place.
        startHost();
    }
    void TearDown() override {
        // The quit goes over the control channel and not to host_, because after an update the
        // running host is another process than the one started in SetUp. The wait below then
        // covers the test's own child.
        if (server_ && server_->running())
            ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", {"--wait", "10", "quit"},
                          mailhosttest::hostTaskOptions(home_.path()));
        if (host_) host_->waitUntilExit();
    }

    void setInfo(const std::string& bundle, const std::string& build, const std::string& publicKey) {
        auto info = ns::readPropertyListFile(bundle + "/Contents/Info.plist");
        ASSERT_TRUE(info);
        // The edit starts from the existing dictionary, so keys not named here keep their values
        // when the file is written back.
        ns::Dictionary d = info->asDictionary();
        d["CFBundleVersion"] = ns::Value(build);
        // The short version is the part before the 'b': 6.0b100 gives 6.0, which is why the update
        // alert speaks of 6.0 as installed. Without a 'b', find returns npos and the whole text is
        // kept.
        d["CFBundleShortVersionString"] = ns::Value(build.substr(0, build.find('b')));
        d["UPFeedURL"] = ns::Value(server_->url("/feed.xml"));
        d["CVUpdatePublicKey"] = ns::Value(publicKey);
        ASSERT_TRUE(ns::writePropertyListFile(bundle + "/Contents/Info.plist", ns::Value(d)));
    }
    void startHost() {
        host_ = std::make_unique<ns::Task>(std::string(CORVANE_BINARY_DIR) + "/bin/mailhost",
                                           std::vector<std::string>{}, mailhosttest::hostTaskOptions(home_.path()));
        ASSERT_TRUE(host_->launch());
        // Holds the test back until the host answers as idle, so that a pid or snapshot taken
        // afterwards belongs to a host that has finished starting.
        ASSERT_EQ(ctl({"--wait", "60", "idle"}).exitStatus, 0);
    }
    ns::TaskResult ctl(const std::vector<std::string>& args) {
        return ns::Task::run(std::string(CORVANE_BINARY_DIR) + "/bin/mailctl", args,
                             mailhosttest::hostTaskOptions(home_.path()));
    }
    // Finds the host through the entries named after its identifier and pid, and returns -1 when
    // none belongs to a live process.
    int hostPid() {
        for (const auto& name : ns::contentsOfDirectory(home_.file("Library/Caches/corvane-running-applications")))
            if (name.rfind("com.apple.mail@", 0) == 0) {
                // The prefix is 15 characters long, so "com.apple.mail@4242" gives 4242. Signal 0
                // sends nothing and only tests that the process exists, which passes over entries
                // left by a host that has gone.
                const int pid = std::atoi(name.c_str() + 15);
                if (pid > 0 && ::kill(pid, 0) == 0) return pid;
            }
        return -1;
    }

    // The new version as a gzip'd tar of "Corvane.mailbundle" (or of our package "Corvane.pkg"
    // holding it), with a postflight.sh that leaves a marker: the whole installed bundle with another
    // build, or (for refusals, which never load it) only its Info.plist and the helper's folder;
    // `links` are made in the bundle (its path, the link's text).
    std::string archiveOf(const std::string& build, const std::string& identifier = "quenbry.Corvane",
                          bool whole = false, bool packaged = false,
                          const std::vector<std::pair<std::string, std::string>>& links = {}) {
        // The counter keeps two archives of the same build apart: the first call for 6.0b101 may
        // use stage-6.0b101-1 and a later one stage-6.0b101-2.
        const std::string stage = home_.file("stage-" + build + "-" + std::to_string(++stages_));
        const std::string helperFolder = "/Corvane.mailbundle/Contents/Resources/CorvaneUpdater.app/Contents/MacOS";
        fs::create_directories(stage + helperFolder);
        if (whole) {
            // The skeleton just created makes way for a full copy. The stage folder itself stays
            // as the copy's parent, and the helper's folder comes back with the copy, because
            // SetUp put one into the installed bundle.
            fs::remove_all(stage + "/Corvane.mailbundle");
            fs::copy(installed_, stage + "/Corvane.mailbundle", fs::copy_options::recursive);
        } else {
            fs::copy_file(installed_ + "/Contents/Info.plist", stage + "/Corvane.mailbundle/Contents/Info.plist");
        }
        auto info = ns::readPropertyListFile(stage + "/Corvane.mailbundle/Contents/Info.plist");
        // Build and identifier are replaced after the copy; the feed address and public key stay
        // those of the installed bundle, so a refusal can't come from a different key inside.
        ns::Dictionary d = info->asDictionary();
        d["CFBundleVersion"] = ns::Value(build);
        d["CFBundleIdentifier"] = ns::Value(identifier);
        ns::writePropertyListFile(stage + "/Corvane.mailbundle/Contents/Info.plist", ns::Value(d));
        // The script's one effect is the marker file in the test home. Its absence shows that a
        // refused update ran nothing, its presence that an installed one got as far as its
        // postflight.
        std::ofstream(stage + helperFolder + "/postflight.sh") << "touch '" << home_.file("postflight-ran") << "'\n";
        // The link's text is stored as given. With Contents/s as "../.." and Contents/L as "s/..",
        // s leads to the folder holding the bundle and L, going through s, to that folder's
        // parent, although "s/.." read as plain text would be just Contents.
        for (const auto& [path, text] : links) fs::create_symlink(text, stage + "/Corvane.mailbundle/" + path);
        std::string entry = "Corvane.mailbundle";
        if (packaged) {
            // The tar then holds the package alone, so the build, identifier and links of the
            // bundle can be seen only by looking inside the package.
            EXPECT_TRUE(softwareupdate::createPackage(stage + "/Corvane.mailbundle", stage + "/Corvane.pkg"));
            entry = "Corvane.pkg";
        }
        // With -C the entry names start at the bundle or package and not at the stage folder's
        // path.
        EXPECT_EQ(ns::Task::run("/bin/tar", {"czf", stage + ".tgz", "-C", stage, entry}).exitStatus, 0);
        return readAll(stage + ".tgz");
    }
    // A gzip'd tar of a bundle of version 6.0b101 with one more entry that must not be unpacked.
    std::string hostileArchive(const std::string& path, mode_t type, const std::string& linkTarget = "") {
        // Written with libarchive directly, because the tar command works from files on disk and
        // can't readily be made to store an absolute name or one that climbs out through "..".
        const std::string file = home_.file("hostile-" + std::to_string(++stages_) + ".tgz");
        archive* a = archive_write_new();
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
        archive_write_open_filename(a, file.c_str());
        auto add = [&](const std::string& name, mode_t kind, const std::string& data, const std::string& link) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, name.c_str());
            archive_entry_set_filetype(entry, kind);
            archive_entry_set_perm(entry, 0644);
            if (kind == AE_IFLNK) archive_entry_set_symlink(entry, link.c_str());
            // A regular entry must declare its size before the header is written, or its data
            // would not be stored; a link has no data, its target sits in the header.
            if (kind == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
            archive_write_header(a, entry);
            if (kind == AE_IFREG) archive_write_data(a, data.data(), data.size());
            archive_entry_free(entry);
        };
        std::string info = readAll(installed_ + "/Contents/Info.plist");
        const std::string installed = "<string>6.0b100</string>";
        // Replaces the build in the plist's XML text. The short version reads 6.0 and so doesn't
        // match. Were the text absent, find would return npos and replace would throw.
        info.replace(info.find(installed), installed.size(), "<string>6.0b101</string>");
        // A proper Info.plist of a newer build goes first, so the version gives no reason to
        // refuse and the extra entry is what gets tested.
        add("Corvane.mailbundle/Contents/Info.plist", AE_IFREG, info, "");
        add(path, type, "x", linkTarget);
        archive_write_close(a);
        archive_write_free(a);
        // Read back only after the close above, which writes out the end of the tar and of the
        // gzip stream.
        return readAll(file);
    }
    // Serves the archive under a feed entry for `build`, signed with `key`.
    void publish(const std::string& archive, const std::string& build, const std::string& key,
                 const std::string& served = "") {
        softwareupdate::FeedItem item;
        // The length, digest and signature describe `archive` even when `served` supplies other
        // bytes, which is how a download that doesn't match its feed entry is made. A second call
        // replaces what the first one served.
        item.build = build;
        item.version = build;
        item.archiveURL = server_->url("/Corvane.tgz");
        item.length = archive.size();
        item.sha256 = ns::hexString(ns::sha256(archive));
        item.signature = softwareupdate::signArchive(archive, key).value_or("");
        server_->serve("/feed.xml", "<corvane-updates>" + softwareupdate::releaseXML(item) + "</corvane-updates>");
        server_->serve("/Corvane.tgz", served.empty() ? archive : served);
    }
    // alertButton: the button the update alert's user presses (its default one when empty).
    ns::TaskOptions updaterOptions(const std::string& alertButton = "") {
        // Built from the same home as the host's options, so helper and host share settings,
        // caches and logs. The CA file is added so that the helper can verify the test server's
        // certificate.
        auto options = mailhosttest::hostTaskOptions(home_.path());
        (*options.env)["CORVANE_UPDATER_CA_FILE"] = server_->caFile();
        if (!alertButton.empty()) (*options.env)["CORVANE_UPDATER_ALERT_BUTTON"] = alertButton;
        options.timeoutSeconds = 120;
        return options;
    }
    // Runs the installed helper and returns once it has ended; a test that must act while it runs
    // starts a Task of its own.
    ns::TaskResult runUpdater(std::vector<std::string> args = {}, const std::string& alertButton = "") {
        return ns::Task::run(helper_, args, updaterOptions(alertButton));
    }
    std::string updaterLog() const { return readAll(home_.file("Library/Mail/PluginLogs/CVUpdaterConsole.log")); }

    // Declared first and therefore destroyed last, after the server and the host's task that use
    // files in it.
    cvtest::TestHome home_{"cv-updater-"};
    std::unique_ptr<cvtest::UpdateServer> server_;
    std::unique_ptr<ns::Task> host_;
    std::string key_;
    std::string installed_;
    std::string helper_;
    int stages_ = 0;
};

// Each case publishes one bad offer and must end alike: exit status 1, the same host process, the
// same bundle and no marker. The cases share one host and one installed bundle, so damage done by
// one would also show in those after it.
TEST_F(UpdaterTest, RefusedUpdatesChangeNothing) {
    const std::string good = archiveOf("6.0b101");
    // Each text alone stays inside the bundle's folder; installed, L reaches ~/Library/Mail.
    const std::vector<std::pair<std::string, std::string>> linksOut{{"Contents/s", "../.."}, {"Contents/L", "s/.."}};
    std::string tampered = good;
    // Flipping one bit in the middle keeps the length as announced, so the digest or the signature
    // has to reveal the change.
    tampered[tampered.size() / 2] ^= 0x20;
    struct Case {
        const char* name;
        std::function<void()> publish;
    };
    // The functions run one at a time in the loop below, not while the table is built, so each
    // offer replaces the one before it just ahead of its own run.
    const std::vector<Case> cases{
        {"tampered archive", [&] { publish(good, "6.0b101", key_, tampered); }},
        {"signed with another key", [&] { publish(good, "6.0b101", newKey()); }},
        {"redirect to http",
         [&] {
             // Archive and signature are good here; what must be refused is the step from HTTPS
             // down to plain HTTP.
             publish(good, "6.0b101", key_);
             server_->redirect({{"/Corvane.tgz", "http://127.0.0.1:" + server_->port() + "/Corvane.tgz"}});
         }},
        {"downgrade inside", [&] { publish(archiveOf("6.0b99"), "6.0b101", key_); }},
        {"downgrade inside a package",
         [&] { publish(archiveOf("6.0b99", "quenbry.Corvane", false, true), "6.0b101", key_); }},
        {"other identifier", [&] { publish(archiveOf("6.0b101", "com.example.other"), "6.0b101", key_); }},
        {".. entry",
         [&] { publish(hostileArchive("Corvane.mailbundle/../../../escaped", AE_IFREG), "6.0b101", key_); }},
        {"absolute entry", [&] { publish(hostileArchive(home_.file("absolute-entry"), AE_IFREG), "6.0b101", key_); }},
        {"link out",
         [&] { publish(hostileArchive("Corvane.mailbundle/out", AE_IFLNK, "../../../.."), "6.0b101", key_); }},
        {"links out through links",
         [&] { publish(archiveOf("6.0b101", "quenbry.Corvane", false, false, linksOut), "6.0b101", key_); }},
        {"links out through links in a package",
         [&] { publish(archiveOf("6.0b101", "quenbry.Corvane", false, true, linksOut), "6.0b101", key_); }},
        {"alternative feed signed by another key",
         [&] {
             // The main feed goes on offering a good update, while the settings point to a second
             // feed with a higher build, a digest and length that match its archive, and a
             // signature by an unknown key. The settings file stays in place afterwards, so this
             // case has to remain the last.
             publish(good, "6.0b101", key_);
             softwareupdate::FeedItem item;
             item.build = "6.0b102";
             item.version = "6.0b102";
             item.archiveURL = server_->url("/Other.tgz");
             item.length = good.size();
             item.sha256 = ns::hexString(ns::sha256(good));
             item.signature = softwareupdate::signArchive(good, newKey()).value_or("");
             server_->serve("/other-feed.xml",
                            "<corvane-updates>" + softwareupdate::releaseXML(item) + "</corvane-updates>");
             server_->serve("/Other.tgz", good);
             fs::create_directories(home_.file("Library/Preferences"));
             std::ofstream(home_.file("Library/Preferences/quenbry.Corvane.plist"))
                 << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                    "<key>UPAlternativeFeedURL</key><string>"
                 << server_->url("/other-feed.xml") << "</string></dict></plist>";
         }},
    };
    const int pid = hostPid();
    ASSERT_GT(pid, 0);
    // Taken once, before the first case, so that small changes can't add up unseen from case to
    // case.
    const auto before = snapshotOf(installed_);
    for (const auto& c : cases) {
        // Clears the redirect of an earlier case, which would otherwise decide the outcome of this
        // one.
        server_->redirect({});
        c.publish();
        auto run = runUpdater();
        EXPECT_EQ(run.exitStatus, 1) << c.name << "\n" << run.stderr;
        EXPECT_EQ(hostPid(), pid) << c.name;
        EXPECT_EQ(snapshotOf(installed_), before) << c.name;
        EXPECT_FALSE(fs::exists(home_.file("postflight-ran"))) << c.name;
        EXPECT_FALSE(fs::exists(home_.file("absolute-entry"))) << c.name;
    }
    // Without this, the last case could pass even if the setting were ignored.
    EXPECT_NE(server_->requests().find("GET /other-feed.xml"), std::string::npos) << "the alternative feed was asked";
    // A completed feed check is recorded in the plug-in's settings, beside what the file held.
    const auto settings = ns::readPropertyListFile(home_.file("Library/Preferences/quenbry.Corvane.plist"));
    ASSERT_TRUE(settings);
    EXPECT_TRUE((*settings)["UPLastCheckTime"].isDate());
    EXPECT_EQ((*settings)["UPAlternativeFeedURL"].stringValue(), server_->url("/other-feed.xml"));
}

TEST_F(UpdaterTest, ABackgroundRunWithAutomaticChecksOffAsksNothing) {
    // The offer is valid and newer, and the test turns no automatic checks on. An empty request
    // list therefore shows that the run stopped before even asking for the feed.
    publish(archiveOf("6.0b101"), "6.0b101", key_);
    auto run = runUpdater({"-background"});
    EXPECT_EQ(run.exitStatus, 0) << run.stderr;
    EXPECT_EQ(server_->requests(), "");
}

TEST_F(UpdaterTest, ASignedNewerBuildIsInstalledAndTheHostComesBack) {
    const int pid = hostPid();
    // The build number counts: 6.0b101 is newer than 6.0b100.
    publish(archiveOf("6.0b101", "quenbry.Corvane", true), "6.0b101", key_);
    // No button is named, so the alert gets its default answer, which the log below shows to be
    // Install Update.
    auto run = runUpdater();
    EXPECT_EQ(run.exitStatus, 0) << run.stderr;
    // Waits for a live host under a new pid. The old pid alone would not do, since it may still be
    // there for a moment, and between the two hosts the result is -1.
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return hostPid() > 0 && hostPid() != pid; }, 60));
    EXPECT_TRUE(ns::RunLoop::main().runUntil([&] { return fs::exists(home_.file("postflight-ran")); }, 30));
    // Asks the restarted host what it has loaded, which is why this archive had to be a whole
    // bundle and not just an Info.plist.
    auto bundles = ctl({"--wait", "60", "bundles"});
    EXPECT_NE(bundles.stdout.find("\"version\":\"6.0b101\""), std::string::npos) << bundles.stdout;
    const std::string log = updaterLog();
    EXPECT_NE(log.find("installer finished"), std::string::npos) << log;
    EXPECT_NE(log.find("relaunching"), std::string::npos) << log;
    // The offer was shown and accepted, and the status window showed while installing.
    EXPECT_NE(log.find("update alert: Corvane 6.0b101 is available, 6.0 installed"), std::string::npos) << log;
    EXPECT_NE(log.find("update alert answered: Install Update"), std::string::npos) << log;
    EXPECT_NE(log.find("status window: Updating Corvane"), std::string::npos) << log;
}

TEST_F(UpdaterTest, AnOfferPutOffOrSkippedIsNotFetched) {
    const int pid = hostPid();
    publish(archiveOf("6.0b101"), "6.0b101", key_);
    const auto before = snapshotOf(installed_);
    // The order matters: putting the offer off must leave it open so that the second run can show
    // it again, while skipping it is remembered in the settings checked below.
    for (const char* button : {"Remind Me Later", "Skip This Version"}) {
        auto run = runUpdater({}, button);
        EXPECT_EQ(run.exitStatus, 0) << button << "\n" << run.stderr;
        EXPECT_EQ(hostPid(), pid) << button;
        EXPECT_EQ(snapshotOf(installed_), before) << button;
        EXPECT_EQ(server_->requests().find("/Corvane.tgz"), std::string::npos) << button;
    }
    const std::string prefs = home_.file("Library/Preferences/quenbry.Corvane.plist");
    auto settings = ns::readPropertyListFile(prefs);
    ASSERT_TRUE(settings);
    EXPECT_EQ((*settings)["UPSkippedVersion"].stringValue(), "6.0b101");
    // Background checks leave the skipped build alone.
    ns::Dictionary on = settings->asDictionary();
    // Added to the dictionary just read, so the skipped version stays in the file when it is
    // rewritten.
    on["UPEnableAutomaticChecks"] = ns::Value(true);
    ASSERT_TRUE(ns::writePropertyListFile(prefs, ns::Value(on)));
    auto background = runUpdater({"-background"});
    EXPECT_EQ(background.exitStatus, 0) << background.stderr;
    EXPECT_EQ(hostPid(), pid);
    EXPECT_EQ(server_->requests().find("/Corvane.tgz"), std::string::npos);
    const std::string log = updaterLog();
    // Shows that the background run got as far as weighing the build and passed over it, and
    // didn't merely stop because checks were off.
    EXPECT_NE(log.find("updater skips build 6.0b101"), std::string::npos) << log;
}

// While another helper installs into the bundles folder, a run that is ready to install may not
// update and restart: it ends without asking the host to quit, the bundle as it was.
TEST_F(UpdaterTest, ARunReadyWhileAnotherInstallsAbortsAndLeavesTheHostAlone) {
    const int pid = hostPid();
    ASSERT_GT(pid, 0);
    publish(archiveOf("6.0b101"), "6.0b101", key_);
    const auto before = snapshotOf(installed_);
    // A temporary folder of the test's own, so that anything the helper leaves behind can be found
    // by its name at the end.
    const std::string tmp = home_.file("tmp");
    fs::create_directories(tmp);
    auto options = updaterOptions();
    (*options.env)["TMPDIR"] = tmp;
    {
        // The other helper's claim on the folder.
        const int other = ::open(home_.file("Library/Mail/Bundles").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(other, 0);
        // The lock belongs to this open descriptor and lasts until it is closed after the helper
        // has ended. LOCK_NB makes the test fail at once instead of hanging if the folder is
        // already claimed.
        ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
        auto run = ns::Task::run(helper_, {}, options);
        ::close(other);
        EXPECT_EQ(run.exitStatus, 1) << run.stderr;
    }
    EXPECT_EQ(hostPid(), pid);
    EXPECT_EQ(snapshotOf(installed_), before);
    EXPECT_FALSE(fs::exists(home_.file("postflight-ran")));
    const std::string log = updaterLog();
    // The two log checks belong together: the run reached the point of asking whether it may
    // install, and no quit request went out before it gave up.
    EXPECT_NE(log.find("may not update and restart now"), std::string::npos) << log;
    EXPECT_EQ(log.find("quit com.apple.mail"), std::string::npos) << log;
    for (const auto& name : ns::contentsOfDirectory(tmp))
        EXPECT_NE(name.rfind("CorvaneUpdater-", 0), 0u) << "left behind: " << name;
}

// From the quit request until the relaunch step a SIGTERM is only logged: here one comes while the
// helper waits for the host to go (a stand-in under the host's identifier that the test ends), and
// the packaged update is installed all the same, leaving no temporary folder.
TEST_F(UpdaterTest, ASIGTERMWhileTheHostQuitsIsIgnoredAndTheRunLeavesNoTemporaryFolder) {
    ASSERT_EQ(ctl({"--wait", "10", "quit"}).exitStatus, 0);
    host_->waitUntilExit();
    // A sleep knows nothing of quit requests, so it keeps the helper waiting until the test ends
    // it, and the signal has a sure moment to arrive in.
    ns::Task standIn("/bin/sleep", {"600"});
    ASSERT_TRUE(standIn.launch());
    ASSERT_TRUE(ns::Workspace::registerRunningApplication("com.apple.mail", standIn.processIdentifier()));
    publish(archiveOf("6.0b101", "quenbry.Corvane", true, true), "6.0b101", key_);
    const std::string tmp = home_.file("tmp");
    fs::create_directories(tmp);
    auto options = updaterOptions();
    (*options.env)["TMPDIR"] = tmp;
    ns::Task updater(helper_, {}, options);
    ASSERT_TRUE(updater.launch());
    auto logHas = [this](const std::string& text) {
        return ns::RunLoop::main().runUntil([&] { return updaterLog().find(text) != std::string::npos; }, 60);
    };
    // The signal may be sent only once the log shows the quit request, because it is ignored only
    // from that point on.
    ASSERT_TRUE(logHas("quit com.apple.mail:")) << updaterLog();
    ::kill(updater.processIdentifier(), SIGTERM);
    EXPECT_TRUE(logHas("ignoring SIGTERM 15")) << updaterLog();
    // Ended only after the log has shown the ignored signal, so the signal was surely handled
    // while the helper was still waiting.
    standIn.terminate();
    standIn.waitUntilExit();
    updater.waitUntilExit();
    EXPECT_FALSE(updater.terminatedBySignal()) << updaterLog();
    EXPECT_EQ(updater.terminationStatus(), 0) << updaterLog();
    EXPECT_NE(updaterLog().find("holds quenbry.Corvane 6.0b101"), std::string::npos) << updaterLog();
    for (const auto& name : ns::contentsOfDirectory(tmp))
        EXPECT_NE(name.rfind("CorvaneUpdater-", 0), 0u) << "left behind: " << name;
    // The test starts no host again after its own quit, so an answer here means that the helper
    // launched one.
    EXPECT_EQ(ctl({"--wait", "60", "idle"}).exitStatus, 0) << "the host came back";
    auto bundles = ctl({"--wait", "60", "bundles"});
    EXPECT_NE(bundles.stdout.find("\"version\":\"6.0b101\""), std::string::npos) << bundles.stdout;
}

}  // namespace
