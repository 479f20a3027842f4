// The tag dictionary, property-list and JSON forms, the JSON readers and the snapshot.
#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "Fakes.h"
#include "platform/foundation/Json.h"
#include "src/foundation/settings/CVColorUtilities.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/MKTagData.h"

using namespace cvtest;
using Strings = std::vector<std::string>;

namespace {

// 14 March 2016, 09:30:00 in New York (four hours behind UTC that day).
const ns::Date kMarch14 = ns::Date::fromUnix(1457962200.0);
// The instant is 13:30 UTC, written as 09:30 with -0400. The text fits only while TZ is New York,
// as the fixture sets it.
const char* kMarch14Text = "@2016-03-14 09:30:00 -0400@";
// The same instant on a twelve-hour clock. Some readers below take this form and others refuse it,
// which is why the tests need both.
const char* kMarch14AMPM = "@2016-03-14 9:30:00 AM -0400@";

// EXPECT does not stop the test: text that cannot be parsed is reported and then read as an empty
// dictionary, so later checks run and fail by themselves.
ns::Dictionary parsed(const std::string& json) {
    auto v = ns::parseJSON(json);
    EXPECT_TRUE(v && v->isDictionary()) << json;
    return v ? v->asDictionary() : ns::Dictionary();
}

bool has(const ns::Dictionary& d, const char* key) { return d.count(key) != 0; }

}  // namespace

class FormsTest : public RecordTest {};

// Checks presence only, one value at a time; what is written under the keys is the subject of the
// next tests.
TEST_F(FormsTest, EachKeyIsWrittenUnderItsCondition) {
    struct Case {
        const char* name;
        std::function<void(CorvaneData&)> set;
        const char* key;
        // The four forms a record can be written in. json0 and json1 are save formats 0 and 1,
        // which differ in this table only for linked items: format 1 leaves them out.
        bool dictionary, plist, json0, json1;
    };
    // The rows that differ between columns are the ones to watch. An empty note stays in the
    // dictionary form, which keeps "present but empty", and is dropped from the others. Linked
    // items sit under one common key in the dictionary form but under the separate to-do and event
    // keys in the property list and in format 0. A reply state of -1 and a flag set to false are
    // written nowhere.
    std::vector<Case> cases = {
        {"keywords", [](CorvaneData& r) { r.setKeywords(Strings{"k"}); }, kCVKeywordDataKey, true, true, true, true},
        {"no keywords", [](CorvaneData& r) { r.setKeywords(Strings{}); }, kCVKeywordDataKey, false, false, false,
         false},
        {"project", [](CorvaneData& r) { r.setProject("p"); }, kCVProjectDataKey, true, true, true, true},
        {"priority", [](CorvaneData& r) { r.setImportance(2); }, kCVPriorityDataKey, true, true, true, true},
        {"date", [](CorvaneData& r) { r.setTickleDate(kMarch14); }, kCVTickleDateDataKey, true, true, true, true},
        {"note", [](CorvaneData& r) { r.setNotes("n"); }, kCVNoteDataKey, true, true, true, true},
        {"empty note", [](CorvaneData& r) { r.setNotes(""); }, kCVNoteDataKey, true, false, false, false},
        {"note flag", [](CorvaneData& r) { r.setNotesAsSubjectFlag(true); }, kCVNoteAsSubjectDataKey, true, true, true,
         true},
        {"note flag off", [](CorvaneData& r) { r.setNotesAsSubjectFlag(false); }, kCVNoteAsSubjectDataKey, false, false,
         false, false},
        {"colour", [](CorvaneData& r) { r.setColor("1 2 3"); }, kCVColorDataKey, true, true, true, true},
        {"reply state", [](CorvaneData& r) { r.setReplyState(1); }, kCVReplyStateDataKey, true, true, true, true},
        {"no reply state", [](CorvaneData& r) { r.setReplyState(-1); }, kCVReplyStateDataKey, false, false, false,
         false},
        {"to-do", [](CorvaneData& r) { r.setTasks(CVCalendarItemList{task("t")}); }, kCVTasksDataKey, false, true, true,
         false},
        {"event", [](CorvaneData& r) { r.setEvents(CVCalendarItemList{event("e")}); }, kCVEventsDataKey, false, true,
         true, false},
        {"items in the dictionary", [](CorvaneData& r) { r.setEvents(CVCalendarItemList{event("e")}); }, kCVICalDataKey,
         true, false, false, false},
    };
    for (const auto& c : cases) {
        // A new record for each case, so that a value set by an earlier row cannot satisfy a later
        // one.
        auto r = record();
        c.set(*r);
        EXPECT_EQ(has(r->dictionaryRepresentation(), c.key), c.dictionary) << c.name;
        EXPECT_EQ(has(r->plistRepresentation(), c.key), c.plist) << c.name;
        EXPECT_EQ(has(parsed(*r->jsonRepresentationForSaveFormat(0)), c.key), c.json0) << c.name;
        EXPECT_EQ(has(parsed(*r->jsonRepresentationForSaveFormat(1)), c.key), c.json1) << c.name;
    }
}

TEST_F(FormsTest, ValuesInEachForm) {
    auto r = record();
    // An untouched record still gives a valid, empty JSON object, not missing or empty text.
    EXPECT_EQ(r->jsonRepresentationForSaveFormat(0), "{}");
    EXPECT_EQ(r->jsonRepresentationForSaveFormat(1), "{}");
    EXPECT_TRUE(r->dictionaryRepresentation().empty());
    EXPECT_TRUE(r->plistRepresentation().empty());

    r->setTickleDate(kMarch14);
    // The half-strength green pins the rounding: 0.5 * 255 is 127.5 and is written as 127, so the
    // fraction is cut off. Opacity is written on a scale of 100, which makes 1 the final "100".
    r->setColor(ns::Color::calibratedRGB(1, 0.5, 0, 1));
    r->setNotesAsSubjectFlag(true);
    r->setReplyState(3);
    // The dictionary and property-list forms keep the date as a date value; only JSON turns it
    // into text.
    EXPECT_EQ(r->dictionaryRepresentation()[kCVTickleDateDataKey], ns::Value(kMarch14));
    EXPECT_EQ(r->plistRepresentation()[kCVTickleDateDataKey], ns::Value(kMarch14));
    ns::Dictionary json = r->jsonDictionaryForSaveFormat(1);
    EXPECT_EQ(json[kCVTickleDateDataKey], ns::Value(kMarch14Text));
    EXPECT_EQ(json[kCVColorDataKey], ns::Value("255 127 0 100"));
    // Asks for the type as well, because the flag has to be a JSON true and not the number 1.
    EXPECT_TRUE(json[kCVNoteAsSubjectDataKey].isBool());
    EXPECT_EQ(json[kCVReplyStateDataKey], ns::Value(3));
}

TEST_F(FormsTest, LinkedItemsPerForm) {
    auto r = record();
    auto e1 = event("e1", "first"), e2 = event("e2", "second"), t1 = task("t1");
    r->setEvents(CVCalendarItemList{e1, e2});
    r->setTasks(CVCalendarItemList{t1});

    ns::Dictionary ical = r->dictionaryRepresentation()[kCVICalDataKey].asDictionary();
    // The dictionary form carries the item objects themselves, in their order: the second entry is
    // e2, not a copy with equal contents.
    EXPECT_EQ(CVCalendarItemFromValue(ical[kCVICalEventsSubKey].asArray()[1]), e2);
    // The property list holds plain dictionaries in place of objects, and without the "json"
    // marker that the fake adds to its JSON form.
    EXPECT_EQ(r->plistRepresentation()[kCVEventsDataKey],
              ns::Value(ns::Array{e1->corvaneDictionaryRepresentation(), e2->corvaneDictionaryRepresentation()}));
    // Format 2 writes linked items just as format 0 does; only format 1, checked after the loop,
    // omits them.
    for (int64_t format : {0, 2}) {
        ns::Dictionary json = parsed(*r->jsonRepresentationForSaveFormat(format));
        EXPECT_EQ(json[kCVEventsDataKey], ns::Value(ns::Array{e1->jsonDictionary(), e2->jsonDictionary()})) << format;
        EXPECT_EQ(json[kCVTasksDataKey].count(), 1u) << format;
    }
    // The record holds nothing but linked items, so leaving them out leaves an empty object.
    EXPECT_EQ(r->jsonRepresentationForSaveFormat(1), "{}");

    // An empty, present to-do list shows only in the dictionary form.
    auto empty = record({{kCVICalDataKey, ns::Dictionary{{kCVICalToDosSubKey, ns::Array{}}}}});
    EXPECT_EQ(empty->dictionaryRepresentation(),
              (ns::Dictionary{{kCVICalDataKey, ns::Dictionary{{kCVICalToDosSubKey, ns::Array{}}}}}));
    EXPECT_TRUE(empty->plistRepresentation().empty());
    EXPECT_EQ(empty->jsonRepresentationForSaveFormat(0), "{}");
}

TEST_F(FormsTest, JSONRoundTripsInBothFormats) {
    auto r = record();
    // The second keyword brings non-ASCII letters, quotes and a slash, so the trip also covers
    // escaping.
    r->setKeywords(Strings{"Work", "Ünïcode \"quoted\" / slash"});
    r->setProject("Project");
    r->setImportance(4);
    r->setTickleDate(kMarch14);
    r->setNotes("line one\nline two");
    r->setNotesAsSubjectFlag(true);
    r->setColor("10 20 30");
    r->setTasks(CVCalendarItemList{task("t1")});
    for (int64_t format : {0, 1}) {
        auto text = r->jsonRepresentationForSaveFormat(format);
        ASSERT_TRUE(text);
        // The reader turns the due date text back into a date before the record sees it.
        auto dictionary = CVDictionaryWithJsonString(*text);
        ASSERT_TRUE(dictionary) << *text;
        // Starts from an empty record, so what is compared can come only from the text that was
        // read.
        auto back = record();
        back->setTagsDataFromDictionary(*dictionary);
        // Writing the restored record again must give the identical text, which covers all the
        // values at once and also the key order.
        EXPECT_EQ(back->jsonRepresentationForSaveFormat(format), text) << format;
        EXPECT_EQ(back->tickleDate(), kMarch14);
        // Format 1 wrote no to-dos, so the restored record has no list at all, rather than an
        // empty one.
        EXPECT_EQ(back->tasks().has_value(), format == 0);
    }
}

TEST_F(FormsTest, JSONDateTexts) {
    EXPECT_EQ(CVJSONDateString(kMarch14), kMarch14Text);
    EXPECT_EQ(dateFromCorvaneFormattedDateString(kMarch14Text), kMarch14);
    // The single-date reader takes the 24-hour form only, although the dictionary conversion below
    // accepts the AM/PM one.
    EXPECT_FALSE(dateFromCorvaneFormattedDateString(kMarch14AMPM));
    // A value that already is a date passes through; a value that is neither date nor text gives
    // nothing.
    EXPECT_EQ(dateFromCorvaneFormattedDateString(ns::Value(kMarch14)), kMarch14);
    EXPECT_FALSE(dateFromCorvaneFormattedDateString(5));

    // Covers each place a text can stand in: directly under a key, in an inner dictionary, as an
    // array element, and in a dictionary inside an array. The last entry has the enclosing signs
    // but no readable date.
    ns::Dictionary nested{{"a", kMarch14AMPM},
                          {"b", ns::Dictionary{{"c", kMarch14Text}}},
                          {"list", ns::Array{kMarch14Text, ns::Dictionary{{"d", kMarch14Text}}}},
                          {"plain", "@not a date@"}};
    ns::Dictionary dates = dictionaryByConvertingStringsToDates(nested);
    EXPECT_EQ(dates["a"], ns::Value(kMarch14));
    EXPECT_EQ(dates["b"]["c"], ns::Value(kMarch14));
    EXPECT_EQ(dates["list"].asArray()[0], ns::Value(kMarch14Text));  // array elements stay text
    EXPECT_EQ(dates["list"].asArray()[1]["d"], ns::Value(kMarch14));
    EXPECT_EQ(dates["plain"], ns::Value("@not a date@"));
    // The way back writes a single form, so "a", which began as an AM/PM text, returns as the
    // 24-hour one. Converting there and back therefore does not restore the original text.
    ns::Dictionary texts = dictionaryByConvertingDatesToStrings(dates);
    EXPECT_EQ(texts["a"], ns::Value(kMarch14Text));
    EXPECT_EQ(texts["list"].asArray()[1]["d"], ns::Value(kMarch14Text));
}

// Dates are written without the formatter where that is quicker: the text must be the formatter's
// in every zone, across offset changes, at day, year and century edges and before 1970.
TEST_F(FormsTest, JSONDateTextsAreTheFormattersInEveryZone) {
    const char* before = std::getenv("TZ");
    // Copied because the setenv calls below may invalidate the pointer from getenv. The pointer
    // itself is then tested only for null, to tell an unset TZ from an empty one.
    const std::string saved = before ? before : "";
    // Each entry sits on an edge. Fractions before 1970 must round down: -0.25 is 23:59:59 on 31
    // December 1969 in UTC, not midnight. 1710054000 is 07:00 UTC on 10 March 2024, when New York
    // goes from 01:59:59 -0500 to 03:00:00 -0400, so the second before it must still get the old
    // offset.
    const double seconds[] = {0,
                              -1,
                              -0.25,
                              59.999,
                              86399.5,
                              951782400,  // 2000-02-29
                              1710054000,
                              1710054000 - 1,  // a spring-forward instant (America)
                              1730613600,
                              1730613600 + 3600,  // a fall-back hour (America)
                              -2208988800,
                              -2208988801,  // 1900 begins; the century before stays the formatter's
                              253402300799,
                              253402300800,  // 9999 ends; 10000 is the formatter's
                              4102444800,
                              1.5e9 + 0.999,
                              -1.0e9 + 0.5};
    // Chosen for unusual offsets: half hours (Kolkata, St. John's), three quarters (Kathmandu,
    // Chatham), a clock change of only half an hour (Lord Howe), +1400 (Kiritimati), and Monrovia,
    // whose offset before 1972 was not a whole number of minutes.
    for (const char* zone :
         {"UTC", "America/New_York", "Europe/Berlin", "Asia/Kolkata", "Australia/Lord_Howe", "Pacific/Chatham",
          "America/St_Johns", "Asia/Kathmandu", "Pacific/Kiritimati", "Pacific/Pago_Pago", "Africa/Monrovia"}) {
        // The function under test takes no zone argument and must pick up the change from the
        // environment in the running process, so a zone remembered from an earlier pass would show
        // up here.
        setenv("TZ", zone, 1);
        UErrorCode status = U_ZERO_ERROR;
        icu::SimpleDateFormat reference(icu::UnicodeString(kCVJSONDatePattern), icu::Locale("en_US"), status);
        ASSERT_TRUE(U_SUCCESS(status));
        // Given to the formatter by name, so the reference does not depend on ICU noticing the new
        // TZ. The formatter takes ownership of the pointer.
        reference.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
        auto expected = [&](double at) {
            icu::UnicodeString out;
            // ICU counts in milliseconds, the dates here in seconds.
            reference.format(at * 1000.0, out);
            std::string text;
            return out.toUTF8String(text);
        };
        std::vector<double> all(std::begin(seconds), std::end(seconds));
        // A step of about 330.6 days gives 228 instants between 1897 and 2103. As it is no whole
        // number of days or seconds, the samples drift through seasons, times of day and
        // fractions.
        for (double at = -2.3e9; at < 4.2e9; at += 7919.0 * 3607.0 + 0.37) all.push_back(at);
        for (double at : all) EXPECT_EQ(CVJSONDateString(ns::Date::fromUnix(at)), expected(at)) << zone << " " << at;
    }
    if (before)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
}

// Date texts are read without the formatter where that is quicker: what comes back, or the refusal,
// must be the formatter's, whatever the zone.
TEST_F(FormsTest, JSONDateTextsReadAsTheFormatterReadsThem) {
    const char* before = std::getenv("TZ");
    const std::string saved = before ? before : "";
    // No entry states its expected result: the formatter decides that below. Most differ from a
    // valid text in one respect, such as a day that does not exist, a field just past its range,
    // an offset with too many minutes, or a missing sign.
    std::vector<std::string> texts = {
        kMarch14Text,
        "@2024-02-29 23:59:59 +0000@",
        "@2023-02-29 12:00:00 +0000@",  // no such day
        "@2000-02-29 00:00:00 -0000@",
        "@1900-01-01 00:00:00 +1400@",
        "@1899-12-31 23:59:59 +0000@",
        "@9999-12-31 23:59:59 -1200@",
        "@2026-04-31 10:00:00 +0200@",
        "@2026-13-01 10:00:00 +0200@",
        "@2026-00-10 10:00:00 +0200@",
        "@2026-01-00 10:00:00 +0200@",
        "@2026-06-15 24:00:00 +0200@",
        "@2026-06-15 10:60:00 +0200@",
        "@2026-06-15 10:00:60 +0200@",
        "@2026-06-15 10:00:00 +0545@",
        "@2026-06-15 10:00:00 +0560@",
        "@2026-06-15 10:00:00 +1500@",
        "@2026-06-15 10:00:00 +2400@",
        "@2026-06-15 10:00:00 0200@",
        "@2026-06-15 10:00:00 +02:00@",
        "@2026-06-15 1a:00:00 +0200@",
        "@2026-06-15 10:00:00 +0200",
        "2026-06-15 10:00:00 +0200",
        "@2026-06-15T10:00:00 +0200@",
        "@2026-6-15 10:00:00 +0200@",
    };
    // Adds texts as the writer makes them, with the offsets of four zones, so the quick path meets
    // ordinary input besides the odd cases above.
    for (double at = -2.3e9; at < 4.2e9; at += 7919.0 * 3607.0 + 0.37) {
        for (const char* zone : {"UTC", "America/St_Johns", "Asia/Kathmandu", "Pacific/Kiritimati"}) {
            setenv("TZ", zone, 1);
            texts.push_back(CVJSONDateString(ns::Date::fromUnix(at)));
        }
    }
    // The text carries its own offset, so the process zone must not affect the result. That is why
    // the reading zones mostly differ from those the texts were written in.
    for (const char* zone : {"UTC", "Europe/Berlin", "Pacific/Chatham"}) {
        setenv("TZ", zone, 1);
        UErrorCode status = U_ZERO_ERROR;
        icu::SimpleDateFormat reference(icu::UnicodeString(kCVJSONDatePattern), icu::Locale("en_US"), status);
        ASSERT_TRUE(U_SUCCESS(status));
        reference.adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
        // A lenient formatter would roll 29 February 2023 over to 1 March, where a refusal is
        // wanted.
        reference.setLenient(false);
        for (const std::string& text : texts) {
            const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
            icu::ParsePosition position(0);
            const UDate parsed = reference.parse(unicode, position);
            std::optional<ns::Date> expected;
            // ICU may stop early and still return a date, so the text counts as read only if there
            // is no error and every character was used.
            if (position.getErrorIndex() < 0 && position.getIndex() == unicode.length())
                expected = ns::Date::fromUnix(parsed / 1000.0);
            // Compares optionals, so a date where the formatter refuses fails just as a wrong
            // instant does.
            EXPECT_EQ(CVDateFromJSONDateString(text), expected) << zone << " " << text;
        }
    }
    if (before)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
}

TEST_F(FormsTest, StrictReader) {
    std::string json = std::string("{\"corvaneDueDate\":\"") + kMarch14AMPM + "\",\"corvaneKeyWords\":[\"" +
                       kMarch14Text + "\"],\"corvaneAnnotation\":\"" + kMarch14Text + "\",\"corvaneProject\":\"" +
                       kMarch14Text + "\"}";
    auto d = CVDictionaryWithJsonString(json);
    ASSERT_TRUE(d);
    // The due date becomes a date, even from the AM/PM form, while the same kind of text in a
    // keyword, note or project is left alone. Converting those would change what the user typed.
    EXPECT_EQ((*d)[kCVTickleDateDataKey], ns::Value(kMarch14));
    EXPECT_EQ((*d)[kCVKeywordDataKey], ns::Value(ns::Array{kMarch14Text}));
    // Free text that looks like a date stays text, and stays text in a record.
    EXPECT_EQ((*d)[kCVNoteDataKey], ns::Value(kMarch14Text));
    EXPECT_EQ((*d)[kCVProjectDataKey], ns::Value(kMarch14Text));
    auto r = record();
    r->setTagsDataFromDictionary(*d);
    EXPECT_EQ(r->notes(), kMarch14Text);
    EXPECT_EQ(r->project(), kMarch14Text);
    // A date handed in as a note is stored as its text, so notes() still returns a string.
    r->setNotes(ns::Value(kMarch14));
    EXPECT_EQ(r->notes(), kMarch14Text);

    ns::Error error;
    // Malformed text fills the error if one is passed. An array is valid JSON but no tag
    // dictionary, and is refused as well, here without an error argument.
    EXPECT_FALSE(CVDictionaryWithJsonString("{broken", &error));
    EXPECT_EQ(error.code, 3840);
    EXPECT_FALSE(CVDictionaryWithJsonString("[1,2]"));
}

TEST_F(FormsTest, TolerantReader) {
    // Input that holds no tags gives no result but counts as no failure either, so nothing may be
    // logged for it.
    for (const char* silent : {"{}", "", "[1]"}) {
        EXPECT_FALSE(dictionaryWithTagJson(silent)) << silent;
    }
    EXPECT_TRUE(logLinesContaining("Error parsing Json").empty());

    // Octal and \u escapes of the non-lossy ASCII form are decoded and the text read again.
    auto recovered = dictionaryWithTagJson("{\"corvaneAnnotation\":\"caf\\351 \\u00fc\",\"corvaneDueDate\":\"@x@\"}");
    // JSON has no octal escape, so the text cannot be read as it stands. Octal 351 is 3*64 + 5*8 +
    // 1 = 233, which is é; once it is decoded, the second reading succeeds.
    ASSERT_TRUE(recovered);
    EXPECT_EQ((*recovered)[kCVNoteDataKey], ns::Value("café ü"));
    EXPECT_EQ((*recovered)[kCVTickleDateDataKey], ns::Value("@x@"));  // dates stay text

    EXPECT_FALSE(dictionaryWithTagJson("{\"corvaneProject\": \"unterminated"));
    EXPECT_FALSE(dictionaryWithTagJson("{\"a\":\"caf\\351\xc3\xa9\"}"));  // a byte above 127 stops the decoding
    // The log line quotes the text that could not be read.
    EXPECT_EQ(logLinesContaining("Error parsing Json: {\"corvaneProject\": \"unterminated").size(), 1u);
    // Two lines for the two failures above; the text that was recovered must not have logged one.
    EXPECT_EQ(logLinesContaining("Error parsing Json").size(), 2u);
}

TEST_F(FormsTest, CallerDictionariesAndRebuildToolForms) {
    // A dictionary from a caller may hold what a record's own form does not: a colour as an
    // object, a null, and entries that are not tags to be saved.
    ns::Dictionary caller{
        {kCVKeywordDataKey, strings({"a"})},
        {kCVTickleDateDataKey, kMarch14},
        {kCVColorDataKey, ns::Value::object(std::make_shared<ns::Color>(ns::Color::calibratedRGB(0, 0, 1)))},
        {kCVPriorityDataKey, ns::Value()},
        {kCVICalDataKey, ns::Dictionary{}},
        {kCVComposerOptionsDataKey, true},
        {kCVTickleDateIsSetDataKey, true}};
    auto text = jsonStringWithCVDictionary(caller);
    ASSERT_TRUE(text);
    // The null priority is kept as null, while the empty item entry, the composer options and the
    // date-is-set mark are dropped. The date and colour become text.
    EXPECT_EQ(parsed(*text), (ns::Dictionary{{kCVKeywordDataKey, strings({"a"})},
                                             {kCVTickleDateDataKey, kMarch14Text},
                                             {kCVColorDataKey, "0 0 255 100"},
                                             {kCVPriorityDataKey, ns::Value()}}));

    // An empty dictionary gives empty text here, unlike the "{}" a record writes.
    EXPECT_EQ(corvaneJSON({}), "");
    EXPECT_EQ(dictionaryWithCorvaneJSON(corvaneJSON({{"d", kMarch14}})), (ns::Dictionary{{"d", kMarch14}}));
    // Unreadable text gives an empty dictionary, so this reader does not tell a failure from
    // having no tags.
    EXPECT_TRUE(dictionaryWithCorvaneJSON("not json").empty());
    // A requested key that is missing is skipped, not added as null.
    EXPECT_EQ(subdictionaryWithKeys({{"a", 1}, {"b", 2}}, {"a", "c"}), (ns::Dictionary{{"a", 1}}));
    // The marker for several differing values is itself wrapped in a value, so it must be told
    // apart from other wrapped objects.
    EXPECT_TRUE(CorvaneData::isMultiple(CorvaneData::multiple()));
    EXPECT_FALSE(CorvaneData::isMultiple(ns::Value::object(std::make_shared<int>(1))));
}

TEST_F(FormsTest, TagJSONIsWhatTheGeneralJSONWriterWritesByteForByte) {
    // The rebuild's tag text is written directly; it must stay the general writer's text of the
    // dates-as-text copy, or "" where that copy is not JSON.
    const ns::Value kData(ns::Data{1, 2});
    // Each row aims at something a direct writer could get wrong: control characters and escapes,
    // dates inside inner dictionaries, the integer limits, empty keys and containers, reals
    // including NaN, bytes that are not UTF-8 in a value and in a key, and binary data at the top
    // and deep inside, where a text already begun has to be given up.
    const std::vector<ns::Dictionary> cases = {
        {{kCVKeywordDataKey, ns::Array{ns::Value("Work"), ns::Value("Ünïcödé ✓")}}, {kCVPriorityDataKey, 3}},
        {{kCVNoteDataKey, "quote \" backslash \\ slash / tab\t nl\n cr\r bs\b ff\f \x01\x1f\x7f end"}},
        {{kCVTickleDateDataKey, kMarch14}, {"nested", ns::Dictionary{{"d", kMarch14}, {"list", ns::Array{}}}}},
        {{"bool", true}, {"off", false}, {"null", ns::Value()}, {"min", INT64_MIN}, {"max", INT64_MAX}},
        {{"empty", ns::Dictionary{}}, {"", ""}, {"key \"q\"\n", ns::Array{ns::Value(ns::Array{ns::Value(-1)})}}},
        {{"real", 2.5}, {"whole", 3.0}, {"tiny", 1e-300}, {"nan", std::nan("")}},
        {{"bad", std::string("a\xff\xfe b")}, {"ok", 1}},
        {{std::string("k\xc3"), 1}},
        {{"data", kData}},
        {{"deep", ns::Array{ns::Value(ns::Dictionary{{"data", kData}})}}, {"a", 1}},
    };
    for (const ns::Dictionary& tags : cases) {
        const ns::Dictionary copy = dictionaryByConvertingDatesToStrings(tags);
        // The general writer's refusal is mapped to empty text, so both writers must refuse the
        // same inputs and otherwise agree to the byte.
        EXPECT_EQ(corvaneJSON(tags), CVJSONText(copy).value_or("")) << ns::toJSON(ns::Value(copy));
    }
}

TEST_F(FormsTest, SnapshotIsAFixedCopyWithoutTheReplyState) {
    // Lower case on purpose: the keyword "Clients" must still be found as a label, and comes back
    // below in the keyword's own spelling.
    vocabulary->labels = {"clients"};
    auto r = record({}, 12, 34);
    r->setKeywords(Strings{"Work", "Clients"});
    r->setReplyState(3);
    r->setEvents(CVCalendarItemList{event("e")});
    r->setNotes("note");
    MKTagData snapshot(*r);

    // Shows that the record itself does write the reply state in this format, so its absence in
    // the next lines is the snapshot's doing.
    EXPECT_EQ(parsed(*r->jsonRepresentationForSaveFormat(0))[kCVReplyStateDataKey], ns::Value(3));
    ns::Dictionary json = parsed(*snapshot.jsonRepresentationForSaveFormat(0));
    EXPECT_FALSE(has(json, kCVReplyStateDataKey));
    EXPECT_TRUE(has(json, kCVEventsDataKey));
    EXPECT_FALSE(has(parsed(*snapshot.jsonRepresentationForSaveFormat(1)), kCVEventsDataKey));
    EXPECT_EQ(snapshot.keywords(), (Strings{"Work", "Clients"}));
    EXPECT_EQ(snapshot.gmailLabels(), (Strings{"Clients"}));
    EXPECT_EQ(snapshot.libraryID(), 12);
    EXPECT_EQ(snapshot.gmailID(), 34);
    EXPECT_EQ(snapshot.internalFlags(), r->internalFlags());
    EXPECT_EQ(snapshot.modificationDate(), r->lastModifedTimeStamp());

    std::string before = *snapshot.jsonRepresentationForSaveFormat(0);
    // Clearing the record after the snapshot was taken must change neither the snapshot's text nor
    // its note, so nothing may be read from the record later.
    r->clearAllTags();
    EXPECT_EQ(snapshot.jsonRepresentationForSaveFormat(0), before);
    EXPECT_EQ(snapshot.notes(), "note");

    EXPECT_FALSE(snapshot.shouldTrace());
    // The flags are the snapshot's own and can be set after it was made; the trace bit is the one
    // shouldTrace() looks at.
    snapshot.setInternalFlags(kCVInternalFlag_trace);
    EXPECT_TRUE(snapshot.shouldTrace());
    EXPECT_EQ(MKTagData(*record()).jsonRepresentationForSaveFormat(0), "{}");
}

// The quick comparison of property-list forms must answer exactly what comparing the built forms
// answers, also where the form leaves a value out or writes it in another shape.
TEST_F(FormsTest, SamePropertyListFormAgreesWithTheBuiltForms) {
    const ns::Dictionary full{
        {kCVKeywordDataKey, strings({"a", "b"})},    {kCVProjectDataKey, "P"}, {kCVPriorityDataKey, 3},
        {kCVTickleDateDataKey, ns::Value(kMarch14)}, {kCVNoteDataKey, "n"},    {kCVNoteAsSubjectDataKey, true},
        {kCVColorDataKey, "255 127 0 100"}};
    // Returns a copy of the full dictionary with one key changed. A null value removes the key, so
    // no case made with it can hold an explicit null.
    auto with = [&](const char* key, ns::Value value) {
        ns::Dictionary d = full;
        if (value.isNull())
            d.erase(key);
        else
            d[key] = std::move(value);
        return d;
    };
    struct Case {
        const char* what;
        ns::Dictionary a, b;
    };
    // The table names situations, not answers: some pairs have equal forms and others do not. The
    // expected answer is taken from the built forms, so a change in how a value is written needs
    // no change here.
    const Case cases[] = {
        {"both empty", {}, {}},
        {"every value the same", full, full},
        {"keyword order", full, with(kCVKeywordDataKey, strings({"b", "a"}))},
        {"keyword missing", full, with(kCVKeywordDataKey, ns::Value())},
        {"an empty note is left out", with(kCVNoteDataKey, ""), with(kCVNoteDataKey, ns::Value())},
        {"an empty project is written", with(kCVProjectDataKey, ""), with(kCVProjectDataKey, ns::Value())},
        {"priority 3 as text and as number", full, with(kCVPriorityDataKey, "3")},
        {"priority out of range reads as none", with(kCVPriorityDataKey, 9), with(kCVPriorityDataKey, ns::Value())},
        {"due date a second later", full, with(kCVTickleDateDataKey, ns::Value(ns::Date{kMarch14.seconds + 1}))},
        {"note-as-subject off", full, with(kCVNoteAsSubjectDataKey, false)},
        {"colour text differs", full, with(kCVColorDataKey, "255 127 0 99")},
        {"colour missing", full, with(kCVColorDataKey, ns::Value())},
    };
    // The quick test of the records' values may answer no where the forms agree, never yes where
    // they differ.
    auto quickTestHolds = [](const CorvaneDataRef& a, const CorvaneDataRef& b) {
        // Checks one direction only: a "yes" in either order needs equal forms, while a "no"
        // passes unchecked, because it merely costs the caller the slower comparison.
        const bool built = a->plistRepresentation() == b->plistRepresentation();
        if (a->holdsSameValuesAs(*b)) {
            EXPECT_TRUE(built);
        }
        if (b->holdsSameValuesAs(*a)) {
            EXPECT_TRUE(built);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = record(c.a), b = record(c.b);
        const bool built = a->plistRepresentation() == b->plistRepresentation();
        // Asked in both orders, since a value present on one side alone has to be noticed from
        // either side.
        EXPECT_EQ(CVSamePropertyListForm(a->formValues(), b->formValues()), built);
        EXPECT_EQ(CVSamePropertyListForm(b->formValues(), a->formValues()), built);
        quickTestHolds(a, b);
    }
    // A copy holds its source's values (a colour is an object of its own in each record).
    const auto uncoloured = with(kCVColorDataKey, ns::Value());
    // Without a colour, the quick test has to say yes both for a copy and for a second record
    // built from the same dictionary. Otherwise it could pass the checks above by always answering
    // no.
    auto source = record(uncoloured);
    EXPECT_TRUE(source->copy()->holdsSameValuesAs(*source));
    EXPECT_TRUE(record(uncoloured)->holdsSameValuesAs(*source));
    // Projects given as numbers: whether 1 and 1.0 count as the same is left open, and only the
    // rule that a yes needs equal forms is checked.
    for (const ns::Value& project : {ns::Value(1), ns::Value(1.0)}) {
        auto numbered = record(with(kCVProjectDataKey, ns::Value(1)));
        quickTestHolds(numbered, record(with(kCVProjectDataKey, project)));
    }
    // Reply states and linked items, which no tag dictionary of a record sets.
    auto replied = record(full), plain = record(full);
    replied->setReplyState(2);
    EXPECT_FALSE(CVSamePropertyListForm(replied->formValues(), plain->formValues()));
    EXPECT_FALSE(replied->holdsSameValuesAs(*plain));
    plain->setReplyState(-1);
    // State 0 and state -1 both count as no reply state, so the forms agree again although the
    // stored numbers differ.
    replied->setReplyState(0);
    EXPECT_TRUE(CVSamePropertyListForm(replied->formValues(), plain->formValues()));
    auto e1 = event("e1", "first");
    replied->setEvents(CVCalendarItemList{e1});
    EXPECT_FALSE(CVSamePropertyListForm(replied->formValues(), plain->formValues()));
    plain->setEvents(CVCalendarItemList{event("e1", "first")});  // another object, the same item
    // The two events are separate objects with equal dictionaries, so the comparison has to go by
    // what would be written, not by pointer.
    EXPECT_EQ(CVSamePropertyListForm(replied->formValues(), plain->formValues()),
              replied->plistRepresentation() == plain->plistRepresentation());
    // The quick test may answer no for these two objects; a yes must still be backed by equal
    // forms.
    quickTestHolds(replied, plain);
}
