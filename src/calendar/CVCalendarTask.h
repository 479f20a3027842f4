#pragma once
// CVCalendarTask — a linked to-do, kept in the system calendar store as a reminder. Adds the due
// date, the completion date (none: open) and the priority to the item, with their keys in both
// forms: "dueDate", "completionDate" and "priority" (the item dictionary only, when not 0).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/calendar/CVCalendarItem.h"

class CVCalendarTask : public CVCalendarItem {
public:
    // Item fields, then the to-do's; without a calendar, the store's default to-do calendar.
    explicit CVCalendarTask(const ns::Dictionary& dictionary);
    static std::shared_ptr<CVCalendarTask> taskWithCorvaneDictionaryRepresentation(const ns::Dictionary& dictionary);

    Kind kind() const override { return Kind::Task; }

    // Dates are kept to the whole second below the given one.
    std::optional<ns::Date> dueDate() const override;
    void setDueDate(std::optional<ns::Date> date);
    std::optional<ns::Date> completionDate() const override;
    void setCompletionDate(std::optional<ns::Date> date);
    uint64_t priority() const;
    void setPriority(uint64_t priority);

    // Same "uid": the item part (when the store matches too), then due date, completion date and
    // priority (absent keys clear them). True when the item dictionary changed.
    bool updateFromDictionaryRepresentation(const ns::Dictionary& dictionary) override;
    // Built from the item dictionary, then given this to-do's calendar (none stays none).
    std::shared_ptr<CVCalendarItem> copy() const override;
    bool updateToRemoteStoreImmediately() override;
    bool deleteFromRemoteStore() override;
    // "x-apple-reminder://" + identifier.
    std::optional<std::string> itemURLString() const override;
    // The due date in medium date style without time; "" without due date.
    std::string dateString() const;

protected:
    void addKindKeys(ns::Dictionary& dictionary, bool json) const override;

private:
    void applyTaskFields(const ns::Dictionary& dictionary);

    uint64_t priority_ = 0;
    std::optional<ns::Date> myCompletionDate_;
    std::optional<ns::Date> myDueDate_;
};

using CVCalendarTaskRef = std::shared_ptr<CVCalendarTask>;
