// What the calendar pop-up menus of the to-do and event editors list (drawn in src/calendar/ui).
#include "src/calendar/CVEventKitCalendarStore.h"

#include <map>

namespace {

// Groups the calendars by the title of their source. Sources with the same title share one group,
// and calendars without a source go under the empty title. Each array keeps the order in which the
// store lists its calendars, and holds the calendar objects themselves.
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

std::optional<std::string> CVEventKitCalendarStore::titleForCalendarSourceWithIdentifier(
    const std::optional<std::string>& identifier) const {
    // No identifier and an unknown one both end as no title.
    auto source = identifier ? storeManager_->sourceWithIdentifier(*identifier) : nullptr;
    if (!source) return std::nullopt;
    return source->title();
}
