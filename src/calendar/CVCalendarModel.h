#pragma once
// The calendar model's part of the tag data services table: records build their linked to-dos and
// events through it, ask every store to forget them as they go, and the calendar-update queue
// learns each item's store identifier and hands each store its group of items.
//
// CVInstallCalendarModel() fills the table's calendarModel and calendarSaveRoad members (one
// object); CVUninstallCalendarModel() puts back what they held before.
void CVInstallCalendarModel();
void CVUninstallCalendarModel();
