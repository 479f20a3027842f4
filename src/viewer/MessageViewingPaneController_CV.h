#pragma once
// Tagging several selected messages on hosts 10.8 and earlier: the viewing pane shows a
// placeholder in place of a message; the plug-in puts a "Tag Messages" button on it and makes the
// pane controller the host of its own tagging window for the selection.
//
// MessageViewingPaneController_CV (host class "MessageViewingPaneController")
//   CVupdateSelectionDisplayWithMessages: (items)   keeps the selection's messages (conversations
//                         as their members, in order) under "CorvaneMultipleSelectedMessages" for
//                         two or more items, else forgets them; then the host's method; then shows
//                         the placeholder's button (made once: 120 × 40, centred, 100 above the
//                         middle, at most y 425) or hides it
//   tagMessages: (sender)                   the full window for the kept messages
//   tagMessagesForIdentifiers: (ids; empty = all)   closes an open window (saving), then opens one
//                         for the kept messages, anchored at the placeholder's button; nothing
//                         without kept messages
//   tagMessages:identifiers:fromSender: (messages, ids, sender)   slides the placeholder up in a
//                         white container and opens the window below it with the merged tags
//   corvaneController     the pane's tagging-window controller (made on first use)
// The window's close with save writes the result into every kept message's own record: a mixed
// value keeps each message's own, a removed key clears it, an appended note follows each note,
// added and removed keywords edit each message's list; every tag goes only when the user cleared
// all. Escape writes nothing. Either way the placeholder slides back.
//
// MultiSelectionPlaceholderView_CV (host class "MultiSelectionPlaceholderView")
//   corvaneButton / setCorvaneButton:       the button (kept under "tagButton")
//   frameDidChange: (notice)                re-places the button for the placeholder's height
// The placeholder's watch of its own frame ends with the placeholder. Main thread only.
#include <memory>
#include <optional>

#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "platform/runtime/Runtime.h"

class CorvaneController;

// The tag dictionaries of several messages as one: the first message's values; a key on which a
// later message differs or that it lacks (or has while earlier ones lacked it) as the mixed
// marker; the keywords as the union of every list, in order of first appearance.
ns::Dictionary CVMergedPaneTagDictionary(const std::vector<ns::Dictionary>& dictionaries);
// The placeholder button's y for a placeholder of bounds y `originY` and height `height`.
double CVPlaceholderButtonY(double originY, double height);

// The pane controller's tagging-window controller, or none before the first opening.
std::shared_ptr<CorvaneController> CVPaneTagController(objc::Object* pane);

objc::Class MessageViewingPaneController_CVClass();
objc::Class MultiSelectionPlaceholderView_CVClass();
void CVInstallMultiSelectionHooks();
void CVUninstallMultiSelectionHooks();
