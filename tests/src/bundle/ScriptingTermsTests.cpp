// The plug-in's scripting terms in the host's registry (order, suites by OS release, commands), and
// scripts driving them through the host's control commands against messages whose accessors the
// test installs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "platform/foundation/Json.h"
#include "platform/foundation/Value.h"
#include "platform/mailhost/ControlCommands.h"
#include "platform/mailhost/MailHost.h"
#include "platform/mailhost/ScriptingCommands.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/scripting/ScriptSuiteRegistry.h"
#include "platform/scripting/ScriptValues.h"
#include "src/bundle/CVScriptingTerms.h"
#include "src/foundation/CVServices.h"
#include "tests/src/foundation/runtime/EmulatedSystem.h"

namespace {

using scripting::ScriptSuiteRegistry;

// Gives each test an empty script registry and empty services tables, both shared by the whole
// process, and clears them again so that terms registered here do not leak into other tests. A
// test calls startHost, or registers the suites itself, and reads the descriptions back from the
// registry; the channel fixture further down builds on this and sends script lines instead.
class ScriptingTermsTest : public ::testing::Test {
protected:
    void SetUp() override {
        CVServices::resetAllForTesting();
        registry()->resetForTesting();
    }
    void TearDown() override {
        registry()->resetForTesting();
        CVServices::resetAllForTesting();
    }
    static ScriptSuiteRegistry* registry() { return ScriptSuiteRegistry::shared(); }

    // The host as it starts: its suites and its own "subject" attribute, then the plug-in's terms.
    void startHost(int64_t osMinorVersion) {
        // One test starts the host once per release. Suites left from an earlier round would break
        // its check that the other release's suite has no message class.
        registry()->resetForTesting();
        mailhost::registerHostScriptSuites(osMinorVersion);
        // Added before the plug-in's terms are loaded, so that it takes index 0, where
        // expectHostThenTerms looks for it.
        mailhost::addMessageProperty("subject",
                                     {[](uint64_t) { return ns::Value("s"); }, nullptr, "subject", "text", "subj"});
        CVScriptingTerms::loadAppleScriptDescriptions();
    }

    // The emulated release behind CV_OSVersion. A test that depends on a release sets it here
    // before it calls startHost.
    EmulatedSystem system_;
};

// What the registry must say about one term. The key is also the stem of the accessor names:
// corvaneKeywords is read by a method of that name and written by setCorvaneKeywords:.
struct ExpectedTerm {
    std::string name, key, code, type, description;
};
// Listed in the order of registration, because the check goes by index. The texts are compared
// literally, so the two blanks in the project's description count as well.
const std::vector<ExpectedTerm> kTerms{
    {"Corvane Keywords", "corvaneKeywords", "cvkw", "list of text", "The keywords for a message (Corvane)"},
    {"Corvane Project", "corvaneProject", "cvpr", "text", "The  project for a message (Corvane)"},
    {"corvane due date", "corvaneDueDate", "cvdd", "date", "The due date for a message (Corvane)"},
    {"corvane note", "corvaneAnnotation", "cvnt", "text", "The note for a message (Corvane)"},
    {"corvane priority", "corvanePriority", "cvpy", "number", "The importance of a message (Corvane)"},
};

// Term i is expected at attribute i + 1, after the host's subject, which makes six attributes for
// the five terms. A failed ASSERT leaves only this helper, so the calling test carries on with its
// next check.
void expectHostThenTerms(const scripting::ClassRef& description) {
    ASSERT_NE(description, nullptr);
    const auto attributes = description->attributes();
    ASSERT_EQ(attributes.size(), 1 + kTerms.size()) << description->className();
    EXPECT_EQ(attributes[0]->name(), "subject");
    for (size_t i = 0; i < kTerms.size(); ++i) {
        const auto& attribute = attributes[i + 1];
        const auto& expected = kTerms[i];
        EXPECT_EQ(attribute->name(), expected.name);
        EXPECT_EQ(attribute->key(), expected.key);
        EXPECT_EQ(attribute->appleEventCode(), expected.code);
        EXPECT_EQ(attribute->description(), expected.description);
        EXPECT_FALSE(attribute->isReadOnly());
        // Stops here on a missing type, which the next line would otherwise dereference.
        ASSERT_NE(attribute->type(), nullptr) << expected.name;
        EXPECT_EQ(attribute->type()->name(), expected.type);
    }
    // Index 1 holds the keywords and index 3 the due date. The list type has no code checked here,
    // but its element type must be the plain text type. The blank at the end of the date's code
    // belongs to it, as these codes have four characters.
    EXPECT_TRUE(attributes[1]->type()->isList());
    EXPECT_EQ(attributes[1]->type()->elementType()->appleEventCode(), "ctxt");
    EXPECT_EQ(attributes[3]->type()->appleEventCode(), "ldt ");
}

TEST_F(ScriptingTermsTest, TermsFollowTheHostsAttributesInTheMessageSuiteOfTheRelease) {
    // Pairs a release with the suite that holds the message class there and the suite that must
    // not have one. Of the versions tried, 10.8.5 uses "Message" and the later two use "Mail
    // Framework".
    struct Release {
        std::string version;
        std::string suite, otherSuite;
    } releases[] = {{"10.8.5", "Message", "Mail Framework"},
                    {"10.9", "Mail Framework", "Message"},
                    {"10.13.6", "Mail Framework", "Message"}};
    for (const auto& release : releases) {
        SCOPED_TRACE(release.version);
        // Has to come before startHost, whose argument is computed from the emulated version at
        // the time of the call.
        system_.setVersions(release.version, "3445.9.1");
        startHost(CV_OSVersion());
        expectHostThenTerms(registry()->classDescription(release.suite, "message"));
        // The outgoing message is looked up in the "Mail" suite on each of these releases, and
        // takes the same terms in the same order.
        expectHostThenTerms(registry()->classDescription("Mail", "outgoing message"));
        EXPECT_EQ(registry()->classDescription(release.otherSuite, "message"), nullptr);
    }
}

TEST_F(ScriptingTermsTest, CommandsJoinTheMessagesCommandMapAndTheMailSuite) {
    // Done by hand instead of through startHost, because the "forward" command must already be on
    // the message when the terms are loaded.
    registry()->resetForTesting();
    mailhost::registerHostScriptSuites(13);
    auto message = registry()->classDescription("Mail Framework", "message");
    message->setSelectorForCommand("forward", "handleForward:");
    CVScriptingTerms::loadAppleScriptDescriptions();

    // The host's "forward" must survive beside the two handlers that the terms add, so loading has
    // to extend the command map and not replace it. The map is ordered by name, so the order of
    // registration plays no part in this comparison.
    EXPECT_EQ(message->commandSelectors(),
              (std::map<std::string, std::string>{{"clear all tags", "handleClearAllTags:"},
                                                  {"clear due date", "handleClearTickleDate:"},
                                                  {"forward", "handleForward:"}}));
    for (const auto& [name, code] : {std::pair{"clear all tags", "ctgs"}, {"clear due date", "ctkl"}}) {
        auto command = registry()->commandDescription("Mail", name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_EQ(command->appleEventClassCode(), "emal");
        EXPECT_EQ(command->appleEventCode(), code);
        EXPECT_EQ(command->commandClassName(), "NSScriptCommand");
        EXPECT_EQ(command->unnamedArgumentType(), "message");
        EXPECT_TRUE(command->isReconciled()) << name;
    }
}

// Messages with tag accessors of the kinds the message hooks serve.
struct TaggedMessage : objc::Object {
    explicit TaggedMessage(objc::Class c) : Object(c) {}
    std::vector<std::string> keywords;
    std::string project, note;
    // Kept as ns::Value because a cleared date or priority is null, which neither a number nor a
    // text could express without a reserved value.
    ns::Value due, priority;
    // Puts all five fields into one text, so that a test can tell with a single comparison whether
    // a refused command touched the message.
    std::string state() const {
        return ns::Value(ns::Dictionary{{"k", ns::Value(ns::Array(keywords.begin(), keywords.end()))},
                                        {"p", ns::Value(project)},
                                        {"n", ns::Value(note)},
                                        {"d", due},
                                        {"i", priority}})
            .description();
    }
};

// The static local registers the class on the first call, and later calls return the same one, so
// its name is registered once per process. Accessor names follow the terms' keys, and the two
// handle... selectors are those found in the message's command map. The handlers ignore their
// argument, the command object.
objc::Class taggedMessageClass() {
    static objc::Class c =
        objc::ClassBuilder("ScriptingTermsTestMessage", "NSObject")
            .instancesAre<TaggedMessage>()
            .method("corvaneKeywords", [](TaggedMessage* m) { return m->keywords; })
            .method("setCorvaneKeywords:", [](TaggedMessage* m, std::vector<std::string> v) { m->keywords = v; })
            .method("corvaneProject", [](TaggedMessage* m) { return m->project; })
            .method("setCorvaneProject:", [](TaggedMessage* m, std::string v) { m->project = v; })
            .method("corvaneDueDate", [](TaggedMessage* m) { return m->due; })
            .method("setCorvaneDueDate:", [](TaggedMessage* m, ns::Value v) { m->due = v; })
            .method("corvaneAnnotation", [](TaggedMessage* m) { return m->note; })
            .method("setCorvaneAnnotation:", [](TaggedMessage* m, std::string v) { m->note = v; })
            .method("corvanePriority", [](TaggedMessage* m) { return m->priority; })
            .method("setCorvanePriority:", [](TaggedMessage* m, ns::Value v) { m->priority = v; })
            .method("handleClearAllTags:",
                    [](TaggedMessage* m, objc::Object*) {
                        m->keywords.clear();
                        m->project.clear();
                        m->note.clear();
                        // A default ns::Value is null, the state that a script reads back as null.
                        m->due = ns::Value();
                        m->priority = ns::Value();
                    })
            .method("handleClearTickleDate:", [](TaggedMessage* m, objc::Object*) { m->due = ns::Value(); })
            .registerClass();
    return c;
}

// The composer's outgoing message: the priority under its own accessor names.
objc::Class outgoingMessageClass() {
    // Has no corvanePriority accessor, so a get or set of the priority that succeeds on this class
    // must have gone through the corvaneImportance pair. It reuses TaggedMessage for storage, and
    // the value lands in the same priority field.
    static objc::Class c = objc::ClassBuilder("ScriptingTermsTestOutgoing", "NSObject")
                               .instancesAre<TaggedMessage>()
                               .method("corvaneImportance", [](TaggedMessage* m) { return m->priority; })
                               .method("setCorvaneImportance:", [](TaggedMessage* m, ns::Value v) { m->priority = v; })
                               .registerClass();
    return c;
}

// Runs whole script lines against a command registry of its own, with the host started as release
// 13. The only object a script can reach is message 1, so a line naming message 2 gives the "no
// message" answer.
class ScriptingChannelTest : public ScriptingTermsTest {
protected:
    void SetUp() override {
        ScriptingTermsTest::SetUp();
        // Due dates are read back in local time, so the expected texts hold only in a fixed zone.
        setenv("TZ", "America/New_York", 1);
        startHost(13);
        mailhost::addScriptingCommands(commands_);
        message_ = objc::createInstance<TaggedMessage>(taggedMessageClass());
        // The lookup captures this fixture, so the earlier lookups are kept for TearDown to put
        // back. The second one, for outgoing messages, is null here and stands for a host with no
        // composer open.
        saved_ = mailhost::setScriptedObjects(
            {[this](uint64_t id) -> std::shared_ptr<objc::Object> { return id == 1 ? message_ : nullptr; }, nullptr});
    }
    void TearDown() override {
        // The lookups go back first, as they refer to members of this fixture; the base class
        // resets the registry last.
        mailhost::setScriptedObjects(saved_);
        unsetenv("TZ");
        ScriptingTermsTest::TearDown();
    }
    mailhost::CommandResult run(const std::string& line) { return commands_.run(line); }

    mailhost::CommandRegistry commands_;
    std::shared_ptr<TaggedMessage> message_;
    mailhost::ScriptedObjects saved_;
};

TEST_F(ScriptingChannelTest, SetThenGetRoundTripsEveryTerm) {
    // The cases share one message, so each set overwrites what an earlier one left. Dates come
    // back in New York time, which is at -0400 on these days: 13:30 UTC reads 09:30, and 08:00 at
    // +0100 is 07:00 UTC and reads 03:00.
    struct Case {
        std::string term, value, readBack;
    } cases[] = {
        {"Corvane Keywords", R"(["Work","Urgent"])", R"(["Work","Urgent"])"},
        // Blanks inside the quotes are the keyword's own.
        {"Corvane Keywords", R"(["Two words", "A  B"])", R"(["Two words","A  B"])"},
        {"corvane keywords", "[]", "[]"},  // terms match whatever their letter case
        {"Corvane Project", R"("Garden")", R"("Garden")"},
        {"corvane due date", R"("2016-03-14T13:30:00Z")", R"("2016-03-14 09:30:00 -0400")"},
        {"corvane due date", R"("2016-03-15 08:00:00 +0100")", R"("2016-03-15 03:00:00 -0400")"},
        {"corvane due date", "null", "null"},
        {"corvane note", R"("call back")", R"("call back")"},
        {"corvane priority", "3", "3"},
        {"corvane priority", "4.0", "4"},  // a whole number is the level
        {"corvane priority", "null", "null"},
        {"corvane due date", R"("2016-03-15")", R"("2016-03-15 00:00:00 -0400")"},  // a day: local midnight
    };
    for (const auto& c : cases) {
        // The value goes in as it stands because each case brings its own JSON quoting. The term
        // is quoted here, since its name contains a blank.
        const auto set = run("set \"" + c.term + "\" of message 1 to " + c.value);
        // After a refused set the get would read the value of an earlier case, so the test stops
        // here.
        ASSERT_TRUE(set.ok) << c.term << ": " << set.error;
        const auto got = run("get \"" + c.term + "\" of message 1");
        ASSERT_TRUE(got.ok) << got.error;
        // Comparing JSON text tells null from an empty text, and a number from the same digits in
        // quotes.
        EXPECT_EQ(ns::toJSON(got.result), c.readBack) << c.term;
    }
    // The host's own attribute resolves through the same class description, to a key this
    // message class does not serve.
    const auto subject = run("get \"subject\" of message 1");
    EXPECT_EQ(subject.error, "cannot get \"subject\" of message 1: the object has no value for the key \"subject\"");
}

// Fills all five fields first, so that a refused line which wrote or cleared any of them would
// show up in state().
TEST_F(ScriptingChannelTest, WrongTypesAndUnknownTermsChangeNothing) {
    ASSERT_TRUE(run(R"(set "Corvane Keywords" of message 1 to ["a"])").ok);
    ASSERT_TRUE(run(R"(set "corvane due date" of message 1 to "2016-03-14T13:30:00Z")").ok);
    ASSERT_TRUE(run(R"(set "corvane priority" of message 1 to 2)").ok);
    ASSERT_TRUE(run(R"(set "Corvane Project" of message 1 to "Garden")").ok);
    ASSERT_TRUE(run(R"(set "corvane note" of message 1 to "call back")").ok);
    const std::string before = message_->state();
    const std::string priorityTakes = "an integer from 1 (very low) to 5 (urgent), or null to clear it";
    // The accepted date forms come from the scripting library's own constant, so the expected text
    // follows it when a form is added.
    const std::string dateTakes =
        std::string("a date in the years 1900 to 9999: ") + scripting::kScriptDateForms + "; null clears it";
    // The names stand in registration order, the host's attribute first and the terms after it.
    const std::string known =
        "; known: \"subject\", \"Corvane Keywords\", \"Corvane Project\", \"corvane due date\", \"corvane note\", "
        "\"corvane priority\"";
    // Each line is paired with its exact error. A value of the wrong type is answered with "Can't
    // make ... into type ...", while one of the right type that the term does not take is answered
    // with the term first and the value last: 9 is a number but above 5, and 2.7 lies in the range
    // but is not whole. The apostrophe is the typographic one, so a plain one in its place would
    // not match.
    const std::pair<std::string, std::string> refused[] = {
        {R"(set "Corvane Keywords" of message 1 to 5)",
         "Can\u2019t make 5 into type list of text. \"Corvane Keywords\" takes a list of texts (the keywords); [] or "
         "null clears them."},
        {R"(set "Corvane Keywords" of message 1 to ["a",2])",
         "Can\u2019t make [\"a\",2] into type list of text. \"Corvane Keywords\" takes a list of texts (the "
         "keywords); [] or null clears them."},
        // The forms a date is written in are named once.
        {R"(set "corvane due date" of message 1 to "next week")",
         "Can\u2019t make \"next week\" into type date. \"corvane due date\" takes " + dateTakes + "."},
        {R"(set "corvane due date" of message 1 to "31 February")",
         "Can\u2019t make \"31 February\" into type date. \"corvane due date\" takes " + dateTakes + "."},
        // Not JSON: said in words, with what the term takes and how to write it.
        {R"(set "Corvane Keywords" of message 1 to [Work])",
         "the value [Work] is not JSON (Invalid JSON: it cannot be read from character 2 on (Work])); \"Corvane "
         "Keywords\" takes a list of texts (the keywords); [] or null clears them. Write it as JSON: a text in double "
         "quotes (\"Work\"), a list in brackets ([\"Work\", \"Home\"])."},
        {R"(set "corvane priority" of message 1 to "high")",
         "Can\u2019t make \"high\" into type number. \"corvane priority\" takes " + priorityTakes + "."},
        // Numbers the type takes but no priority is: refused before the message sees them.
        {R"(set "corvane priority" of message 1 to 9)",
         "\"corvane priority\" takes " + priorityTakes + "; 9 is not one."},
        {R"(set "corvane priority" of message 1 to 0)",
         "\"corvane priority\" takes " + priorityTakes + "; 0 is not one."},
        {R"(set "corvane priority" of message 1 to 2.7)",
         "\"corvane priority\" takes " + priorityTakes + "; 2.7 is not one."},
        {R"(set "corvane priority" of message 1 to -1)",
         "\"corvane priority\" takes " + priorityTakes + "; -1 is not one."},
        {R"(set "Corvane Project" of message 1 to 7)",
         "Can\u2019t make 7 into type text. \"Corvane Project\" takes a text (the project); null clears it."},
        // Empty and blank texts, which the tag record would drop: refused, not answered ok.
        {R"(set "Corvane Keywords" of message 1 to [""])",
         "\"Corvane Keywords\" takes a list of texts (the keywords); [] or null clears them; \"\" is an empty "
         "keyword."},
        {R"(set "Corvane Keywords" of message 1 to ["Work", " \t"])",
         "\"Corvane Keywords\" takes a list of texts (the keywords); [] or null clears them; \" \\t\" is a blank "
         "keyword."},
        // Blanks before a closing quote reach the term as they stand, and no keyword is taken
        // with blanks around it: a search for the word would not find it.
        {R"(set "Corvane Keywords" of message 1 to ["Work", "Work "])",
         "\"Corvane Keywords\" takes a list of texts (the keywords); [] or null clears them; \"Work \" is a keyword "
         "with blanks or invisible characters around it."},
        {R"(set "Corvane Project" of message 1 to "")",
         "\"Corvane Project\" takes a text (the project); null clears it; \"\" is an empty project."},
        {R"(set "Corvane Project" of message 1 to "   ")",
         "\"Corvane Project\" takes a text (the project); null clears it; \"   \" is a blank project."},
        {R"(set "corvane note" of message 1 to "")",
         "\"corvane note\" takes a text (the note); null clears it; \"\" is an empty note."},
        {R"(set "corvane note" of message 1 to "\n")",
         "\"corvane note\" takes a text (the note); null clears it; \"\\n\" is a blank note."},
        {R"(set "corvane due date" of message 1 to "")",
         "Can\u2019t make \"\" into type date. \"corvane due date\" takes " + dateTakes + "."},
        {R"(set "corvane colour" of message 1 to 1)", "unknown property \"corvane colour\" of message" + known},
        {R"(get "corvane colour" of message 1)", "unknown property \"corvane colour\" of message" + known},
        {R"(get "corvane note" of message 2)", "no message 2"},
        {R"(do "clear everything" message 1)", "unknown command \"clear everything\""},
        {R"(get "corvane priority" of outgoing message 1)", "no outgoing message 1: no composer is open"},
        {R"(set "corvane note" of message 1 to)", "no value after \"to\""},
    };
    for (const auto& [line, error] : refused) {
        const auto result = run(line);
        // EXPECT lets the loop go on, so one wrong answer does not hide the others; the printed
        // line tells which row failed.
        EXPECT_FALSE(result.ok) << line;
        EXPECT_EQ(result.error, error) << line;
    }
    // Checked once, after all the lines. A list such as ["a",2], whose first element is valid,
    // must not have been stored in part either.
    EXPECT_EQ(message_->state(), before);
}

TEST_F(ScriptingChannelTest, CommandsReachTheMessagesHandlers) {
    ASSERT_TRUE(run(R"(set "Corvane Keywords" of message 1 to ["a"])").ok);
    ASSERT_TRUE(run(R"(set "corvane due date" of message 1 to "2016-03-14T13:30:00Z")").ok);
    ASSERT_TRUE(run(R"(set "corvane note" of message 1 to "n")").ok);

    // Only the due date may go. The keywords and the note are checked as well, to show that this
    // command did not run the full clearing.
    ASSERT_TRUE(run(R"(do "clear due date" message 1)").ok);
    EXPECT_TRUE(message_->due.isNull());
    EXPECT_EQ(message_->keywords, (std::vector<std::string>{"a"}));
    EXPECT_EQ(message_->note, "n");

    // Written with capitals, unlike the registered "clear all tags", so this also checks that
    // command names match whatever their letter case.
    ASSERT_TRUE(run(R"(do "Clear All Tags" message 1)").ok);
    EXPECT_TRUE(message_->keywords.empty());
    EXPECT_TRUE(message_->note.empty());
}

TEST_F(ScriptingChannelTest, OutgoingPriorityIsServedByTheComposersImportance) {
    auto outgoing = objc::createInstance<TaggedMessage>(outgoingMessageClass());
    // Replaces the fixture's lookups with a pair that also finds a composer. The outgoing lookup
    // refers to a local of this test, so no command may run between the end of the test and
    // TearDown. The lookups in saved_ are still those from before the fixture, and TearDown puts
    // those back.
    mailhost::setScriptedObjects(
        {[this](uint64_t id) -> std::shared_ptr<objc::Object> { return id == 1 ? message_ : nullptr; },
         [&](int64_t n) -> std::shared_ptr<objc::Object> { return n == 1 ? outgoing : nullptr; }});
    ASSERT_TRUE(run(R"(set "corvane priority" of outgoing message 1 to 4)").ok);
    EXPECT_EQ(outgoing->priority, ns::Value(4));
    EXPECT_EQ(run(R"(get "corvane priority" of outgoing message 1)").result, ns::Value(4));
    // With a lookup installed the answer is just this; "no composer is open" is added where the
    // lookup is null, as in the table of refused lines above.
    EXPECT_EQ(run(R"(get "corvane priority" of outgoing message 2)").error, "no outgoing message 2");
    // Message 1 has the same number as the outgoing one, so this shows that the set did not reach
    // the wrong kind of object.
    EXPECT_TRUE(message_->priority.isNull());
}

}  // namespace
