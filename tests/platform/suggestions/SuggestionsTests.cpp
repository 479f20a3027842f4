// The host's Suggestions framework: word-prefix matching, the mail genius's suggesters, the
// criteria of tokens and the tokenised search field.
#include <gtest/gtest.h>

#include "platform/mail/MFMessageCriterion.h"
#include "platform/runtime/Send.h"
#include "platform/suggestions/Suggestions.h"

namespace {

using sgt::ObjectRef;

// Each row passes a value and the typed text to wordPrefixMatches. The typed text has to begin
// where some word of the value begins: "BACK" finds the second word of "Call back Tuesday", while
// "ork" finds nothing inside "Work".
TEST(Suggestions, TypedTextMatchesTheStartOfAWordIgnoringCaseAndAccents) {
    struct Case {
        const char* value;
        const char* typed;
        bool matches;
    };
    // The rows fix the edges of what counts as a word and as equal. An empty typed text matches
    // nothing. A hyphen or a guillemet ends a word, but a digit does not, so "x9Work" is one word.
    // ß is compared as "ss" in both directions, while Æ is not spread into "ae". A letter outside
    // plain ASCII is still a letter, so "re" does not start a word in "øre". A no-break space
    // splits words but is not equal to a typed plain space. A combining accent is dropped just
    // like a precomposed one.
    for (const Case& c : std::vector<Case>{{"Work", "wo", true},
                                           {"Work", "ork", false},
                                           {"Call back Tuesday", "BACK", true},
                                           {"Résumé draft", "resu", true},
                                           {"resume", "RÉS", true},
                                           {"re-sign", "sign", true},
                                           {"Work", "", false},
                                           {"", "w", false},
                                           {"Wo", "Work", false},
                                           {"Straße", "STRASS", true},
                                           {"strasse", "Straß", true},
                                           {"x9Work", "work", false},
                                           // Accented values on the way of the Latin fold table,
                                           // and beyond it.
                                           {"ÜBERPRÜFUNG", "uberp", true},
                                           {"Ångström unit", "UNIT", true},
                                           {"øre", "re", false},
                                           {"dø re", "re", true},
                                           {"«Work»", "work", true},
                                           {"re\u00a0sign", "re s", false},
                                           {"Ærø", "aer", false},
                                           {"ǅemal", "emal", false},
                                           {"Καλημέρα work", "work", true},
                                           {"Καλημέρα", "καλη", true},
                                           {"cafe\u0301 noir", "cafe", true},
                                           {"cafe\u0301", "café", true}})
        EXPECT_EQ(sgt::wordPrefixMatches(c.value, c.typed), c.matches) << c.value << " / " << c.typed;
}

// One typed string is followed through the whole chain: the genius turns it into tokens, the
// helper class turns tokens into criteria, and the field stores the tokens. The same found list
// feeds all three stages.
TEST(Suggestions, MailGeniusOffersSubjectSenderAndBodyTokensAndTheirCriteria) {
    auto genius = sgt::SGTMailQueryGenius::make();
    EXPECT_TRUE(
        objc::send<std::vector<ObjectRef>>(genius, "suggestionsForString:", std::string(), std::vector<int64_t>{})
            .empty());
    auto found = objc::send<std::vector<ObjectRef>>(genius, "suggestionsForString:", std::string("boss"),
                                                    std::vector<int64_t>{});
    // The assertion stops the test here on a wrong count, because found[1] is indexed further
    // down.
    ASSERT_EQ(found.size(), 3u);
    std::vector<std::string> titles, identifiers;
    for (const auto& token : found) {
        titles.push_back(objc::send<std::string>(token, "tokenTitle"));
        // Both sides are object references, so this checks that the token leads back to this very
        // genius and not to an equal one.
        EXPECT_EQ(objc::send<ObjectRef>(token, "genius"), std::static_pointer_cast<objc::Object>(genius));
        auto criterion = objc::send<mail::CriterionRef>(sgt::MailSearchCriteriaHelper::cls(),
                                                        "criterionForSuggestion:forSavedSearch:", token, false);
        ASSERT_TRUE(criterion);
        EXPECT_EQ(criterion->expression(), "boss");
        EXPECT_EQ(criterion->qualifier(), 0);
        identifiers.push_back(criterion->criterionIdentifier());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Subject", "From", "Message"}));
    // Titles and identifiers are gathered separately because they differ for the third token: it
    // is shown as "Message" but searches "Body".
    EXPECT_EQ(identifiers, (std::vector<std::string>{"Subject", "From", "Body"}));

    // A field of several tokens searches for all of them; one token is its own criterion.
    bool showRecipient = false;
    // The recipient flag is handed over by address. Its value after the call is not checked here.
    auto all = objc::send<mail::CriterionRef>(
        sgt::MailSearchCriteriaHelper::cls(),
        "criterionForSuggestions:scope:inMessageListContentController:shouldShowRecipient:", found, int64_t{0},
        ObjectRef(), &showRecipient);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->criterionType(), mail::kCriterionTypeCompound);
    EXPECT_TRUE(all->allCriteriaMustBeSatisfied());
    EXPECT_EQ(all->criteria().size(), 3u);
    // found[1] is the "From" token. Its identifier coming back unchanged shows that a list of one
    // is not wrapped in a compound.
    auto one = objc::send<mail::CriterionRef>(
        sgt::MailSearchCriteriaHelper::cls(),
        "criterionForSuggestions:scope:inMessageListContentController:shouldShowRecipient:",
        std::vector<ObjectRef>{found[1]}, int64_t{0}, ObjectRef(), &showRecipient);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->criterionIdentifier(), "From");

    // The search field keeps the tokens handed to it, in order.
    auto field = sgt::SuggestionsSearchField::make();
    for (const auto& token : found) objc::send(field, "addSuggestion:", token);
    EXPECT_EQ(objc::send<std::vector<ObjectRef>>(field, "suggestions"), found);
    // No genius was given to the field, so it has to supply one of its own.
    EXPECT_TRUE(objc::send<ObjectRef>(field, "genius"));
}

}  // namespace
