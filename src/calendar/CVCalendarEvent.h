#pragma once
// CVCalendarEvent — a linked calendar event. Adds start and end dates, the all-day flag and the
// location to the item, with their keys in both forms: "startDate", "endDate", "location" and
// "allDay" (in the item dictionary only when YES; always in the item JSON dictionary).
#include <memory>
#include <optional>
#include <string>

#include "src/calendar/CVCalendarItem.h"

class CVCalendarEvent : public CVCalendarItem {
public:
    // Item fields, then the event's; without a calendar, the store's default event calendar.
    explicit CVCalendarEvent(const ns::Dictionary& dictionary);
    static std::shared_ptr<CVCalendarEvent> eventWithCorvaneDictionaryRepresentation(const ns::Dictionary& dictionary);

    Kind kind() const override { return Kind::Event; }

    // Dates are kept to the whole second below the given one.
    std::optional<ns::Date> startDate() const override;
    void setStartDate(std::optional<ns::Date> date);
    std::optional<ns::Date> endDate() const;
    void setEndDate(std::optional<ns::Date> date);
    bool allDay() const;
    void setAllDay(bool allDay);
    bool isAllDay() const { return allDay(); }
    void setIsAllDay(bool allDay) { setAllDay(allDay); }
    std::optional<std::string> location() const;
    void setLocation(std::optional<std::string> location);

    // Same "uid": the item part (when the store matches too), then start, end, all-day and
    // location (absent keys clear them). True when the item dictionary changed.
    bool updateFromDictionaryRepresentation(const ns::Dictionary& dictionary) override;
    // Built from the item dictionary (without a calendar: the store's default event calendar).
    std::shared_ptr<CVCalendarItem> copy() const override;
    bool updateToRemoteStoreImmediately() override;
    bool deleteFromRemoteStore() override;
    // The start date in medium date style, with the short time unless all-day; "" without start.
    std::string dateString() const;

protected:
    void addKindKeys(ns::Dictionary& dictionary, bool json) const override;

private:
    void applyEventFields(const ns::Dictionary& dictionary);

    bool allDay_ = false;
    std::optional<std::string> location_;
    std::optional<ns::Date> myStartDate_;
    std::optional<ns::Date> myEndDate_;
};

using CVCalendarEventRef = std::shared_ptr<CVCalendarEvent>;
