#pragma once
// The General preferences pane's pop-up of the mailbox whose new messages are announced
// (identifier "notificationMailbox", tag kNotificationPopupTag): "All Mailboxes", then one entry per
// smart mailbox of the mailboxes controller (the mailbox's URLString as represented object), plus
// the notification controller's own mailbox when the list lacks it. Methods added to
// "GeneralPreferences":
//   _setupUserNotificationPopup          makes the pop-up on first use, rebuilds its entries and
//                                        selects the notification controller's mailbox
//   userNotificationMailboxChanged: (sender)   the chosen entry becomes the controller's mailbox
//                                        (_setUserNotificationMailbox:; none for all mailboxes)
namespace mail {

inline constexpr long kNotificationPopupTag = 102;

void registerNotificationPreferences();

}  // namespace mail
