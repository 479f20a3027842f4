/*
 * Writes small archives and packages with libarchive, good ones and ones with a single thing
 * wrong, and checks how they are unpacked. The archive tests hand them to unpackArchive and
 * compare the folder tree before and after, since a refusal has to leave nothing on disk. The
 * package tests go one layer up: createPackage and expandPackage add a manifest that must agree
 * with the bundle inside. Each test works in its own temporary home, where the target folder must
 * not exist before the call.
 */
#include "corvane/BuildPaths.h"
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/FileReading.h"
#include "platform/softwareupdate/ArchiveUnpack.h"
#include "platform/softwareupdate/Package.h"
#include "tests/support/TestHome.h"

namespace fs = std::filesystem;

namespace {

// The tables below fill this by position, as path, type and contents. Directories, FIFOs and
// devices leave the contents unused.
struct Entry {
    std::string path;
    mode_t type = AE_IFREG;
    std::string contents;  // a link's target for links
};

// Writes the entries as a zip or a gzip'd tar.
void writeArchive(const std::string& path, const std::vector<Entry>& entries, bool zip) {
    // libarchive wants a fixed order: format and filter before opening, each header before its
    // data, and close before free.
    archive* a = archive_write_new();
    if (zip) {
        archive_write_set_format_zip(a);
    } else {
        archive_write_set_format_pax_restricted(a);
        archive_write_add_filter_gzip(a);
    }
    // A failed assertion leaves only this helper, not the test that called it, and needs the
    // helper to return void.
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    // Paths and link targets are written exactly as given, which is how ".." steps and absolute
    // paths get into the archives.
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        // Folders need the execute bit, or nothing could be created or read inside them once
        // unpacked.
        archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.contents.c_str());
        // The size belongs to the header, so it must be set before the header is written. Only
        // regular files have data to follow.
        if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.contents.size()));
        archive_write_header(a, entry);
        if (e.type == AE_IFREG) archive_write_data(a, e.contents.data(), e.contents.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

const std::string kManifest = softwareupdate::kPackageManifestName;

// Sorting is needed because directory iteration has no promised order, and two listings are
// compared as whole vectors. Links are listed but not followed.
std::vector<std::string> everythingUnder(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ArchiveUnpackTest, AGoodBundleUnpacksInBothFormats) {
    cvtest::TestHome home("cv-unpack-");
    for (bool zip : {true, false}) {
        const std::string archive = home.file(zip ? "good.zip" : "good.tar.gz");
        // Up shows why links have to be resolved one by one: Contents/Code leads to
        // Contents/MacOS, and ".." from there is Contents, still within the folder.
        writeArchive(archive,
                     {{"Corvane.mailbundle/", AE_IFDIR, ""},
                      {"Corvane.mailbundle/Contents/Info.plist", AE_IFREG, "<plist/>"},
                      {"Corvane.mailbundle/Contents/MacOS/Corvane.so", AE_IFREG, "binary"},
                      {"Corvane.mailbundle/Contents/Current", AE_IFLNK, "MacOS/Corvane.so"},
                      // Through a link and back up from where it leads: still inside.
                      {"Corvane.mailbundle/Contents/Code", AE_IFLNK, "MacOS"},
                      {"Corvane.mailbundle/Contents/Up", AE_IFLNK, "Code/.."}},
                     zip);
        const std::string into = home.file(zip ? "zip" : "tar");
        std::string why;
        ASSERT_TRUE(softwareupdate::unpackArchive(archive, into, &why)) << why;
        std::ifstream in(into + "/Corvane.mailbundle/Contents/MacOS/Corvane.so");
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "binary");
        // read_symlink gives the stored target text, so this holds only if the link was unpacked
        // as a link with its relative target unchanged.
        EXPECT_EQ(fs::read_symlink(into + "/Corvane.mailbundle/Contents/Current"), "MacOS/Corvane.so");
        // The folder exists after the first call, so the same good archive is now refused.
        EXPECT_FALSE(softwareupdate::unpackArchive(archive, into, &why)) << "only into a new folder";
    }
}

TEST(ArchiveUnpackTest, AnyEntryThatWouldLeaveTheFolderFailsTheWholeArchive) {
    cvtest::TestHome home("cv-unpack-");
    // This good entry comes before the bad one and another is added after it. A refusal therefore
    // has to cover the entries already met as well as those still to come.
    const std::vector<Entry> fine{{"Corvane.mailbundle/Contents/Info.plist", AE_IFREG, "<plist/>"}};
    struct Case {
        const char* name;
        std::vector<Entry> bad;
        // Set for the cases that are tried only as a tar; the loop skips them for zip.
        bool tarOnly;
    };
    // Counting steps shows where each case leads. "Corvane.mailbundle/../../evil" goes one down
    // and two up, ending beside the target folder. A link in the bundle to "../../outside" does
    // the same. For the pair, s leads to the target folder itself, so "s/.." is the folder above
    // it. L comes first in the archive, when s has not been seen yet, so judging each entry as it
    // arrives would miss it.
    const std::vector<Case> cases{
        {"a .. step", {{"Corvane.mailbundle/../../evil", AE_IFREG, "x"}}, false},
        {"an absolute path", {{"/tmp/cv-unpack-evil", AE_IFREG, "x"}}, false},
        {"a link leading out", {{"Corvane.mailbundle/out", AE_IFLNK, "../../outside"}}, false},
        {"an absolute link", {{"Corvane.mailbundle/etc", AE_IFLNK, "/etc"}}, false},
        // Each text alone stays inside; resolved through the first, the second leads out.
        {"a link leading out through another link",
         {{"Corvane.mailbundle/L", AE_IFLNK, "s/.."}, {"Corvane.mailbundle/s", AE_IFLNK, ".."}},
         false},
        {"a FIFO", {{"Corvane.mailbundle/fifo", AE_IFIFO, ""}}, true},
        {"a device", {{"Corvane.mailbundle/dev", AE_IFCHR, ""}}, true},
    };
    for (const auto& c : cases) {
        for (bool zip : {true, false}) {
            if (zip && c.tarOnly) continue;
            auto entries = fine;
            entries.insert(entries.end(), c.bad.begin(), c.bad.end());
            entries.push_back({"Corvane.mailbundle/Contents/after", AE_IFREG, "y"});
            const std::string archive = home.file("bad");
            fs::remove(archive);
            writeArchive(archive, entries, zip);
            const std::string into = home.file("into");
            // Taken after the archive is written, so the archive is in both listings, and before
            // the target exists, so even an empty target folder left behind would show as a
            // difference.
            const auto before = everythingUnder(home.path());
            std::string why;
            EXPECT_FALSE(softwareupdate::unpackArchive(archive, into, &why)) << c.name << (zip ? " zip" : " tar");
            EXPECT_FALSE(why.empty()) << c.name;
            EXPECT_EQ(everythingUnder(home.path()), before) << c.name << ": nothing written anywhere";
        }
    }
    // The absolute path lies outside the temporary home, where the listings do not look, so it
    // needs its own check.
    EXPECT_FALSE(fs::exists("/tmp/cv-unpack-evil"));
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next line reads it. That call also leaves out the reason, which is optional.
    std::ofstream(home.file("noise.zip")) << "not an archive";
    EXPECT_FALSE(softwareupdate::unpackArchive(home.file("noise.zip"), home.file("noise")));
    EXPECT_FALSE(fs::exists(home.file("noise")));
    // A damaged zip whose reading ends without the library giving a reason is refused, with one.
    const std::string damaged =
        std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/readers/update_archive/damaged-without-a-reason.zip";
    std::string why;
    EXPECT_FALSE(softwareupdate::unpackArchive(damaged, home.file("damaged"), &why));
    EXPECT_NE(why.find("damaged archive"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(home.file("damaged")));
}

// Our installer package: written by createPackage, expanded with the archive's entry checks, its
// manifest held against the bundle inside.
TEST(PackageTest, APackageHoldsTheBundleItsManifestNames) {
    cvtest::TestHome home("cv-package-");
    // The identifier and version here are what the manifest must repeat and what expandPackage
    // must report back.
    const std::string info =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
        "<string>quenbry.Corvane</string><key>CFBundleVersion</key><string>6.0b101</string></dict></plist>";
    fs::create_directories(home.file("stage/Corvane.mailbundle/Contents/MacOS"));
    std::ofstream(home.file("stage/Corvane.mailbundle/Contents/Info.plist")) << info;
    std::ofstream(home.file("stage/Corvane.mailbundle/Contents/MacOS/Corvane.so")) << "binary";
    fs::create_symlink("MacOS/Corvane.so", home.file("stage/Corvane.mailbundle/Contents/Current"));
    std::string why;
    ASSERT_TRUE(softwareupdate::createPackage(home.file("stage/Corvane.mailbundle"), home.file("Corvane.pkg"), &why))
        << why;
    auto contents = softwareupdate::expandPackage(home.file("Corvane.pkg"), home.file("expanded"), &why);
    ASSERT_TRUE(contents) << why;
    EXPECT_EQ(contents->bundlePath, home.file("expanded/Corvane.mailbundle"));
    EXPECT_EQ(contents->identifier, "quenbry.Corvane");
    EXPECT_EQ(contents->version, "6.0b101");
    std::ifstream in(contents->bundlePath + "/Contents/MacOS/Corvane.so");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "binary");
    EXPECT_EQ(fs::read_symlink(contents->bundlePath + "/Contents/Current"), "MacOS/Corvane.so");
    // The stage folder contains a bundle but is not one itself, so it cannot be packaged.
    EXPECT_FALSE(softwareupdate::createPackage(home.file("stage"), home.file("NoBundle.pkg"))) << "not a bundle";

    // Builds a manifest that agrees with bundleInfo unless told otherwise, so a case differs from
    // a good package in just the part it names.
    auto manifest = [](const std::string& payload, const std::string& version = "6.0b101") {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>PayloadBundle</key>"
               "<string>" +
               payload +
               "</string><key>CFBundleIdentifier</key><string>quenbry.Corvane</string><key>CFBundleVersion</key>"
               "<string>" +
               version + "</string></dict></plist>";
    };
    const Entry bundleInfo{"Corvane.mailbundle/Contents/Info.plist", AE_IFREG, info};
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        // When left empty the search always succeeds, since find("") returns 0, and the case then
        // only asks for a refusal with some reason.
        std::string cause = "";  // part of the refusal's text, where it is asserted
    };
    // The oversized manifest is one byte past the limit, the smallest that must fail. The version
    // case has 6.0b102 in the manifest against 6.0b101 in the bundle. In the last case "../.."
    // starts from Contents and reaches the package folder by way of the bundle, one step too far.
    const std::vector<Case> cases{
        {"no manifest", {bundleInfo}, "the package has no manifest"},
        {"a manifest over its limit",
         {{kManifest, AE_IFREG, std::string(ns::ReadLimit::kPropertyList + 1, ' ')}, bundleInfo},
         "the package's manifest is over its limit"},
        {"a payload outside", {{kManifest, AE_IFREG, manifest("../Corvane.mailbundle")}, bundleInfo}},
        {"a payload that is absent", {{kManifest, AE_IFREG, manifest("Other.mailbundle")}, bundleInfo}},
        {"a payload reached through a link",
         {{kManifest, AE_IFREG, manifest("Link.mailbundle")},
          bundleInfo,
          {"Link.mailbundle", AE_IFLNK, "Corvane.mailbundle"}}},
        {"another version inside", {{kManifest, AE_IFREG, manifest("Corvane.mailbundle", "6.0b102")}, bundleInfo}},
        {"an entry leading out",
         {{kManifest, AE_IFREG, manifest("Corvane.mailbundle")},
          bundleInfo,
          {"Corvane.mailbundle/../../x", AE_IFREG, "x"}}},
        // Inside the package, but installed the bundle stands alone: this one reaches beside it.
        {"a link leading out of the bundle",
         {{kManifest, AE_IFREG, manifest("Corvane.mailbundle")},
          bundleInfo,
          {"Corvane.mailbundle/Contents/s", AE_IFLNK, "../.."}},
         "the package's bundle holds a link leading out: Contents/s"},
    };
    for (const auto& c : cases) {
        const std::string package = home.file("bad.pkg");
        fs::remove(package);
        writeArchive(package, c.entries, false);
        EXPECT_FALSE(softwareupdate::expandPackage(package, home.file("bad"), &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
        EXPECT_NE(why.find(c.cause), std::string::npos) << c.name << ": " << why;
        EXPECT_FALSE(fs::exists(home.file("bad"))) << c.name << ": nothing left behind";
    }
    // The entry "Corvane.mailbundle/../../x" unpacked into bad would land here, beside the folder
    // and not in it, where the check on bad cannot see it.
    EXPECT_FALSE(fs::exists(home.file("x")));
}

}  // namespace
