// Whole-file replacement: what a process killed at each step leaves, the options that carry the
// old file's mode and attributes, failures that leave the old file, and attribute changes that wait
// for a replacement in progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReplace.h"
#include "tests/platform/foundation/values/TempHome.h"

namespace {

// Whether user extended attributes can be set on files under folder (probed with the raw call, so a
// broken ns::setXattr fails the tests instead of skipping them).
bool attributesSupported(const std::string& folder) {
    const std::string probe = folder + "/xattr-probe";
    if (!ns::writeFileAtomically(probe, "")) return false;
    const bool ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0 || errno != ENOTSUP;
    ::unlink(probe.c_str());
    return ok;
}

std::vector<std::string> entries(const std::string& folder) { return ns::contentsOfDirectory(folder); }

// A child process replaces path with "new contents" and is killed at step.
int killedReplacing(const std::string& path, ns::ReplaceStep step) {
    const pid_t child = ::fork();
    if (child == 0) {
        ns::ReplaceOptions options;
        options.afterStep = [step](ns::ReplaceStep at, const std::string&) {
            if (at == step) ::raise(SIGKILL);
        };
        ns::replaceFile(path, "new contents", options);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(FileReplace, AKillBeforeTheRenameLeavesTheOldFileWholeAndAfterItTheNewOne) {
    struct Case {
        ns::ReplaceStep step;
        std::string contents;
    } cases[] = {
        {ns::ReplaceStep::TemporaryWritten, "old contents"},
        {ns::ReplaceStep::Renamed, "new contents"},
    };
    for (const auto& c : cases) {
        TempHome home;
        const std::string path = home.file("settings.plist");
        ASSERT_TRUE(ns::writeFileAtomically(path, "old contents"));
        const int status = killedReplacing(path, c.step);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        EXPECT_EQ(ns::readFile(path), c.contents);
        // The temporary file a kill before the rename strands has the name a clean-up looks for.
        const auto names = entries(home.path());
        if (c.step == ns::ReplaceStep::TemporaryWritten) {
            ASSERT_EQ(names.size(), 2u);
            EXPECT_EQ(names[1].rfind("settings.plist.tmp.", 0), 0u) << names[1];
            EXPECT_EQ(ns::readFile(home.file(names[1])), "new contents");
        } else {
            EXPECT_EQ(names, std::vector<std::string>{"settings.plist"});
        }
    }
}

TEST(FileReplace, OptionsKeepTheModeAndAttributesOfTheReplacedFile) {
    TempHome home;
    if (!attributesSupported(home.path())) GTEST_SKIP() << "user extended attributes not supported here";
    const std::string path = home.file("7.emlx");
    struct Case {
        bool keepMode, keepAttributes;
        unsigned mode;
        bool attribute;
    } cases[] = {
        {true, true, 0640, true},
        {true, false, 0640, false},
        {false, true, 0600, true},  // newFileMode 0600 given below
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ns::writeFileAtomically(path, "old"));
        ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
        ASSERT_TRUE(ns::setXattr(path, "com.quenbry.kept", "yes"));
        ns::ReplaceOptions options;
        options.keepMode = c.keepMode;
        options.newFileMode = 0600;
        options.keepAttributes = c.keepAttributes;
        options.temporaryInfix = ".new";
        ASSERT_TRUE(ns::replaceFile(path, "new", options));
        EXPECT_EQ(ns::readFile(path), "new");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_EQ(ns::getXattr(path, "com.quenbry.kept").has_value(), c.attribute) << c.keepAttributes;
        EXPECT_EQ(entries(home.path()), std::vector<std::string>{"7.emlx"});
    }

    // A temporary file another writer made takes the same way; a new path keeps its mode.
    const std::string written = home.file("7.CVtemp");
    ASSERT_TRUE(ns::writeFileAtomically(written, "from the writer"));
    ASSERT_EQ(::chmod(written.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(ns::replaceFileWithTemporary(written, path, {.keepAttributes = true}));
    EXPECT_EQ(ns::readFile(path), "from the writer");
    EXPECT_EQ(ns::getXattr(path, "com.quenbry.kept"), "yes");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_TRUE(ns::writeFileAtomically(written, "first of its name"));
    ASSERT_EQ(::chmod(written.c_str(), 0600), 0);
    ASSERT_TRUE(ns::replaceFileWithTemporary(written, home.file("8.emlx")));
    ASSERT_EQ(::stat(home.file("8.emlx").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileReplace, AFailedReplacementLeavesTheOldFileAndNoTemporaryFile) {
    TempHome home;
    const std::string path = home.file("calendar.ics");
    ASSERT_TRUE(ns::writeFileAtomically(path, "old"));
    ns::Error error;
    EXPECT_FALSE(ns::replaceFile(home.file("no/such/folder/x"), "x", {}, &error));
    EXPECT_EQ(error.code, ENOENT);

    // The path is a folder: the rename cannot replace it.
    ASSERT_TRUE(ns::createDirectory(home.file("folder"), false));
    EXPECT_FALSE(ns::replaceFile(home.file("folder"), "x", {}, &error));
    EXPECT_EQ(error.code, EISDIR);
    EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"calendar.ics", "folder"}));

    // Another writer's temporary that is not a file, or is missing, replaces nothing.
    EXPECT_FALSE(ns::replaceFileWithTemporary(home.file("folder"), path, {}, &error));
    EXPECT_EQ(error.code, EISDIR);
    ASSERT_TRUE(ns::writeFileAtomically(home.file("temp"), "new"));
    EXPECT_FALSE(ns::replaceFileWithTemporary(home.file("temp"), home.file("folder"), {}, &error));
    EXPECT_FALSE(ns::fileExists(home.file("temp")));
    EXPECT_FALSE(ns::replaceFileWithTemporary(home.file("missing"), path, {}, &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(ns::readFile(path), "old");
    EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"calendar.ics", "folder"}));
}

// A new file appears whole under its name with the given mode; an existing one is never touched,
// and a failure leaves no file of any name behind.
TEST(FileReplace, ANewFileIsMadeWholeOrNotAtAll) {
    TempHome home;
    const std::string path = home.file("1234");
    ns::Error error;
    ASSERT_TRUE(ns::createFileWhole(path, "record one", 0600, &error)) << error.message;
    EXPECT_EQ(ns::readFile(path), "record one");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(ns::createFileWhole(path, "record two", 0600, &error));
    EXPECT_EQ(error.code, EEXIST);
    EXPECT_EQ(ns::readFile(path), "record one");

    EXPECT_FALSE(ns::createFileWhole(home.file("no/such/folder/x"), "x", 0600, &error));
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"1234"}));
}

// The same relative to an open folder: only a plain name is taken, and a folder removed since it
// was opened takes no file.
TEST(FileReplace, ANewFileIsMadeWholeInAnOpenFolder) {
    TempHome home;
    ASSERT_TRUE(ns::createDirectory(home.file("records"), true));
    const int folder = ::open(home.file("records").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ns::Error error;
    ASSERT_TRUE(ns::createFileWholeInFolder(folder, "1234", "record one", 0600, &error)) << error.message;
    EXPECT_EQ(ns::readFile(home.file("records/1234")), "record one");
    struct stat st {};
    ASSERT_EQ(::stat(home.file("records/1234").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct Case {
        const char* name;
        long code;
    };
    for (const Case& c : {Case{"1234", EEXIST}, Case{"", EINVAL}, Case{"..", EINVAL}, Case{"../escaped", EINVAL}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ns::createFileWholeInFolder(folder, c.name, "record two", 0600, &error));
        EXPECT_EQ(error.code, c.code);
    }
    EXPECT_EQ(ns::readFile(home.file("records/1234")), "record one");
    EXPECT_EQ(entries(home.file("records")), (std::vector<std::string>{"1234"}));
    EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"records"}));

    ASSERT_TRUE(ns::removeItem(home.file("records")));
    EXPECT_FALSE(ns::createFileWholeInFolder(folder, "5678", "x", 0600, &error));
    EXPECT_NE(error.code, 0);
    EXPECT_TRUE(entries(home.path()).empty());
    ::close(folder);
}

// An attribute removed or set while a replacement carries the attributes over waits for the rename,
// so it is neither brought back nor lost with the old file.
TEST(FileReplace, AttributeChangesWaitForAReplacementInProgress) {
    TempHome home;
    if (!attributesSupported(home.path())) GTEST_SKIP() << "user extended attributes not supported here";
    const std::string path = home.file("7.emlx");
    ASSERT_TRUE(ns::writeFileAtomically(path, "old"));
    ASSERT_TRUE(ns::setXattr(path, "com.apple.metadata:kMDItemKeywords", "Work"));
    std::thread writer;
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    ns::ReplaceOptions options;
    options.keepAttributes = true;
    options.afterStep = [&](ns::ReplaceStep step, const std::string&) {
        if (step != ns::ReplaceStep::TemporaryWritten) return;
        // The attributes are copied; these changes must reach the file that takes the path.
        writer = std::thread([&, done = std::move(done)]() mutable {
            ns::removeXattr(path, "com.apple.metadata:kMDItemKeywords");
            ns::setXattr(path, "com.apple.metadata:kMDItemProjects", "Garden");
            done.set_value();
        });
        // The writer must wait for the rename, so it cannot finish here. The bound only gives a
        // writer that wrongly goes ahead the time to do so; the test never fails by it.
        EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    };
    ASSERT_TRUE(ns::replaceFile(path, "new", options));
    writer.join();
    EXPECT_FALSE(ns::getXattr(path, "com.apple.metadata:kMDItemKeywords"));
    EXPECT_EQ(ns::getXattr(path, "com.apple.metadata:kMDItemProjects"), "Garden");
}

// ---- Batches ------------------------------------------------------------------------------------

// A child process stages "new <name>" for each of names in one batch and is killed at step of the
// replacement at position `at`, during the commit.
int killedCommitting(const std::vector<std::string>& paths, ns::ReplaceStep step, size_t at) {
    const pid_t child = ::fork();
    if (child == 0) {
        ns::ReplaceBatch batch;
        for (size_t i = 0; i < paths.size(); ++i) {
            ns::ReplaceOptions options;
            options.joinBatch = true;
            options.afterStep = [step, stop = i == at](ns::ReplaceStep reached, const std::string&) {
                if (stop && reached == step) ::raise(SIGKILL);
            };
            ns::replaceFile(paths[i], "new " + ns::lastPathComponent(paths[i]), options);
        }
        batch.commit();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(FileReplaceBatch, AKillDuringTheCommitLeavesEachFileOldOrNewWhole) {
    struct Case {
        ns::ReplaceStep step;
        size_t at;
        std::vector<std::string> contents;  // of a, b and c afterwards
        size_t stranded;                    // temporary files a clean-up finds
    } cases[] = {
        // Every file is flushed before the first rename: none has changed yet.
        {ns::ReplaceStep::TemporaryWritten, 0, {"old a", "old b", "old c"}, 3},
        {ns::ReplaceStep::Renamed, 0, {"new a", "old b", "old c"}, 2},
        {ns::ReplaceStep::Renamed, 2, {"new a", "new b", "new c"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        TempHome home;
        ASSERT_TRUE(ns::createDirectory(home.file("other"), true));
        // Two folders, as a batch of messages spans mailboxes.
        const std::vector<std::string> paths{home.file("a"), home.file("b"), home.file("other/c")};
        for (const auto& path : paths) ASSERT_TRUE(ns::writeFileAtomically(path, "old " + ns::lastPathComponent(path)));
        const int status = killedCommitting(paths, c.step, c.at);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(ns::readFile(paths[i]), c.contents[i]) << paths[i];
        size_t stranded = 0;
        for (const auto& folder : {home.path(), home.file("other")})
            for (const auto& name : entries(folder)) {
                if (name.find(".tmp.") == std::string::npos) continue;
                ++stranded;
                // A stranded file is whole: the new bytes of the file its name begins with.
                EXPECT_EQ(ns::readFile(folder + "/" + name), "new " + name.substr(0, name.find('.'))) << name;
            }
        EXPECT_EQ(stranded, c.stranded);
    }
}

// A large batch renames from several threads: a kill among the renames still leaves each file old
// or new and whole, and each file still old has its new bytes whole beside it.
TEST(FileReplaceBatch, AKillAmongTheRenamesOfALargeBatchLeavesEachFileWhole) {
    TempHome home;
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i) {
        paths.push_back(home.file(std::to_string(i)));
        ASSERT_TRUE(ns::writeFileAtomically(paths.back(), "old " + std::to_string(i)));
    }
    const int status = killedCommitting(paths, ns::ReplaceStep::Renamed, 100);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::set<std::string> stranded;
    for (const auto& name : entries(home.path()))
        if (const size_t dot = name.find(".tmp."); dot != std::string::npos) {
            EXPECT_EQ(ns::readFile(home.file(name)), "new " + name.substr(0, dot)) << name;
            stranded.insert(name.substr(0, dot));
        }
    size_t renewed = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string name = std::to_string(i);
        const auto contents = ns::readFile(paths[i]);
        if (contents == "new " + name) {
            ++renewed;
            EXPECT_FALSE(stranded.count(name)) << name;
        } else {
            EXPECT_EQ(contents, "old " + name);
            EXPECT_TRUE(stranded.count(name)) << name;
        }
    }
    EXPECT_GE(renewed, 1u);
}

// The files a large batch replaced are let go of after its commit (freeing them may wait for the
// disk): none stays held open by the process for long.
TEST(FileReplaceBatch, TheFilesABatchReplacedAreLetGo) {
    TempHome home;
    std::vector<std::string> paths;
    for (int i = 0; i < 200; ++i) {
        paths.push_back(home.file(std::to_string(i) + ".emlx"));
        ASSERT_TRUE(ns::writeFileAtomically(paths.back(), "old"));
    }
    {
        ns::ReplaceBatch batch;
        for (const auto& path : paths) ASSERT_TRUE(ns::replaceFile(path, "new", {.joinBatch = true}));
        ASSERT_TRUE(batch.commit());
    }
    for (const auto& path : paths) EXPECT_EQ(ns::readFile(path), "new");
    // Descriptors of this process on files of the folder that no longer have a name there.
    auto held = [&] {
        size_t count = 0;
        for (const auto& fd : ns::contentsOfDirectory("/proc/self/fd")) {
            char target[4096];
            const std::string link = "/proc/self/fd/" + fd;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            const std::string text(target, static_cast<size_t>(n));
            if (text.rfind(home.path(), 0) == 0 && text.find(" (deleted)") != std::string::npos) ++count;
        }
        return count;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (held() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(held(), 0u);
}

// A batch may stage more files than the process keeps open between their staging and their
// rename: each later version, held or not, still ends whole with the attributes of the file it
// replaces, and once the batch is committed no descriptor of the folder's files stays open.
TEST(FileReplaceBatch, MoreStagedFilesThanAreHeldOpenEachEndWhole) {
    TempHome home;
    const bool attributes = attributesSupported(home.path());
    constexpr int kFiles = 1100;  // past the most held open at once
    auto path = [&](int i) { return home.file(std::to_string(i) + ".emlx"); };
    for (int i = 0; i < kFiles; ++i) {
        ASSERT_TRUE(ns::createFileWhole(path(i), "old"));  // no flush each: many files
        if (attributes) {
            ASSERT_EQ(::setxattr(path(i).c_str(), "user.kept", "yes", 3, 0), 0);
        }
    }
    {
        ns::ReplaceBatch batch;
        const ns::ReplaceOptions joining{.keepAttributes = true, .joinBatch = true, .temporaryInfix = ".new"};
        for (int i = 0; i < kFiles; ++i) {
            // Half come as another writer's temporary file, half as bytes.
            if (i % 2 == 0) {
                const std::string written = home.file(std::to_string(i) + ".CVtemp");
                ASSERT_TRUE(ns::createFileWhole(written, "the first and longer version"));
                ASSERT_TRUE(ns::replaceFileWithTemporary(written, path(i), joining));
            } else {
                ASSERT_TRUE(ns::replaceFile(path(i), "the first and longer version", joining));
            }
            ASSERT_TRUE(ns::replaceFile(path(i), "second " + std::to_string(i), joining));
        }
        ASSERT_TRUE(batch.commit());
    }
    for (int i = 0; i < kFiles; ++i) {
        EXPECT_EQ(ns::readFile(path(i)), "second " + std::to_string(i));
        if (attributes) {
            EXPECT_EQ(ns::getXattr(path(i), "kept"), "yes");
        }
    }
    EXPECT_EQ(entries(home.path()).size(), static_cast<size_t>(kFiles));
    auto open = [&] {
        size_t count = 0;
        for (const auto& fd : ns::contentsOfDirectory("/proc/self/fd")) {
            char target[4096];
            const std::string link = "/proc/self/fd/" + fd;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(home.path() + "/", 0) == 0) ++count;
        }
        return count;
    };
    // The replaced files are let go of in the background.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(open(), 0u);
}

// Large commits one after another rename from the same few threads, kept between commits rather
// than made anew for each; a forked child, which has none of them, still commits whole.
TEST(FileReplaceBatch, SuccessiveCommitsRenameFromKeptThreads) {
    TempHome home;
    std::vector<std::string> paths;
    // Large enough for a commit to share its renames with helpers.
    for (int i = 0; i < 3100; ++i) {
        paths.push_back(home.file(std::to_string(i)));
        ASSERT_TRUE(ns::writeFileAtomically(paths.back(), "old"));
    }
    std::mutex lock;
    std::set<pid_t> renamers;
    auto commitAll = [&](const std::string& bytes) {
        ns::ReplaceBatch batch;
        ns::ReplaceOptions options;
        options.joinBatch = true;
        options.afterStep = [&](ns::ReplaceStep step, const std::string&) {
            if (step != ns::ReplaceStep::Renamed) return;
            std::lock_guard guard(lock);
            renamers.insert(::gettid());
        };
        for (const auto& path : paths)
            if (!ns::replaceFile(path, bytes, options)) return false;
        return batch.commit();
    };
    for (int round = 0; round < 8; ++round) {
        const std::string bytes = "round " + std::to_string(round);
        ASSERT_TRUE(commitAll(bytes));
        for (const auto& path : paths) ASSERT_EQ(ns::readFile(path), bytes) << path;
    }
    // The committing thread and at most 15 helpers; a thread per helper and commit would be dozens.
    EXPECT_LE(renamers.size(), 16u);
    const pid_t child = ::fork();
    if (child == 0) ::_exit(commitAll("child") ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const auto& path : paths) EXPECT_EQ(ns::readFile(path), "child") << path;
}

// Until the commit the paths keep their old files; the writing thread reads the staged bytes, a
// second replacement of a path takes the place of the first, and the writer's own temporary name is
// free again at once. The commit puts every file in place and tells those waiting for it.
TEST(FileReplaceBatch, StagedFilesTakeTheirPlacesAtTheCommit) {
    TempHome home;
    const std::string a = home.file("1.emlx"), b = home.file("2.emlx"), spool = home.file("spool");
    for (const auto& path : {a, b}) ASSERT_TRUE(ns::writeFileAtomically(path, "old"));
    std::vector<std::pair<std::string, bool>> told;
    {
        ns::ReplaceBatch batch;
        const ns::ReplaceOptions joining{.joinBatch = true, .temporaryInfix = ".new"};
        // The second version, shorter, takes the first one's place whole (nothing of the first stays).
        ASSERT_TRUE(ns::replaceFile(a, "the first and longer version", joining));
        ASSERT_TRUE(ns::replaceFile(a, "second", joining));
        const std::string written = home.file("2.CVtemp");
        ASSERT_TRUE(ns::createFileWhole(written, "from the writer"));
        ns::Error error;
        ASSERT_TRUE(ns::replaceFileWithTemporary(written, b, {.keepAttributes = true, .joinBatch = true}, &error))
            << error.message;
        EXPECT_FALSE(ns::fileExists(written));
        // A replacement that does not ask to join is not held back.
        ASSERT_TRUE(ns::replaceFile(spool, "notice"));
        EXPECT_EQ(ns::readFile(spool), "notice");

        EXPECT_EQ(batch.stagedCount(), 2u);
        EXPECT_EQ(ns::readFile(a), "old");
        EXPECT_EQ(ns::readFile(b), "old");
        EXPECT_EQ(ns::readFile(ns::stagedContentPath(a)), "second");
        EXPECT_EQ(ns::readFile(ns::stagedContentPath(b)), "from the writer");
        EXPECT_EQ(ns::stagedContentPath(spool), spool);
        // Another thread has no batch: it sees the paths themselves.
        std::thread([&] { EXPECT_EQ(ns::stagedContentPath(a), a); }).join();
        for (const auto& path : {a, b, spool})
            ns::whenReplaced(path, [&told, path](bool ok) { told.push_back({path, ok}); });
        EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{spool, true}}));
        EXPECT_EQ(entries(home.path()).size(), 5u);  // two staged files beside the three
    }
    EXPECT_EQ(ns::readFile(a), "second");
    EXPECT_EQ(ns::readFile(b), "from the writer");
    EXPECT_EQ(told, (std::vector<std::pair<std::string, bool>>{{spool, true}, {a, true}, {b, true}}));
    EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"1.emlx", "2.emlx", "spool"}));
    EXPECT_EQ(ns::stagedContentPath(a), a);
}

// A part taken out of a batch commits on another thread while the batch stages anew; its callbacks
// run there, and a part never committed is committed when it goes.
TEST(FileReplaceBatch, ATakenPartCommitsElsewhereWhileTheBatchGoesOn) {
    TempHome home;
    const std::string a = home.file("1.emlx"), b = home.file("2.emlx"), c = home.file("3.emlx");
    for (const auto& path : {a, b, c}) ASSERT_TRUE(ns::writeFileAtomically(path, "old"));
    const ns::ReplaceOptions joining{.joinBatch = true, .temporaryInfix = ".new"};
    ns::ReplaceBatch batch;
    ASSERT_TRUE(ns::replaceFile(a, "new a", joining));
    std::thread::id toldOn;
    bool toldA = false;
    ns::whenReplaced(a, [&](bool ok) {
        toldA = ok;
        toldOn = std::this_thread::get_id();
    });
    ns::StagedReplacements taken = batch.takeStaged();
    EXPECT_EQ(batch.stagedCount(), 0u);
    EXPECT_EQ(ns::stagedContentPath(a), a);
    EXPECT_EQ(ns::readFile(a), "old");
    ASSERT_TRUE(ns::replaceFile(b, "new b", joining));
    std::thread::id committer;
    std::thread([&] {
        committer = std::this_thread::get_id();
        EXPECT_TRUE(taken.commit());
    }).join();
    EXPECT_TRUE(toldA);
    EXPECT_EQ(toldOn, committer);
    EXPECT_EQ(ns::readFile(a), "new a");
    EXPECT_EQ(ns::readFile(b), "old");
    EXPECT_EQ(ns::readFile(ns::stagedContentPath(b)), "new b");
    EXPECT_TRUE(taken.commit());  // nothing left to do
    {
        ASSERT_TRUE(ns::replaceFile(c, "new c", joining));
        ns::StagedReplacements dropped = batch.takeStaged();
    }
    EXPECT_EQ(ns::readFile(b), "new b");
    EXPECT_EQ(ns::readFile(c), "new c");
    EXPECT_EQ(batch.stagedCount(), 0u);
    EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"1.emlx", "2.emlx", "3.emlx"}));
}

// Another writer's temporary file staged in a batch: it takes the mode the options ask for (the
// replaced file's, or the new-file mode), keeps its own where the path is new, and one that is not a
// file replaces nothing and is removed while the path keeps its old file.
TEST(FileReplaceBatch, AnotherWritersTemporaryTakesItsModeOrIsRefused) {
    const mode_t umask = ::umask(022);
    ::umask(umask);
    struct Case {
        const char* name;
        int written;   // the temporary's mode; 0 for a folder, -1 for a link to a file, -2 for none
        int replaced;  // the path's mode; 0 where it does not exist
        bool keepMode;
        int code;       // the refusal's, 0 where staged
        unsigned mode;  // the path's afterwards
    } cases[] = {
        {"kept from the replaced file", 0600, 0644, true, 0, 0644},
        {"already the replaced file's", 0640, 0640, true, 0, 0640},
        {"the new-file mode", 0644, 0640, false, 0, 0666 & ~umask},
        {"a new path keeps the writer's", 0640, 0, true, 0, 0640},
        {"a folder", 0, 0644, true, EISDIR, 0644},
        {"a link", -1, 0644, true, ELOOP, 0644},
        {"missing", -2, 0644, true, ENOENT, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome each;
        const std::string path = each.file("1.emlx"), written = each.file("1.CVtemp"), target = each.file("target");
        if (c.replaced) {
            ASSERT_TRUE(ns::writeFileAtomically(path, "old"));
            ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.replaced)), 0);
        }
        if (c.written > 0) {
            ASSERT_TRUE(ns::writeFileAtomically(written, "new"));
            ASSERT_EQ(::chmod(written.c_str(), static_cast<mode_t>(c.written)), 0);
        } else if (c.written == 0) {
            ASSERT_TRUE(ns::createDirectory(written, false));
        } else if (c.written == -1) {
            ASSERT_TRUE(ns::writeFileAtomically(target, "not to be moved"));
            ASSERT_EQ(::symlink(target.c_str(), written.c_str()), 0);
        }
        std::vector<std::string> before = entries(each.path());
        {
            ns::ReplaceBatch batch;
            ns::Error error;
            const ns::ReplaceOptions options{.keepMode = c.keepMode, .joinBatch = true, .temporaryInfix = ".new"};
            EXPECT_EQ(ns::replaceFileWithTemporary(written, path, options, &error), c.code == 0);
            EXPECT_EQ(error.code, c.code);
            EXPECT_EQ(ns::readFile(path), c.replaced ? std::optional<std::string>("old") : std::nullopt);
        }
        EXPECT_EQ(ns::readFile(path), c.code == 0 ? "new" : "old");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        // Nothing beside the files; a folder in the temporary's place is not removed, a link is.
        std::erase(before, "1.CVtemp");
        if (c.written == 0) before.push_back("1.CVtemp");
        if (!c.replaced) before.push_back("1.emlx");
        std::sort(before.begin(), before.end());
        EXPECT_EQ(entries(each.path()), before);
        if (c.written == -1) {
            EXPECT_EQ(ns::readFile(target), "not to be moved");
        }
    }
}

// A later version of a staged path is written over the staged file: whatever the lengths, the path
// ends with exactly the last version's bytes, whether the first came from another writer or not.
TEST(FileReplaceBatch, EachLaterVersionOfAStagedPathEndsWhole) {
    struct Case {
        bool fromWriter;  // the first version is another writer's temporary file
        std::vector<std::string> versions;
    } cases[] = {
        {false, {"a longer first version", "short"}},
        {false, {"same length", "SAME LENGTH"}},
        {false, {"short", "a longer second version", "a shorter third"}},
        {true, {"the writer's version", "shorter"}},
        {true, {"short", "a longer second version", "a shorter third"}},
        {true, {"twelve bytes", "twelve BYTES", "ten bytes!"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.versions.back());
        TempHome home;
        const std::string path = home.file("1.emlx");
        ASSERT_TRUE(ns::writeFileAtomically(path, "old"));
        {
            ns::ReplaceBatch batch;
            const ns::ReplaceOptions joining{.keepAttributes = true, .joinBatch = true, .temporaryInfix = ".new"};
            for (size_t i = 0; i < c.versions.size(); ++i) {
                if (i == 0 && c.fromWriter) {
                    ASSERT_TRUE(ns::writeFileAtomically(home.file("1.CVtemp"), c.versions[i]));
                    ASSERT_TRUE(ns::replaceFileWithTemporary(home.file("1.CVtemp"), path, joining));
                } else {
                    ASSERT_TRUE(ns::replaceFile(path, c.versions[i], joining));
                }
                EXPECT_EQ(ns::readFile(ns::stagedContentPath(path)), c.versions[i]);
            }
        }
        EXPECT_EQ(ns::readFile(path), c.versions.back());
        EXPECT_EQ(entries(home.path()), std::vector<std::string>{"1.emlx"});
    }
}

// A staged file removed before the commit (by a clean-up, say) fails its own replacement only: the
// path keeps its old file, those waiting are told, and the batch's other files take their places.
TEST(FileReplaceBatch, AStagedFileGoneBeforeTheCommitLeavesItsPathAsItWas) {
    const ns::ReplaceOptions joining{.keepAttributes = true, .joinBatch = true, .temporaryInfix = ".new"};
    for (const bool fromWriter : {false, true}) {
        SCOPED_TRACE(fromWriter ? "another writer's temporary" : "a batch's own temporary");
        TempHome home;
        const std::string gone = home.file("1.emlx"), kept = home.file("2.emlx");
        ASSERT_TRUE(ns::writeFileAtomically(gone, "old"));
        ASSERT_TRUE(ns::writeFileAtomically(kept, "old"));
        std::vector<bool> told;
        ns::ReplaceBatch batch;
        if (fromWriter) {
            ASSERT_TRUE(ns::writeFileAtomically(home.file("1.CVtemp"), "new"));
            ASSERT_TRUE(ns::replaceFileWithTemporary(home.file("1.CVtemp"), gone, joining));
        } else {
            ASSERT_TRUE(ns::replaceFile(gone, "new", joining));
        }
        ASSERT_TRUE(ns::replaceFile(kept, "new", joining));
        ns::whenReplaced(gone, [&told](bool ok) { told.push_back(ok); });
        ASSERT_EQ(::unlink(ns::stagedContentPath(gone).c_str()), 0);
        EXPECT_FALSE(batch.commit());
        EXPECT_EQ(told, std::vector<bool>{false});
        EXPECT_EQ(ns::readFile(gone), "old");
        EXPECT_EQ(ns::readFile(kept), "new");
        EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"1.emlx", "2.emlx"}));
    }
}

// One file under any spelling of its path is one staged replacement: the last version written
// under any of them is the one put in place.
TEST(FileReplaceBatch, EverySpellingOfAPathIsOneStagedFile) {
    TempHome home;
    ASSERT_TRUE(ns::createDirectory(home.file("sub"), false));
    const std::string path = home.file("1.emlx");
    ASSERT_TRUE(ns::writeFileAtomically(path, "old"));
    const std::vector<std::string> spellings{path, home.file("./1.emlx"), home.path() + "//1.emlx",
                                             home.file("sub/../1.emlx"), home.file("sub/.././/1.emlx")};
    {
        ns::ReplaceBatch batch;
        for (const auto& spelling : spellings) {
            SCOPED_TRACE(spelling);
            ASSERT_TRUE(ns::replaceFile(spelling, "by " + spelling, {.joinBatch = true}));
            EXPECT_EQ(batch.stagedCount(), 1u);
            for (const auto& other : spellings) EXPECT_EQ(ns::readFile(ns::stagedContentPath(other)), "by " + spelling);
        }
    }
    EXPECT_EQ(ns::readFile(path), "by " + spellings.back());
    EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"1.emlx", "sub"}));
}

// A writer that knows the attributes the new file is to end with gives them as it replaces the file:
// the change sees the replaced file's attributes as they are at the rename (none where it keeps none
// or there is no file), and the new file gets exactly what it leaves; a later version of a staged
// path changes them after the earlier one. At once and through a batch.
TEST(FileReplace, FinalAttributesAreTheReplacedOnesAsTheWriterChangesThem) {
    TempHome home;
    if (!attributesSupported(home.path())) GTEST_SKIP() << "user extended attributes not supported here";
    using Attributes = ns::FileAttributes;
    const auto change = [](Attributes& a) {
        a.erase("com.quenbry.removed");
        a["com.quenbry.changed"] = "new";
        a["com.quenbry.added"] = "added";
    };
    const auto attributesOf = [](const std::string& path) {
        Attributes found;
        for (const auto& name : ns::listXattr(path)) found[name] = ns::getXattr(path, name).value_or("?");
        return found;
    };
    const Attributes old{{"com.quenbry.removed", "x"}, {"com.quenbry.changed", "old"}, {"com.quenbry.kept", "k"}};
    const Attributes changed{{"com.quenbry.changed", "new"}, {"com.quenbry.added", "added"}, {"com.quenbry.kept", "k"}};
    const Attributes fromNothing{{"com.quenbry.changed", "new"}, {"com.quenbry.added", "added"}};
    struct Case {
        const char* name;
        bool batched, existed, keep;
        Attributes expected;
    } cases[] = {
        {"at once", false, true, true, changed},
        {"batched", true, true, true, changed},
        {"at once, no old file", false, false, true, fromNothing},
        {"batched, no old file", true, false, true, fromNothing},
        {"at once, old attributes not kept", false, true, false, fromNothing},
        {"batched, old attributes not kept", true, true, false, fromNothing},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = home.file(std::to_string(++n) + ".emlx");
        if (c.existed) {
            ASSERT_TRUE(ns::writeFileAtomically(path, "old"));
            for (const auto& [name, value] : old) ASSERT_TRUE(ns::setXattr(path, name, value));
        }
        Attributes seen{{"not", "called"}};
        {
            ns::ReplaceBatch batch;
            ASSERT_TRUE(ns::replaceFile(path, "new",
                                        {.keepAttributes = c.keep,
                                         .finalAttributes =
                                             [&](Attributes& a) {
                                                 seen = a;
                                                 change(a);
                                             },
                                         .joinBatch = c.batched}));
            // Staged, the old file keeps its attributes until the commit.
            if (c.batched && c.existed) {
                EXPECT_EQ(attributesOf(path), old);
            }
        }
        EXPECT_EQ(ns::readFile(path), "new");
        EXPECT_EQ(seen, c.keep && c.existed ? old : Attributes{});
        EXPECT_EQ(attributesOf(path), c.expected);
    }

    // Two versions of one staged path: each one's change, in the order written.
    const std::string twice = home.file("twice.emlx");
    ASSERT_TRUE(ns::writeFileAtomically(twice, "old"));
    ASSERT_TRUE(ns::setXattr(twice, "com.quenbry.order", "old"));
    {
        ns::ReplaceBatch batch;
        const auto append = [](const char* step) {
            return [step](Attributes& a) { a["com.quenbry.order"] += std::string(",") + step; };
        };
        ASSERT_TRUE(ns::replaceFile(twice, "first",
                                    {.keepAttributes = true, .finalAttributes = append("first"), .joinBatch = true}));
        ASSERT_TRUE(ns::replaceFile(twice, "second and longer", {.keepAttributes = true, .joinBatch = true}));
        ASSERT_TRUE(ns::replaceFile(twice, "third",
                                    {.keepAttributes = true, .finalAttributes = append("third"), .joinBatch = true}));
    }
    EXPECT_EQ(ns::readFile(twice), "third");
    EXPECT_EQ(ns::getXattr(twice, "com.quenbry.order"), "old,first,third");
}

// Every attribute goes with the new file, however many there are (their names together longer than
// a first read takes in), at once and through a batch.
TEST(FileReplaceBatch, ManyAttributesAllGoWithTheNewFile) {
    TempHome home;
    if (!attributesSupported(home.path())) GTEST_SKIP() << "user extended attributes not supported here";
    auto name = [](int i) { return "com.quenbry.attribute-with-a-rather-long-name-" + std::to_string(i); };
    constexpr int kAttributes = 40;
    for (const bool batched : {false, true}) {
        const std::string path = home.file(batched ? "2.emlx" : "1.emlx");
        ASSERT_TRUE(ns::writeFileAtomically(path, "old"));
        for (int i = 0; i < kAttributes; ++i) ASSERT_TRUE(ns::setXattr(path, name(i), "value " + std::to_string(i)));
        {
            ns::ReplaceBatch batch;
            ASSERT_TRUE(ns::replaceFile(path, "new", {.keepAttributes = true, .joinBatch = batched}));
        }
        EXPECT_EQ(ns::readFile(path), "new");
        for (int i = 0; i < kAttributes; ++i)
            EXPECT_EQ(ns::getXattr(path, name(i)), "value " + std::to_string(i)) << batched << " " << i;
    }
}

// A path that another writer replaced after the staging keeps that writer's file; the staged one is
// dropped and reported. Attributes set on the path meanwhile go with the new file.
TEST(FileReplaceBatch, TheCommitKeepsWhatOtherWritersDidMeanwhile) {
    TempHome home;
    const std::string raced = home.file("1.emlx"), tagged = home.file("2.emlx");
    for (const auto& path : {raced, tagged}) ASSERT_TRUE(ns::writeFileAtomically(path, "old"));
    const bool attributes = attributesSupported(home.path());
    ns::ReplaceBatch batch;
    ASSERT_TRUE(ns::replaceFile(raced, "staged", {.keepAttributes = true, .joinBatch = true}));
    ASSERT_TRUE(ns::replaceFile(tagged, "staged", {.keepAttributes = true, .joinBatch = true}));
    std::vector<bool> told;
    ns::whenReplaced(raced, [&](bool ok) { told.push_back(ok); });
    std::thread([&] {
        ASSERT_TRUE(ns::replaceFile(raced, "other writer"));
        if (attributes) {
            ASSERT_TRUE(ns::setXattr(tagged, "com.apple.metadata:kMDItemKeywords", "Work"));
        }
    }).join();
    EXPECT_FALSE(batch.commit());
    EXPECT_EQ(told, std::vector<bool>{false});
    EXPECT_EQ(ns::readFile(raced), "other writer");
    EXPECT_EQ(ns::readFile(tagged), "staged");
    if (attributes) {
        EXPECT_EQ(ns::getXattr(tagged, "com.apple.metadata:kMDItemKeywords"), "Work");
    }
    EXPECT_EQ(entries(home.path()), (std::vector<std::string>{"1.emlx", "2.emlx"}));
    EXPECT_EQ(batch.stagedCount(), 0u);
}

}  // namespace
