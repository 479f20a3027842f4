#include "platform/filetags/FileTags.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/FileReading.h"
#include "platform/foundation/PropertyList.h"

namespace {

class FileTagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ns::makeTemporaryDirectory("cv-filetags-");
        path_ = dir_ + "/1.emlx";
        ASSERT_TRUE(ns::writeFileAtomically(path_, "x"));
    }
    void TearDown() override { ns::removeItem(dir_); }
    ns::Value attribute(const std::string& name) {
        auto item = filetags::metadataItemForPath(path_);
        auto it = item->attributes.find(name);
        return it == item->attributes.end() ? ns::Value() : it->second;
    }
    std::string dir_, path_;
};

TEST_F(FileTagsTest, UserAndFinderTagsAreBinaryPropertyListsUnderTheUserNamespace) {
    ASSERT_TRUE(filetags::setUserTagsAndFinderTags(std::vector<std::string>{"Work", "home"},
                                                   std::vector<std::string>{"home"}, path_));
    EXPECT_EQ(attribute("kMDItemOMUserTags"), ns::Value(ns::Array{"Work", "home"}));
    EXPECT_TRUE(attribute("kMDItemOMUserTagTime").isDate());
    auto finder = ns::getXattr(path_, filetags::kFinderTagsAttribute);
    ASSERT_TRUE(finder);
    EXPECT_EQ(finder->rfind("bplist", 0), 0u);
    EXPECT_EQ(*ns::propertyListFromData(std::string_view(*finder)), ns::Value(ns::Array{"home"}));

    // None removes both; removing what is gone is no failure.
    ASSERT_TRUE(filetags::setUserTagsAndFinderTags(std::nullopt, std::nullopt, path_));
    ASSERT_TRUE(filetags::setUserTags(std::nullopt, path_));
    EXPECT_TRUE(attribute("kMDItemOMUserTags").isNull());
    EXPECT_FALSE(ns::getXattr(path_, filetags::kFinderTagsAttribute));
}

// Values written one after another (some again, some equal as numbers but of other kinds) each read
// back as written, of their own kind.
TEST_F(FileTagsTest, EachWrittenValueReadsBackAsWritten) {
    const ns::Value values[] = {
        ns::Value(ns::Array{"Urgent"}),
        ns::Value(ns::Array{"Urgent", "Work"}),
        ns::Value("Urgent"),
        ns::Value(ns::Date::fromUnix(1772357400)),
        ns::Value(ns::Date::fromUnix(1772357401)),
        ns::Value(ns::Array{"Urgent"}),
        ns::Value(int64_t{1}),
        ns::Value(true),
        ns::Value(1.0),
        ns::Value(ns::Array{ns::Value(int64_t{1})}),
        ns::Value(ns::Array{ns::Value(true)}),
        ns::Value("Urgent"),
    };
    for (const auto& value : values) {
        ASSERT_TRUE(filetags::setMetadataAttribute(value, "kMDItemComment", path_));
        const ns::Value read = attribute("kMDItemComment");
        EXPECT_EQ(read, value) << value.description();
        EXPECT_EQ(read.kind(), value.kind()) << value.description();
        if (read.isArray() && value.isArray() && !value.asArray().empty()) {
            EXPECT_EQ(read.asArray()[0].kind(), value.asArray()[0].kind()) << value.description();
        }
    }
}

TEST_F(FileTagsTest, RefusedAttributeIsReportedAndOthersStay) {
    ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value("note"), "kMDItemComment", path_));
    ns::Error error;
    EXPECT_FALSE(filetags::setMetadataAttribute(ns::Value(std::string(70000, 'n')), "kMDItemProjects", path_, &error));
    EXPECT_FALSE(error.message.empty());
    EXPECT_EQ(attribute("kMDItemComment"), ns::Value("note"));
    EXPECT_FALSE(filetags::metadataItemForPath(dir_ + "/missing.emlx"));
}

// A file's attributes read alike however it is reached: itself, through a link, and a folder's own.
TEST_F(FileTagsTest, MetadataReadsTheSameThroughALinkAndForAFolder) {
    ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value("note"), "kMDItemComment", path_));
    ASSERT_TRUE(filetags::setUserTags(std::vector<std::string>{"Work"}, path_));
    const std::string link = dir_ + "/link.emlx";
    ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
    const std::string folder = dir_ + "/folder";
    ASSERT_TRUE(ns::createDirectory(folder, true));
    ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value("folder note"), "kMDItemComment", folder));
    for (const auto& [path, comment] : {std::pair{path_, "note"}, {link, "note"}, {folder, "folder note"}}) {
        const auto item = filetags::metadataItemForPath(path);
        ASSERT_TRUE(item) << path;
        EXPECT_EQ(item->attributes.at("kMDItemComment"), ns::Value(comment)) << path;
        EXPECT_EQ(item->attributes.count("kMDItemOMUserTags"), path == folder ? 0u : 1u) << path;
    }
}

// A file read through a descriptor gives the attributes of the file opened, as its path gave them
// then, even once the path names another file.
TEST_F(FileTagsTest, AnOpenFilesMetadataIsThatFilesOwn) {
    ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value("note"), "kMDItemComment", path_));
    ASSERT_TRUE(filetags::setUserTags(std::vector<std::string>{"Work"}, path_));
    const auto byPath = filetags::metadataItemForPath(path_);
    ASSERT_TRUE(byPath);
    ns::Error error;
    std::optional<filetags::MetadataItem> item;
    const auto bytes = ns::readRegularFile(path_, {}, &error, [&](int fd, const struct stat& st) {
        ASSERT_TRUE(ns::writeFileAtomically(path_, "another file"));
        item = filetags::metadataItemOfOpenFile(fd, path_, st);
    });
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->path, path_);
    EXPECT_EQ(item->attributes, byPath->attributes);
    EXPECT_EQ(filetags::metadataItemForPath(path_)->attributes.count("kMDItemComment"), 0u);
}

// Writes in a row through one descriptor land on the file as single writes do, nested ones for the
// same file included; a folder's are written by its path, and a missing file's fail as they would.
TEST_F(FileTagsTest, WritesInARowLandAsSingleWritesDo) {
    const std::string folder = dir_ + "/folder";
    ASSERT_TRUE(ns::createDirectory(folder, true));
    for (const std::string& path : {path_, folder}) {
        {
            filetags::AttributeWrites writes(path);
            ASSERT_TRUE(filetags::setUserTags(std::vector<std::string>{"Work"}, path));
            ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value("note"), "kMDItemComment", path));
            {
                filetags::AttributeWrites again(path);
                ASSERT_TRUE(filetags::setExtendedAttribute(std::nullopt, "com.apple.metadata:kMDItemComment", path));
                ASSERT_TRUE(filetags::setTimeStamp(path));
            }
            ASSERT_TRUE(filetags::setUserTags(std::nullopt, path));
        }
        const auto item = filetags::metadataItemForPath(path);
        ASSERT_TRUE(item) << path;
        EXPECT_EQ(item->attributes.count("kMDItemOMUserTags"), 0u) << path;
        EXPECT_EQ(item->attributes.count("kMDItemComment"), 0u) << path;
        EXPECT_TRUE(item->attributes.count(filetags::kCorvaneTimeStampName)) << path;
    }
    const std::string missing = dir_ + "/missing.emlx";
    filetags::AttributeWrites writes(missing);
    ns::Error error;
    EXPECT_FALSE(filetags::setTimeStamp(missing, &error));
    EXPECT_EQ(error.code, ENOENT);
    // Another file's writes inside take their own way.
    EXPECT_TRUE(filetags::setTimeStamp(path_));
}

// Planned writes change the attribute list they are given (as the file would change) and leave the
// file alone; that list reads as the file's metadata would.
TEST_F(FileTagsTest, PlannedWritesChangeTheListNotTheFile) {
    ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value("note"), "kMDItemComment", path_));
    ns::FileAttributes planned{{"com.example.other", "kept"}};
    for (const auto& name : ns::listXattr(path_)) planned[name] = *ns::getXattr(path_, name);
    {
        filetags::AttributeWrites writes(path_, planned);
        ASSERT_TRUE(
            filetags::setUserTagsAndFinderTags(std::vector<std::string>{"Work"}, std::vector<std::string>{}, path_));
        ASSERT_TRUE(filetags::setExtendedAttribute(std::nullopt, "com.apple.metadata:kMDItemComment", path_));
        ASSERT_TRUE(filetags::setTimeStamp(path_));
        // Another file's writes inside still reach that file.
        ASSERT_TRUE(filetags::setMetadataAttribute(ns::Value("elsewhere"), "kMDItemComment", dir_));
    }
    EXPECT_EQ(attribute("kMDItemComment"), ns::Value("note"));
    EXPECT_TRUE(attribute("kMDItemOMUserTags").isNull());
    EXPECT_EQ(filetags::metadataItemForPath(dir_)->attributes["kMDItemComment"], ns::Value("elsewhere"));

    const ns::Dictionary metadata = filetags::metadataOf(planned);
    EXPECT_EQ(metadata.at("kMDItemOMUserTags"), ns::Value(ns::Array{"Work"}));
    EXPECT_TRUE(metadata.at("kMDItemOMUserTagTime").isDate());
    EXPECT_EQ(metadata.at("_kMDItemUserTags"), ns::Value(ns::Array{}));
    EXPECT_TRUE(filetags::timeStampFromValue(metadata.at(filetags::kCorvaneTimeStampName)));
    EXPECT_EQ(metadata.count("kMDItemComment"), 0u);
    EXPECT_EQ(planned.at("com.example.other"), "kept");
    EXPECT_EQ(metadata.size(), 4u);
    // Written from the list, the file reads as if it had been written directly.
    for (const auto& [name, value] : planned) ASSERT_TRUE(ns::setXattr(path_, name, value));
    EXPECT_EQ(attribute("kMDItemOMUserTags"), ns::Value(ns::Array{"Work"}));
}

TEST(FileTagsTimeStamp, OneTextFormReadersAlsoTakeADate) {
    const ns::Date date = ns::Date::fromUnix(1772357400);  // 2026-03-01 09:30:00 UTC
    EXPECT_EQ(filetags::timeStampText(date), "2026-03-01 09:30:00 +0000");
    EXPECT_EQ(filetags::timeStampFromValue(ns::Value(filetags::timeStampText(date))), date);
    EXPECT_EQ(filetags::timeStampFromValue(ns::Value(date)), date);
    EXPECT_FALSE(filetags::timeStampFromValue(ns::Value(int64_t{3})));
}

// Stamps made one after another give each its own second's text, whether or not the second changed.
TEST(FileTagsTimeStamp, EachStampShowsItsOwnSecond) {
    const double base = 1772357400;  // 2026-03-01 09:30:00 UTC
    const struct {
        double offset;
        const char* text;
    } stamps[] = {
        {0.0, "2026-03-01 09:30:00 +0000"}, {0.75, "2026-03-01 09:30:00 +0000"},   {1.0, "2026-03-01 09:30:01 +0000"},
        {0.5, "2026-03-01 09:30:00 +0000"}, {3600.2, "2026-03-01 10:30:00 +0000"}, {1.999, "2026-03-01 09:30:01 +0000"},
    };
    for (const auto& stamp : stamps)
        EXPECT_EQ(filetags::timeStampText(ns::Date::fromUnix(base + stamp.offset)), stamp.text) << stamp.offset;
}

}  // namespace
