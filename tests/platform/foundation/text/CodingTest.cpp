/*
 * Checks the text forms given to bytes and names: Base64, hexadecimal digests, random identifiers
 * and the modified UTF-7 of mailbox names. Encoders are compared with fixed results and, where a
 * decoder exists, the result is read back; broken input must give no value instead of a partial
 * one.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Digest.h"
#include "platform/foundation/ModifiedUTF7.h"
#include "platform/foundation/UUID.h"

using namespace ns;

// The last vector reaches the two symbols outside letters and digits: FB FF BF splits into the
// six-bit values 62, 63, 62, 63, hence "+/+/".
TEST(Base64Test, TestVectorsRoundTrip) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(base64Encode(bytes), text);
        EXPECT_EQ(base64Decode(text), bytes) << text;
    }
}

TEST(Base64Test, DecodingPassesOverForeignCharactersAndRejectsBrokenText) {
    EXPECT_EQ(base64Decode("Zm9v\r\nYm Fy"), "foobar");
    EXPECT_EQ(base64Decode("Zm8"), "fo");  // missing padding
    // A single character left over, as in "Z" or "Zm9vY", carries six bits, too few for a byte.
    for (const char* bad : {"Z", "Zg=x", "Zg===", "Zm9vY"}) EXPECT_EQ(base64Decode(bad), std::nullopt) << bad;
}

TEST(DigestTest, KnownDigests) {
    EXPECT_EQ(hexString(md5("")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(hexString(md5("The quick brown fox jumps over the lazy dog")), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(hexString(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(bytesOf(md5("")).size(), 16u);
}

TEST(UUIDTest, UpperCaseRandomIdentifiers) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = newUUIDString();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k = 0; k < id.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(id[k], '-');
            else
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(id[k])) || (id[k] >= 'A' && id[k] <= 'F')) << id;
        }
        // The first digit of the third group is the version, 4 for random identifiers.
        EXPECT_EQ(id[14], '4');
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(ModifiedUTF7Test, EncodesAndDecodesMailboxNames) {
    const std::pair<const char*, const char*> table[] = {
        {"INBOX", "INBOX"},
        {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"Entwürfe", "Entw&APw-rfe"},
        {"Gesendete Objekte ✓", "Gesendete Objekte &JxM-"},
        {"🙂", "&2D3eQg-"},
        {"", ""},
    };
    for (const auto& [plain, encoded] : table) {
        EXPECT_EQ(encodeModifiedUTF7(plain), encoded);
        EXPECT_EQ(decodeModifiedUTF7(encoded), plain) << encoded;
    }
}

TEST(ModifiedUTF7Test, InvalidTextGivesNothing) {
    // "&AP-" holds only 12 bits of a 16-bit unit, "&2D0-" decodes to the lone surrogate D83D, and
    // "&U/BTFw-" uses the slash where this variant has a comma.
    for (const char* bad : {"&U,BTFw", "a\x80", "tab\there", "&U/BTFw-", "&AP-", "&2D0-", "&-&", "&AGE"})
        EXPECT_EQ(decodeModifiedUTF7(bad), std::nullopt) << bad;
}
