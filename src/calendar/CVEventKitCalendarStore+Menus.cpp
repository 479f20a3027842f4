// The calendar pop-up menus of the to-do and event editors.
#include "src/calendar/CVEventKitCalendarStore.h"

#include <map>

#include "src/foundation/ui/CVColorSwatches.h"

namespace {

ns::Dictionary byGroup(const ek::EventStore& store, ek::EntityType type) {
    std::map<std::string, ns::Array> groups;
    for (const auto& calendar : store.calendarsForEntityType(type))
        groups[calendar->source() ? calendar->source()->title() : std::string()].push_back(ns::Value::object(calendar));
    ns::Dictionary result;
    for (auto& [title, calendars] : groups) result[title] = std::move(calendars);
    return result;
}

}  // namespace

ns::Dictionary CVEventKitCalendarStore::taskCalendarsByGroup() const {
    return byGroup(*storeManager_, ek::EntityType::Reminder);
}

ns::Dictionary CVEventKitCalendarStore::eventCalendarsByGroup() const {
    return byGroup(*storeManager_, ek::EntityType::Event);
}

std::vector<std::shared_ptr<appkit::MenuItem>> CVEventKitCalendarStore::menuItemsForTaskCalendars(
    bool includeSwatch) const {
    return menuItemsForCalendarsBySource(taskCalendarsByGroup(), includeSwatch);
}

std::vector<std::shared_ptr<appkit::MenuItem>> CVEventKitCalendarStore::menuItemsForEventCalendars(
    bool includeSwatch) const {
    return menuItemsForCalendarsBySource(eventCalendarsByGroup(), includeSwatch);
}

std::vector<std::shared_ptr<appkit::MenuItem>> CVEventKitCalendarStore::menuItemsForCalendarsBySource(
    const ns::Dictionary& groups, bool includeSwatch) const {
    std::vector<std::shared_ptr<appkit::MenuItem>> items;
    bool first = true;
    for (const auto& [source, group] : groups) {
        std::vector<std::shared_ptr<ek::Calendar>> calendars;
        for (const auto& v : group.asArray())
            if (auto calendar = v.asObject<ek::Calendar>()) calendars.push_back(calendar);
        if (calendars.empty()) continue;
        if (!first) items.push_back(appkit::MenuItem::separatorItem());
        auto header = appkit::MenuItem::make(source);
        header->setEnabled(false);
        items.push_back(header);
        for (const auto& calendar : calendars) {
            auto item = appkit::MenuItem::make(calendar->title());
            if (includeSwatch)
                item->setAttributedTitle(swatchedTitleForCalendar(*calendar, 10));
            else
                item->setTitle(titleForCalendarWithIdentifier(calendar->calendarIdentifier()).value_or(""));
            item->setRepresentedObject(ns::Value::object(calendar));
            item->setEnabled(true);
            items.push_back(item);
        }
        first = false;
    }
    return items;
}

appkit::AttributedString CVEventKitCalendarStore::swatchedTitleForCalendar(const ek::Calendar& calendar,
                                                                           const appkit::TextAttributes& attributes) {
    auto title = appkit::AttributedString::swatch(calendar.color());
    title.append(appkit::AttributedString(calendar.title(), attributes));
    return title;
}

appkit::AttributedString CVEventKitCalendarStore::swatchedTitleForCalendar(const ek::Calendar& calendar,
                                                                           double fontSize) {
    // One attribute set for the process: every caller asks the same size.
    static const appkit::TextAttributes attributes{.font = appkit::Font::menuFontOfSize(fontSize)};
    return swatchedTitleForCalendar(calendar, attributes);
}

std::optional<appkit::AttributedString> CVEventKitCalendarStore::swatchedTitleForCalendarWithIdentifier(
    const std::optional<std::string>& identifier) const {
    auto calendar = identifier ? storeManager_->calendarWithIdentifier(*identifier) : nullptr;
    if (!calendar) return std::nullopt;
    return swatchedTitleForCalendar(*calendar, 10);
}

std::optional<appkit::AttributedString> CVEventKitCalendarStore::swatchedTitleForCalendarWithIdentifier(
    const std::optional<std::string>& identifier, const appkit::TextAttributes& attributes) const {
    auto calendar = identifier ? storeManager_->calendarWithIdentifier(*identifier) : nullptr;
    if (!calendar) return std::nullopt;
    return swatchedTitleForCalendar(*calendar, attributes);
}

std::shared_ptr<appkit::Image> CVEventKitCalendarStore::swatchForCalendarWithIdentifier(
    const std::optional<std::string>& identifier) const {
    auto calendar = identifier ? storeManager_->calendarWithIdentifier(*identifier) : nullptr;
    if (!calendar) return nullptr;
    return swatchWithSize(calendar->color(), {20, 9});
}

std::optional<std::string> CVEventKitCalendarStore::titleForCalendarSourceWithIdentifier(
    const std::optional<std::string>& identifier) const {
    auto source = identifier ? storeManager_->sourceWithIdentifier(*identifier) : nullptr;
    if (!source) return std::nullopt;
    return source->title();
}
