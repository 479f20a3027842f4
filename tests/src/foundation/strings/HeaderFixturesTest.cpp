// Header lines as real mail programs write them (tests/fixtures/headers/header-lines.json), each
// with the value a reader should get from it.
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "src/foundation/headers/CVMimeWords.h"
#include "src/foundation/headers/MKEmailAddress.h"

namespace {

// The path starts at the source tree, so the working directory does not matter. Text that is not
// JSON, such as the nothing read from a missing file, makes parse throw.
nlohmann::json loadFixtures() {
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/headers/header-lines.json");
    return nlohmann::json::parse(in);
}

// A missing key means the address must lack that part, which differs from a key holding an empty
// string.
std::optional<std::string> field(const nlohmann::json& object, const char* key) {
    if (!object.contains(key)) return std::nullopt;
    return object[key].get<std::string>();
}

}  // namespace

TEST(HeaderFixturesTest, EncodedWordsDecode) {
    const auto fixtures = loadFixtures();
    // Without this an empty list would pass with nothing checked.
    ASSERT_FALSE(fixtures["subjects"].empty());
    for (const auto& line : fixtures["subjects"]) {
        const std::string raw = line["raw"];
        EXPECT_EQ(decodedMimeEncodedString(raw), line["decoded"].get<std::string>())
            << line["client"].get<std::string>() << ": " << raw;
    }
}

TEST(HeaderFixturesTest, AddressListsParse) {
    const auto fixtures = loadFixtures();
    ASSERT_FALSE(fixtures["addresses"].empty());
    for (const auto& line : fixtures["addresses"]) {
        const std::string raw = line["raw"];
        SCOPED_TRACE(line["client"].get<std::string>() + ": " + raw);
        const auto list = MKEmailAddress::emailAddressesFromHeaderValue(raw);
        ASSERT_TRUE(list.has_value());
        const auto& expected = line["mailboxes"];
        // Has to stop the test on a mismatch, because the loop below indexes the parsed list by
        // the expected count.
        ASSERT_EQ(list->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const MKEmailAddress& a = *(*list)[i];
            // Comparing optionals also catches a part that is present though the fixture does not
            // mention it, such as invalid text on a readable mailbox.
            EXPECT_EQ(a.addressComment(), field(expected[i], "comment")) << i;
            EXPECT_EQ(a.userName(), field(expected[i], "user")) << i;
            EXPECT_EQ(a.domain(), field(expected[i], "domain")) << i;
            EXPECT_EQ(a.invalidHeaderString(), field(expected[i], "invalid")) << i;
        }
    }
}
