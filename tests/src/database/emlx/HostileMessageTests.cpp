// Hostile message files, header blocks, tag JSON and export files: every reader keeps what it can,
// drops what it cannot represent with a log line, and never throws or aborts. Fixtures live in
// tests/fixtures/readers/ (also the fuzzers' seeds).
#include "corvane/BuildPaths.h"
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <functional>

#include "platform/foundation/PropertyList.h"
#include "src/database/CVJSONImport.h"
#include "src/database/DisembodiedMessage.h"
#include "src/tagdata/CVTagJSON.h"
#include "tests/src/database/DatabaseTestSupport.h"

namespace {

std::string fixture(const std::string& name) {
    auto bytes = ns::readFile(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/readers/" + name);
    EXPECT_TRUE(bytes) << name;
    return bytes.value_or("");
}

std::string repeated(const std::string& text, int times) {
    std::string out;
    out.reserve(text.size() * times);
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

std::string plist(const ns::Dictionary& dictionary, ns::PlistFormat format = ns::PlistFormat::XML) {
    ns::Data data = ns::dataFromPropertyList(ns::Value(dictionary), format);
    return std::string(data.begin(), data.end());
}

// "<length>\n" + message + trailing.
std::string emlx(const std::string& message, const std::string& trailing) {
    return std::to_string(message.size()) + "\n" + message + trailing;
}

const ns::Dictionary kPlistTags{{"corvane", ns::Dictionary{{"corvaneKeywords", ns::Array{"Plan"}}}}};
const std::string kHeaders = "Subject: Plan\nMessage-ID: <p1@example.org>\n";

class HostileMessageTest : public cvdbtest::TempHomeTest {
protected:
    std::string write(const std::string& name, const std::string& bytes, off_t sparseTail = 0) {
        const std::string path = ns::appendPathComponent(home_, name);
        {
            std::ofstream out(path, std::ios::binary);
            out << bytes;
        }
        // A tail of zero bytes that takes no disk space, for files past the reader's bounds.
        if (sparseTail > 0) {
            EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size()) + sparseTail), 0);
        }
        return path;
    }
};

struct MessageCase {
    const char* what;
    std::string bytes;
    off_t sparseTail;
    std::function<void(const DisembodiedMessage&)> check;
    const char* logged;
};

TEST_F(HostileMessageTest, MessageFilesKeepWhatTheyCanRead) {
    const std::string taggedDateHeader = "X-Corvane: {\"corvaneNote\":\"n\"}\n";
    auto plistKeywords = [](const DisembodiedMessage& m) {
        EXPECT_EQ(m.corvaneDictionary()["corvaneKeywords"], ns::Value(ns::Array{"Plan"}));
    };
    // A binary list whose tag date is 1e300: the date is dropped, the keyword kept.
    std::string farDate = plist(ns::Dictionary{{"corvane", ns::Dictionary{{"corvaneKeywords", ns::Array{"Plan"}},
                                                                          {"corvaneTickleDate", ns::Date{1e6}}}}},
                                ns::PlistFormat::Binary);
    const std::string oneMillion("\x41\x2E\x84\x80\x00\x00\x00\x00", 8), hostile("\x7E\x37\xE4\x3C\x88\x00\x75\x9C", 8);
    farDate.replace(farDate.find(oneMillion), 8, hostile);

    const std::vector<MessageCase> cases = {
        {"tags from the property list and the header", fixture("emlx/tagged.emlx"), 0,
         [](const DisembodiedMessage& m) {
             auto tags = m.corvaneDictionary();
             EXPECT_EQ(tags["corvaneKeywords"], ns::Value(ns::Array{"Plan"}));
             EXPECT_EQ(tags["corvaneNote"].asString(), "call back");
             EXPECT_TRUE(tags["corvaneTickleDate"].isDate());
             EXPECT_EQ(m.gmailMessageID(), 42u);
         },
         nullptr},
        {"an X-Corvane number beyond the double range", fixture("emlx/overflow-header.emlx"), 0,
         [](const DisembodiedMessage& m) {
             auto tags = m.corvaneDictionary();
             EXPECT_EQ(tags["corvaneKeywords"], ns::Value(ns::Array{"Plan"}));
             EXPECT_FALSE(tags.count("corvaneNote"));
         },
         "X-Corvane header of"},
        {"a property-list date of 1e300", emlx(kHeaders + "\nbody\n", farDate), 0,
         [&](const DisembodiedMessage& m) {
             plistKeywords(m);
             EXPECT_FALSE(m.corvaneDictionary().count("corvaneTickleDate"));
         },
         "a date is outside the years 1 to 9999"},
        {"a property-list string referring to U+0000",
         emlx(kHeaders + "\nbody\n",
              "<plist><dict><key>corvane</key><dict><key>corvaneProject</key><string>&#0;</string>"
              "<key>corvaneKeywords</key><array><string>Plan</string></array></dict></dict></plist>"),
         0, plistKeywords, "a string holds U+0000"},
        {"100,000 repeated header lines",
         emlx(kHeaders + repeated("Received: from relay\n", 100000) + "\nbody\n", plist(kPlistTags)), 0,
         [&](const DisembodiedMessage& m) {
             ASSERT_TRUE(m.headerDictionary());
             EXPECT_EQ(m.headerDictionary()->at("Received").asArray().size(), 100000u);
             plistKeywords(m);
         },
         nullptr},
        {"a header block past 16 MB", "9\nSubject: ", 17 << 20,
         [](const DisembodiedMessage& m) {
             EXPECT_TRUE(m.isReadable());
             // Nothing of the block past the message's 9 bytes, which hold no header with a value.
             EXPECT_TRUE(!m.headerDictionary() || m.headerDictionary()->empty());
         },
         "larger than 16777216 bytes: headers not read"},
        {"a property list past 64 MB", emlx(kHeaders + "\nbody\n", plist(kPlistTags)), 65 << 20,
         [](const DisembodiedMessage& m) {
             ASSERT_TRUE(m.headerDictionary());
             EXPECT_EQ(m.messageID(), "<p1@example.org>");
             EXPECT_FALSE(m.plistDictionary());
         },
         "larger than 67108864 bytes: not read"},
        {"a property list that is not one",
         emlx(kHeaders + taggedDateHeader + "\nbody\n", "corvane, but no property list"), 0,
         [](const DisembodiedMessage& m) { EXPECT_EQ(m.corvaneDictionary()["corvaneNote"].asString(), "n"); },
         "Error parsing metadata"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ns::SystemLog::clearCaptured();
        std::shared_ptr<DisembodiedMessage> message;
        EXPECT_NO_THROW(message = DisembodiedMessage::initWithPath(write("m.emlx", c.bytes, c.sparseTail)));
        ASSERT_TRUE(message);
        c.check(*message);
        if (c.logged) {
            EXPECT_TRUE(cvdbtest::logContains(c.logged)) << c.logged;
        }
    }
}

TEST_F(HostileMessageTest, TagJsonReadersRefuseWhatTheyCannotRead) {
    struct Case {
        const char* what;
        std::string text;
        bool strictReads;  // CVDictionaryWithJsonString gives a dictionary
    };
    const std::vector<Case> cases = {
        {"ordinary tags", fixture("tagjson/tags.json"), true},
        {"a number beyond the double range", "{\"corvanePriority\":1e999}", false},
        {"an integer of 400 digits", fixture("json/huge-integer.json"), false},
        {"strings holding U+0000 are left out", fixture("json/nul.json"), true},
        {"bytes that are not UTF-8", "{\"corvaneProject\":\"Proj\xE9t\"}", false},
        {"escaped text written by older versions", fixture("tagjson/escaped.json"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NO_THROW({
            auto strict = CVDictionaryWithJsonString(c.text);
            EXPECT_EQ(strict.has_value(), c.strictReads);
            (void)dictionaryWithTagJson(c.text);
            (void)dictionaryWithCorvaneJSON(c.text);
        });
    }
    // The tolerant reader decodes the older escaped form rather than losing it.
    EXPECT_EQ((*dictionaryWithTagJson(fixture("tagjson/escaped.json")))["corvaneProject"].asString(), "Projét");
    EXPECT_EQ((*dictionaryWithTagJson(fixture("json/nul.json")))["corvaneKeywords"], ns::Value(ns::Array{"Plan"}));
}

TEST_F(HostileMessageTest, ExportFilesKeepTheirGoodEntries) {
    auto read = [&](const std::string& text) { return CVJSONImport::readExportFile(write("export.json", text)); };
    auto ordinary = read(fixture("export/export.json"));
    ASSERT_TRUE(ordinary);
    EXPECT_EQ(ordinary->recordCount, 2u);
    // The first record's one key ("corvaneKeywords") is kept under no tag: it is skipped whole.
    EXPECT_EQ(ordinary->tagsByTagID.size(), 1u);
    EXPECT_EQ(ordinary->skipped.size(), 2u);

    // An entry whose tags hold a string with U+0000 is read whole, the text as written, so that the
    // import's value checks can skip and name it rather than lose it unseen.
    std::string text = fixture("export/export.json");
    text.replace(text.find("\"corvanePriority\":2"), 19, "\"corvanePriority\":2,\"corvaneNote\":\"a\\u0000\"");
    auto withNul = read(text);
    ASSERT_TRUE(withNul);
    EXPECT_EQ(withNul->tagsByTagID.at("2206qOKtqNpzVofrMA"),
              (ns::Dictionary{{"corvanePriority", 2}, {"corvaneNote", std::string("a\0", 2)}}));

    // A number beyond the double range makes the file unreadable as a whole: nothing is imported,
    // nothing is thrown, and the log says why.
    ns::SystemLog::clearCaptured();
    text.replace(text.find("\"corvanePriority\":2"), 19, "\"corvanePriority\":1e999");
    std::optional<CVJSONImport::ImportTable> overflow;
    EXPECT_NO_THROW(overflow = read(text));
    ASSERT_TRUE(overflow);
    EXPECT_TRUE(overflow->tagsByTagID.empty());
    EXPECT_TRUE(cvdbtest::logContains("a number is out of range")) << "log line naming the cause";
}

}  // namespace
