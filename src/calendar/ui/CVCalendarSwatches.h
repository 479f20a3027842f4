#pragma once
// The calendar's drawn side: colour swatches and swatched titles of calendars, and the calendar
// pop-up menus of the to-do and event editors. It lives apart from the calendar model, which asks
// stores only for a calendar's title and colour, so that code linking the model (the mail hooks,
// headless programs) links no drawing library.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/AttributedString.h"
#include "platform/appkit/Image.h"
#include "platform/appkit/Menu.h"
#include "platform/eventkit/EventKit.h"
#include "platform/foundation/Value.h"

class CVCalendarItem;
class CVEventKitCalendarStore;
class CVRemoteCalendarStore;

namespace CVCalendarUI {

// ---- Any store, from the title and colour it gives for a calendar identifier ----
// The calendar's swatch followed by its title, in the menu font of size 10 or with the given
// attributes; none when the store does not know the calendar.
std::optional<appkit::AttributedString> swatchedTitleForCalendarWithIdentifier(
    const CVRemoteCalendarStore& store, const std::optional<std::string>& identifier);
std::optional<appkit::AttributedString> swatchedTitleForCalendarWithIdentifier(
    const CVRemoteCalendarStore& store, const std::optional<std::string>& identifier,
    const appkit::TextAttributes& attributes);
// The calendar colour's 20 × 9 swatch; none when the store does not know the calendar.
std::shared_ptr<appkit::Image> swatchForCalendarWithIdentifier(const CVRemoteCalendarStore& store,
                                                               const std::optional<std::string>& identifier);

// ---- A linked item's calendar, asked of the item's store (none without a store) ----
std::shared_ptr<appkit::Image> calendarSwatch(const CVCalendarItem& item);
std::optional<appkit::AttributedString> swatchedCalendarTitle(const CVCalendarItem& item);

// ---- The system calendar store ----
// Swatch followed by the calendar's title with the attributes, or in the menu font of that size.
appkit::AttributedString swatchedTitleForCalendar(const ek::Calendar& calendar,
                                                  const appkit::TextAttributes& attributes);
appkit::AttributedString swatchedTitleForCalendar(const ek::Calendar& calendar, double fontSize);
// The reminder (event) calendars grouped by account: per account a separator (when items precede
// it), a disabled item with the account's title, then one enabled item per calendar whose
// represented object is the calendar, titled with its swatched title or, without swatches, its
// plain title.
std::vector<std::shared_ptr<appkit::MenuItem>> menuItemsForTaskCalendars(const CVEventKitCalendarStore& store,
                                                                         bool includeSwatch = true);
std::vector<std::shared_ptr<appkit::MenuItem>> menuItemsForEventCalendars(const CVEventKitCalendarStore& store,
                                                                          bool includeSwatch = true);
// The same for calendars grouped by the caller (group title → array of calendar objects).
std::vector<std::shared_ptr<appkit::MenuItem>> menuItemsForCalendarsBySource(const CVEventKitCalendarStore& store,
                                                                             const ns::Dictionary& groups,
                                                                             bool includeSwatch);

}  // namespace CVCalendarUI
