/*
 * Finds a pattern with ICU's string search under the root locale's collation rules, so the result
 * does not depend on the user's language. An ICU error and an absent match both come back as
 * nullopt.
 */
#include "platform/foundation/CollationSearch.h"

#include <unicode/coll.h>
#include <unicode/stsearch.h>
#include <unicode/tblcoll.h>

#include <memory>

#include "platform/foundation/StringCompare.h"

namespace ns {

std::optional<CollationMatch> findIgnoringCaseAndDiacritics(std::string_view text, std::string_view pattern) {
    if (pattern.empty() || text.empty()) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> base(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    auto* collator = dynamic_cast<icu::RuleBasedCollator*>(base.get());
    if (U_FAILURE(status) || !collator) return std::nullopt;
    // Primary strength: base letters only, so case and accents do not count.
    collator->setStrength(icu::Collator::PRIMARY);
    std::u16string t = utf8ToUtf16(text), p = utf8ToUtf16(pattern);
    icu::UnicodeString ut(t.data(), static_cast<int32_t>(t.size()));
    icu::UnicodeString up(p.data(), static_cast<int32_t>(p.size()));
    // The search only borrows the collator, so base has to outlive it.
    icu::StringSearch search(up, ut, collator, nullptr, status);
    if (U_FAILURE(status)) return std::nullopt;
    int32_t at = search.first(status);
    if (U_FAILURE(status) || at == USEARCH_DONE) return std::nullopt;
    // The length counts units of the text, not of the pattern: "ss" can match the single unit "ß".
    return CollationMatch{static_cast<size_t>(at), static_cast<size_t>(search.getMatchedLength())};
}

}  // namespace ns
