// The tag header family: the writer of a message's header block, the header-block hook, the reader
// with its older forms (keyed archive, X-Keywords, X-Project), the time stamp and the colour.
#include "platform/foundation/Base64.h"
#include "platform/foundation/Locale.h"
#include "platform/mail/MCMessageHeaders.h"
#include "platform/mail/MCWorkerThread.h"
#include "platform/mail/MessageColors.h"
#include "src/foundation/CVThreadFlags.h"
#include "src/mail_hooks/CVTagHeaders.h"
#include "src/tagdata/CVTagKeys.h"
#include "tests/src/mail_hooks/MailHooksTestSupport.h"
#include "tests/support/CapturedLog.h"

namespace {

using namespace hookstest;
using HeadersRef = std::shared_ptr<mail::MCMessageHeaders>;
using OptionalDictionary = std::optional<ns::Dictionary>;

// Carries Subject, From and To because the writer refuses a block without its key fields, as the
// X-Other case further down shows.
constexpr const char* kMessage = "Subject: Lunch\nFrom: a@example.org\nTo: b@example.org\n\nBody\n";

// Pins the zone to Berlin for every test, because stamps are written in local time: without that,
// the expected "+0100" texts would depend on the machine.
class TagHeadersTest : public HooksTest {
protected:
    void SetUp() override {
        HooksTest::SetUp();
        mail::registerMessageColorMethods();
        ns::TimeZone::setCurrentForTesting("Europe/Berlin");
    }
    void TearDown() override {
        ns::TimeZone::setCurrentForTesting(std::nullopt);
        // The locale is reset here although SetUp never sets it: a test that changes it need not
        // clean up, even when it fails half way.
        ns::Locale::setCurrentForTesting(std::nullopt);
        HooksTest::TearDown();
    }

    static mail::MessageRef message(const std::string& data = kMessage) {
        auto m = recordingMessage();
        m->setMessageData(data);
        return m;
    }
    static std::optional<std::string> write(const mail::MessageRef& m) {
        return objc::send<std::optional<std::string>>(m, "headerDataIncludingCorvane");
    }
    // The header bytes need not belong to the message. They are parsed into a block of their own,
    // and the message is the one whose record and colour the read may change.
    static OptionalDictionary read(const mail::MessageRef& m, const std::string& headerBytes) {
        return objc::send<OptionalDictionary>(
            m, "dictionaryForCorvaneXHeaders:", mail::MCMessageHeaders::withHeaderData(headerBytes));
    }
    // Absent fields show up as an empty string here, which is what the removal checks compare
    // with.
    static std::string header(const std::string& bytes, const std::string& key) {
        return mail::MCMessageHeaders::withHeaderData(bytes)->firstHeaderForKey(key);
    }
};

TEST_F(TagHeadersTest, WriteThenReadGivesTheSameDictionary) {
    const ns::Dictionary tags{
        {kCVKeywordDataKey, ns::Array{"Work", "Home Office"}},
        {kCVProjectDataKey, "Apollo"},
        {kCVNoteDataKey, "Call back — früh"},
    };
    auto m = message();
    objc::send(m, "setCorvaneDataFromDictionary:", tags);
    // A fixed second gives the header a known text: 13:05:09 UTC is 14:05:09 in Berlin, which is
    // an hour ahead on 1 March.
    recordOf(m)->setLastModifedTimeStamp(ns::Date::fromUnix(1456837509));  // 2016-03-01 13:05:09 UTC
    auto bytes = write(m);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(header(*bytes, "X-Corvane-Version"), "4");
    EXPECT_EQ(header(*bytes, "X-Corvane-TimeStamp"), "2016-03-01 14:05:09 +0100");
    EXPECT_EQ(header(*bytes, "Subject"), "Lunch");

    // The second message starts without tags, so what its record holds after the read can only
    // have come from the header bytes.
    auto other = message();
    auto back = read(other, *bytes);
    ASSERT_TRUE(back);
    // Compares with the first record's save form, not with the literal above; the project check
    // after it makes sure the two are not merely equal because both lost the value.
    EXPECT_EQ(ns::Value(*back), ns::Value(recordOf(m)->jsonDictionaryForSaveFormat(1)));
    EXPECT_EQ((*back)[kCVProjectDataKey], ns::Value("Apollo"));
    EXPECT_EQ(recordOf(other)->lastModifedTimeStamp(), ns::Date::fromUnix(1456837509));
}

// With the user's calendar, 2016 would come out as 2559 (Buddhist) or 1437 (Islamic), and in other
// digits. Each text is also parsed back under the same locale, so that writer and reader are both
// covered.
TEST_F(TagHeadersTest, TimeStampsIgnoreTheUsersCalendarAndDigits) {
    for (const char* locale : {"th_TH@calendar=buddhist;numbers=thai", "ar_SA@calendar=islamic;numbers=arab",
                               "ar_EG@calendar=buddhist;numbers=arab"}) {
        ns::Locale::setCurrentForTesting(std::string(locale));
        const std::string text = CVTagHeaderTimeStampString(ns::Date::fromUnix(1456837509));
        EXPECT_EQ(text, "2016-03-01 14:05:09 +0100") << locale;
        EXPECT_EQ(CVTagHeaderTimeStampFromString(text), ns::Date::fromUnix(1456837509)) << locale;
    }
}

// Stamps of the same second are formatted once, but a change of zone, of second or across a
// second's edge shows at once.
TEST_F(TagHeadersTest, TimeStampsFollowTheZoneAndTheSecond) {
    // The order of the steps matters, since each one runs against whatever the step before left
    // behind. 509.2 and 509.9 share a second, the next two change only the zone, and 509.999 goes
    // back after 510.0. The value -0.5 must round down to second -1, giving 00:59:59; cutting off
    // the fraction would give second 0 and 01:00:00.
    struct Step {
        const char* zone;
        double seconds;
        const char* text;
    } steps[] = {
        {"Europe/Berlin", 1456837509.2, "2016-03-01 14:05:09 +0100"},
        {"Europe/Berlin", 1456837509.9, "2016-03-01 14:05:09 +0100"},
        {"UTC", 1456837509.9, "2016-03-01 13:05:09 +0000"},
        {"America/New_York", 1456837509.9, "2016-03-01 08:05:09 -0500"},
        {"America/New_York", 1456837510.0, "2016-03-01 08:05:10 -0500"},
        {"America/New_York", 1456837509.999, "2016-03-01 08:05:09 -0500"},
        {"Europe/Berlin", -0.5, "1970-01-01 00:59:59 +0100"},
        {"Europe/Berlin", 0.0, "1970-01-01 01:00:00 +0100"},
    };
    for (const auto& step : steps) {
        ns::TimeZone::setCurrentForTesting(std::string(step.zone));
        EXPECT_EQ(CVTagHeaderTimeStampString(ns::Date::fromUnix(step.seconds)), step.text)
            << step.zone << " " << step.seconds;
    }
}

TEST_F(TagHeadersTest, WriterFailuresLogThePartsTextAndGiveNothing) {
    const struct {
        std::string data, text;
    } cases[] = {
        {"X-Other: 1\n\nBody\n", "(Headers missing key fields)\nAborting update"},
        {"", "(Headers missing)\nAborting update."},
    };
    for (const auto& c : cases) {
        // Without this, a line logged by the previous case could satisfy the search below.
        ns::SystemLog::clearCaptured();
        auto m = message(c.data);
        objc::send(m, "setCorvaneProject:", std::optional<std::string>("Apollo"));
        EXPECT_EQ(write(m), std::nullopt);
        bool found = false;
        for (const auto& line : ns::SystemLog::capturedLines())
            if (line.find("There was a problem with setting headers for message: ") != std::string::npos) {
                // Once the line is known to hold the 54-character prefix, it is longer than either
                // expected text (44 and 34 characters), so the subtraction for the tail cannot
                // wrap.
                found = true;
                // The key-fields text has no closing full stop.
                EXPECT_EQ(line.substr(line.size() - c.text.size()), c.text);
            }
        EXPECT_TRUE(found) << c.text;
        // The guard has to be down again after a failure too. Left set, it would make later writes
        // return nothing, as the nested-call test shows.
        EXPECT_FALSE(CVThread::corvaneThreadFlag(kCVHeaderWriterRecursionGuard));
    }
}

TEST_F(TagHeadersTest, NestedWriterCallGivesNothingAtOnce) {
    auto m = message();
    // Sets the guard by hand to stand for a writer call already under way. The empty log then
    // tells this quiet refusal from the failures above, which log a line.
    CVThread::setCorvaneThreadFlag(kCVHeaderWriterRecursionGuard, true);
    ns::SystemLog::clearCaptured();
    EXPECT_EQ(write(m), std::nullopt);
    EXPECT_TRUE(ns::SystemLog::capturedLines().empty());
    // The same message writes normally once the flag is cleared, so the flag alone caused the
    // refusal; clearing it also keeps it from leaking into later tests.
    CVThread::setCorvaneThreadFlag(kCVHeaderWriterRecursionGuard, false);
    EXPECT_TRUE(write(m));
}

TEST_F(TagHeadersTest, ColourAloneCountsAndNoTagsRemoveTheFamily) {
    // The old fields are put in front of the Subject line, so they belong to the same header
    // block. The message's record has no tags, and the writer goes by the record, so it drops them
    // instead of copying them.
    auto m = message(std::string("X-Corvane: {\"old\":1}\nX-Corvane-Version: 3\n") + kMessage);
    EXPECT_EQ(header(*write(m), "X-Corvane"), "");
    EXPECT_EQ(header(*write(m), "X-Corvane-Version"), "");
    objc::send(m, "setCorvaneColor:", std::optional<ns::Color>(ns::Color::calibratedRGB(1, 0, 0)));
    const std::string bytes = *write(m);
    EXPECT_NE(header(bytes, "X-Corvane"), "");
    EXPECT_EQ(header(bytes, "X-Corvane-Version"), "4");
    EXPECT_NE(header(bytes, "X-Corvane-TimeStamp"), "");
}

TEST_F(TagHeadersTest, HeaderBlockHookChangesMutableBlocksInPlaceAndOthersByTheirRawData) {
    auto m = message();
    objc::send(m, "setCorvaneProject:", std::optional<std::string>("Apollo"));
    // The second argument asks for a mutable block; the block made without it below takes the
    // other path.
    auto mutableBlock = mail::MCMessageHeaders::withHeaderData("Subject: a\n\n", true);
    objc::send(mutableBlock, "appendCorvaneDataFromMessage:", m);
    EXPECT_NE(mutableBlock->firstHeaderForKey("X-Corvane"), "");

    auto block = mail::MCMessageHeaders::withHeaderData("Subject: a\nX-Corvane-Version: 3\n\n");
    objc::send(block, "appendCorvaneDataFromMessage:", m);
    // The raw bytes and the parsed look-up are both checked, because the block must give the new
    // data either way, with version 3 replaced and not joined by a second field.
    EXPECT_NE(block->rawData().find("X-Corvane: {"), std::string::npos);
    EXPECT_EQ(block->firstHeaderForKey("X-Corvane-Version"), "4");

    objc::send(m, "setCorvaneProject:", std::optional<std::string>());
    objc::send(block, "appendCorvaneDataFromMessage:", m);
    // The search text is also the start of the version and time stamp names, so a single search
    // covers the whole family.
    EXPECT_EQ(block->rawData().find("X-Corvane"), std::string::npos);
}

TEST_F(TagHeadersTest, OlderHeadersAreReadUnlessSwitchedOff) {
    auto m = message();
    const std::string headers =
        "X-Keywords: Work  Home_Office a%5Fb\nX-Project: Alpha\nX-Corvane: {\"corvaneProject\":\"Beta\"}\n\n";
    auto tags = read(m, headers);
    ASSERT_TRUE(tags);
    // Keywords are split at each single space, so the double space yields an empty one.
    // Underscores become spaces before the percent codes are decoded: "Home_Office" gives "Home
    // Office", while "a%5Fb" keeps its underscore as "a_b".
    EXPECT_EQ((*tags)[kCVKeywordDataKey], ns::Value(ns::Array{"Work", "", "Home Office", "a_b"}));
    // X-Project wins over the project "Beta" in the JSON and arrives as an array, whereas the JSON
    // value read below is a plain string.
    EXPECT_EQ((*tags)[kCVProjectDataKey], ns::Value(ns::Array{"Alpha"}));

    CVDefaults::sharedDefaults().setBool(true, kCVIgnoreXKeywordsXProjectHeaders);
    tags = read(m, headers);
    ASSERT_TRUE(tags);
    EXPECT_EQ((*tags)[kCVProjectDataKey], ns::Value("Beta"));
    EXPECT_EQ(tags->count(kCVKeywordDataKey), 0u);

    // Only a time stamp: no dictionary, but the record takes the stamp.
    EXPECT_EQ(read(m, "X-Corvane-TimeStamp: 2016-03-01 14:05:09 +0100\n\n"), std::nullopt);
    EXPECT_EQ(recordOf(m)->lastModifedTimeStamp(), ns::Date::fromUnix(1456837509));
    // Neither JSON nor Base64: nothing, silently.
    ns::SystemLog::clearCaptured();
    EXPECT_EQ(read(m, "X-Corvane: not*base64!\n\n"), std::nullopt);
    EXPECT_TRUE(ns::SystemLog::capturedLines().empty());
}

// A keyed archive in XML form: $objects as given, root at index 1.
std::string archive(const std::string& objects) {
    // "$null" takes index 0, so the first object passed in gets index 1, the one that $top names
    // as root. Callers must number their references to match.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>$archiver</key><string>NSKeyedArchiver</string><key>$version</key><integer>100000</integer>"
           "<key>$top</key><dict><key>root</key><dict><key>CF$UID</key><integer>1</integer></dict></dict>"
           "<key>$objects</key><array><string>$null</string>" +
           objects + "</array></dict></plist>";
}
std::string uid(int n) { return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>"; }
std::string klass(const std::string& name) {
    return "<dict><key>$classname</key><string>" + name + "</string><key>$classes</key><array><string>" + name +
           "</string></array></dict>";
}
// Object 1: a dictionary {corvaneProject: <object 4>, corvaneKeyWords: <object 5>} of class object 2.
std::string dictionaryArchive(const std::string& valueObject, const std::string& valueClass) {
    // The objects are: 1 the dictionary, 2 its class, 3 the project key, 4 the value under test, 5
    // the keyword array, 6 the keyword key, 7 "Work", 8 the array's class. The value must be
    // exactly one plist element, or all later indexes shift.
    return archive("<dict><key>NS.keys</key><array>" + uid(3) + uid(6) + "</array><key>NS.objects</key><array>" +
                   uid(4) + uid(5) + "</array><key>$class</key>" + uid(2) + "</dict>" + klass("NSMutableDictionary") +
                   "<string>corvaneProject</string>" + valueObject + "<dict><key>NS.objects</key><array>" + uid(7) +
                   "</array><key>$class</key>" + uid(8) + "</dict>" +
                   "<string>corvaneKeyWords</string><string>Work</string>" + valueClass);
}

TEST_F(TagHeadersTest, KeyedArchivesMakeOnlyPlainValues) {
    auto m = message();
    // Differs from the "foreign class" case below only in the array's class name, so that refusal
    // can be put down to the class. In the "cycle" case object 4 is a reference back to the root,
    // object 1.
    const std::string good = dictionaryArchive("<string>Apollo</string>", klass("NSArray"));
    auto tags = read(m, "X-Corvane: " + ns::base64Encode(good) + "\n\n");
    ASSERT_TRUE(tags);
    EXPECT_EQ(ns::Value(*tags),
              ns::Value(ns::Dictionary{{kCVProjectDataKey, "Apollo"}, {kCVKeywordDataKey, ns::Array{"Work"}}}));

    const struct {
        std::string name, bytes;
    } refused[] = {
        {"foreign class", dictionaryArchive("<string>Apollo</string>", klass("NSURL"))},
        {"cycle", dictionaryArchive(uid(1), klass("NSArray"))},
        {"not an archive", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>"},
    };
    for (const auto& c : refused) {
        ns::SystemLog::clearCaptured();
        EXPECT_EQ(read(m, "X-Corvane: " + ns::base64Encode(c.bytes) + "\n\n"), std::nullopt) << c.name;
        EXPECT_TRUE(cvtest::logged("Error in reading x header data for message: ")) << c.name;
    }

    // Nesting: arrays 40 deep.
    std::string objects;
    // Array i holds a reference to object i + 1, so arrays 1 to 40 lead to the leaf at 41, and 42
    // is their shared class. Adding or removing a level means changing that 42 as well.
    for (int i = 1; i <= 40; ++i)
        objects +=
            "<dict><key>NS.objects</key><array>" + uid(i + 1) + "</array><key>$class</key>" + uid(42) + "</dict>";
    objects += "<string>leaf</string>" + klass("NSArray");
    std::string why;
    EXPECT_EQ(CVDictionaryFromKeyedArchive(archive(objects), &why), std::nullopt);
    EXPECT_EQ(why, "nesting deeper than 32");
    // Many objects.
    std::string many = "<dict><key>NS.objects</key><array>";
    // All 10001 references name the same string, object 2, so the archive itself stays tiny: the
    // limit must count objects as they are reached, not the entries of $objects.
    for (int i = 0; i < 10001; ++i) many += uid(2);
    many += "</array><key>$class</key>" + uid(3) + "</dict><string>x</string>" + klass("NSArray");
    EXPECT_EQ(CVDictionaryFromKeyedArchive(archive(many), &why), std::nullopt);
    EXPECT_EQ(why, "more than 10000 objects");
}

TEST_F(TagHeadersTest, HeaderColoursChangeTheHostColourOnlyWhenTheyAreColours) {
    // "255 0 0 100" gives red, 255 becoming 1, with the fourth number leaving the expected colour
    // unchanged. The others have too few parts, a part above 255, or no numbers.
    const struct {
        std::string text;
        std::optional<ns::Color> expected;
    } cases[] = {
        {"255 0 0 100", ns::Color::calibratedRGB(1, 0, 0)},
        {"12 34", std::nullopt},
        {"300 0 0", std::nullopt},
        {"a b c", std::nullopt},
        {"255 255 255", std::nullopt},  // white on an uncoloured message
    };
    for (const auto& c : cases) {
        auto m = message();
        ns::SystemLog::clearCaptured();
        auto tags = read(m, "X-Corvane: {\"corvaneMessageColor\":\"" + c.text + "\"}\n\n");
        // The colour is checked only once the worker thread is idle. Read earlier, a change still
        // queued would be missed, and the cases expecting no colour could pass wrongly.
        ASSERT_TRUE(mail::MCWorkerThread::waitUntilIdle());
        ASSERT_TRUE(tags) << c.text;
        // The text is handed back as it came even when it is no usable colour; only the host's
        // colour is held back.
        EXPECT_EQ((*tags)[kCVColorDataKey], ns::Value(c.text));
        EXPECT_EQ(mail::messageColor(m), c.expected) << c.text;
    }
}

}  // namespace
