/*
 * Reads the Finder's tags from their property list and merges them into a list of keywords,
 * matching titles without regard to case. A change notice leads to
 * CVKeywordListFile::readKeywordsFromDisk, which builds its records and passes them through
 * keywordsByAddingHostedAndFinderItemsToKeywords before handing them to the keyword manager. The
 * merge reads the tag file anew each time and keeps no state of its own.
 */
#include "src/tagdata/CVFinderTags.h"

#include <utility>
#include <vector>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StringCompare.h"
#include "platform/foundation/Thread.h"
#include "platform/mail/MCMonitoredInvocation.h"
#include "platform/mail/MCWorkerThread.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVPaths.h"
#include "src/foundation/settings/CVPluginBundle.h"
#include "src/tagdata/CVKeywordListFile.h"
#include "src/tagdata/CVSharedKeywords.h"

CorvaneKeywordList CVFinderTags::readFinderTags() {
    const std::string path = ns::appendPathComponent(CVexternalProjectPathCreateIfNeeded(), kCVFinderTagsFileName);
    const auto file = ns::readPropertyListFile(path);
    // First-seen order of the upper-cased titles; a later entry replaces the record, not the place.
    std::vector<std::pair<std::string, CorvaneKeywordPtr>> tags;
    // An empty answer is not neutral: the merge then takes the Finder bit from every keyword it is
    // given.
    if (!file || !file->isArray()) return {};
    for (const auto& entry : file->asArray()) {
        if (!entry.isDictionary()) break;
        auto tag = CorvaneKeyword::keywordWithDictionaryRepresentation(entry);
        tag->setObserveChanges(false);
        // Sets the whole source, not just a bit, so whatever source the file's entry carried is
        // dropped.
        tag->setSource(kCVKeywordSourceFinderTag);
        tag->setObserveChanges(true);
        const std::string key = ns::toUpper(tag->title());
        bool replaced = false;
        for (auto& [title, record] : tags)
            if (title == key) {
                // "Red", "Blue", "RED" thus come out as "RED", "Blue".
                record = tag;
                replaced = true;
            }
        if (!replaced) tags.emplace_back(key, tag);
    }
    CorvaneKeywordList out;
    for (auto& [title, record] : tags) out.push_back(record);
    return out;
}

CorvaneKeywordList CVFinderTags::_loadAndAddFinderTagsToKeywords(const CorvaneKeywordList& keywords) {
    CorvaneKeywordList remaining = readFinderTags();
    for (const auto& keyword : keywords) {
        const std::string key = ns::toUpper(keyword->title());
        auto match = remaining.end();
        for (auto it = remaining.begin(); it != remaining.end(); ++it)
            if (ns::toUpper((*it)->title()) == key) {
                match = it;
                break;
            }
        if (match != remaining.end()) {
            keyword->setSource(keyword->source() | kCVKeywordSourceFinderTag);
            keyword->setColorIdentifier((*match)->colorIdentifier());
            // A used tag is removed, so what remains at the end are the tags to append. Titles
            // should therefore be unique apart from case: a second keyword of the same title would
            // find no tag and lose the bit.
            remaining.erase(match);
        } else {
            keyword->setSource(keyword->source() & ~kCVKeywordSourceFinderTag);
        }
    }
    CorvaneKeywordList out = keywords;
    out.insert(out.end(), remaining.begin(), remaining.end());
    return out;
}

CorvaneKeywordList CVFinderTags::keywordsByAddingHostedAndFinderItemsToKeywords(const CorvaneKeywordList& keywords) {
    // The shared keywords have to be in the list before the Finder merge, so that a tag of the
    // same name marks them instead of being appended as a second keyword.
    return _loadAndAddFinderTagsToKeywords(CVSharedKeywords::_fetchAndAddSharedKeywordsToKeywords(keywords));
}

void CVFinderTags::finderTagsWereModified() {
    CVLog("logFinderTags", "finderTagsWereModified");
    // Off the main thread the reload runs at once and is finished on return; on the main thread it
    // is only queued.
    if (!ns::Thread::isMainThread()) {
        CVKeywordListFile::readKeywordsFromDisk();
        return;
    }
    const std::string taskName = CVPluginLocalizedString("LOADING_KEYWORDS");
    mail::MCWorkerThread::addInvocationToQueue(mail::MCMonitoredInvocation::invocationWithSelector(
        "readKeywordsFromDisk", [] { CVKeywordListFile::readKeywordsFromDisk(); }, taskName, 13, false));
}
