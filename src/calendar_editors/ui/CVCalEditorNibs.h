#pragma once
// The interface files of the calendar item and its editors, as builders in the nib registry:
// "ICalViews.nib" (the item's view with its add buttons and table), "CVCalTaskViews" and
// "CVCalEventViews" (an editor's display, editing and panel views and its two bubbles) and
// "CVCalAlarmViews" (the to-do and event alarm views with the five detail views).
void CVRegisterCalendarEditorNibs();
