/*
 * Works out a record's earliest due date and folds a Gmail message's server labels into its
 * keywords. CVaddGmailLabels extends the labels the record has now and passes the full list to
 * CVsetGmailLabels, which filters the old keywords against KeywordManager's vocabulary, appends
 * labels that are not muted and stores the result with setKeywords, so change detection and saving
 * stay with the record. CVLabelUpdateDetail is a holder whose accessors lock one mutex per call,
 * so two calls in a row are not one atomic step.
 */
#include "src/tagdata/CorvaneData+Calendar.h"

#include <algorithm>

#include "platform/foundation/StringCompare.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVLogger.h"
#include "src/tagdata/KeywordManager.h"

namespace {

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
    return out;
}

}  // namespace

std::optional<ns::Date> CVearliestDueDate(const CorvaneData& record, bool includingTasks, bool includingEvents) {
    std::optional<ns::Date> result = record.tickleDate();
    const auto earlier = [&](const ns::Date& d) {
        if (!result || result->toUnix() > d.toUnix()) result = d;
    };
    if (includingTasks)
        if (auto tasks = record.tasks())
            for (const auto& task : *tasks) {
                auto due = task->dueDate();
                // A to-do with a completion date is done and no longer counts, however early it
                // was due.
                if (due && !task->completionDate()) earlier(*due);
            }
    if (includingEvents)
        if (auto events = record.events(); events && !events->empty()) {
            const bool excludePast = CVDefaults::sharedDefaults().boolForKey("excludePastEventsFromDueDateQueries");
            // Read once, so that the events are judged against the same instant. An event starting
            // exactly at this instant still counts, because the test below is strictly "before".
            const ns::Date now = ns::Clock::now();
            for (const auto& event : *events) {
                auto start = event->startDate();
                if (!start || (excludePast && *start < now)) continue;
                earlier(*start);
            }
        }
    return result;
}

void CVsetGmailLabels(CorvaneData& record, const std::vector<std::string>& labels, bool updateManagedLabels) {
    record.parseDataIfNecessary();
    KeywordManager& manager = KeywordManager::sharedInstance();
    // Runs before the two lists are read, so that they reflect what the vocabulary has just
    // learned.
    if (updateManagedLabels) manager.updateGmailLabelsFromArray(labels);
    const auto known = manager.gmailLabelStrings();
    const auto muted = manager.mutedLabelStrings();
    const auto before = record.keywords().value_or(std::vector<std::string>());

    std::vector<std::string> result;
    for (const auto& keyword : before) {
        if (contains(known, keyword)) {
            if (contains(labels, keyword)) result.push_back(keyword);
        } else if (!KeywordManager::isGmailSystemLabelString(keyword)) {
            result.push_back(keyword);
        }
    }
    for (const auto& label : labels) {
        // The mute test is for labels about to join; a known label that the record already holds
        // and the server still lists was kept by the loop above.
        if (contains(muted, label)) {
            CVLogBug(204, "label: %s is muted", label.c_str());
            continue;
        }
        // The comparison is exact, so "work" can follow "Work" here; setKeywords then keeps the
        // first of titles that are equal in upper case.
        if (!contains(result, label)) result.push_back(label);
    }
    CVLogBug(204,
             "setting gmail labels for gmailID: %llu libraryID: %ld  Labels [%s]\n currentKeywords: [%s]\n "
             "keywordsAfterwards: [%s]",
             static_cast<unsigned long long>(record.gmailMsgID()), static_cast<long>(record.libraryID()),
             joined(labels).c_str(), joined(before).c_str(), joined(result).c_str());
    record.setKeywords(std::optional<std::vector<std::string>>(result));
}

void CVaddGmailLabels(CorvaneData& record, const std::vector<std::string>& labels, bool) {
    record.parseDataIfNecessary();
    // CVsetGmailLabels takes its list as complete and drops known labels missing from it, so the
    // present labels must be passed along with the new ones.
    std::vector<std::string> list = record.gmailLabels();
    for (const auto& label : labels) {
        const bool present = std::any_of(list.begin(), list.end(),
                                         [&](const std::string& l) { return ns::toUpper(l) == ns::toUpper(label); });
        if (!present) list.push_back(label);
    }
    CVsetGmailLabels(record, list, true);
}

std::vector<std::string> CVLabelUpdateDetail::labels() const {
    std::lock_guard<std::mutex> guard(lock_);
    return labels_;
}
void CVLabelUpdateDetail::setLabels(std::vector<std::string> labels) {
    std::lock_guard<std::mutex> guard(lock_);
    labels_ = std::move(labels);
}
bool CVLabelUpdateDetail::hadWaitingWrite() const {
    std::lock_guard<std::mutex> guard(lock_);
    return hadWaitingWrite_;
}
void CVLabelUpdateDetail::setHadWaitingWrite(bool waiting) {
    std::lock_guard<std::mutex> guard(lock_);
    hadWaitingWrite_ = waiting;
}
uint64_t CVLabelUpdateDetail::uid() const {
    std::lock_guard<std::mutex> guard(lock_);
    return uid_;
}
void CVLabelUpdateDetail::setUid(uint64_t uid) {
    std::lock_guard<std::mutex> guard(lock_);
    uid_ = uid;
}
uint64_t CVLabelUpdateDetail::gmailId() const {
    std::lock_guard<std::mutex> guard(lock_);
    return gmailId_;
}
void CVLabelUpdateDetail::setGmailId(uint64_t gmailId) {
    std::lock_guard<std::mutex> guard(lock_);
    gmailId_ = gmailId;
}
std::shared_ptr<CorvaneData> CVLabelUpdateDetail::representedObject() const {
    std::lock_guard<std::mutex> guard(lock_);
    return representedObject_;
}
void CVLabelUpdateDetail::setRepresentedObject(std::shared_ptr<CorvaneData> record) {
    std::lock_guard<std::mutex> guard(lock_);
    representedObject_ = std::move(record);
}
