/*
 * Checks the replacement of an installed bundle by a newer one through a separate copier program.
 * Some tests run the copier directly and read its exit status and messages; others call
 * authenticatedCopy, which launches it through pkexec, here a shell script that records its
 * arguments. Each test starts with an installed bundle at 6.0b100 and a downloaded one at 6.0b101,
 * so the version at the destination tells whether the copy took place. Refusals are also held
 * against a listing of the whole home folder. The tests that act for another user need root,
 * because they change the ownership of files.
 */
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/foundation/Task.h"
#include "platform/softwareupdate/AuthenticatedCopy.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;

namespace {

const std::string kCopier = std::string(CORVANE_BINARY_DIR) + "/bin/cv-authenticated-copy";

class AuthenticatedCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        installed_ = bundle("Bundles/Corvane.mailbundle", "quenbry.Corvane", "6.0b100");
        fresh_ = bundle("download/Corvane.mailbundle", "quenbry.Corvane", "6.0b101");
    }
    // Makes the smallest folder these tests treat as a bundle, a Contents/Info.plist with
    // identifier and version, and returns its absolute path.
    std::string bundle(const std::string& relative, const std::string& identifier, const std::string& version) {
        fs::create_directories(home_.file(relative + "/Contents"));
        std::ofstream(home_.file(relative + "/Contents/Info.plist"))
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
               "<string>"
            << identifier << "</string><key>CFBundleVersion</key><string>" << version << "</string></dict></plist>";
        return home_.file(relative);
    }
    // Tells apart only the two versions the fixture writes: text without 6.0b101 counts as
    // 6.0b100. A third version would need its own branch here.
    std::string versionAt(const std::string& path) const {
        std::ifstream in(path + "/Contents/Info.plist");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        return text.find("6.0b101") != std::string::npos ? "6.0b101" : "6.0b100";
    }
    // Every path below the home with its kind, for "nothing changed".
    std::vector<std::string> everything() const {
        // The link test comes first because is_directory follows links and would mark a link to a
        // folder as a folder. The listing holds names and kinds but no contents, which is why the
        // tests check the version beside it.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(home_.path()))
            out.push_back(e.path().string() + (e.is_symlink() ? "@" : e.is_directory() ? "/" : ""));
        std::sort(out.begin(), out.end());
        return out;
    }
    // A stand-in for pkexec: notes its arguments, then runs them as they are.
    std::string fakePkexec() const {
        // The script writes one argument per line and then replaces itself with the command they
        // form, so the copier's exit status comes back as its own.
        const std::string path = home_.file("pkexec");
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << home_.file("pkexec-args")
                            << "'\nexec \"$@\"\n";
        // A newly written file is not executable; without this the script could not be started.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }

    // This process's environment, with pkexec's word for the user who asked.
    static ns::TaskOptions forUser(uid_t user) {
        ns::TaskOptions options;
        options.env.emplace();
        // Copies each NAME=value pair, and sets PKEXEC_UID only afterwards so that it wins over an
        // inherited one.
        for (char** variable = environ; *variable; ++variable) {
            const std::string text = *variable;
            // Splits at the first "=", so a value may contain more of them: "A=b=c" gives the name
            // A and the value "b=c".
            if (const size_t equals = text.find('='); equals != std::string::npos)
                (*options.env)[text.substr(0, equals)] = text.substr(equals + 1);
        }
        (*options.env)["PKEXEC_UID"] = std::to_string(user);
        return options;
    }
    // lchown changes a link itself and not what it points to. The path is handled on its own first
    // because the iterator lists only what lies below it.
    static void chownAll(const std::string& path, uid_t user) {
        ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path;
        for (const auto& e : fs::recursive_directory_iterator(path))
            ASSERT_EQ(::lchown(e.path().c_str(), user, user), 0) << e.path();
    }

    cvtest::TestHome home_{"cv-authcopy-"};
    std::string installed_;
    std::string fresh_;
};

TEST_F(AuthenticatedCopyTest, TheCopierChecksBothPathsBeforeItWritesAnything) {
    // These extra folders and the link must exist before the listing is taken, or they would count
    // as changes.
    bundle("download/Other.mailbundle", "com.example.other", "6.0b101");
    fs::create_directories(home_.file("Bundles/NotABundle/Contents"));
    fs::create_symlink(home_.file("download"), home_.file("LinkToDownload"));
    const std::string& to = installed_;
    // Several of these paths lead to the very bundle that is accepted further down, such as
    // "download/../download" or the way through the link. They are refused for how they are
    // written or reached, not for what they hold.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
        {"no arguments", {}},
        {"one argument", {fresh_}},
        {"three arguments", {fresh_, to, to}},
        {"a relative path", {"download/Corvane.mailbundle", to}},
        {"a .. step", {home_.file("download/../download/Corvane.mailbundle"), to}},
        {"an empty step", {home_.file("download//Corvane.mailbundle"), to}},
        {"a trailing slash", {fresh_, to + "/"}},
        {"a control character", {fresh_ + "\n", to}},
        {"a link on the way", {home_.file("LinkToDownload/Corvane.mailbundle"), to}},
        {"another bundle", {home_.file("download/Other.mailbundle"), to}},
        {"not a mail bundle", {fresh_, home_.file("Bundles/NotABundle")}},
        {"no old version", {fresh_, home_.file("Bundles/Missing.mailbundle")}},
        {"one inside the other", {to + "/Contents", to}},
    };
    const auto before = everything();
    for (const auto& [name, arguments] : cases) {
        auto run = ns::Task::run(kCopier, arguments);
        // Status 2 is the copier's answer to a refusal, distinct from the 0 of a finished copy.
        EXPECT_EQ(run.exitStatus, 2) << name << "\n" << run.stderr;
        EXPECT_FALSE(run.stderr.empty()) << name;
        EXPECT_EQ(everything(), before) << name << ": nothing written";
    }
    EXPECT_EQ(versionAt(to), "6.0b100");

    // Two good paths on a folder the caller may write: the new version takes the old one's place,
    // and no copy or old version is left beside it.
    auto run = ns::Task::run(kCopier, {fresh_, to});
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    EXPECT_EQ(versionAt(to), "6.0b101");
    EXPECT_EQ(versionAt(fresh_), "6.0b101") << "the source stays";
    // NotABundle comes from the setup above. A temporary copy or a set-aside old version would
    // appear as a further name.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home_.file("Bundles"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Corvane.mailbundle", "NotABundle"}));
}

TEST_F(AuthenticatedCopyTest, WithoutPolkitOrWithACopierOthersCanChangeItIsRefused) {
    const auto before = everything();
    std::string why;
    softwareupdate::AuthenticatedCopyOptions options;
    options.copierPath = kCopier;
    // Nothing is ever created at this path, so it stands for a system without pkexec.
    options.pkexecPath = home_.file("no-pkexec");
    EXPECT_FALSE(softwareupdate::authenticatedCopy(fresh_, installed_, options, &why));
    EXPECT_NE(why.find("polkit is not installed"), std::string::npos) << why;
    EXPECT_EQ(everything(), before);

    // With pkexec now present, the call gets past the first check and the refusal must come from
    // the copier's permissions.
    options.pkexecPath = fakePkexec();
    const std::string loose = home_.file("loose/cv-authenticated-copy");
    fs::create_directories(home_.file("loose"));
    fs::copy_file(kCopier, loose);
    // Gives write permission to group and others, which is what the check has to notice.
    fs::permissions(loose, fs::perms::all);
    options.copierPath = loose;
    EXPECT_FALSE(softwareupdate::authenticatedCopy(fresh_, installed_, options, &why));
    EXPECT_NE(why.find("can be changed by others than root"), std::string::npos) << why;

    // Paths the copier would refuse never reach pkexec.
    options.copierPath = kCopier;
    // The reason asked for is the path's. Where the built copier is not root's own, this holds
    // only if the paths are judged before the copier's permissions.
    EXPECT_FALSE(softwareupdate::authenticatedCopy("download/Corvane.mailbundle", installed_, options, &why));
    EXPECT_NE(why.find("not a plain absolute path"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(home_.file("pkexec-args")));
    EXPECT_EQ(versionAt(installed_), "6.0b100");
}

// pkexec runs the copier as root for the user in PKEXEC_UID: nothing of the source that is not that
// user's may be read for them, and what is theirs keeps its mode, set-id bits aside.
TEST_F(AuthenticatedCopyTest, RunForAUserTheCopierTakesOnlyThatUsersEntries) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the copier's run for another user (PKEXEC_UID) needs root";
    const uid_t user = 65534;  // nobody: a user that is not root, who owns the download
    auto ownedByUser = [user](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), user, user), 0) << path; };
    // Everything in the source has to belong to the user first. Otherwise the cases below would be
    // refused for these entries and not for the one each adds.
    ownedByUser(fresh_);
    ownedByUser(fresh_ + "/Contents");
    ownedByUser(fresh_ + "/Contents/Info.plist");
    const ns::TaskOptions asUser = forUser(user);

    // Each made by root inside the user's source, as a user could bring in a root-only file.
    const std::vector<std::pair<const char*, std::function<std::string()>>> rootsEntries{
        {"a root-only file",
         [&] {
             const std::string path = fresh_ + "/Contents/shadow";
             std::ofstream(path) << "root's secret";
             fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
             return path;
         }},
        {"a root-owned folder",
         [&] {
             fs::create_directory(fresh_ + "/Contents/Private");
             return fresh_ + "/Contents/Private";
         }},
        {"a root-owned link",
         [&] {
             // The target Info.plist belongs to the user and only the link is root's, so ownership
             // has to be judged on the link itself.
             fs::create_symlink("Info.plist", fresh_ + "/Contents/Link");
             return fresh_ + "/Contents/Link";
         }},
    };
    for (const auto& [name, make] : rootsEntries) {
        const std::string path = make();
        const auto before = everything();
        auto run = ns::Task::run(kCopier, {fresh_, installed_}, asUser);
        EXPECT_EQ(run.exitStatus, 2) << name << "\n" << run.stderr;
        EXPECT_NE(run.stderr.find("refused: not the caller's: " + path), std::string::npos) << name << run.stderr;
        EXPECT_EQ(everything(), before) << name << ": nothing written";
        EXPECT_EQ(versionAt(installed_), "6.0b100") << name;
        // Leaves the source clean for the next case. Calling remove on a link deletes the link and
        // not its target.
        fs::remove(path);
    }

    // The user's own entries: each keeps its permission bits, without set-id ones.
    const std::vector<std::pair<std::string, mode_t>> modes{
        {"Contents/private", 0600}, {"Contents/tool", 04755}, {"Contents/MacOS", 0750}};
    for (const auto& [relative, mode] : modes) {
        const std::string path = fresh_ + "/" + relative;
        // The one folder among the modes; the others are files.
        if (relative == "Contents/MacOS")
            fs::create_directory(path);
        else
            std::ofstream(path) << relative;
        // The owner is changed before the mode, because changing the owner of an executable file
        // can clear its set-id bits and 04755 would then never reach the copier.
        ownedByUser(path);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    auto run = ns::Task::run(kCopier, {fresh_, installed_}, asUser);
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    EXPECT_EQ(versionAt(installed_), "6.0b101");
    for (const auto& [relative, mode] : modes) {
        struct stat st {};
        ASSERT_EQ(::lstat((installed_ + "/" + relative).c_str(), &st), 0) << relative;
        // The left side keeps the set-id bits in view, so one that survived would fail the
        // comparison: 04755 must arrive as 0755.
        EXPECT_EQ(st.st_mode & 07777, mode & 0777) << relative;
        // The test runs as root, so the installed bundle was made by root, and the new entries
        // take that owner although their source is the user's.
        EXPECT_EQ(st.st_uid, 0u) << relative << ": the old version's owner";
    }
}

TEST_F(AuthenticatedCopyTest, PkexecRunsTheCopierWithTheTwoPathsAlone) {
    struct stat st {};
    // Both the copier and its folder must be root's and closed to writing by group and others,
    // since whoever can write the folder could swap the file. The same st is filled twice, so the
    // file's values are tested before the second call.
    if (::stat(kCopier.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) ||
        ::stat(fs::path(kCopier).parent_path().c_str(), &st) != 0 || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        GTEST_SKIP() << "the built copier is not one only root can change";
    softwareupdate::AuthenticatedCopyOptions options;
    options.copierPath = kCopier;
    options.pkexecPath = fakePkexec();
    std::string why;
    ASSERT_TRUE(softwareupdate::authenticatedCopy(fresh_, installed_, options, &why)) << why;
    EXPECT_EQ(versionAt(installed_), "6.0b101");
    std::ifstream in(home_.file("pkexec-args"));
    // The first line is the command and the other two its arguments, so an added option or a
    // changed order would show.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}),
              kCopier + "\n" + fresh_ + "\n" + installed_ + "\n");
}

// Run for a user, the copier writes only where that user may act: their own folders and root's (the
// system folders it exists for). Another user's bundle, or one inside another user's folder, is
// refused and named, however the paths check out otherwise.
TEST_F(AuthenticatedCopyTest, RunForAUserTheCopierLeavesOtherUsersBundlesAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "not root: the copier's run for another user (PKEXEC_UID) needs root";
    const uid_t user = 65534, other = 1001;
    // The source is wholly the user's, which leaves the destination as the only ground for a
    // refusal.
    chownAll(fresh_, user);
    // Not created yet: the cases that need this folder make it, and it is removed after each one.
    const std::string theirs = home_.file("theirs");
    const std::vector<std::pair<const char*, std::function<std::string()>>> cases{
        {"another user's bundle in root's folder",
         [&] {
             chownAll(installed_, other);
             return "another user's bundle: " + installed_;
         }},
        {"a bundle in another user's private folder",
         [&] {
             bundle("theirs/Bundles/Corvane.mailbundle", "quenbry.Corvane", "6.0b100");
             chownAll(theirs, other);
             fs::permissions(theirs, fs::perms::owner_all);
             return "another user's folder: " + theirs;
         }},
        {"root's folder inside another user's folder",
         [&] {
             bundle("theirs/Bundles/Corvane.mailbundle", "quenbry.Corvane", "6.0b100");
             // Only the outermost folder changes hands, while Bundles and the bundle in it stay
             // root's. Looking at the bundle and its parent alone would find nothing, so the
             // folders further up the way must be checked as well.
             EXPECT_EQ(::chown(theirs.c_str(), other, other), 0);
             return "another user's folder: " + theirs;
         }},
    };
    for (const auto& [name, make] : cases) {
        const std::string expected = make();
        // The expected text also selects the destination: "another user's bundle:" contains
        // "bundle:" and means the installed one, while the folder messages mean the bundle under
        // theirs.
        const std::string destination =
            expected.find("bundle:") != std::string::npos ? installed_ : theirs + "/Bundles/Corvane.mailbundle";
        const auto before = everything();
        auto run = ns::Task::run(kCopier, {fresh_, destination}, forUser(user));
        EXPECT_EQ(run.exitStatus, 2) << name << "\n" << run.stderr;
        EXPECT_NE(run.stderr.find("refused: " + expected), std::string::npos) << name << ": " << run.stderr;
        EXPECT_EQ(everything(), before) << name << ": nothing written";
        EXPECT_EQ(versionAt(destination), "6.0b100") << name;
        // The first case never makes this folder, and remove_all accepts a path that does not
        // exist.
        fs::remove_all(theirs);
        // Gives the installed bundle back to root, undoing what the first case changed.
        chownAll(installed_, 0);
    }

    // The user's own folder and bundle take the copy, which stays theirs.
    const std::string own = bundle("own/Bundles/Corvane.mailbundle", "quenbry.Corvane", "6.0b100");
    chownAll(home_.file("own"), user);
    auto run = ns::Task::run(kCopier, {fresh_, own}, forUser(user));
    ASSERT_EQ(run.exitStatus, 0) << run.stderr;
    EXPECT_EQ(versionAt(own), "6.0b101");
    struct stat st {};
    ASSERT_EQ(::stat((own + "/Contents/Info.plist").c_str(), &st), 0);
    // The copier runs as root here, so without a change of owner the new files would be root's.
    // They follow the old bundle's owner, as in the root-owned case earlier.
    EXPECT_EQ(st.st_uid, user);
}

}  // namespace
