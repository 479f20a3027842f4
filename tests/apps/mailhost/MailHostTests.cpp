// The host stand-in as a program: mailhost loading the built Corvane.mailbundle from a generated
// home, driven by --script files and by mailctl over the control socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <tuple>

#include "corvane/BuildPaths.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Task.h"
#include "tests/apps/mailhost/MailHostTestSupport.h"
#include "tests/support/SqliteRows.h"
#include "tests/support/TestHome.h"
#include "tests/support/emlxgen/EmlxGenerator.h"

namespace {

namespace fs = std::filesystem;

// Ends in a slash, so a program's name can be appended directly. The programs come from the build
// tree, not from the search path.
const std::string kBin = std::string(CORVANE_BINARY_DIR) + "/bin/";

// Gives each test its own home with ten generated messages: ids 1 to 5 in INBOX, 6 to 10 in Work.
// SetUp does not install the bundle, so a test that wants the plug-in calls installBundle() before
// the host starts. A host is driven in one of two ways: runScript() starts one, feeds it a file
// and waits for its end, while startHost() leaves one running that mailctl() talks to until
// stopHost() or a "quit". Both read the environment from options(), so a change to root_ reaches
// later starts only.
class MailHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        mail_ = home_.path() + "/Library/Mail";
        const emlxgen::Options options = mailhosttest::mailStoreOptions(mail_);
        messages_ = emlxgen::generate(options);
        // Two mailboxes of five messages each. The tests use fixed ids up to 10, and messagePath()
        // and rowSubject() index this vector by them, so a store of another size must stop the
        // test here.
        ASSERT_EQ(messages_.size(), 10u);
    }

    // The copy has no overwrite option, so a second install into the same folder throws. A test
    // that installs repeatedly has to clear the folder first.
    void installBundle(const std::string& folder = "Bundles") { mailhosttest::installBundle(mail_, folder); }

    // An emulated system whose mail program has the given build.
    void useMailBuild(const std::string& build) {
        // A non-empty root_ makes options() pass CORVANE_SYSTEM_ROOT. While it is empty, the host
        // gets the default emulated system.
        root_ = home_.path() + "/system-root";
        // The copy below does not overwrite, so the tree of an earlier call has to go first. This
        // also starts every call from the built system and not from a version edited before.
        fs::remove_all(root_);
        fs::copy(std::string(CORVANE_BINARY_DIR) + "/system-root", root_, fs::copy_options::recursive);
        const std::string info = root_ + "/Applications/Mail.app/Contents/Info.plist";
        auto plist = ns::readPropertyListFile(info);
        ASSERT_TRUE(plist);
        // The whole dictionary is kept and one key replaced, so the host still finds the other
        // entries of the mail program's Info.plist.
        ns::Dictionary dictionary = plist->asDictionary();
        dictionary["CFBundleVersion"] = ns::Value(build);
        ASSERT_TRUE(ns::writePropertyListFile(info, ns::Value(dictionary)));
    }

    // An emulated system of the given macOS version (its mail build unchanged).
    void useSystemVersion(const std::string& productVersion) {
        // The same folder as in useMailBuild(), removed and copied afresh: the two helpers do not
        // combine, and the later call wins.
        root_ = home_.path() + "/system-root";
        fs::remove_all(root_);
        fs::copy(std::string(CORVANE_BINARY_DIR) + "/system-root", root_, fs::copy_options::recursive);
        const std::string info = root_ + "/System/Library/CoreServices/SystemVersion.plist";
        auto plist = ns::readPropertyListFile(info);
        ASSERT_TRUE(plist);
        ns::Dictionary dictionary = plist->asDictionary();
        // Both version keys get the same value, so the system tells one version whichever of them
        // is read.
        dictionary["ProductVersion"] = ns::Value(productVersion);
        dictionary["ProductUserVisibleVersion"] = ns::Value(productVersion);
        ASSERT_TRUE(ns::writePropertyListFile(info, ns::Value(dictionary)));
    }

    // Built anew for each start, from the current root_. The log is switched to standard error
    // whatever the test process inherited, because tests search run.stderr for log lines and print
    // it when they fail.
    ns::TaskOptions options() const {
        ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path(), root_);
        (*options.env)["CORVANE_SYSLOG_STDERR"] = "1";
        return options;
    }

    // Runs mailhost --script with the lines; the replies parsed.
    ns::TaskResult runScript(const std::vector<std::string>& lines, std::vector<ns::Value>* replies = nullptr) {
        // Opening the stream truncates the file, so a second run in the same test does not see
        // lines of the first.
        const std::string script = home_.path() + "/script.txt";
        std::ofstream out(script);
        for (const auto& line : lines) out << line << "\n";
        // Closed before the host starts: lines still in the stream's buffer would be missing from
        // the script it reads.
        out.close();
        ns::TaskResult result = ns::Task::run(kBin + "mailhost", {"--script", script}, options());
        // Assigned, not appended, so a test can pass the same vector to several runs and index it
        // from 0 each time.
        if (replies) *replies = parseReplies(result.stdout);
        return result;
    }

    // Uses the host's own options, hence the same HOME, under which the control socket lies.
    // Several commands go in one call, and their replies come back in the same order.
    ns::TaskResult mailctl(const std::vector<std::string>& commands, std::vector<ns::Value>* replies = nullptr) {
        ns::TaskResult result = ns::Task::run(kBin + "mailctl", commands, options());
        if (replies) *replies = parseReplies(result.stdout);
        return result;
    }

    static std::vector<ns::Value> parseReplies(const std::string& text) { return mailhosttest::parseReplies(text); }

    // A host serving mailctl for the rest of the test; its stderr is kept for failure messages.
    bool startHost() {
        host_ = std::make_unique<ns::Task>(kBin + "mailhost", std::vector<std::string>{}, options());
        // Set before launch, so that the first lines are caught too. The lines arrive on the
        // task's reader thread while the test may be printing them, which is why they go through
        // the locked HostErrors.
        host_->onStderrLine([this](const std::string& line) { hostErrors_.addLine(line); });
        return host_->launch();
    }
    // Asks the host to quit over its socket, then waits, since the exit status is known only after
    // the process has ended. A status other than 0 fails the test and shows what the host logged.
    void stopHost() {
        mailctl({"quit"});
        host_->waitUntilExit();
        EXPECT_EQ(host_->terminationStatus(), 0) << hostErrors_;
    }

    // Ids are the index's row ids and count from 1, so message 7 is messages_[6]. at() throws for
    // an id outside 1 to 10, and for 0 as well, because 0 - 1 wraps to a huge index.
    std::string messagePath(uint64_t id) const { return messages_.at(id - 1).path; }
    // The subject as the index and the host give it, unfolded. A subject folded over two header
    // lines holds a newline followed by a space; dropping just the newline keeps the space, so
    // "a\n b" becomes "a b".
    std::string rowSubject(uint64_t id) const {
        std::string subject = messages_.at(id - 1).subject;
        for (size_t at; (at = subject.find("\n ")) != std::string::npos;) subject.erase(at, 1);
        return subject;
    }
    // Fixed to the V5 folder that SetUp generates; a test that builds its store under another
    // folder needs its own path.
    std::string envelopeIndex() const { return mail_ + "/V5/MailData/Envelope Index"; }

    cvtest::TestHome home_{"cv-mailhost-"};
    std::string mail_;
    std::string root_;
    // In the order of the row ids. A test that generates a new store has to assign this again, or
    // the paths and subjects it compares with are those of the old one.
    std::vector<emlxgen::Message> messages_;
    // Null until startHost(); stopHost() dereferences it, so it may be called only after a start.
    std::unique_ptr<ns::Task> host_;
    mailhosttest::HostErrors hostErrors_;
};

// A reference, not a copy: it must not be used after the vector holding the reply has been filled
// by another run.
const ns::Value& result(const ns::Value& reply) { return reply["result"]; }

// A message file's header block (up to the blank line) and its trailing property list.
std::pair<std::string, ns::Dictionary> messageFileParts(const std::string& path) {
    // The file is a byte count on its own line, that many bytes of message, then a property list.
    // With "12\n" in front, the newline is at 2, the message covers bytes 3 to 14 and the list
    // starts at 15. An unreadable file reads as empty text, has no newline and gives two empty
    // parts.
    const std::string bytes = ns::readFile(path).value_or("");
    const size_t newline = bytes.find('\n');
    if (newline == std::string::npos) return {};
    const size_t length = std::stoull(bytes.substr(0, newline));
    const std::string message = bytes.substr(newline + 1, length);
    auto plist = ns::propertyListFromData(std::string_view(bytes).substr(newline + 1 + length));
    // The + 1 keeps the newline that ends the last header, so a search for "\nName: value\n" also
    // finds a header in last place. Without a blank line, npos + 1 wraps to 0 and the header block
    // comes out empty.
    return {message.substr(0, message.find("\n\n") + 1),
            plist && plist->isDictionary() ? plist->asDictionary() : ns::Dictionary{}};
}

// Keeps the array's order, so comparing the outcome with a literal list checks the order as well.
std::vector<std::string> strings(const ns::Value& array) {
    std::vector<std::string> out;
    for (const auto& value : array.asArray()) out.push_back(value.stringValue());
    return out;
}

TEST_F(MailHostTest, LoadsTheBundleWhoseClassesMeetTheHostsInOneRuntime) {
    installBundle();
    std::vector<ns::Value> replies;
    // The first command shows what was loaded; the two gets then show that the host still serves
    // its own messages with the bundle in its process.
    const auto run =
        runScript({"bundles", "get \"subject\" of message 3", "get \"message id\" of message 7", "quit"}, &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    // Checked with ASSERT, because the lines below index the replies: a short answer has to end
    // the test here and not read past the vector.
    ASSERT_EQ(replies.size(), 4u) << run.stdout;

    const ns::Value& loaded = result(replies[0])["loaded"];
    ASSERT_EQ(loaded.asArray().size(), 1u) << run.stderr;
    const ns::Value& bundle = loaded.asArray().front();
    EXPECT_EQ(bundle["name"].stringValue(), "Corvane.mailbundle");
    // The host found the classes the bundle's image registered, and the bundle's principal class
    // is a subclass of the host's bundle class that registered through the host's +registerBundle.
    const auto classes = strings(bundle["classes"]);
    EXPECT_NE(std::find(classes.begin(), classes.end(), "MFMailAccount_CV"), classes.end());
    EXPECT_EQ(bundle["principalClass"].stringValue(), "CorvaneBundle");
    EXPECT_EQ(bundle["principalSuperclass"].stringValue(), "MVMailBundle");
    EXPECT_TRUE(bundle["registered"].boolValue());
    // The principal class started the plug-in: its database exists.
    EXPECT_TRUE(ns::fileExists(mail_ + "/Quenbry/Corvane5Data.db"));

    EXPECT_EQ(result(replies[1]).stringValue(), rowSubject(3));
    // The expected id carries the generator's seed, 16, and the message's number, 7, so it shows
    // that the store's own message was read.
    EXPECT_EQ(result(replies[2]).stringValue(), "gen.16.7@example.org");
    EXPECT_TRUE(replies[3]["ok"].boolValue());
}

// Whoever starts the host finds its log on its standard error (`mailhost 2> file`), unless told
// to keep it to the in-memory log.
TEST_F(MailHostTest, ItsLogGoesToStandardErrorUnlessSwitchedOff) {
    // A script file of its own, because the fixture's runScript() goes through options(), which
    // sets the very variable this test varies.
    const std::string script = home_.path() + "/quit.txt";
    std::ofstream(script) << "quit\n";
    // Unset and "1" must both echo the log and "0" must not. The unset case is the one that pins
    // the default.
    for (const auto& [setting, echoed] :
         std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, true}, {"1", true}, {"0", false}}) {
        SCOPED_TRACE(setting ? "CORVANE_SYSLOG_STDERR=" + *setting : "CORVANE_SYSLOG_STDERR unset");
        ns::TaskOptions options = mailhosttest::hostTaskOptions(home_.path(), root_);
        // hostTaskOptions() copies the test process's environment, so a value set by whoever runs
        // the tests would otherwise leak into the unset case.
        options.env->erase("CORVANE_SYSLOG_STDERR");
        if (setting) (*options.env)["CORVANE_SYSLOG_STDERR"] = *setting;
        const ns::TaskResult run = ns::Task::run(kBin + "mailhost", {"--script", script}, options);
        ASSERT_EQ(run.exitStatus, 0) << run.stderr;
        // Compares "the line was found" with "it should be", so one check covers both directions:
        // a missing line fails the first two cases, a line that shows up fails the third.
        EXPECT_EQ(run.stderr.find("mailhost [host] macOS 10.13.6, mail build 3445.9.1") != std::string::npos, echoed)
            << run.stderr;
    }
}

TEST_F(MailHostTest, HeapAnswersWhatTheAllocatorHoldsAndKeepsFree) {
    std::vector<ns::Value> replies;
    // The second command has a word too many and must be refused by name, while the script goes on
    // to "quit".
    const auto run = runScript({"heap", "heap now", "quit"}, &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    ASSERT_EQ(replies.size(), 3u) << run.stdout;
    const ns::Value& heap = result(replies[0]);
    const int64_t held = heap["held"].integerValue(), inUse = heap["in use"].integerValue();
    const int64_t free = heap["free"].integerValue();
    EXPECT_EQ(heap["allocator"].stringValue(), CORVANE_HOST_ALLOCATOR);
    EXPECT_GT(inUse, 0);
    EXPECT_GE(free, 0);
    EXPECT_GE(held, inUse);
    // The allocator's own bookkeeping may take up to 1 MiB (1 << 20 bytes) beyond what it reports
    // as free. With 10 MiB held, 6 in use and 3.5 free, the difference of 4 is within 4.5.
    EXPECT_LE(held - inUse, free + (1 << 20)) << "what is held and not in use is what is kept free";
    EXPECT_FALSE(replies[1]["ok"].boolValue());
    EXPECT_EQ(replies[1]["error"].stringValue(), "unexpected \"now\"");
}

TEST_F(MailHostTest, AnswersOnAPrivateSocketAndWritesMessageFilesBesideThemselves) {
    installBundle();
    const std::string file = messagePath(2);
    // The attribute and the unusual mode are put on the file before the host starts, so that
    // finding them at the end shows the host carried them over to the file it wrote.
    ASSERT_TRUE(ns::setXattr(file, "com.example.kept", "yes"));
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // A reader that has the file open keeps reading the old bytes: the host writes a new file.
    const std::string oldBytes = ns::readFile(file).value_or("");
    // The descriptor stays with the file that is there now. If the host replaces the file by name,
    // this one keeps the old bytes; if it wrote in place, the read at the end would see the new
    // ones.
    const int oldFile = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(oldFile, 0);

    ASSERT_TRUE(startHost());

    std::vector<ns::Value> replies;
    auto run = mailctl({"set \"subject\" of message 2 to \"Neue Grüße\"", "get \"subject\" of message 2",
                        "set \"read status\" of message 2 to true", "set \"flag colour\" of message 2 to 3",
                        "get \"flag colour\" of message 2", "select \"Work\" 6 8"},
                       &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stdout << run.stderr << hostErrors_;
    ASSERT_EQ(replies.size(), 6u);
    EXPECT_EQ(result(replies[1]).stringValue(), "Neue Grüße");
    EXPECT_EQ(result(replies[4]).integerValue(), 3);
    // Messages 6 and 8 are both in Work, so both end up in the selection.
    EXPECT_EQ(strings(result(replies[5])["selection"]).size(), 2u);

    const std::string socket = mail_ + "/mailhost.sock";
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Access for the owner alone: other users of the machine must not be able to send commands to
    // the host.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A client that goes away in the middle of a command, or of a line, leaves the host running.
    for (const std::string sent : {"get \"subject\" of message 1\n", "get \"subj"}) {
        // A bare socket instead of mailctl, because mailctl would wait for its reply. The first
        // text is a whole command whose reply nobody reads; the second has no newline, so the host
        // is left with half a line when the client closes.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::send(fd, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
        ::close(fd);
    }
    // The same host must still answer after both broken clients, and still know the read status
    // set before them. Its "quit" takes the place of stopHost().
    run = mailctl({"get \"read status\" of message 2", "quit"}, &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    EXPECT_TRUE(result(replies[0]).boolValue());
    // The checks below are about what an ended host leaves behind, so its end has to come first.
    host_->waitUntilExit();
    EXPECT_EQ(host_->terminationStatus(), 0) << hostErrors_;
    EXPECT_FALSE(ns::fileExists(socket));
    EXPECT_FALSE(ns::fileExists(home_.path() + "/Library/Caches/corvane-running-applications/com.apple.mail@" +
                                std::to_string(host_->processIdentifier())))
        << "an ended host is no longer listed as running";

    // The file was replaced, not written in place; its mode and extended attributes went along.
    std::string seen(oldBytes.size() + 16, '\0');
    // The buffer is 16 bytes longer than the old file, so a file that had grown shows up as a
    // difference and is not cut to the same length. A failed read gives -1, which max turns into
    // empty text that cannot equal the old bytes.
    seen.resize(static_cast<size_t>(std::max<ssize_t>(0, ::pread(oldFile, seen.data(), seen.size(), 0))));
    ::close(oldFile);
    EXPECT_EQ(seen, oldBytes);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    EXPECT_EQ(ns::getXattr(file, "com.example.kept").value_or(""), "yes");
    const std::string bytes = ns::readFile(file).value_or("");
    // The new subject has letters outside ASCII, so the header must hold it as a base64 encoded
    // word in UTF-8, and the generated subject must be gone.
    EXPECT_NE(bytes.find("Subject: =?utf-8?B?"), std::string::npos);
    EXPECT_EQ(bytes.find("Subject: " + rowSubject(2)), std::string::npos);
    // A new file written beside the old one needs a name of its own for a while; finding nothing
    // but .emlx files shows that none was left in the folder.
    for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path()))
        EXPECT_EQ(entry.path().extension(), ".emlx") << "left behind: " << entry.path();
    // The index must agree with the file. Read status is bit 0 of flags and the colour is the
    // three bits from 41, so read with colour 3 gives 1 and 3: (3 << 41) >> 41 & 7 is 3. Bit 4 is
    // expected to be set along with them.
    const auto rows = cvtest::sqliteRows(
        envelopeIndex(), "SELECT subject, flags & 1, (flags >> 41) & 7, (flags >> 4) & 1 FROM messages WHERE ROWID = 2",
        SQLITE_OPEN_READONLY);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Neue Grüße", "1", "3", "1"}));
    // The next start reads what was written.
    std::vector<ns::Value> again;
    // A script without "quit": the run ends with its last line, and one line gives one reply.
    runScript({"get \"subject\" of message 2"}, &again);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(result(again[0]).stringValue(), "Neue Grüße");
}

TEST_F(MailHostTest, RefusesToStartWhenOthersCanWriteTheSocketFolder) {
    installBundle();
    // The socket is made in this folder, so if others can write there, they could put something
    // else in its place. The host has to refuse before it creates the socket.
    ASSERT_EQ(::chmod(mail_.c_str(), 0777), 0);
    // No script and no client: this run returns only because the host ends by itself.
    const auto run = ns::Task::run(kBin + "mailhost", {}, options());
    ::chmod(mail_.c_str(), 0755);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_NE(run.stderr.find("writable by other users"), std::string::npos) << run.stderr;
    EXPECT_FALSE(ns::fileExists(mail_ + "/mailhost.sock"));
    // The plug-in makes this folder when it starts, so its absence shows that the folder check
    // comes before the loading of bundles.
    EXPECT_FALSE(ns::fileExists(mail_ + "/Quenbry")) << "nothing was loaded";
}

TEST_F(MailHostTest, VersionGateMovesTheBundleAsideForGoodOnlyOutsideItsRange) {
    struct Case {
        std::string build;
        std::vector<std::string> taken;  // disabled folders that exist already
        std::string movedTo;             // "" when the bundle loads
    };
    // Both sides of both ends: 3099 and 10000 are the first builds outside the range, 3100 and
    // 9999 the last inside it. The second case also has the first two names for the disabled
    // folder taken, so the bundle must go to "Bundles (Disabled 2)" and leave the other two alone.
    const std::vector<Case> cases{{"3099", {}, "Bundles (Disabled)"},
                                  {"10000", {"Bundles (Disabled)", "Bundles (Disabled 1)"}, "Bundles (Disabled 2)"},
                                  {"3100", {}, ""},
                                  {"9999", {}, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE("mail build " + c.build);
        // The cases share one home. Whatever begins with "Bundles", the disabled folders included,
        // has to go, or a folder made by one case would change the name the next one gets and
        // installBundle() would meet an existing copy.
        for (const auto& entry : fs::directory_iterator(mail_))
            if (entry.path().filename().string().rfind("Bundles", 0) == 0) fs::remove_all(entry.path());
        for (const auto& folder : c.taken) fs::create_directories(mail_ + "/" + folder);
        installBundle();
        useMailBuild(c.build);

        std::vector<ns::Value> replies;
        auto run = runScript({"bundles", "quit"}, &replies);
        EXPECT_EQ(run.exitStatus, 0) << run.stderr;
        if (c.movedTo.empty()) {
            ASSERT_EQ(replies.size(), 2u) << run.stderr;
            EXPECT_EQ(result(replies[0])["loaded"].asArray().size(), 1u);
            // Inside the range the bundle just loads; the rest of the loop is about the ones moved
            // aside.
            continue;
        }
        EXPECT_TRUE(replies.empty()) << "the host ended before its commands";
        EXPECT_NE(run.stderr.find("not compatible with Mail version " + c.build), std::string::npos) << run.stderr;
        // No one is there to press a button, so the test reads from the log which answer the alert
        // was given.
        EXPECT_NE(run.stderr.find("answered \"Bummer\""), std::string::npos);
        const std::string moved = mail_ + "/" + c.movedTo + "/Corvane.mailbundle";
        EXPECT_TRUE(ns::fileExists(moved));
        EXPECT_FALSE(ns::fileExists(mail_ + "/Bundles/Corvane.mailbundle"));

        // The move has to last: the second start finds nothing to load, so it raises no alert,
        // runs its script and lists the bundle as disabled at its new path.
        run = runScript({"bundles", "quit"}, &replies);
        ASSERT_EQ(replies.size(), 2u) << run.stderr;
        EXPECT_TRUE(result(replies[0])["loaded"].asArray().empty());
        EXPECT_EQ(strings(result(replies[0])["disabled"]), std::vector<std::string>{moved});
    }
}

TEST_F(MailHostTest, SkipsBrokenOrUnsafeBundlesAndGoesOnStarting) {
    installBundle();
    const std::string bundles = mail_ + "/Bundles/";
    auto write = [](const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << bytes;
    };
    // A valid Info.plist naming the executable Plug. The bundles that share it get past the
    // parsing step, so each is skipped for the one thing that is wrong further on.
    const std::string info =
        R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict><key>CFBundleExecutable</key>)"
        R"(<string>Plug</string></dict></plist>)";
    write(bundles + "NoExecutable.mailbundle/Contents/Info.plist", info);
    // Cut off in the middle of the dictionary, so that parsing it fails.
    write(bundles + "BadPlist.mailbundle/Contents/Info.plist", "<plist><dict><key>");
    write(bundles + "BadImage.mailbundle/Contents/Info.plist", info);
    write(bundles + "BadImage.mailbundle/Contents/MacOS/Plug.so", "not an image");
    write(bundles + "Shared.mailbundle/Contents/Info.plist", info);
    fs::create_directories(bundles + "Shared.mailbundle/Contents/MacOS");
    // A real, loadable image, so that the folder's mode, opened to everyone below, is the one
    // reason left to skip this bundle.
    fs::copy_file(std::string(CORVANE_BINARY_DIR) + "/Corvane.mailbundle/Contents/MacOS/Corvane.so",
                  bundles + "Shared.mailbundle/Contents/MacOS/Plug.so");
    ASSERT_EQ(::chmod((bundles + "Shared.mailbundle/Contents/MacOS").c_str(), 0777), 0);

    std::vector<ns::Value> replies;
    const auto run = runScript({"bundles", "quit"}, &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    ASSERT_EQ(replies.size(), 2u);
    const ns::Value& listing = result(replies[0]);
    // The intact bundle must load although four beside it were skipped.
    ASSERT_EQ(listing["loaded"].asArray().size(), 1u);
    EXPECT_EQ(listing["loaded"].asArray().front()["name"].stringValue(), "Corvane.mailbundle");

    const std::map<std::string, std::string> expected{{"BadImage.mailbundle", "dlopen failed"},
                                                      {"BadPlist.mailbundle", "Info.plist does not parse"},
                                                      {"NoExecutable.mailbundle", "no executable"},
                                                      {"Shared.mailbundle", "writable by other users"}};
    std::map<std::string, std::string> skipped;
    for (const auto& entry : listing["skipped"].asArray())
        skipped[ns::lastPathComponent(entry["path"].stringValue())] = entry["reason"].stringValue();
    // Equal sizes together with the loop below mean that exactly these four were skipped. A name
    // missing from the list reads as an empty reason and fails the search.
    ASSERT_EQ(skipped.size(), expected.size()) << ns::toJSON(listing["skipped"]);
    for (const auto& [name, reason] : expected) {
        EXPECT_NE(skipped[name].find(reason), std::string::npos) << name << ": " << skipped[name];
        const size_t logged = run.stderr.find("skipped bundle " + bundles + name + ": ");
        ASSERT_NE(logged, std::string::npos) << "log line for " << name;
        // Cuts the log down to this bundle's own line, from its "skipped bundle" to the next
        // newline, so a reason logged for another bundle cannot satisfy the check.
        EXPECT_NE(run.stderr.substr(logged, run.stderr.find('\n', logged) - logged).find(reason), std::string::npos);
    }
}

TEST_F(MailHostTest, MalformedCommandsGetAnErrorAndChangeNothing) {
    const std::vector<std::string> malformed{
        "get subject of message 1",                      // property not quoted
        "get \"subject\" of message 999",                // no such message
        "get \"subject\" of message x",                  // not a number
        "get \"subject\" of mailbox 1",                  // wrong noun
        "get \"colour\" of message 1",                   // unknown property
        "get \"subject\" of message 1 and more",         // trailing words
        "set \"read status\" of message 1 to \"yes\"",   // wrong kind
        "set \"flag colour\" of message 1 to 9",         // out of range
        "set \"flag colour\" of message 1 to 2.5",       // not an integer
        "set \"subject\" of message 1 to 5",             // wrong kind
        "set \"subject\" of message 1 to",               // no value
        "set \"subject\" of message 1 to {\"a\":",       // not JSON
        "set \"subject\" of message 1 \"x\"",            // no "to"
        "set \"message id\" of message 1 to \"<x@y>\"",  // read-only
        "set \"subject\" of message 999 to \"x\"",       // no such message
        "select \"Nowhere\" 1",                          // no such mailbox
        "select \"INBOX\" 1 7",                          // 7 is in Work
        "select INBOX 1",                                // mailbox not quoted
        "\"unterminated",                                // no command word
        "get \"sub\\q\" of message 1",                   // bad escape
        "frobnicate",                                    // unknown command
        "log many",                                      // not a number
        "quit now",                                      // trailing words
        std::string(70000, 'x'),                         // too long
    };
    // Everything a command could have changed in the store: all columns of all message rows in a
    // fixed order, then the bytes of each message file. A file that cannot be read counts as "?",
    // so one that disappears changes the state too.
    auto snapshot = [&] {
        std::string state;
        for (const auto& row :
             cvtest::sqliteRows(envelopeIndex(), "SELECT * FROM messages ORDER BY ROWID", SQLITE_OPEN_READONLY))
            for (const auto& column : row) state += column + "|";
        for (const auto& message : messages_) state += ns::readFile(message.path).value_or("?");
        return state;
    };
    // Taken while no host is running, as is the one at the end, so the two compare settled states.
    const std::string before = snapshot();
    std::vector<std::string> script = malformed;
    script.push_back("select \"INBOX\" 1 2");  // the host still answers after them all
    std::vector<ns::Value> replies;
    const auto run = runScript(script, &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    // One reply per line, even for the overlong one. This is what lets replies[i] be read as the
    // answer to malformed[i] below, with one more for the closing select.
    ASSERT_EQ(replies.size(), malformed.size() + 1);
    for (size_t i = 0; i < malformed.size(); ++i) {
        // The message shows the first 60 characters of the command, which keeps the
        // 70000-character line from flooding the output.
        EXPECT_FALSE(replies[i]["ok"].boolValue()) << malformed[i].substr(0, 60);
        EXPECT_FALSE(replies[i]["error"].stringValue().empty()) << malformed[i].substr(0, 60);
    }
    EXPECT_TRUE(replies.back()["ok"].boolValue());
    EXPECT_EQ(snapshot(), before);
}

TEST_F(MailHostTest, WindowCommandsAnswerOnAHostWithNoWindowOpen) {
    installBundle();
    // Both welcome pages seen before, so the host starts with no window.
    std::filesystem::create_directories(home_.file("Library/Preferences"));
    // A preferences file with a single integer in it. Both are written before the start, since the
    // host has to find them there when it decides whether to show a page.
    const auto plist = [](const std::string& key, int value) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>" + key +
               "</key><integer>" + std::to_string(value) + "</integer></dict></plist>\n";
    };
    std::ofstream(home_.file("Library/Preferences/quenbry.Corvane.plist")) << plist("seenWelcomeVersion", 5);
    std::ofstream(home_.file("Library/Preferences/pellmar.pluginSuite.plist")) << plist("MojaveWelcomeVersion", 3446);
    const std::string png = home_.file("viewer.png");
    const std::vector<std::string> refused{
        "snapshot \"Viewer\" " + png,  // no such window
        "click \"Viewer\" \"OK\"",     // no such window
        "key returnn",                 // unknown key
        "key return",                  // no key window to take it
        "type \"x\"",                  // no key window to take it
    };
    // After idle: the new tag database's first reading, with its progress window, has ended.
    std::vector<std::string> script{"idle", "windows"};
    script.insert(script.end(), refused.begin(), refused.end());
    std::vector<ns::Value> replies;
    const auto run = runScript(script, &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    ASSERT_EQ(replies.size(), script.size()) << run.stdout;
    ASSERT_TRUE(replies[1]["ok"].boolValue()) << run.stdout;
    EXPECT_TRUE(result(replies[1]).isArray());
    EXPECT_TRUE(result(replies[1]).asArray().empty()) << run.stdout;
    // Offset by 2 for the replies to "idle" and "windows", which come first in the script.
    for (size_t i = 0; i < refused.size(); ++i) EXPECT_FALSE(replies[i + 2]["ok"].boolValue()) << refused[i];
    // A refused snapshot must not leave an empty or partial image behind.
    EXPECT_FALSE(ns::fileExists(png));
}

TEST_F(MailHostTest, TheBundlesTermsJoinTheHostsScriptingRegistry) {
    installBundle();
    std::vector<ns::Value> replies;
    const auto run = runScript({"get \"Corvane Keywords\" of message 1", "get \"corvane priority\" of message 1",
                                "do \"clear due date\" message 1", "get \"corvane colour\" of message 1",
                                "do \"clear everything\" message 1", "quit"},
                               &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    ASSERT_EQ(replies.size(), 6u) << run.stdout;
    // The plug-in's terms and commands are known to the host (whether the message serves them is
    // the message hooks' part); terms it did not add are not.
    for (size_t i = 0; i < 3; ++i) {
        // Any error is accepted here except one that calls the term unknown; on success the text
        // is empty and passes as well.
        const std::string error = replies[i]["error"].stringValue();
        EXPECT_EQ(error.find("unknown"), std::string::npos) << i << ": " << error;
    }
    // Only the beginning is compared, since the list of known properties follows it and grows with
    // each term that is added.
    EXPECT_EQ(replies[3]["error"].stringValue().rfind("unknown property \"corvane colour\" of message; known: ", 0), 0u)
        << replies[3]["error"].stringValue();
    EXPECT_EQ(replies[4]["error"].stringValue(), "unknown command \"clear everything\"");
}

// Tags set and cleared by script end up in the plug-in's database, at the newest host and at one
// whose mail folder and scripting suite are older; refused values leave everything as it was.
TEST_F(MailHostTest, ScriptedTagChangesReachTheTagDatabase) {
    struct System {
        std::string version;
        std::string mailFolder;
    };
    // Each system has its own mail folder name, and the store has to be generated under the one
    // that the given version uses.
    for (const System& system : {System{"10.13.6", "V5"}, System{"10.9.5", "V2"}}) {
        SCOPED_TRACE("macOS " + system.version);
        // Empties the home for each system: the store made by SetUp, the database of the previous
        // round and the emulated system with it. It has to come before useSystemVersion(), which
        // puts its tree in this same home.
        for (const auto& entry : fs::directory_iterator(home_.path())) fs::remove_all(entry.path());
        emlxgen::Options generate;
        // Filled in by hand because mailStoreOptions() always generates under V5.
        generate.outputFolder = mail_ + "/" + system.mailFolder;
        generate.mailboxes = {"INBOX", "Work"};
        generate.messagesPerMailbox = 5;
        generate.seed = 16;
        generate.envelopeIndex = true;
        // Assigned again so that rowSubject() gives the subjects of this round's store.
        messages_ = emlxgen::generate(generate);
        installBundle();
        useSystemVersion(system.version);
        const std::string database = mail_ + "/Quenbry/Corvane5Data.db";
        // All the database holds on message 3, each row marked with its table: for instance
        // "tagdata: ...", "Keywords: Home", "Keywords: Work", "DueDates: ...". The order of tables
        // is fixed, so the tagdata row, if there is one, is at the front, and two results can be
        // compared as a whole.
        auto tagRows = [&] {
            std::vector<std::string> rows;
            for (const auto& [table, sql] : std::vector<std::pair<std::string, std::string>>{
                     {"tagdata", "SELECT coalesce(tags, '') FROM tagdata WHERE libraryID = 3"},
                     {"Keywords", "SELECT keyword FROM Keywords WHERE LibraryID = 3 ORDER BY keyword"},
                     {"DueDates", "SELECT date FROM DueDates WHERE LibraryID = 3"}})
                for (const auto& row : cvtest::sqliteRows(database, sql, SQLITE_OPEN_READONLY))
                    rows.push_back(table + ": " + row[0]);
            return rows;
        };
        auto keywordRows = [&] {
            std::vector<std::string> keywords;
            for (const auto& row : tagRows())
                if (row.rfind("Keywords: ", 0) == 0) keywords.push_back(row.substr(10));
            return keywords;
        };
        auto hasRow = [&](const std::string& prefix) {
            const auto rows = tagRows();
            return std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.rfind(prefix, 0) == 0; });
        };
        // One host run with the given lines in the middle. The initialization line comes first, so
        // the reply to the caller's first line is replies[1], not replies[0]. "idle" lets pending
        // saves finish before "quit", since the database is read after the run.
        auto run = [&](std::vector<std::string> lines) {
            lines.insert(lines.begin(), "complete deferred account initialization");
            lines.insert(lines.end(), {"idle", "quit"});
            std::vector<ns::Value> replies;
            const auto result = runScript(lines, &replies);
            EXPECT_EQ(result.exitStatus, 0) << result.stderr;
            EXPECT_EQ(replies.size(), lines.size()) << result.stdout << result.stderr;
            // After a short answer the size check above has already failed the test; filling up
            // with empty values keeps the callers' indexes valid.
            replies.resize(lines.size());
            return replies;
        };

        run({});  // the first start builds the tag database
        ASSERT_TRUE(ns::fileExists(database));

        auto replies = run({"select \"INBOX\" 3", "set \"Corvane Keywords\" of message 3 to [\"Work\",\"Home\"]",
                            "get \"Corvane Keywords\" of message 3", "get \"subject\" of message 3",
                            "set \"corvane due date\" of message 3 to \"2031-05-06 07:08:09 +0000\""});
        for (size_t i = 1; i <= 5; ++i)
            EXPECT_TRUE(replies[i]["ok"].boolValue()) << i << ": " << ns::toJSON(replies[i]);
        // The host gives the keywords in the order they were set, while the database query sorts
        // them: hence Work, Home here and Home, Work two lines below.
        EXPECT_EQ(strings(result(replies[3])), (std::vector<std::string>{"Work", "Home"}));
        EXPECT_EQ(result(replies[4]).stringValue(), rowSubject(3));
        EXPECT_EQ(keywordRows(), (std::vector<std::string>{"Home", "Work"}));
        EXPECT_TRUE(hasRow("DueDates: ")) << ::testing::PrintToString(tagRows());
        // Kept as the state to compare with after the refused commands.
        const auto tagged = tagRows();
        // front() below needs a row, so an empty result has to stop the test here.
        ASSERT_FALSE(tagged.empty());
        EXPECT_NE(tagged.front().find("\"Work\""), std::string::npos) << tagged.front();
        EXPECT_NE(tagged.front().find("\"Home\""), std::string::npos) << tagged.front();

        // Values of the wrong type are refused and change nothing, in the database or in the message.
        const std::vector<std::string> refused{"set \"Corvane Keywords\" of message 3 to 5",
                                               "set \"Corvane Keywords\" of message 3 to \"Work\"",
                                               "set \"corvane due date\" of message 3 to \"next week\"",
                                               "set \"corvane due date\" of message 3 to 20310506"};
        std::vector<std::string> script = refused;
        script.push_back("get \"Corvane Keywords\" of message 3");
        replies = run(script);
        for (size_t i = 0; i < refused.size(); ++i) {
            EXPECT_FALSE(replies[i + 1]["ok"].boolValue()) << refused[i];
            EXPECT_FALSE(replies[i + 1]["error"].stringValue().empty()) << refused[i];
        }
        // Index 5: the initialization is 0, the four refused lines are 1 to 4 and the get comes
        // after them.
        EXPECT_EQ(strings(result(replies[refused.size() + 1])), (std::vector<std::string>{"Work", "Home"}));
        EXPECT_EQ(tagRows(), tagged);

        replies = run({"do \"clear due date\" message 3"});
        EXPECT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
        EXPECT_FALSE(hasRow("DueDates: ")) << ::testing::PrintToString(tagRows());
        // Clearing the date must leave the keywords alone, so this would catch a command that
        // clears too much.
        EXPECT_EQ(keywordRows(), (std::vector<std::string>{"Home", "Work"}));

        replies = run({"do \"clear all tags\" message 3", "get \"Corvane Keywords\" of message 3",
                       "get \"subject\" of message 3"});
        EXPECT_TRUE(replies[1]["ok"].boolValue()) << ns::toJSON(replies[1]);
        EXPECT_TRUE(result(replies[2]).asArray().empty()) << ns::toJSON(replies[2]);
        // The tags are gone but the message's own data is not.
        EXPECT_EQ(result(replies[3]).stringValue(), rowSubject(3));
        EXPECT_TRUE(keywordRows().empty());
        EXPECT_FALSE(hasRow("DueDates: "));
    }
}

// Tags set through the scripting channel reach the message's file once the host is idle: the
// trailing property list under "corvane", the header block as the tag header family; clearing all
// tags leaves an empty "corvane" and no family headers.
TEST_F(MailHostTest, TagChangesReachTheMessageFile) {
    installBundle();
    std::vector<ns::Value> replies;
    // "idle" stands between the set and "quit" because the file is updated after the command has
    // been answered; the test reads the file once the run is over.
    auto run = runScript({"set \"Corvane Keywords\" of message 7 to [\"Work\",\"Home\"]", "idle", "quit"}, &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    ASSERT_EQ(replies.size(), 3u) << run.stdout;
    ASSERT_TRUE(replies[0]["ok"].boolValue()) << run.stdout;
    auto [headers, plist] = messageFileParts(messagePath(7));
    ASSERT_TRUE(plist.count("corvane")) << headers;
    const std::string tags = ns::Value(plist.at("corvane")).description();
    EXPECT_NE(tags.find("Work"), std::string::npos) << tags;
    EXPECT_NE(tags.find("Home"), std::string::npos) << tags;
    // The leading newline ties the name to the start of a header line, so the same text inside
    // another header's value does not count.
    EXPECT_NE(headers.find("\nX-Corvane-TimeStamp: "), std::string::npos) << headers;
    EXPECT_NE(headers.find("\nX-Corvane-Version: 4\n"), std::string::npos) << headers;
    // The colon right after the name matters: without it, the time stamp and version headers would
    // match as well.
    EXPECT_NE(headers.find("\nX-Corvane: "), std::string::npos) << headers;

    // A second host run, so the clear works on tags read back from disk and not on ones still in
    // memory.
    run = runScript({"do \"clear all tags\" message 7", "idle", "quit"}, &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    std::tie(headers, plist) = messageFileParts(messagePath(7));
    ASSERT_TRUE(plist.count("corvane"));
    // Present but empty: the entry itself has to stay, so a missing key is a failure and not the
    // same as an empty dictionary.
    EXPECT_EQ(plist.at("corvane").asDictionary(), ns::Dictionary{});
    // Searched without a colon this time, so that it covers every header whose name begins this
    // way.
    EXPECT_EQ(headers.find("\nX-Corvane"), std::string::npos) << headers;
}

// The attributes of a message file follow every tag change, whatever the order in which the
// plug-in's attribute updates and the whole-file replacements of the plug-in's writer and of the host
// meet: after each idle a set's attributes are there and a clear's removals stay removed.
TEST_F(MailHostTest, FileAttributesFollowEverySetAndClear) {
    installBundle();
    // One host for all rounds. A fresh start for each would let the updates settle and hide the
    // order in which they meet.
    ASSERT_TRUE(startHost());
    const std::string file = messagePath(7);
    const std::vector<std::string> names{"kMDItemKeywords", "kMDItemOMUserTags", "kMDItemProjects"};
    // Goes through the names in their listed order, so the outcome can be compared with the whole
    // list after a set and with an empty one after a clear.
    auto present = [&] {
        std::vector<std::string> found;
        for (const auto& name : names)
            if (ns::getXattr(file, "com.apple.metadata:" + name)) found.push_back(name);
        return found;
    };
    // Many rounds, because which update comes first can differ from one to the next. The loop ends
    // at the first failing round, whose number is in the message.
    for (int round = 0; round < 50 && !HasFailure(); ++round) {
        std::vector<ns::Value> replies;
        // Both sets are followed by an "idle" of their own, so the second starts from a file the
        // first has finished with.
        auto run = mailctl({"set \"Corvane Keywords\" of message 7 to [\"Work\",\"Home\"]", "idle",
                            "set \"Corvane Project\" of message 7 to \"Garden\"", "idle"},
                           &replies);
        ASSERT_EQ(replies.size(), 4u) << run.stdout << run.stderr << hostErrors_;
        for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        EXPECT_EQ(present(), names) << "round " << round << " after the set";
        run = mailctl({"do \"clear all tags\" message 7", "idle"}, &replies);
        ASSERT_EQ(replies.size(), 2u) << run.stdout << run.stderr << hostErrors_;
        for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        EXPECT_EQ(present(), std::vector<std::string>{}) << "round " << round << " after the clear";
    }
    stopHost();
}

// Two sets sent back to back, with no idle between, leave the file at the record's latest state:
// the header family, the property list's "corvane" entry and the attributes all carry the second
// set's project, whichever update step the second set met.
TEST_F(MailHostTest, BackToBackSetsLeaveTheFileAtTheLatestTags) {
    installBundle();
    ASSERT_TRUE(startHost());
    const std::string file = messagePath(7);
    for (int round = 0; round < 30 && !HasFailure(); ++round) {
        // A different name in each round, so a file still holding the previous round's project
        // fails: in round 3, "Garden2" does not contain "Garden3".
        const std::string project = "Garden" + std::to_string(round);
        std::vector<ns::Value> replies;
        // The one "idle" comes after both sets, so the second can arrive while the file is still
        // being updated for the first.
        auto run = mailctl({"set \"Corvane Keywords\" of message 7 to [\"Work\",\"K" + std::to_string(round) + "\"]",
                            "set \"Corvane Project\" of message 7 to \"" + project + "\"", "idle"},
                           &replies);
        ASSERT_EQ(replies.size(), 3u) << run.stdout << run.stderr << hostErrors_;
        for (const auto& reply : replies) ASSERT_TRUE(reply["ok"].boolValue()) << ns::toJSON(reply);
        const auto [headers, plist] = messageFileParts(file);
        ASSERT_TRUE(plist.count("corvane")) << headers;
        const std::string tags = ns::Value(plist.at("corvane")).description();
        EXPECT_NE(tags.find(project), std::string::npos) << "round " << round << ": " << tags;
        const size_t family = headers.find("\nX-Corvane: ");
        ASSERT_NE(family, std::string::npos) << headers;
        // The search starts at the family's own header, so a project name in a header before it
        // does not count.
        EXPECT_NE(headers.find(project, family), std::string::npos) << "round " << round << ": " << headers;
        // Checks presence alone; the project's text is compared in the property list and the
        // headers above.
        EXPECT_TRUE(ns::getXattr(file, "com.apple.metadata:kMDItemProjects").has_value()) << "round " << round;
    }
    stopHost();
}

}  // namespace

// A tagged message removed through the host's library loses its row, its file and its tag row.
TEST_F(MailHostTest, RemovingATaggedMessageTakesItsTagRowWithIt) {
    installBundle();
    // The first start makes the tag database; from the second it is in use.
    ASSERT_EQ(runScript({"quit"}).exitStatus, 0);
    const std::string tags = mail_ + "/Quenbry/Corvane5Data.db";
    // Asks the sqlite3 program for message 7's row: the output is "7\n" when there is one and
    // empty when there is none, the two texts that waitForTagRows() is given.
    auto tagRows = [&] {
        auto run =
            ns::Task::run("/usr/bin/sqlite3", {tags, "SELECT LibraryID FROM tagdata WHERE LibraryID = 7"}, options());
        EXPECT_EQ(run.exitStatus, 0) << run.stderr;
        return run.stdout;
    };
    // Tag saves wait for the save queue's turn on the host's run loop: let the host turn until the
    // row is as expected (bounded, so a fault fails instead of hanging).
    auto waitForTagRows = [&](const std::string& expected) {
        // At most 300 turns with a pause of 100 ms, so about 30 seconds of pauses plus the time
        // the commands take. Each turn sends an "idle" to make the host work through its queue.
        for (int turn = 0; turn < 300 && tagRows() != expected; ++turn) {
            mailctl({"idle"});
            ::usleep(100 * 1000);
        }
        // Reads once more, so that after running out of turns the caller compares and prints what
        // is really there.
        return tagRows();
    };
    ASSERT_TRUE(startHost());

    std::vector<ns::Value> replies;
    auto run = mailctl({"set \"Corvane Project\" of message 7 to \"Garden\""}, &replies);
    ASSERT_EQ(run.exitStatus, 0) << run.stdout << run.stderr << hostErrors_;
    // The row has to exist before the removal; otherwise finding none afterwards would prove
    // nothing.
    ASSERT_EQ(waitForTagRows("7\n"), "7\n") << hostErrors_;
    const std::string file = messagePath(7);
    ASSERT_TRUE(ns::fileExists(file));

    // The last command names a message that exists and one that does not. It must fail as a whole,
    // so message 6 still has its file afterwards.
    run = mailctl({"remove message 7", "get \"subject\" of message 7", "remove message 6 99"}, &replies);
    ASSERT_EQ(replies.size(), 3u) << run.stdout << run.stderr;
    EXPECT_TRUE(replies[0]["ok"].boolValue()) << run.stdout;
    // The result is the number of messages removed.
    EXPECT_EQ(result(replies[0]).integerValue(), 1);
    EXPECT_FALSE(replies[1]["ok"].boolValue());
    EXPECT_FALSE(replies[2]["ok"].boolValue());  // an unknown id removes nothing
    EXPECT_FALSE(ns::fileExists(file));
    EXPECT_TRUE(ns::fileExists(messagePath(6)));
    EXPECT_TRUE(cvtest::sqliteRows(envelopeIndex(), "SELECT ROWID FROM messages WHERE ROWID = 7", SQLITE_OPEN_READONLY)
                    .empty());
    // The tag row goes later than the message's own row and file, through the host's run loop, so
    // it is waited for where the others are checked at once.
    EXPECT_EQ(waitForTagRows(""), "") << hostErrors_;
    stopHost();
}
