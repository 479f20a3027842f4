// Search suggestions: what the keyword, project and note suggesters offer while the user types,
// the settings and field scopes that stop them, the tag criteria their tokens become (with the
// omit-junk compound on every release), escaped query texts, and the genius's lists.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/mail/HostOS.h"
#include "platform/runtime/Send.h"
#include "platform/suggestions/Suggestions.h"
#include "src/foundation/bridging/CVClassLookup.h"
#include "src/foundation/bridging/CVSwizzle.h"
#include "src/foundation/bridging/CVVersions.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/rules/MFCriterion_CV.h"
#include "src/rules/suggestions/CVSearchSuggestions.h"

namespace {

using ObjectRef = std::shared_ptr<objc::Object>;
using mail::CriterionRef;

// The two texts differ for notes: the first is what the menu shows, the second what is matched and
// searched for.
ns::Value entry(const std::string& shown, const std::string& value) {
    return ns::Value(ns::Dictionary{{"displayName", ns::Value(shown)}, {"representedObject", ns::Value(value)}});
}

// Each test runs in a temporary home with a small system tree, whose version file decides which
// release the code believes it is on. `release()` does most of the set-up and can be called again
// within a test.
class SearchSuggestionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = ns::makeTemporaryDirectory("cv-suggest-");
        // HOME changes before the shared defaults are reset, so that they start from the temporary
        // home.
        setenv("HOME", home_.c_str(), 1);
        setenv("CORVANE_SYSTEM_ROOT", (home_ + "/root").c_str(), 1);
        ns::createDirectory(home_ + "/root/System/Library/CoreServices", true);
        ns::createDirectory(home_ + "/root/Applications/Mail.app/Contents", true);
        // The mail program's version stays the same for all emulated releases; `release()`
        // rewrites the system version alone.
        ns::writePropertyListFile(home_ + "/root/Applications/Mail.app/Contents/Info.plist",
                                  ns::Dictionary{{"CFBundleVersion", "3445.9.1"}});
        CVDefaults::resetSharedDefaultsForTesting();
        release("10.13.6");
    }
    void TearDown() override {
        CVUninstallSearchSuggestions();
        CVUninstallCriterionExtensions();
        // Has to run before the folder is removed, because `release()` writes into it. It also
        // installs the extensions again, so they are in place when the test ends.
        release("10.13.6");
        unsetenv("CORVANE_SYSTEM_ROOT");
        ns::removeItem(home_);
    }
    // Emulates a release and installs the extensions as the bundle does on it.
    void release(const std::string& version) {
        // The extensions are taken out in the reverse order of their installation, while the old
        // release is still in force. Only then is the version file rewritten and what was
        // remembered about it dropped.
        CVUninstallSearchSuggestions();
        CVUninstallCriterionExtensions();
        ns::writePropertyListFile(home_ + "/root/System/Library/CoreServices/SystemVersion.plist",
                                  ns::Dictionary{{"ProductVersion", ns::Value(version)}});
        mail::resetHostOSVersionForTesting();
        CVResetVersionsForTesting();
        // The records of replaced methods and looked-up classes depend on the release, so they are
        // dropped before the extensions are installed again.
        CVSwizzle::resetForTesting();
        CVResetClassLookupForTesting();
        CVInstallCriterionExtensions();
        CVInstallSearchSuggestions();
        // A new genius is made each time, so tokens obtained before a call to `release()` belong
        // to the previous one.
        genius_ = sgt::SGTMailQueryGenius::make();
        // "Network" holds "work" but does not begin with it, "Wöchentlich" has an umlaut, and the
        // last entry holds a quote and a backslash; the tests below rely on each of them.
        objc::send(genius_, "setCorvaneKeywords:",
                   ns::Array{entry("Work", "Work"), entry("Home", "Home"), entry("Wöchentlich", "Wöchentlich"),
                             entry("Network", "Network"), entry("Ur \"gent\\", "Ur \"gent\\")});
        objc::send(genius_, "setCorvaneProjects:", ns::Array{entry("Website", "Website"), entry("Alpha", "Alpha")});
        // A note is shown on one line but matched on its whole text.
        objc::send(genius_, "setCorvaneNotes:",
                   ns::Array{entry("Wait for the quote", "Wait for the\nquote"), entry("Lunch", "ask Wolfgang")});
    }
    static void set(const char* key, bool on) { CVDefaults::sharedDefaults().setVolatileDefault(ns::Value(on), key); }

    // `scopes` are the scopes of the tokens already in the search field; an empty list stands for
    // a field without any.
    std::vector<ObjectRef> suggest(const std::string& typed, std::vector<int64_t> scopes = {}) {
        return objc::send<std::vector<ObjectRef>>(genius_, "suggestionsForString:", typed, scopes);
    }
    // "Title: name" of the plug-in's tokens, in the order offered.
    std::vector<std::string> offered(const std::string& typed, std::vector<int64_t> scopes = {}) {
        // The host's subject, sender and body suggestions come in the same list and are skipped
        // here, so the expected lists name the plug-in's tokens alone.
        std::vector<std::string> out;
        for (const auto& token : suggest(typed, std::move(scopes))) {
            const std::string title = objc::send<std::string>(token, "tokenTitle");
            if (title == "Keyword" || title == "Project" || title == "Notes")
                out.push_back(title + ": " + objc::send<std::string>(token, "displayName"));
        }
        return out;
    }
    // Looks for title and name together, as typing "Wo" gives a keyword, a project and a note
    // token that are all called "Wo". When none fits, it records a failure and returns null, so
    // callers check before they use the result.
    ObjectRef token(const std::string& typed, const std::string& title, const std::string& name) {
        for (const auto& t : suggest(typed))
            if (objc::send<std::string>(t, "tokenTitle") == title && objc::send<std::string>(t, "displayName") == name)
                return t;
        ADD_FAILURE() << "no " << title << " token " << name << " for " << typed;
        return nullptr;
    }
    // The host's method has another name or argument list by release: 10.9.5 takes three
    // arguments, 10.11.6 adds the recipient flag, and 10.13.6 takes a content controller in place
    // of the mall. The selector and its arguments have to change together.
    static CriterionRef fieldCriterion(const std::vector<ObjectRef>& tokens) {
        objc::Class helper = sgt::MailSearchCriteriaHelper::cls();
        bool showRecipient = false;
        const int minor = mail::hostOSMinorVersion();
        if (minor >= 12)
            return objc::send<CriterionRef>(
                helper, "criterionForSuggestions:scope:inMessageListContentController:shouldShowRecipient:", tokens,
                int64_t{0}, ObjectRef(), &showRecipient);
        if (minor < 10)
            return objc::send<CriterionRef>(helper, "criterionForSuggestions:scope:inMessageMall:", tokens, int64_t{0},
                                            ObjectRef());
        return objc::send<CriterionRef>(helper,
                                        "criterionForSuggestions:scope:inMessageMall:shouldShowRecipient:", tokens,
                                        int64_t{0}, ObjectRef(), &showRecipient);
    }
    // Turns a criterion tree into one line: a leaf as identifier/qualifier/expression, a compound
    // as its name and members, as in "all(user criteria: Subject/0/Wo)". "all" is fixed text here
    // and does not say how the members combine.
    static std::string describe(const CriterionRef& c) {
        if (!c) return "null";
        if (c->criterionType() == mail::kCriterionTypeCompound) {
            std::string out = "all(" + c->name() + ":";
            for (const auto& m : c->criteria()) out += " " + describe(m);
            return out + ")";
        }
        return c->criterionIdentifier() + "/" + std::to_string(c->qualifier()) + "/" + c->expression();
    }

    std::string home_;
    std::shared_ptr<sgt::SGTQueryGenius> genius_;
};

TEST_F(SearchSuggestionsTest, TheTypedTextComesFirstThenTheListedValuesThatMatchInListOrder) {
    struct Case {
        const char* typed;
        std::vector<std::string> offered;
    };
    // For "Wo" the typed text leads each kind. "Wöchentlich" matches without its umlaut, "Network"
    // does not as "wo" is inside the word, and the note "Lunch" matches through "Wolfgang" in its
    // text. "ork" begins no word, so just the typed text is offered, and empty input offers
    // nothing at all.
    const Case cases[] = {
        {"Wo", {"Keyword: Wo", "Keyword: Work", "Keyword: Wöchentlich", "Project: Wo", "Notes: Wo", "Notes: Lunch"}},
        {"wEB", {"Keyword: wEB", "Project: wEB", "Project: Website", "Notes: wEB"}},
        // Notes match on their note text, also past a line break; not on what is shown.
        {"quote", {"Keyword: quote", "Project: quote", "Notes: quote", "Notes: Wait for the quote"}},
        {"Lunch", {"Keyword: Lunch", "Project: Lunch", "Notes: Lunch"}},
        {"ork", {"Keyword: ork", "Project: ork", "Notes: ork"}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(offered(c.typed), c.offered) << c.typed;

    // The raw token stands for its typed text: its category makes the menu line.
    ObjectRef raw = token("Wo", "Keyword", "Wo");
    // The token is dereferenced next, so the test stops here if it was not found.
    ASSERT_TRUE(raw);
    auto* s = dynamic_cast<sgt::SGTSuggestion*>(raw.get());
    // A typed-text token carries its category as the represented object. The cast throws if the
    // object holds anything else.
    auto category = std::any_cast<ObjectRef>(s->representedObject);
    EXPECT_TRUE(objc::class_isSubclassOf(objc::object_getClass(category.get()), CVKeywordCategoryClass()));
    EXPECT_TRUE(objc::send<bool>(category, "rawSuggestionShouldCreateToken"));
    EXPECT_EQ(objc::send<std::string>(category, "displayNameForRawSuggestionInMenu:", ObjectRef()),
              "Keyword contains Wo");
    EXPECT_EQ(objc::send<std::vector<std::string>>(category, "attributeNamesForRawSuggestion"),
              std::vector<std::string>{"SGTMailKeyword"});
    // Compares pointers: the token has the very category object that the suggester class hands
    // out.
    EXPECT_EQ(objc::send<ObjectRef>(raw, "category"),
              objc::send<ObjectRef>(CVKeywordSuggesterClass(), "keywordsCategory"));
    // 8 is the keyword scope. The next test passes such numbers in, where 9 stops projects and 13
    // stops notes.
    EXPECT_EQ(objc::send<int64_t>(raw, "scope"), 8);
    EXPECT_EQ(objc::send<ObjectRef>(raw, "genius"), ObjectRef(genius_));
    EXPECT_TRUE(objc::send<std::vector<int64_t>>(raw, "scopes").empty());
}

TEST_F(SearchSuggestionsTest, SettingsAndTheFieldsScopesStopAKind) {
    struct Case {
        const char* setting;
        std::vector<int64_t> scopes;
        std::vector<std::string> offered;
    };
    // "Al" matches "Alpha" and no other listed value, so a kind that is stopped loses both its
    // typed-text line and any listed one. The last row shows that a keyword already in the field
    // (8) stops nothing.
    const Case cases[] = {
        {"disableKeywordsSearchSuggestions", {}, {"Project: Al", "Project: Alpha", "Notes: Al"}},
        {"disableProjectsSearchSuggestions", {}, {"Keyword: Al", "Notes: Al"}},
        {"disableNotesSearchSuggestions", {}, {"Keyword: Al", "Project: Al", "Project: Alpha"}},
        // A search holds one project token and one notes token at most; keywords go on.
        {nullptr, {9}, {"Keyword: Al", "Notes: Al"}},
        {nullptr, {13}, {"Keyword: Al", "Project: Al", "Project: Alpha"}},
        {nullptr, {8, 2}, {"Keyword: Al", "Project: Al", "Project: Alpha", "Notes: Al"}},
    };
    for (const Case& c : cases) {
        if (c.setting) set(c.setting, true);
        EXPECT_EQ(offered("Al", c.scopes), c.offered) << (c.setting ? c.setting : "scopes");
        // Set back after each row, so that every row is tested with a single setting on.
        if (c.setting) set(c.setting, false);
    }
}

TEST_F(SearchSuggestionsTest, TokensBecomeTagCriteriaAndATagOnlySearchOmitsJunk) {
    struct Case {
        const char* typed;
        const char* title;
        const char* name;
        const char* criterion;
    };
    // Typed text becomes "contains" (0) for keywords and projects, but notes get 3 even then. The
    // note shown as "Lunch" searches for its whole text, "ask Wolfgang".
    const Case leaves[] = {
        {"Wo", "Keyword", "Wo", "Corvane KeyWord/0/Wo"},      // what was typed: contains
        {"Wo", "Keyword", "Work", "Corvane KeyWord/3/Work"},  // a listed keyword: is equal to
        {"Wo", "Project", "Wo", "Corvane Project/0/Wo"},     {"Web", "Project", "Website", "Corvane Project/3/Website"},
        {"Wo", "Notes", "Wo", "Corvane Comment/3/Wo"},       {"Wo", "Notes", "Lunch", "Corvane Comment/3/ask Wolfgang"},
    };
    objc::Class helper = sgt::MailSearchCriteriaHelper::cls();
    for (const Case& c : leaves) {
        ObjectRef t = token(c.typed, c.title, c.name);
        ASSERT_TRUE(t) << c.name;
        auto made = objc::send<CriterionRef>(helper, "criterionForSuggestion:forSavedSearch:", t, false);
        EXPECT_EQ(describe(made), c.criterion);
        EXPECT_TRUE(objc::send<bool>(made, "originatedFromSearchSuggestion")) << c.criterion;
        EXPECT_TRUE(MFCriterion_CV::isCorvaneCriterion(made)) << c.criterion;
    }

    // The field's criterion on each release's form of the host's method.
    for (const char* version : {"10.9.5", "10.11.6", "10.13.6"}) {
        // This replaces the genius, so the tokens are fetched anew for each release.
        release(version);
        ObjectRef work = token("Wo", "Keyword", "Work"), website = token("Web", "Project", "Website"),
                  subject = token("Wo", "Subject", "Wo");
        ASSERT_TRUE(work && website && subject);
        // One tag token alone still becomes a compound, because the junk criterion needs a place
        // beside it.
        EXPECT_EQ(describe(fieldCriterion({work})), "all(user criteria: Corvane KeyWord/3/Work NotInJunkMailbox/0/)")
            << version;
        EXPECT_EQ(describe(fieldCriterion({work, website})),
                  "all(user criteria: Corvane KeyWord/3/Work Corvane Project/3/Website NotInJunkMailbox/0/)")
            << version;
        // A search that is not only tags is left as the host made it.
        EXPECT_EQ(describe(fieldCriterion({work, subject})), "all(user criteria: Corvane KeyWord/3/Work Subject/0/Wo)")
            << version;
        // Without a tag token the host's single leaf comes back unwrapped.
        EXPECT_EQ(describe(fieldCriterion({subject})), "Subject/0/Wo") << version;
    }
    // The loop ended with 10.13.6, so that release is still in force here.
    auto omitted = fieldCriterion({token("Wo", "Keyword", "Work")});
    ASSERT_EQ(omitted->criteria().size(), 2u);
    EXPECT_EQ(omitted->criteria()[1]->name(), "omit junk");
    EXPECT_TRUE(objc::send<bool>(omitted, "originatedFromSearchSuggestion"));
}

TEST_F(SearchSuggestionsTest, QueryTextsEscapeQuotesAndBackslashesOfTheValue) {
    struct Case {
        ObjectRef token;
        const char* query;
        const char* plist;
    };
    const Case cases[] = {
        {token("Ur", "Keyword", "Ur \"gent\\"), "kMDItemKeywords = (\"Ur \\\"gent\\\\\")",
         "SGTItemMailKeywords=\"Ur \\\"gent\\\\\""},
        {token("a\"b", "Project", "a\"b"), "kMDItemProjects = (\"a\\\"b\")", "SGTItemMailProjects=\"a\\\"b\""},
        {token("Wait", "Notes", "Wait for the quote"), "kMDItemComments = (\"Wait for the\nquote\")",
         "SGTItemMailNotes=\"Wait for the\nquote\""},
    };
    for (const Case& c : cases) {
        // The table is filled by `token()`, which may have returned null.
        ASSERT_TRUE(c.token) << c.query;
        EXPECT_EQ(objc::send<std::string>(c.token, "queryStringFragment"), c.query);
        // The stored form holds the same escaped value, but as a name="value" text instead of the
        // query fragment.
        const ns::Value plist = objc::send<ns::Value>(c.token, "propertyListRepresentation");
        EXPECT_EQ(plist["representedObject"].stringValue(), c.plist);
        EXPECT_EQ(plist["identifier"].stringValue(), objc::send<std::string>(c.token, "_identifier"));
    }
}

TEST_F(SearchSuggestionsTest, TheGeniusHandsItsListsToItsSuggestersAndClearsThemWhenItGoes) {
    const auto suggesters = objc::send<std::vector<ObjectRef>>(genius_, "_registeredSuggesters");
    std::vector<std::string> classes;
    for (const auto& s : suggesters) classes.push_back(objc::class_getName(objc::object_getClass(s.get())));
    // The plug-in's suggesters follow the host's three, in the order keyword, project, note; the
    // index 4 below relies on that.
    EXPECT_EQ(classes, (std::vector<std::string>{"SGTSubjectSuggester", "SGTSenderSuggester", "SGTBodySuggester",
                                                 "SGTKeywordSuggester", "SGTProjectSuggester", "SGTNoteSuggester"}));
    EXPECT_EQ(objc::send<ns::Array>(suggesters[4], "projects").size(), 2u);
    // A new suggester has no list until the genius hands one on.
    auto fresh = objc::class_createInstance(CVNoteSuggesterClass());
    EXPECT_TRUE(objc::send<ns::Array>(fresh, "notes").empty());

    // Sent as a plain message while `genius_` still holds the object, so its getters can be asked
    // afterwards. The lists then read as null, not as empty arrays.
    objc::send(genius_, "dealloc");
    for (const char* getter : {"corvaneKeywords", "corvaneProjects", "corvaneNotes"})
        EXPECT_TRUE(objc::send<ns::Value>(genius_, getter).isNull()) << getter;

    // Taken out, the host offers its own three again.
    CVUninstallSearchSuggestions();
    // TearDown takes the extensions out again, so taking them out twice must do no harm.
    EXPECT_EQ(objc::send<std::vector<ObjectRef>>(sgt::SGTSuggester::cls(), "suggestersForMails").size(), 3u);
}

}  // namespace
