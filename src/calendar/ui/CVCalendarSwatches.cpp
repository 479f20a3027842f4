/*
 * Draws calendars for the user interface: swatch images, titles led by a swatch, and the menu
 * items of calendar pop-ups. For a linked item, the path runs from the item to its store, which is
 * asked for colour and title by calendar identifier. For system calendars, colour and title are
 * read straight from the calendar object. Both paths to a swatched title meet in swatchedTitle,
 * and both menu functions pass their grouped calendars to menuItemsForCalendarsBySource.
 */
#include "src/calendar/ui/CVCalendarSwatches.h"

#include "src/calendar/CVCalendarItem.h"
#include "src/calendar/CVEventKitCalendarStore.h"
#include "src/calendar/CVRemoteCalendarStore.h"
#include "src/foundation/ui/CVColorSwatches.h"

namespace CVCalendarUI {

namespace {

appkit::TextAttributes menuAttributesOfSize(double size) {
    appkit::TextAttributes attributes;
    attributes.font = appkit::Font::menuFontOfSize(size);
    return attributes;
}

// One attribute set per process: the menus and items all ask size 10.
const appkit::TextAttributes& menuAttributes() {
    // Built on first use and handed out by const reference, so callers share it without rebuilding
    // the font.
    static const appkit::TextAttributes attributes = menuAttributesOfSize(10);
    return attributes;
}

appkit::AttributedString swatchedTitle(const ns::Color& color, const std::string& title,
                                       const appkit::TextAttributes& attributes) {
    // The swatch comes first and the title is appended as its own run, so the given attributes are
    // applied to the title only.
    auto swatched = appkit::AttributedString::swatch(color);
    swatched.append(appkit::AttributedString(title, attributes));
    return swatched;
}

}  // namespace

std::optional<appkit::AttributedString> swatchedTitleForCalendarWithIdentifier(
    const CVRemoteCalendarStore& store, const std::optional<std::string>& identifier) {
    return swatchedTitleForCalendarWithIdentifier(store, identifier, menuAttributes());
}

std::optional<appkit::AttributedString> swatchedTitleForCalendarWithIdentifier(
    const CVRemoteCalendarStore& store, const std::optional<std::string>& identifier,
    const appkit::TextAttributes& attributes) {
    auto color = store.colorForCalendarWithIdentifier(identifier);
    auto title = store.titleForCalendarWithIdentifier(identifier);
    // Both answers are needed: a store that gives a colour but no title, or the reverse, yields no
    // swatched title at all.
    if (!color || !title) return std::nullopt;
    return swatchedTitle(*color, *title, attributes);
}

std::shared_ptr<appkit::Image> swatchForCalendarWithIdentifier(const CVRemoteCalendarStore& store,
                                                               const std::optional<std::string>& identifier) {
    auto color = store.colorForCalendarWithIdentifier(identifier);
    // Needs only the colour, so a calendar can have a swatch image here even when its title is
    // unknown.
    return color ? swatchWithSize(*color, {20, 9}) : nullptr;
}

std::shared_ptr<appkit::Image> calendarSwatch(const CVCalendarItem& item) {
    auto store = item.remoteStore();
    return store ? swatchForCalendarWithIdentifier(*store, item.calendarIdentifier()) : nullptr;
}

std::optional<appkit::AttributedString> swatchedCalendarTitle(const CVCalendarItem& item) {
    auto store = item.remoteStore();
    return store ? swatchedTitleForCalendarWithIdentifier(*store, item.calendarIdentifier()) : std::nullopt;
}

appkit::AttributedString swatchedTitleForCalendar(const ek::Calendar& calendar,
                                                  const appkit::TextAttributes& attributes) {
    return swatchedTitle(calendar.color(), calendar.title(), attributes);
}

appkit::AttributedString swatchedTitleForCalendar(const ek::Calendar& calendar, double fontSize) {
    // Size 10 reuses the shared attributes; another size, such as 12, builds a fresh set on each
    // call.
    if (fontSize == 10) return swatchedTitleForCalendar(calendar, menuAttributes());
    return swatchedTitleForCalendar(calendar, menuAttributesOfSize(fontSize));
}

std::vector<std::shared_ptr<appkit::MenuItem>> menuItemsForTaskCalendars(const CVEventKitCalendarStore& store,
                                                                         bool includeSwatch) {
    return menuItemsForCalendarsBySource(store, store.taskCalendarsByGroup(), includeSwatch);
}

std::vector<std::shared_ptr<appkit::MenuItem>> menuItemsForEventCalendars(const CVEventKitCalendarStore& store,
                                                                          bool includeSwatch) {
    return menuItemsForCalendarsBySource(store, store.eventCalendarsByGroup(), includeSwatch);
}

std::vector<std::shared_ptr<appkit::MenuItem>> menuItemsForCalendarsBySource(const CVEventKitCalendarStore& store,
                                                                             const ns::Dictionary& groups,
                                                                             bool includeSwatch) {
    std::vector<std::shared_ptr<appkit::MenuItem>> items;
    // Turns false only after a group has put items in the menu, so the menu never opens with a
    // separator. With group A of two calendars, an empty B and C of one, the result is six items:
    // header A, its two calendars, a separator, header C and its calendar.
    bool first = true;
    for (const auto& [source, group] : groups) {
        std::vector<std::shared_ptr<ek::Calendar>> calendars;
        // Values that are not calendar objects are passed over.
        for (const auto& v : group.asArray())
            if (auto calendar = v.asObject<ek::Calendar>()) calendars.push_back(calendar);
        // Checked before the separator and header are made, so a group without calendars leaves no
        // trace in the menu.
        if (calendars.empty()) continue;
        if (!first) items.push_back(appkit::MenuItem::separatorItem());
        auto header = appkit::MenuItem::make(source);
        // The header only labels its group, so it is disabled and cannot be chosen.
        header->setEnabled(false);
        items.push_back(header);
        for (const auto& calendar : calendars) {
            auto item = appkit::MenuItem::make(calendar->title());
            // With swatches, colour and title come from the calendar object itself. Without them,
            // the title is asked of the store and replaces the one given to make; a calendar the
            // store cannot name gets an empty title.
            if (includeSwatch)
                item->setAttributedTitle(swatchedTitleForCalendar(*calendar, 10));
            else
                item->setTitle(store.titleForCalendarWithIdentifier(calendar->calendarIdentifier()).value_or(""));
            // Carries the calendar itself, so code handling a choice can get it from the item
            // without searching by title, which need not be unique.
            item->setRepresentedObject(ns::Value::object(calendar));
            item->setEnabled(true);
            items.push_back(item);
        }
        first = false;
    }
    return items;
}

}  // namespace CVCalendarUI
