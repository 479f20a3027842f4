// The one reader of outside files: regular files only, judged again on the opened descriptor, within
// a limit, never waiting on a FIFO or a device; and the ownership check of an opened item and the
// folders above it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/SystemLog.h"
#include "tests/platform/foundation/values/TempHome.h"

namespace fs = std::filesystem;

TEST(FileReading, RefusesWhatIsNotARegularFileWithinItsLimit) {
    TempHome home;
    std::ofstream(home.file("small")) << "twelve bytes";
    ASSERT_EQ(::mkfifo(home.file("fifo").c_str(), 0600), 0);  // no writer: opening it must not wait
    fs::create_symlink("/dev/zero", home.file("zero"));
    fs::create_symlink(home.file("small"), home.file("link"));
    fs::create_directory(home.file("folder"));
    struct Case {
        std::string path;
        ns::ReadOptions options;
        std::optional<std::string> read;  // nullopt: refused with `code`
        long code;
    };
    const std::vector<Case> cases{
        {home.file("small"), {12, true}, "twelve bytes", 0},
        {home.file("small"), {11, true}, std::nullopt, EFBIG},
        {home.file("link"), {64, true}, "twelve bytes", 0},
        {home.file("link"), {64, false}, std::nullopt, ELOOP},
        {home.file("fifo"), {64, true}, std::nullopt, EINVAL},
        {home.file("zero"), {64, true}, std::nullopt, EINVAL},
        {"/dev/zero", {64, true}, std::nullopt, EINVAL},
        {home.file("folder"), {64, true}, std::nullopt, EINVAL},
        {home.file("missing"), {64, true}, std::nullopt, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " limit " + std::to_string(c.options.maxBytes));
        ns::Error error;
        const auto read = ns::readRegularFile(c.path, c.options, &error);
        EXPECT_EQ(read, c.read);
        if (!c.read) {
            EXPECT_EQ(error.code, c.code) << error.message;
        }
    }
    // A kernel file reports size 0 yet has contents; its limit still holds as it is read.
    const auto status = ns::readRegularFile("/proc/self/status", {});
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Umask:"), std::string::npos);
    ns::Error error;
    EXPECT_FALSE(ns::readRegularFile("/proc/self/status", {16, true}, &error));
    EXPECT_EQ(error.code, EFBIG);
}

// A file is read whole whatever its length is against the reader's own reads (64 KiB each),
// ending exactly at the length the file showed or running on past it.
TEST(FileReading, EveryLengthIsReadWhole) {
    TempHome home;
    for (const size_t length : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
        SCOPED_TRACE(length);
        std::string bytes(length, '\0');
        for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + i % 26);
        const std::string path = home.file("file" + std::to_string(length));
        std::ofstream(path, std::ios::binary) << bytes;
        EXPECT_EQ(ns::readRegularFile(path, {}), bytes);
    }
}

TEST(FileReading, PropertyListsFromFifosAndDevicesAreRefusedAndLogged) {
    TempHome home;
    ASSERT_EQ(::mkfifo(home.file("Accounts.plist").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", home.file("Info.plist"));
    ns::SystemLog::clearCaptured();
    for (const char* name : {"Accounts.plist", "Info.plist"}) {
        ns::Error error;
        EXPECT_FALSE(ns::readPropertyListFile(home.file(name), &error)) << name;
        EXPECT_NE(error.message.find("not a regular file"), std::string::npos) << error.message;
    }
    size_t logged = 0;
    for (const auto& line : ns::SystemLog::capturedLines())
        logged += line.find("not a regular file") != std::string::npos;
    EXPECT_EQ(logged, 2u);
    // Too large for a property list: refused before a byte of it is read.
    {
        std::ofstream big(home.file("big.plist"));
        big.seekp(static_cast<std::streamoff>(ns::ReadLimit::kPropertyList));
        big << "x";
    }
    ns::Error error;
    EXPECT_FALSE(ns::readPropertyListFile(home.file("big.plist"), &error));
    EXPECT_EQ(error.code, EFBIG);
}

TEST(FileReading, OwnershipIsJudgedOnTheTargetAndEveryFolderAboveIt) {
    TempHome home;
    fs::create_directories(home.file("own/inner"));
    fs::create_directories(home.file("open/inner"));
    ASSERT_EQ(::chmod(home.file("open").c_str(), 0777), 0);
    fs::create_directory_symlink(home.file("open/inner"), home.file("own/link"));
    auto reason = [](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        std::string why = ns::unsafeOwnershipReason(fd, false);
        ::close(fd);
        return why;
    };
    EXPECT_EQ(reason(home.file("own/inner")), "");
    // The link's own folder is safe; the folder it leads into is not.
    EXPECT_NE(reason(home.file("own/link")).find(home.file("open") + " is writable by other users"), std::string::npos);
    EXPECT_NE(reason(home.file("open")).find("is writable by other users"), std::string::npos);
    // A sticky folder open to all (such as /tmp) keeps others from swapping what is ours below it.
    fs::create_directories(home.file("sticky/mine"));
    ASSERT_EQ(::chmod(home.file("sticky").c_str(), 01777), 0);
    EXPECT_EQ(reason(home.file("sticky/mine")), "");
}
