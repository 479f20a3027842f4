#pragma once
// Finder tags in the keyword vocabulary. The helper application writes the Finder's tag list to
// "FinderTags.plist" in the external-projects folder and posts "CorvaneFinderTagsWereModified";
// the vocabulary then marks its keywords that are Finder tags (source bit 2) with the Finder's
// colour and adds the tags it lacks.
#include "src/tagdata/CorvaneKeyword.h"

inline constexpr const char* kCVFinderTagsFileName = "FinderTags.plist";

class CVFinderTags {
public:
    // The Finder-tag merge. Changes the given records in place (bit 2 gained with the Finder colour,
    // or lost) and answers them followed by the Finder tags no keyword matched.
    static CorvaneKeywordList _loadAndAddFinderTagsToKeywords(const CorvaneKeywordList& keywords);
    // The Finder tags of the file, source 2, first-seen order, a later entry of the same upper-cased
    // title replacing an earlier one; reading stops at the first entry that is not a dictionary.
    static CorvaneKeywordList readFinderTags();
    // Shared keywords first, then the Finder tags: what every load of the list merges in.
    static CorvaneKeywordList keywordsByAddingHostedAndFinderItemsToKeywords(const CorvaneKeywordList& keywords);
    // Handler of "CorvaneFinderTagsWereModified": reloads the list, on the host's worker thread when
    // called on the main thread.
    static void finderTagsWereModified();
};
