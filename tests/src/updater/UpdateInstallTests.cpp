#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/softwareupdate/Package.h"
#include "src/updater/UpdateInstall.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;

namespace {

class UpdateInstallTest : public ::testing::Test {
protected:
    void SetUp() override { CVServices::resetAllForTesting(); }
    void TearDown() override { CVServices::resetAllForTesting(); }

    // A bundle folder with an identifier and a build, at a path below the home.
    std::string bundle(const std::string& relative, const std::string& identifier = "quenbry.Corvane",
                       const std::string& build = "100") {
        const std::string path = home_.file(relative);
        fs::create_directories(path + "/Contents");
        std::ofstream(path + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
               "<string>"
            << identifier << "</string><key>CFBundleVersion</key><string>" << build << "</string></dict></plist>";
        return path;
    }
    void file(const std::string& relative) {
        fs::create_directories(fs::path(home_.file(relative)).parent_path());
        std::ofstream(home_.file(relative)) << "x";
    }
    static std::string build(const std::string& path) {
        std::ifstream in(path + "/Contents/Info.plist");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const size_t at = text.find("<key>CFBundleVersion</key><string>");
        return at == std::string::npos ? "" : text.substr(at + 34, text.find('<', at + 34) - at - 34);
    }

    cvtest::TestHome home_{"cv-update-"};
};

TEST_F(UpdateInstallTest, TheDownloadIsSearchedForTheTargetsUpdate) {
    const std::string target = bundle("Installed/Corvane.mailbundle");
    struct Case {
        const char* name;
        std::vector<std::string> files;    // made in the download folder
        std::vector<std::string> bundles;  // bundles (target's identifier unless "other:" prefixed)
        std::string expected;              // relative to the download; "" = nothing
        bool package;
    };
    const std::vector<Case> cases{
        {"name at depth", {"a/notes.txt"}, {"a/b/Corvane.mailbundle"}, "a/b/Corvane.mailbundle", false},
        {"host name with the extension", {}, {"Mail.mailbundle"}, "Mail.mailbundle", false},
        {"the target's package", {"Other.pkg", "Corvane.pkg"}, {}, "Corvane.pkg", true},
        {"another package as the fallback", {"x/Other.pkg"}, {}, "x/Other.pkg", true},
        {"the last package met", {"a/First.pkg", "b/Second.mpkg"}, {}, "b/Second.mpkg", true},
        {"identifier", {}, {"other:Elsewhere.mailbundle", "Renamed.mailbundle"}, "Renamed.mailbundle", false},
        {"empty", {}, {}, "", false},
        {"hidden entries passed over", {"._Corvane.pkg"}, {".expanded/Corvane.mailbundle"}, "", false},
    };
    for (const auto& c : cases) {
        const std::string download = home_.file(std::string("download-") + std::to_string(&c - cases.data()));
        fs::create_directories(download);
        for (const auto& f : c.files) file(fs::relative(download + "/" + f, home_.path()).string());
        for (std::string b : c.bundles) {
            const bool other = b.rfind("other:", 0) == 0;
            if (other) b = b.substr(6);
            bundle(fs::relative(download + "/" + b, home_.path()).string(),
                   other ? "com.example.other" : "quenbry.Corvane");
        }
        auto found = CVFindUpdateInFolder(download, target, "Mail");
        if (c.expected.empty()) {
            EXPECT_FALSE(found) << c.name;
            continue;
        }
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->path, download + "/" + c.expected) << c.name;
        EXPECT_EQ(found->isPackage, c.package) << c.name;
    }

    ns::Error error;
    EXPECT_FALSE(CVInstallSourceInFolder(home_.file("download-6"), target, "Mail", &error));
    EXPECT_EQ(error.code, kCVUpdateMissingUpdate);
    EXPECT_EQ(error.message, "Couldn't find an appropriate update in the downloaded package.");
    EXPECT_EQ(CVInstallSourceInFolder(home_.file("download-0"), target, "Mail"),
              home_.file("download-0/a/b/Corvane.mailbundle"));
    // A package that is no package names why, and leaves no expansion behind.
    EXPECT_FALSE(CVInstallSourceInFolder(home_.file("download-2"), target, "Mail", &error));
    EXPECT_EQ(error.code, kCVUpdateMissingUpdate);
    EXPECT_EQ(error.message.rfind("Couldn't expand the package Corvane.pkg: ", 0), 0u) << error.message;
    EXPECT_EQ(ns::contentsOfDirectory(home_.file("download-2")),
              (std::vector<std::string>{"Corvane.pkg", "Other.pkg"}));
}

TEST_F(UpdateInstallTest, TheUpdateIsCheckedBeforeTheHostIsAskedToQuit) {
    struct Case {
        const char* installed;
        const char* offered;
        bool packaged;
        const char* identifier;
        bool taken;
    };
    const std::vector<Case> cases{
        {"6.0b100", "6.0b101", false, "quenbry.Corvane", true},
        {"6.0b101", "6.0b100", false, "quenbry.Corvane", false},
        {"6.0", "6.0.1", false, "quenbry.Corvane", true},
        {"6.0b100", "6.0b100", false, "quenbry.Corvane", false},
        {"6.0b100", "6.0b101", true, "quenbry.Corvane", true},
        {"6.0b101", "6.0b100", true, "quenbry.Corvane", false},
        {"6.0b100", "6.0b101", false, "com.example.other", false},
    };
    for (const auto& c : cases) {
        const std::string n = std::to_string(&c - cases.data());
        const std::string target = bundle("Installed-" + n + "/Corvane.mailbundle", "quenbry.Corvane", c.installed);
        const std::string staged = bundle("stage-" + n + "/Corvane.mailbundle", c.identifier, c.offered);
        const std::string download = home_.file("download-" + n);
        fs::create_directories(download);
        if (c.packaged)
            ASSERT_TRUE(softwareupdate::createPackage(staged, download + "/Corvane.pkg"));
        else
            fs::rename(staged, download + "/Corvane.mailbundle");
        std::string why;
        auto source = CVCheckedUpdateInFolder(download, target, "Mail", &why);
        EXPECT_EQ(source.has_value(), c.taken) << c.installed << " -> " << c.offered << ": " << why;
        if (source) {
            EXPECT_EQ(build(*source), c.offered);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

// Installed, the bundle stands alone in the plug-in folder: its links are resolved as they will be
// there, through the links on their way, and one that leads out of the bundle refuses the update.
TEST_F(UpdateInstallTest, EveryLinkOfTheBundleMustResolveInsideIt) {
    const std::string target = bundle("Installed/Corvane.mailbundle");
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // path in the bundle, text
        std::string leaving;                                     // "" = taken
    };
    const std::vector<Case> cases{
        {"links that stay inside", {{"Contents/Code", "MacOS"}, {"Contents/Up", "Code/.."}}, ""},
        {"a link to the download around it", {{"Contents/s", "../.."}}, "Contents/s"},
        {"a link leading out through another", {{"Contents/t", ".."}, {"Contents/L", "t/.."}}, "Contents/L"},
        {"an absolute link", {{"Contents/etc", "/etc"}}, "Contents/etc"},
    };
    for (const auto& c : cases) {
        const std::string download = home_.file("download-" + std::to_string(&c - cases.data()));
        const std::string offered = bundle(fs::relative(download + "/Corvane.mailbundle", home_.path()).string());
        fs::create_directories(offered + "/Contents/MacOS");
        for (const auto& [path, text] : c.links) fs::create_symlink(text, offered + "/" + path);
        ns::Error error;
        auto source = CVInstallSourceInFolder(download, target, "Mail", &error);
        if (c.leaving.empty()) {
            EXPECT_EQ(source, offered) << c.name << ": " << error.message;
            continue;
        }
        EXPECT_FALSE(source) << c.name;
        EXPECT_EQ(error.code, kCVUpdateMissingUpdate) << c.name;
        EXPECT_EQ(error.message, "The bundle Corvane.mailbundle holds a link leading out: " + c.leaving) << c.name;
    }
}

TEST_F(UpdateInstallTest, TheNewVersionTakesThePlaceOfTheOldOneOrTheOldOneStays) {
    const std::string old = bundle("Bundles/Corvane.mailbundle", "quenbry.Corvane", "100");
    const std::string fresh = bundle("download/Corvane.mailbundle", "quenbry.Corvane", "101");
    ASSERT_TRUE(CVUPcopyPath(fresh, old, "Corvane.mailbundle.old"));
    EXPECT_EQ(build(old), "101");
    EXPECT_EQ(build(home_.file("download/Corvane.mailbundle.old")), "100") << "the backup stays in the download";

    // A copy that fails (as on a folder that is not writable) puts the old version back.
    const std::string next = bundle("download2/Corvane.mailbundle", "quenbry.Corvane", "102");
    CVUpdaterServicesSlot().update([](CVUpdaterServices& s) {
        s.copyItem = [](const std::string& from, const std::string& to, ns::Error* error) {
            fs::create_directories(to);  // a partial copy
            return ns::setError(error, ns::kPOSIXErrorDomain, EACCES, "Permission denied");
        };
    });
    ns::Error error;
    EXPECT_FALSE(CVUPcopyPath(next, old, "Corvane.mailbundle.old", &error));
    EXPECT_EQ(error.domain, kCVUpdateErrorDomain);
    EXPECT_EQ(error.code, kCVUpdateFileCopyFailure);
    EXPECT_EQ(error.message, "Couldn't copy " + next + " to " + old + ".");
    EXPECT_EQ(build(old), "101") << "the installed version is back under its name";
    EXPECT_FALSE(fs::exists(home_.file("download2/Corvane.mailbundle.old")));

    EXPECT_FALSE(CVUPcopyPath(next, home_.file("Bundles/Missing.mailbundle"), "x", &error));
    EXPECT_EQ(error.message, "Couldn't copy " + next + " over " + home_.file("Bundles/Missing.mailbundle") +
                                 " because there is no file at " + home_.file("Bundles/Missing.mailbundle") + ".");
}

// A folder the user cannot write goes to the authenticated copy; without polkit that is refused
// with the reason, and the installed version stays as it was.
TEST_F(UpdateInstallTest, AFolderTheUserCannotWriteTakesTheAuthenticatedCopy) {
    const std::string old = bundle("Bundles/Corvane.mailbundle", "quenbry.Corvane", "100");
    const std::string fresh = bundle("download/Corvane.mailbundle", "quenbry.Corvane", "101");
    const std::string bundles = home_.file("Bundles");
    CVUpdaterServicesSlot().update([&](CVUpdaterServices& s) {
        s.isWritable = [bundles](const std::string& path) { return path != bundles; };
        s.copierPath = std::string(CORVANE_BINARY_DIR) + "/bin/cv-authenticated-copy";
        s.pkexecPath = home_.file("no-pkexec");
    });
    ns::Error error;
    EXPECT_FALSE(CVUPcopyPath(fresh, old, "Corvane.mailbundle.old", &error));
    EXPECT_EQ(error.code, kCVUpdateFileCopyFailure);
    EXPECT_NE(error.message.find("polkit is not installed"), std::string::npos) << error.message;
    EXPECT_EQ(build(old), "100");
    EXPECT_FALSE(fs::exists(home_.file("download/Corvane.mailbundle.old"))) << "the old version was not moved";

    // With pkexec (a stand-in that runs what it is given) the copier puts the new version in place.
    struct stat st {};
    if (::stat((std::string(CORVANE_BINARY_DIR) + "/bin").c_str(), &st) != 0 || st.st_uid != 0)
        GTEST_SKIP() << "the built copier is not one only root can change";
    const std::string pkexec = home_.file("pkexec");
    std::ofstream(pkexec) << "#!/bin/sh\nexec \"$@\"\n";
    fs::permissions(pkexec, fs::perms::owner_all);
    CVUpdaterServicesSlot().update([&](CVUpdaterServices& s) { s.pkexecPath = pkexec; });
    EXPECT_TRUE(CVUPcopyPath(fresh, old, "Corvane.mailbundle.old", &error)) << error.message;
    EXPECT_EQ(build(old), "101");
}

TEST(UpdateAlertSizeTest, TheFirstSizeCommentOfTheNotesElseTheDefault) {
    struct Case {
        const char* notes;
        std::pair<double, double> size;
    };
    for (const auto& c : std::vector<Case>{{"<p>New</p><!--{640,480}--><!--{1,1}-->", {640, 480}},
                                           {"<p>no comment</p>", {800, 600}},
                                           {"<!--{640, 480}-->", {800, 600}},
                                           {"<!--{9999999999,1}-->", {800, 600}}})
        EXPECT_EQ(CVUpdateAlertSize(c.notes), c.size) << c.notes;
}

}  // namespace
