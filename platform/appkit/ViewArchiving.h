#pragma once
// Copying a view tree the way a keyed archive does: archivedView writes the view, its subviews and
// the state of the controls it knows into a keyed dictionary, and unarchivedView makes a new tree of
// the same runtime classes from it. Kept: frame, tag, identifier, hidden flag and tool tip of every
// view; title, state, enabled flag, target and action of buttons; the menu of a pop-up (each entry's
// title, tag, action, target, enabled, hidden, alternate flag, key equivalent and modifiers) and its
// selection; the text of a text field and its editable flag; the date, target and action of a date
// picker. A target is an object reference: the copy points at the same object. A view subclass's
// own drawing properties are not kept (the copy shows the class's defaults). Main thread.
#include <memory>

#include "platform/appkit/View.h"
#include "platform/foundation/Value.h"

namespace appkit {

ns::Dictionary archivedView(const View& view);
// Null when the dictionary names no runtime class of views.
std::shared_ptr<View> unarchivedView(const ns::Dictionary& archive);
// unarchivedView(archivedView(view)).
std::shared_ptr<View> copyOfView(const View& view);

}  // namespace appkit
