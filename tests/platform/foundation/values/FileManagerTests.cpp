/*
 * Exercises the path helpers and file operations of ns on real files under a TempHome, checking
 * results together with the errno value each failure reports. The path helpers are checked mostly
 * on plain text, while the other tests build folders, links and attributes first and then inspect
 * what the calls left behind. Failures are read from an ns::Error passed in by pointer. One test
 * changes the working folder, which the whole process shares, and changes it back.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/foundation/FileManager.h"
#include "tests/platform/foundation/values/TempHome.h"
#include "tests/support/Xattr.h"

namespace {

TEST(FilePaths, HelpersBehaveLikeThePlatformsStringMethods) {
    // A trailing slash is ignored when finding the last component and the parent, yet
    // deletingPathExtension leaves it in place. The root is its own last component and parent.
    // Only the final extension counts, so "b.tar.gz" gives "gz" and "b.tar"; a leading dot does
    // not start an extension, nor does a dot in a folder's name.
    struct Case {
        std::string path, last, parent, ext, noExt;
    } cases[] = {
        {"/a/b.txt", "b.txt", "/a", "txt", "/a/b"},
        {"/a/b/", "b", "/a", "", "/a/b/"},
        {"/a", "a", "/", "", "/a"},
        {"/", "/", "/", "", "/"},
        {"b.tar.gz", "b.tar.gz", "", "gz", "b.tar"},
        {"/x/.profile", ".profile", "/x", "", "/x/.profile"},
        {"dir.d/file", "file", "dir.d", "", "dir.d/file"},
        {"", "", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ns::lastPathComponent(c.path), c.last) << c.path;
        EXPECT_EQ(ns::deletingLastPathComponent(c.path), c.parent) << c.path;
        EXPECT_EQ(ns::pathExtension(c.path), c.ext) << c.path;
        EXPECT_EQ(ns::deletingPathExtension(c.path), c.noExt) << c.path;
    }
    EXPECT_EQ(ns::removingTrailingSlashes("/a/b//"), "/a/b");
    // A path made only of slashes keeps one, otherwise the root would turn into an empty, relative
    // path.
    EXPECT_EQ(ns::removingTrailingSlashes("//"), "/");
    EXPECT_EQ(ns::removingTrailingSlashes("a"), "a");
    EXPECT_EQ(ns::appendPathComponent("/a/", "b"), "/a/b");
    EXPECT_EQ(ns::appendPathComponent("/", "b"), "/b");
    EXPECT_EQ(ns::appendPathComponent("/a", "/b"), "/a/b");
    // No slash is put after an empty base, since that would turn a relative name into an absolute
    // one.
    EXPECT_EQ(ns::appendPathComponent("", "b"), "b");

    TempHome home;
    // The tilde follows the TempHome, so it must exist before these calls. Only a tilde at the
    // start is expanded, as the last case shows.
    EXPECT_EQ(ns::expandTilde("~/Library/Mail"), home.path() + "/Library/Mail");
    EXPECT_EQ(ns::expandTilde("~"), home.path());
    EXPECT_EQ(ns::expandTilde("/abs/~x"), "/abs/~x");
}

// Every symlink resolved, as the component-wise resolution (realpath) answers, in every shape a
// caller passes; a path that names nothing comes back as given.
TEST(FileManager, ResolvesSymlinksExactlyAsRealpathDoes) {
    TempHome home;
    const std::string root = home.file("r");
    ASSERT_TRUE(ns::createDirectory(root + "/real/sub", true));
    ASSERT_TRUE(ns::writeFileAtomically(root + "/real/sub/m.emlx", "x"));
    // Linux adds this same text to the /proc/self/fd link of a file that has been removed. Here it
    // is part of a real name and must survive resolution.
    ASSERT_TRUE(ns::writeFileAtomically(root + "/real/sub/n (deleted)", "x"));
    // A relative target is read from the link's own folder: folderLink leads to real beside it,
    // and fileLink to real/sub/m.emlx. The link called up is absolute and leads back to root, so
    // folderLink/up/folderLink is real once more. The last link points at nothing.
    ASSERT_EQ(::symlink("real", (root + "/folderLink").c_str()), 0);
    ASSERT_EQ(::symlink(root.c_str(), (root + "/real/up").c_str()), 0);
    ASSERT_EQ(::symlink("sub/m.emlx", (root + "/real/fileLink").c_str()), 0);
    ASSERT_EQ(::symlink("fileLink", (root + "/real/chain").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (root + "/real/dangling").c_str()), 0);
    auto realpathOf = [](const std::string& path) {
        // Given a null buffer, realpath allocates the result, which must be freed. Freeing the
        // null it returns on failure does nothing.
        char* resolved = ::realpath(path.c_str(), nullptr);
        std::string out = resolved ? resolved : "";
        std::free(resolved);
        return out;
    };
    // Expected paths start from the resolved folder because the temporary folder may itself lie
    // behind a symlink.
    const std::string real = realpathOf(root + "/real");
    ASSERT_FALSE(real.empty());
    // A ".." applies to the folder reached through the links. In
    // folderLink/up/real/sub/../fileLink, the path goes to real, back to root, into real/sub, up
    // to real, and then through fileLink to sub/m.emlx. A slash after a regular file asks for a
    // folder, so that path names nothing and comes back unchanged, as do the dangling link and the
    // missing one.
    struct Case {
        std::string path, expected;
    } cases[] = {
        {root + "/real/sub/m.emlx", real + "/sub/m.emlx"},
        {root + "/folderLink/sub/m.emlx", real + "/sub/m.emlx"},
        {root + "/folderLink/up/folderLink/sub", real + "/sub"},
        {root + "/real/chain", real + "/sub/m.emlx"},
        {root + "//folderLink/./sub/../sub/m.emlx", real + "/sub/m.emlx"},
        {root + "/folderLink/up/real/sub/../fileLink", real + "/sub/m.emlx"},
        {root + "/folderLink/sub/n (deleted)", real + "/sub/n (deleted)"},
        {root + "/folderLink/", real},
        {"/", "/"},
        {root + "/real/dangling", root + "/real/dangling"},
        {root + "/folderLink/missing/m.emlx", root + "/folderLink/missing/m.emlx"},
        {root + "/real/sub/m.emlx/", root + "/real/sub/m.emlx/"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ns::resolveSymlinks(c.path), c.expected) << c.path;

    // A relative path resolves against the working folder.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir((root + "/folderLink").c_str()), 0);
    EXPECT_EQ(ns::resolveSymlinks("sub/../fileLink"), real + "/sub/m.emlx");
    // The working folder belongs to the whole process, so it must be restored before other tests
    // use relative paths. The check before this is an EXPECT, so its failure does not skip the
    // restore.
    ASSERT_EQ(::chdir(cwd), 0);

    // Nothing is remembered: a link pointed elsewhere resolves to its new target at once.
    ASSERT_TRUE(ns::createDirectory(root + "/other/sub", true));
    ASSERT_TRUE(ns::writeFileAtomically(root + "/other/sub/m.emlx", "y"));
    ASSERT_EQ(::unlink((root + "/folderLink").c_str()), 0);
    ASSERT_EQ(::symlink("other", (root + "/folderLink").c_str()), 0);
    // The path text is the same as in the table above but now leads into other, so an answer kept
    // from the earlier call would fail here.
    EXPECT_EQ(ns::resolveSymlinks(root + "/folderLink/sub/m.emlx"), realpathOf(root + "/other") + "/sub/m.emlx");
}

TEST(FileManager, CreatesCopiesMovesAndRemoves) {
    TempHome home;
    ns::Error error;
    const std::string deep = home.file("a/b/c");
    // Without the flag for intermediate folders, only the last component may be new. Here a and
    // a/b are missing too, hence ENOENT.
    EXPECT_FALSE(ns::createDirectory(deep, false, &error));
    EXPECT_EQ(error.code, ENOENT);
    ASSERT_TRUE(ns::createDirectory(deep, true));
    EXPECT_TRUE(ns::createDirectory(deep, true));  // already there
    ASSERT_TRUE(ns::writeFileAtomically(deep + "/f.txt", "hello"));
    ASSERT_EQ(::symlink("f.txt", (deep + "/link").c_str()), 0);

    bool isDir = false;
    EXPECT_TRUE(ns::fileExists(home.file("a"), &isDir));
    EXPECT_TRUE(isDir);
    // isDir still holds true from the call above, so the false below shows it was written. The
    // link is followed and judged by its target, a regular file.
    EXPECT_TRUE(ns::fileExists(deep + "/link", &isDir));
    EXPECT_FALSE(isDir);
    EXPECT_EQ(ns::resolveSymlinks(deep + "/../c/link"), ns::resolveSymlinks(deep) + "/f.txt");

    ASSERT_TRUE(ns::copyItem(home.file("a"), home.file("copy")));
    EXPECT_EQ(ns::readFile(home.file("copy/b/c/f.txt")), "hello");
    // The names are expected in sorted order, with the link listed beside the file it points to.
    EXPECT_EQ(ns::contentsOfDirectory(home.file("copy/b/c")), (std::vector<std::string>{"f.txt", "link"}));
    // An existing target is refused with EEXIST rather than merged into or replaced; the move
    // below follows the same rule.
    EXPECT_FALSE(ns::copyItem(home.file("a"), home.file("copy"), &error));
    EXPECT_EQ(error.code, EEXIST);

    ASSERT_TRUE(ns::moveItem(home.file("copy"), home.file("moved")));
    EXPECT_FALSE(ns::fileExists(home.file("copy")));
    EXPECT_FALSE(ns::moveItem(home.file("a"), home.file("moved"), &error));
    EXPECT_EQ(error.code, EEXIST);

    ASSERT_TRUE(ns::removeItem(home.file("moved")));
    EXPECT_FALSE(ns::removeItem(home.file("moved"), &error));
    EXPECT_EQ(error.code, ENOENT);
    // An empty list alone could also mean an empty folder, so callers need the error to tell a
    // missing one apart.
    EXPECT_TRUE(ns::contentsOfDirectory(home.file("moved"), &error).empty());
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_FALSE(ns::readFile(home.file("moved"), &error));
}

TEST(FileManager, AtomicWriteReplacesWholeAndKeepsTheMode) {
    TempHome home;
    const std::string path = home.file("settings.plist");
    ASSERT_TRUE(ns::writeFileAtomically(path, "first"));
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The length is given because a string built from the literal alone would stop at the zero
    // byte.
    const std::string binary("a\0b", 3);
    ASSERT_TRUE(ns::writeFileAtomically(path, binary));
    EXPECT_EQ(ns::readFile(path), binary);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions. 0640 was set on the first
    // file, so the replacement must have carried it over.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Finding only this name shows that no temporary file stays behind after a successful write.
    EXPECT_EQ(ns::contentsOfDirectory(home.path()), std::vector<std::string>{"settings.plist"});

    ns::Error error;
    // The writer does not create missing parent folders; callers have to make them first.
    EXPECT_FALSE(ns::writeFileAtomically(home.file("no/such/folder/x"), "x", &error));
    EXPECT_EQ(error.code, ENOENT);
}

TEST(FileManager, TemporaryDirectoriesAreNewAndPrivate) {
    const std::string a = ns::makeTemporaryDirectory("cv-tmp-");
    const std::string b = ns::makeTemporaryDirectory("cv-tmp-");
    ASSERT_FALSE(a.empty());
    // The same prefix is used twice, so the names must differ by what is added after it.
    EXPECT_NE(a, b);
    EXPECT_EQ(ns::deletingLastPathComponent(a), ns::temporaryDirectory());
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // Only the owner may list, enter or change the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // These folders are made in the system's temporary directory, so the test removes them itself.
    ns::removeItem(a);
    ns::removeItem(b);
}

TEST(FileManager, ExtendedAttributesInTheUserNamespace) {
    TempHome home;
    const std::string path = home.file("message.emlx");
    ASSERT_TRUE(ns::writeFileAtomically(path, "body"));
    // Some file systems have no user attributes; the test is skipped there instead of failing.
    if (cvtest::userXattrsUnsupportedIn(ns::deletingLastPathComponent(path)))
        GTEST_SKIP() << "user extended attributes unsupported here";
    ns::Error error;
    // Names are given without the kernel's "user." prefix. The value holds a zero byte, so it must
    // be stored and read by length.
    ASSERT_TRUE(ns::setXattr(path, "com.quenbry.tags", std::string("a\0b", 3), &error)) << error.message;
    EXPECT_EQ(ns::getXattr(path, "com.quenbry.tags"), std::string("a\0b", 3));
    ASSERT_TRUE(ns::setXattr(path, "com.quenbry.empty", ""));
    // An attribute with an empty value is present, and differs from a missing one, which gives no
    // value and ENODATA.
    EXPECT_EQ(ns::getXattr(path, "com.quenbry.empty"), "");
    // The names come back sorted, not in the order they were set.
    EXPECT_EQ(ns::listXattr(path), (std::vector<std::string>{"com.quenbry.empty", "com.quenbry.tags"}));
    {
        // Through a descriptor: the same names and values, and the same error for a missing one.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ns::listXattrOfOpenFile(fd), ns::listXattr(path));
        EXPECT_EQ(ns::getXattrOfOpenFile(fd, "com.quenbry.tags"), std::string("a\0b", 3));
        EXPECT_EQ(ns::getXattrOfOpenFile(fd, "com.quenbry.empty"), "");
        EXPECT_FALSE(ns::getXattrOfOpenFile(fd, "com.quenbry.other", &error));
        EXPECT_EQ(error.code, ENODATA);
        ::close(fd);
    }

    ASSERT_TRUE(ns::removeXattr(path, "com.quenbry.tags"));
    EXPECT_FALSE(ns::getXattr(path, "com.quenbry.tags", &error));
    EXPECT_EQ(error.code, ENODATA);
    // Removing an attribute that is already gone counts as a failure, so callers that do not mind
    // must allow for it.
    EXPECT_FALSE(ns::removeXattr(path, "com.quenbry.tags"));
    EXPECT_FALSE(ns::getXattr(home.file("missing"), "x", &error));
    // A missing file reports ENOENT and a missing attribute ENODATA, which lets a caller tell the
    // two apart.
    EXPECT_EQ(error.code, ENOENT);
}

}  // namespace
