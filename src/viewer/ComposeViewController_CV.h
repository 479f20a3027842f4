#pragma once
// ComposeViewController_CV: the plug-in's side of the compose window of hosts 10.11 on (host class
// "ComposeViewController"), in its least form: the draft's tagging window and the draft's tag
// dictionary kept on the host's compose back end.
//
// Methods added to the host's compose view controller:
//   tagWindowController → the draft's CorvaneController (made on first use; its host is this
//                         composer)
//   windowItemIdentifiers → vector<string>: the window's items with "ComposerOptions" just before
//                         "ClearTags" (appended without it)
//   corvaneTogglePanel:, corvaneTagMessage: (sender)   closes the open tagging window, else opens
//                         the full window along the top of the compose view
//   tagOriginal           the window's current tags, without "corvaneComposerOptions", given to the
//                         message replied to or forwarded; nothing without one
//   _savedTagDictionary → optional<ns::Dictionary>: the back end's tag dictionary
//   setCorvaneDictionary: (optional<ns::Dictionary>)   a copy with "corvaneComposerOptions" NO when
//                         absent, made the tagging window's current dictionary and the back end's
//   cvTagWindowState → {"open", "initial", "current"} of the draft's tagging window
// Replacements: CVfinishLoadingEditor (10.11) and CV_finishLoadingEditor (10.12 on): after the
// host's loading, the draft starts with the send-tags option of "corvaneEmbedOutgoingByDefault"
// (on the back end and as the tagging window's initial and current dictionary).
// While the window is open every edit goes to the back end at once; a saving close stores the final
// dictionary again; Escape leaves the back end as the last live edit made it.
#include <string>
#include <vector>

#include "platform/mail/MCMessage.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/runtime/Runtime.h"

// The window's item identifiers with the composer options placed.
std::vector<std::string> CVComposerWindowItemIdentifiers(std::vector<std::string> identifiers);

// The methods every kind of composer shares (compose view controller, older hosts' document
// editor): tagWindowController, windowItemIdentifiers, corvaneTogglePanel: and corvaneTagMessage:
// (through the composer's own addCorvaneArea), cvTagWindowState, composerTagViewController,
// includeTagsInSentAction: and the viewer's tag actions that do nothing here.
objc::ClassBuilder& CVAddSharedComposerMethods(objc::ClassBuilder& builder);
// The replacements both kinds of composer share (each provider declares where they apply):
// CVsaveDocument: (the open tagging window's tags to the back end first),
// CVvalidateMenuItem:, CVvalidateToolbarItem: (the tag items enabled), CV_saveMessageDueToUserAction:,
// CVdealloc (the tagging window stops reaching the composer).
objc::ClassBuilder& CVAddSharedComposerReplacements(objc::ClassBuilder& builder);
// For a builder made in the same expression.
inline objc::ClassBuilder& CVAddSharedComposerMethods(objc::ClassBuilder&& builder) {
    return CVAddSharedComposerMethods(builder);
}
// The draft's starting tags from the settings, the source message (none: a new message) and the
// back end's compose type; the strip placed with the composer's addCorvaneArea and sized by its
// resizeForCorvane when it has one.
void CVComposerSetStartingTags(objc::Object* composer, const mail::MessageRef& source, int64_t type);

// The provider class "ComposeViewController_CV" (registered on first use).
objc::Class ComposeViewController_CVClass();
// Installs it, and ComposeWindowController_CV on the compose window controller, once.
void CVInstallComposerHooks();
void CVUninstallComposerHooks();
