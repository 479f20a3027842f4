// Tag values written onto a message file as metadata attributes.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "src/database/DisembodiedMessage.h"
#include "src/tagdata/CVTagKeys.h"
#include "tests/src/database/DatabaseTestSupport.h"
#include "tests/support/Xattr.h"

namespace {

// Gives tag values to updateSpotlightWithTagData and reads the resulting extended attributes back
// as property lists. SetUp makes a new message file and its reader for each test; the checks then
// look at the file itself and not at the message object, so they see what was stored. Where user
// extended attributes are unsupported, the tests are skipped.
class SpotlightAttributesTest : public cvdbtest::TempHomeTest {
protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        path_ = ns::appendPathComponent(home_, "5.emlx");
        std::ofstream(path_, std::ios::binary) << "14\nSubject: s\n\nb\n";
        // A skip here leaves message_ null, which does no harm because the test body is then not
        // run.
        if (cvtest::userXattrsUnsupportedIn(home_)) GTEST_SKIP() << "no user extended attributes here";
        message_ = DisembodiedMessage::initWithPath(path_);
    }
    std::optional<ns::Value> attribute(const std::string& name) {
        auto bytes = ns::getXattr(path_, "com.apple.metadata:" + name);
        if (!bytes) return std::nullopt;
        return ns::propertyListFromData(std::string_view(*bytes));
    }

    std::string path_;
    std::shared_ptr<DisembodiedMessage> message_;
};

TEST_F(SpotlightAttributesTest, WritesTagValues) {
    const ns::Value keywords(ns::Array{ns::Value("Plan"), ns::Value("Travel")});
    const ns::Date due{800000000};
    message_->updateSpotlightWithTagData({{kCVKeywordDataKey, keywords},
                                          {kCVProjectDataKey, ns::Value("Alpha")},
                                          {kCVPriorityDataKey, ns::Value(int64_t{4})},
                                          {kCVNoteDataKey, ns::Value("Call back")},
                                          {kCVTickleDateDataKey, ns::Value(due)}});
    // Keywords are stored under three names; the project and the due date become arrays of one,
    // while priority and note stay plain values.
    struct Expect {
        const char* name;
        ns::Value value;
    } expected[] = {
        {"kMDItemKeywords", keywords},
        {"kMDItemOMUserTags", keywords},
        {"kOMUserTags", keywords},
        {"kMDItemProjects", ns::Value(ns::Array{ns::Value("Alpha")})},
        {"kMDItemStarRating", ns::Value(int64_t{4})},
        {"kMDItemComment", ns::Value("Call back")},
        {"corvaneItemDueDate", ns::Value(ns::Array{ns::Value(due)})},
    };
    for (const auto& e : expected) EXPECT_EQ(attribute(e.name), e.value) << e.name;
    auto stamp = attribute("kMDItemCorvaneTimeStamp");
    ASSERT_TRUE(stamp && stamp->isString());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(stamp->asString().rfind("4001", 0), std::string::npos);  // no longer the distant future

    // Unchanged values write nothing, not even the time stamp; absent values leave attributes alone.
    ns::removeXattr(path_, "com.apple.metadata:kMDItemCorvaneTimeStamp");
    message_->updateSpotlightWithTagData({{kCVKeywordDataKey, keywords}, {kCVProjectDataKey, ns::Value("Alpha")}});
    EXPECT_FALSE(attribute("kMDItemCorvaneTimeStamp"));
    message_->updateSpotlightWithTagData({{kCVNoteDataKey, ns::Value("Changed")}});
    EXPECT_EQ(attribute("kMDItemComment"), ns::Value("Changed"));
    EXPECT_EQ(attribute("kMDItemKeywords"), keywords);
}

TEST_F(SpotlightAttributesTest, EqualValuesOfOtherKindsAreStoredAsTheirOwnKind) {
    // 4 and 4.0 are equal values: each file still gets its own value's encoding.
    const std::string other = ns::appendPathComponent(home_, "6.emlx");
    std::ofstream(other, std::ios::binary) << "14\nSubject: s\n\nb\n";
    message_->updateSpotlightWithTagData({{kCVPriorityDataKey, ns::Value(int64_t{4})}});
    DisembodiedMessage::initWithPath(other)->updateSpotlightWithTagData({{kCVPriorityDataKey, ns::Value(4.0)}});
    // Takes a path because attribute() reads only path_, and two files are compared here.
    auto rating = [](const std::string& path) {
        auto bytes = ns::getXattr(path, "com.apple.metadata:kMDItemStarRating");
        return bytes ? ns::propertyListFromData(std::string_view(*bytes)) : std::nullopt;
    };
    ASSERT_TRUE(rating(path_) && rating(other));
    // Comparing with 4 would pass for both files, so the stored kind is checked instead.
    EXPECT_TRUE(rating(path_)->isInteger());
    EXPECT_TRUE(rating(other)->isReal());
}

// An empty keyword list stores no attribute, and listing every name shows that no time stamp was
// written either.
TEST_F(SpotlightAttributesTest, NothingToWrite) {
    message_->updateSpotlightWithTagData({{kCVKeywordDataKey, ns::Value(ns::Array{})}});
    EXPECT_TRUE(ns::listXattr(path_).empty());
}

}  // namespace
