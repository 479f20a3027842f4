// Gmail's own labels and the rules that decide which labels are keywords: system labels and the
// folders under "[Gmail]/" never are; every other label is a Gmail-label keyword (bit 4) unless muted.
#include <algorithm>
#include <set>

#include "platform/foundation/RunLoop.h"
#include "platform/foundation/StringCompare.h"
#include "src/tagdata/KeywordManager.h"

namespace {

// In these literals "\\\\" is two backslash characters, as the labels are written.
const std::vector<std::string>& systemMailboxNames() {
    // Written in upper case because labelForMailboxName compares them with the upper-cased mailbox
    // name.
    static const std::vector<std::string> names = {"INBOX",  "IMPORTANT", "STARRED", "SENT", "MUTED",
                                                   "DRAFTS", "DRAFT",     "TRASH",   "JUNK"};
    return names;
}

const std::vector<std::string>& systemLabels() {
    static const std::vector<std::string> labels = {"\\\\INBOX", "\\\\IMPORTANT", "\\\\STARRED",
                                                    "\\\\SENT",  "\\\\MUTED",     "\\\\DRAFTS",
                                                    "\\\\DRAFT", "\\\\TRASH",     "\\\\JUNK"};
    return labels;
}

// The caller must pass upper-cased text. Searching backwards from position 0 can match only at the
// start, so "WORK/[GMAIL]/X" does not count, nor does "[GMAIL]" without its slash.
bool hasHierarchyPrefix(const std::string& upperText) {
    return upperText.rfind("[GMAIL]/", 0) == 0 || upperText.rfind("[GOOGLE MAIL]/", 0) == 0;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

// Keeps the caller's spelling: "Inbox" becomes "Inbox" with two backslashes in front, which
// isSystemLabel recognises; "[Gmail]/Spam" gives nothing and "Work" stays "Work".
std::optional<std::string> labelForMailboxName(const std::string& mailboxName) {
    const std::string up = ns::toUpper(mailboxName);
    if (contains(systemMailboxNames(), up)) return "\\\\" + mailboxName;
    if (hasHierarchyPrefix(up)) return std::nullopt;
    return mailboxName;
}

bool isSystemLabel(const std::string& label) {
    const std::string up = ns::toUpper(label);
    return hasHierarchyPrefix(up) || contains(systemLabels(), up);
}

std::vector<std::string> labelsByStrippingSystemLabels(const std::vector<std::string>& labels) {
    std::vector<std::string> out;
    for (const auto& l : labels)
        if (!isSystemLabel(l)) out.push_back(l);
    return out;
}

const std::vector<std::string>& KeywordManager::gmailSystemLabels() {
    static const std::vector<std::string> labels = {
        "\\\\Inbox",  "\\\\Important", "\\\\Starred", "\\\\Sent", "\\\\Muted",
        "\\\\Drafts", "\\\\Draft",     "\\\\Trash",   "\\\\Junk", "QUENBRY_testSystemLabel"};
    return labels;
}

bool KeywordManager::isGmailSystemLabelString(const std::string& text) {
    // Built once, on the first call; C++ makes the initialisation of a local static safe between
    // threads. It can stay for good because gmailSystemLabels() is a constant list.
    static const std::vector<std::string> lowered = [] {
        std::vector<std::string> out;
        for (const auto& l : gmailSystemLabels()) out.push_back(ns::toLower(l));
        return out;
    }();
    const std::string low = ns::toLower(text);
    if (low.rfind("[gmail]/", 0) == 0 || low.rfind("[google mail]/", 0) == 0) return true;
    return contains(lowered, low);
}

// Answers the system labels followed by the titles of the muted keywords, without repeats. lock_
// is released while the list is built, so two threads finding no cache may both build it, and the
// later store stays.
std::vector<std::string> KeywordManager::mutedLabelStrings() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (mutedLabelCache_) return *mutedLabelCache_;
    }
    std::vector<std::string> muted;
    for (const auto& l : gmailSystemLabels())
        if (!contains(muted, l)) muted.push_back(l);
    for (const auto& k : keywords())
        if ((k->source() & kCVKeywordSourceMuted) && !contains(muted, k->title())) muted.push_back(k->title());
    std::lock_guard<std::mutex> guard(lock_);
    mutedLabelCache_ = muted;
    return muted;
}

// Compares spelling exactly, case included, unlike isGmailSystemLabelString, which lower-cases
// first.
std::vector<std::string> KeywordManager::nonMutedLabelsInArray(const std::vector<std::string>& labels) {
    const auto muted = mutedLabelStrings();
    std::vector<std::string> out;
    for (const auto& l : labels)
        if (!contains(muted, l)) out.push_back(l);
    return out;
}

void KeywordManager::updateGmailLabelsFromArray(const std::vector<std::string>& labels) {
    // Repeats are dropped first, because the loop below erases just one occurrence for each
    // keyword title; a label left twice would be added although its keyword exists.
    std::vector<std::string> toPlace;
    for (const auto& l : labels)
        if (!contains(toPlace, l)) toPlace.push_back(l);
    CorvaneKeywordList list = keywords();
    for (const auto& k : list) {
        auto it = std::find(toPlace.begin(), toPlace.end(), k->title());
        if (it != toPlace.end()) toPlace.erase(it);
    }
    bool appended = false;
    for (const auto& label : toPlace) {
        // System labels are passed over here and do not count as appended, so an array of nothing
        // else leaves the keyword list unset.
        if (isGmailSystemLabelString(label)) continue;
        // Source 20 is 16 + 4, so the new keyword carries the Gmail-label bit.
        list.push_back(CorvaneKeyword::keywordWithDictionaryRepresentation(
            ns::Value(ns::Dictionary{{"title", label}, {"source", int64_t{20}}})));
        appended = true;
    }
    if (appended) setKeywords(std::move(list));
}

// Brings the keyword list in line with the database's labels by adding and marking only: a keyword
// whose label is gone from the database stays. Titles are matched without regard to case, and
// every keyword that matches is looked at, not just the first.
void KeywordManager::_updateGmailLabels() {
    const std::vector<std::string> labels = databaseGmailLabels();
    CorvaneKeywordList list = keywords();
    bool changed = false;
    for (const auto& label : labels) {
        bool matched = false;
        for (const auto& k : list) {
            if (ns::compareCaseInsensitive(k->title(), label) != 0) continue;
            matched = true;
            const int32_t s = k->source();
            // A muted label (bit 8) stays muted across loads; a label (bit 4) stays as it is.
            if (!(s & (kCVKeywordSourceGmailLabel | kCVKeywordSourceMuted))) {
                // Reached only by keywords with neither bit 4 nor bit 8, and the source is
                // replaced as a whole rather than added to.
                k->setSource(kCVKeywordSourceGmailLabel | kCVKeywordSourceLocal);
                changed = true;
            }
        }
        if (!matched && !isGmailSystemLabelString(label)) {
            // The new record joins the list being searched, so a later label differing only in
            // case, "WORK" after "Work", matches it and adds no second keyword.
            list.push_back(CorvaneKeyword::keywordWithDictionaryRepresentation(
                ns::Value(ns::Dictionary{{"title", label}, {"source", int64_t{20}}})));
            changed = true;
        }
    }
    // Skipped when nothing changed, so a merge that finds all labels in place does not set the
    // list again.
    if (changed) setKeywords(std::move(list));
}

void KeywordManager::scheduleGmailLabelMerge() {
    // The reload may run on a worker thread, so the merge is passed to the main run loop; it then
    // reads keywords() afresh and sees the list as it stands at that time. The block holds a bare
    // `this`, so the manager must still exist on the next turn.
    ns::RunLoop::main().performOnNextTurn([this] { _updateGmailLabels(); });
}
