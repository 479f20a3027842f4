#pragma once
// Operations of the tag record that reach outside it: the earliest due date over its follow-up date,
// open to-dos and events, and the merge of a Gmail message's server labels into its keywords. (The
// item lists themselves, their reconciliation and the record's `gmailLabels` live on CorvaneData.)
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "src/tagdata/CorvaneData.h"

// The earliest of the follow-up date, the due dates of open to-dos and the start dates of events;
// on equal instants the value found first stays. With the setting
// "excludePastEventsFromDueDateQueries" on, events that started before now are left out.
std::optional<ns::Date> CVearliestDueDate(const CorvaneData& record, bool includingTasks = true,
                                          bool includingEvents = true);

// setGmailLabels:updateManagedLabels: — the server's labels become the record's Gmail-label keywords:
// known labels the server no longer has are dropped, system labels never stay, muted labels never
// join, other keywords stay. With updateManagedLabels the vocabulary first learns the new labels.
void CVsetGmailLabels(CorvaneData& record, const std::vector<std::string>& labels, bool updateManagedLabels = false);
// addGmailLabels:updateManagedLabels: — adds labels to the record's Gmail labels (always updating the
// vocabulary, as every caller asks).
void CVaddGmailLabels(CorvaneData& record, const std::vector<std::string>& labels, bool updateManagedLabels = true);

// One pending Gmail label update of remote tag sync: the labels at the time of an append, the IMAP
// uid, the Gmail id (carried only) and the record, whose server flag is cleared once stored.
// `hadWaitingWrite`: a tag change of the record was still waiting for the server when the copy was
// made, so its labels are newer than the server's (only then may the write take labels away).
class CVLabelUpdateDetail {
public:
    std::vector<std::string> labels() const;
    void setLabels(std::vector<std::string> labels);
    bool hadWaitingWrite() const;
    void setHadWaitingWrite(bool waiting);
    uint64_t uid() const;
    void setUid(uint64_t uid);
    uint64_t gmailId() const;
    void setGmailId(uint64_t gmailId);
    std::shared_ptr<CorvaneData> representedObject() const;
    void setRepresentedObject(std::shared_ptr<CorvaneData> record);

private:
    mutable std::mutex lock_;
    std::vector<std::string> labels_;
    bool hadWaitingWrite_ = false;
    uint64_t uid_ = 0;
    uint64_t gmailId_ = 0;
    std::shared_ptr<CorvaneData> representedObject_;
};
