// The scripting model: the registry's private keys, type and command reconciling, key-value access
// over the accessor types scripted objects use, and the conversion of script values by type.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/Json.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Send.h"
#include "platform/scripting/ScriptSuiteRegistry.h"
#include "platform/scripting/ScriptValues.h"

namespace {

using namespace scripting;

// The registry is one shared object, so what one test registers would still be there for the next.
// Resetting it before and after each test lets the tests run in any order and leaves nothing for
// other fixtures in the same process.
class ScriptingModelTest : public ::testing::Test {
protected:
    void SetUp() override { ScriptSuiteRegistry::shared()->resetForTesting(); }
    void TearDown() override { ScriptSuiteRegistry::shared()->resetForTesting(); }
    ScriptSuiteRegistry* registry() { return ScriptSuiteRegistry::shared(); }
};

// Reads the term names out of an attribute list, in list order, so that a whole list can be
// compared at once. An element that is no attribute description gives "?" and keeps its place, so
// it shows up as a mismatch instead of a null dereference.
std::vector<std::string> names(const ns::Value& attributes) {
    std::vector<std::string> out;
    for (const auto& element : attributes.asArray()) {
        auto attribute = element.asObject<ScriptAttributeDescription>();
        out.push_back(attribute ? attribute->name() : "?");
    }
    return out;
}

TEST_F(ScriptingModelTest, PrivateKeysReadAndWriteTheClassDescriptionThroughTheRuntime) {
    auto message = ScriptClassDescription::make("Mail Framework", "message", "mssg");
    message->appendAttribute(ScriptAttributeDescription::make("subject", false, "subj", "", "subject"));
    message->setSelectorForCommand("forward", "handleForward:");
    registry()->registerClassDescription(message);

    // The lookup goes by selector, as a caller knowing only the runtime would make it. It ends in
    // a bare pointer, which stays valid because message holds the description until the end of the
    // test.
    objc::Object* found =
        objc::send<ClassRef>(registry(), "classDescriptionInSuite:named:", std::string("Mail Framework"),
                             std::string("message"))
            .get();
    ASSERT_EQ(found, message.get());
    ns::Value list = objc::send<ns::Value>(found, "valueForKey:", std::string("_attributeDescriptions"));
    EXPECT_EQ(names(list), (std::vector<std::string>{"subject"}));

    // Key and term name differ on purpose: corvaneAnnotation against "corvane note". Only then can
    // the checks below tell a lookup by key from a lookup by name.
    auto note = ScriptAttributeDescription::make("corvaneAnnotation", false, "cvnt", "", "corvane note");
    // The list is changed by reading it whole, adding to it and storing it back. The subject entry
    // therefore travels along in the stored list, and the result must hold both, in that order.
    list.mutableArray()->push_back(ns::Value::object(note));
    objc::send<void>(found, "setValue:forKey:", list, std::string("_attributeDescriptions"));
    EXPECT_EQ(names(message->valueForKey("_attributeDescriptions")),
              (std::vector<std::string>{"subject", "corvane note"}));
    // Found by term name, letter case aside, and by key.
    EXPECT_EQ(message->attributeNamed("Corvane Note"), note);
    EXPECT_EQ(message->attributeForKey("corvaneAnnotation"), note);
    // Part of a term name is not enough: "corvane" begins "corvane note" but finds nothing.
    EXPECT_EQ(message->attributeNamed("corvane"), nullptr);

    // The commands follow the same read, add and store pattern, with a dictionary from command
    // name to selector. The "forward" entry set at the start has to survive it.
    ns::Value commands = objc::send<ns::Value>(found, "valueForKey:", std::string("_commandMethodSelectorsByName"));
    commands.mutableDictionary()->emplace("clear all tags", ns::Value("handleClearAllTags:"));
    objc::send<void>(found, "setValue:forKey:", commands, std::string("_commandMethodSelectorsByName"));
    EXPECT_EQ(message->selectorForCommand("Clear All Tags"), "handleClearAllTags:");
    EXPECT_EQ(message->selectorForCommand("forward"), "handleForward:");

    // A value of the wrong shape, or another key, stores nothing.
    message->setValueForKey(ns::Value(ns::Array{ns::Value("not an attribute")}), "_attributeDescriptions");
    // The container is the right one here, but its entry is a number where a selector's text
    // belongs. Like the array holding a string just above, it shows that the entries are checked
    // as well as the container.
    message->setValueForKey(ns::Value(ns::Dictionary{{"x", ns::Value(1)}}), "_commandMethodSelectorsByName");
    message->setValueForKey(ns::Value(ns::Array{}), "_other");
    // Both counts are still two: subject and corvane note, forward and clear all tags. A refused
    // store neither empties what was there nor adds to it.
    EXPECT_EQ(message->attributes().size(), 2u);
    EXPECT_EQ(message->commandSelectors().size(), 2u);
    EXPECT_TRUE(message->valueForKey("_other").isNull());
}

TEST_F(ScriptingModelTest, TypesReconcileToTheFirstOfTheirNameAndCommandsToKnownTypes) {
    auto text = ScriptTypeDescription::make("text", "ctxt", "NSString");
    // makeOfClass goes by class name and gives null for a class that is no type description, as
    // NSObject shows below. The assertion stops the test before the pointer is used.
    auto list = ScriptTypeDescription::makeOfClass("NSScriptListTypeDescription");
    ASSERT_NE(list, nullptr);
    // The list's name is built from its element type, so "text" gives "list of text". The refusal
    // messages for list values quote that name.
    list->setElementType(ScriptTypeDescription::make("text", "ctxt", "NSString"));
    EXPECT_TRUE(list->isList());
    EXPECT_EQ(list->name(), "list of text");
    EXPECT_EQ(ScriptTypeDescription::makeOfClass("NSObject"), nullptr);

    auto first = ScriptAttributeDescription::make("a", false, "aaaa", "", "a");
    auto second = ScriptAttributeDescription::make("b", true, "bbbb", "", "b");
    // The first attribute is set through the runtime and the second by a direct call, so both ways
    // in are covered. The order matters: this call makes the object in text the registered one for
    // its name.
    objc::send<void>(first, "setTypeDescription:forReconcilingToSuiteRegistry:", text, registry());
    // This is a new object equal to text in all its parts. Comparing pointers afterwards shows
    // that the attribute received the registered object and not the one passed in.
    second->setTypeDescription(ScriptTypeDescription::make("text", "ctxt", "NSString"), registry());
    EXPECT_EQ(first->type(), text);
    EXPECT_EQ(second->type(), text);  // the registered one
    EXPECT_EQ(registry()->valueTypeNamed("text"), text);

    // The class has to be registered before the command is reconciled, because the command's
    // unnamed argument has the type "message", and that name must already be known.
    registry()->registerClassDescription(ScriptClassDescription::make("Mail", "message", "mssg"));
    const ns::Dictionary definition{{"AppleEventClassCode", ns::Value("emal")},
                                    {"AppleEventCode", ns::Value("ctkl")},
                                    {"CommandClass", ns::Value("NSScriptCommand")},
                                    {"UnnamedArgument", ns::Value(ns::Dictionary{{"Type", ns::Value("message")}})}};
    auto command = ScriptCommandDescription::make("Mail", "clear due date", definition);
    EXPECT_TRUE(objc::send<bool>(command, "_reconcileToSuiteRegistry:", registry()));
    objc::send<void>(registry(), "registerCommandDescription:", command);
    EXPECT_EQ(registry()->commandDescription("Mail", "clear due date"), command);
    // This lookup names no suite and ignores letter case, while the one above takes both suite and
    // name.
    EXPECT_EQ(registry()->commandDescriptionNamed("Clear Due Date"), command);
    EXPECT_EQ(command->appleEventClassCode(), "emal");
    EXPECT_EQ(command->appleEventCode(), "ctkl");
    EXPECT_EQ(command->commandClassName(), "NSScriptCommand");
    EXPECT_EQ(command->unnamedArgumentType(), "message");

    // Only the argument's type changes from the definition accepted above. Nothing named "mailbox"
    // has been registered, so reconciling has to return false.
    ns::Dictionary unknown = definition;
    unknown["UnnamedArgument"] = ns::Value(ns::Dictionary{{"Type", ns::Value("mailbox")}});
    EXPECT_FALSE(ScriptCommandDescription::make("Mail", "x", unknown)->reconcileToSuiteRegistry(registry()));
}

// A scripted object whose accessors use the types scripted objects answer and take.
struct Scripted : objc::Object {
    explicit Scripted(objc::Class c) : Object(c) {}
    std::vector<std::string> keywords;
    // An empty optional stands for a missing value, which lets a script clear the date.
    std::optional<ns::Date> due;
    // A plain ns::Value accessor takes what the script gave without narrowing it to one type.
    ns::Value priority;
    int64_t count = 0;
    // This field gets a getter but no setter, for the case of a key that can be read and not
    // written.
    std::string note;
    // Counts the handleTouch: calls that brought a real ScriptCommand.
    int handled = 0;
};

// The static local builds the class on the first call and returns the same one afterwards, so its
// name is registered once. Accessors pair up by name: the key "due" is read by due and written by
// setDue:, and a new key needs both to be writable. The float that odd returns is there as a type
// scripting does not handle.
objc::Class scriptedClass() {
    static objc::Class c =
        objc::ClassBuilder("ScriptingModelTestObject", "NSObject")
            .instancesAre<Scripted>()
            .method("keywords", [](Scripted* s) { return s->keywords; })
            .method("setKeywords:", [](Scripted* s, std::vector<std::string> v) { s->keywords = std::move(v); })
            .method("due", [](Scripted* s) { return s->due; })
            .method("setDue:", [](Scripted* s, std::optional<ns::Date> v) { s->due = v; })
            .method("priority", [](Scripted* s) { return s->priority; })
            .method("setPriority:", [](Scripted* s, ns::Value v) { s->priority = std::move(v); })
            .method("count", [](Scripted* s) { return s->count; })
            .method("setCount:",
                    [](Scripted* s, int64_t v) {
                        // Thrown before the assignment, so a refused count leaves the old one in
                        // place. setValueForKey turns the exception into a false result with this
                        // text as the error.
                        if (v < 0) throw ScriptError("count must not be negative");
                        s->count = v;
                    })
            .method("note", [](Scripted* s) { return s->note; })
            .method("odd", [](Scripted*) { return 1.5f; })
            .method("handleTouch:",
                    [](Scripted* s, objc::Object* command) {
                        // The cast makes the counter prove more than that the method ran: it only
                        // moves if performCommand passed a ScriptCommand as the argument.
                        if (dynamic_cast<ScriptCommand*>(command)) ++s->handled;
                    })
            .registerClass();
    return c;
}

TEST_F(ScriptingModelTest, KeyValueAccessConvertsByTheAccessorsTypes) {
    auto object = objc::createInstance<Scripted>(scriptedClass());
    std::string error;
    const ns::Date date{700000000};

    EXPECT_TRUE(setValueForKey(object.get(), ns::Value(ns::Array{ns::Value("a"), ns::Value("b")}), "keywords", &error));
    EXPECT_TRUE(setValueForKey(object.get(), ns::Value(date), "due", &error));
    EXPECT_TRUE(setValueForKey(object.get(), ns::Value(3.5), "priority", &error));
    EXPECT_TRUE(setValueForKey(object.get(), ns::Value(7), "count", &error)) << error;
    EXPECT_EQ(*valueForKey(object.get(), "keywords", &error), ns::Value(ns::Array{ns::Value("a"), ns::Value("b")}));
    EXPECT_EQ(*valueForKey(object.get(), "due", &error), ns::Value(date));
    EXPECT_EQ(*valueForKey(object.get(), "priority", &error), ns::Value(3.5));
    EXPECT_EQ(*valueForKey(object.get(), "count", &error), ns::Value(7));

    // Missing value clears; a refusing setter, an unfitting value, a missing accessor or an
    // accessor type scripting does not know change nothing and say why.
    EXPECT_TRUE(setValueForKey(object.get(), ns::Value(), "due", &error));
    // Success with a null value is different from failure: the optional is filled and holds null
    // here, whereas a missing accessor leaves the optional itself empty.
    EXPECT_TRUE(valueForKey(object.get(), "due", &error)->isNull());
    struct Refusal {
        ns::Value value;
        // The error is only a part of the expected text, matched with find.
        std::string key, error;
    } refusals[] = {
        {ns::Value(-1), "count", "count must not be negative"},
        {ns::Value(2.5), "count", "cannot take 2.5"},
        {ns::Value(ns::Array{ns::Value(1)}), "keywords", "cannot take"},
        {ns::Value("x"), "note", "no setter"},
    };
    // The refusals come from different stages. -1 fits an integer and is turned down by the setter
    // itself, 2.5 does not fit int64_t, the array holds a number where text is needed, and note
    // has nothing to call.
    for (const auto& refusal : refusals) {
        // Without this, text left by an earlier case could satisfy the search below.
        error.clear();
        EXPECT_FALSE(setValueForKey(object.get(), refusal.value, refusal.key, &error)) << refusal.key;
        EXPECT_NE(error.find(refusal.error), std::string::npos) << error;
    }
    EXPECT_EQ(object->count, 7);
    EXPECT_EQ(object->keywords, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(valueForKey(object.get(), "missing", &error));
    // The accessor exists here, unlike the one above, but it returns a float. The error read on
    // the next line is the one this call wrote.
    EXPECT_FALSE(valueForKey(object.get(), "odd", &error));
    EXPECT_NE(error.find("does not know"), std::string::npos);

    auto command = ScriptCommandDescription::make("Mail", "touch", {});
    // handleTouch: returns nothing, so only the presence of a result tells that the call was made.
    // An object without the method gives an empty one, as handleOther: shows.
    EXPECT_TRUE(performCommand(object.get(), "handleTouch:", command, &error).has_value());
    EXPECT_EQ(object->handled, 1);
    EXPECT_FALSE(performCommand(object.get(), "handleOther:", command, &error).has_value());
}

TEST_F(ScriptingModelTest, ScriptValuesConvertByTypeOrAreRefusedWithTheHostsText) {
    // Dates without an offset are read in the local zone, so the zone has to be fixed for the
    // expected numbers to hold. New York was already on daylight time on this day, hence -0400.
    setenv("TZ", "America/New_York", 1);
    auto text = ScriptTypeDescription::make("text", "ctxt", "NSString");
    auto list = ScriptTypeDescription::makeOfClass("NSScriptListTypeDescription");
    list->setElementType(text);
    auto date = ScriptTypeDescription::make("date", "ldt ", "NSDate");
    // number, integer and boolean share the class NSNumber, yet 2.5 is taken as a number and
    // refused as an integer. The class alone cannot decide a conversion.
    auto number = ScriptTypeDescription::make("number", "nmbr", "NSNumber");
    auto integer = ScriptTypeDescription::make("integer", "long", "NSNumber");
    auto boolean = ScriptTypeDescription::make("boolean", "bool", "NSNumber");
    // The same moment is written three ways below: 09:30 at -0400, 13:30 in UTC and 15:30 at
    // +02:00. Local midnight is nine and a half hours earlier, and 1457962200 - 34200 =
    // 1457928000.
    const ns::Date march14 = ns::Date::fromUnix(1457962200);  // 2016-03-14 13:30:00 UTC
    // A refused date names the forms that are read.
    const std::string dateForms = std::string(" A date is written ") + kScriptDateForms + ".";
    EXPECT_NE(dateForms.find("\"YYYY-MM-DD\" (local midnight)"), std::string::npos);

    struct Case {
        // Borrowed from the descriptions above, which outlive the table.
        ScriptTypeDescription* type;
        std::string json;
        // A filled optional holding a null value is a success too, as in the last case, where JSON
        // null becomes a missing value.
        std::optional<ns::Value> expected;  // nullopt: refused
        std::string error;
    } cases[] = {
        {list.get(), R"(["a","b"])", ns::Value(ns::Array{ns::Value("a"), ns::Value("b")}), ""},
        {list.get(), "5", std::nullopt, "Can\u2019t make 5 into type list of text."},
        {list.get(), R"(["a",5])", std::nullopt, "Can\u2019t make [\"a\",5] into type list of text."},
        {list.get(), R"("a")", std::nullopt, "Can\u2019t make \"a\" into type list of text."},
        {text.get(), R"("x")", ns::Value("x"), ""},
        {text.get(), "5", std::nullopt, "Can\u2019t make 5 into type text."},
        {date.get(), R"("2016-03-14 09:30:00 -0400")", ns::Value(march14), ""},
        {date.get(), R"("2016-03-14T13:30:00Z")", ns::Value(march14), ""},
        {date.get(), R"("2016-03-14T15:30:00.000+02:00")", ns::Value(march14), ""},
        {date.get(), R"("2016-03-14")", ns::Value(ns::Date::fromUnix(1457928000)), ""},  // local midnight
        {date.get(), R"("tomorrow")", std::nullopt, "Can\u2019t make \"tomorrow\" into type date." + dateForms},
        {date.get(), "1457962200", std::nullopt, "Can\u2019t make 1457962200 into type date." + dateForms},
        {date.get(), R"("2016-02-30")", std::nullopt, "Can\u2019t make \"2016-02-30\" into type date." + dateForms},
        {number.get(), "2", ns::Value(2), ""},
        {number.get(), "2.5", ns::Value(2.5), ""},
        {number.get(), R"("high")", std::nullopt, "Can\u2019t make \"high\" into type number."},
        {number.get(), "true", std::nullopt, "Can\u2019t make true into type number."},
        {integer.get(), "2.5", std::nullopt, "Can\u2019t make 2.5 into type integer."},
        {boolean.get(), R"("yes")", std::nullopt, "Can\u2019t make \"yes\" into type boolean."},
        {text.get(), "null", ns::Value(), ""},  // missing value
    };
    // The JSON text is parsed and used without a check, so each case must be valid JSON; strings
    // keep their quotes inside the raw literal.
    for (const auto& c : cases) {
        // Fresh for each case, so an accepted value must leave the error empty. Refusals are
        // compared in full, down to the typographic apostrophe.
        std::string error;
        auto value = valueFromJSON(*ns::parseJSON(c.json), c.type, &error);
        EXPECT_EQ(value, c.expected) << c.type->name() << " " << c.json;
        EXPECT_EQ(error, c.error) << c.json;
    }
    // Dates read back in the first form, in the local zone.
    EXPECT_EQ(jsonFromValue(ns::Value(march14), date.get()), ns::Value("2016-03-14 09:30:00 -0400"));
    // The zone applies to the whole process, so it must not outlast this test.
    unsetenv("TZ");
}

}  // namespace
