#pragma once
// The composer tag strip in the compose windows of hosts before 10.11, run by the host's
// "DocumentEditor": the provider "DocumentEditorComposer_CV", installed only there, adds to it the
// methods every composer shares (ComposeViewController_CV.h) and
//   cvSetStartingTags        the draft's starting tags (sent by the editor's finishing hook): the
//                            source message is the first of the settings' "Messages"
//   addCorvaneArea           the strip into the compose area, once (a strip in a window stays):
//                            10.9 and earlier by frames, taking the top 36 pt of the find-bar
//                            container and following the area's size changes; 10.10 by constraints
//   resizeForCorvane         the strip tiled for its superview's width and sized to it, then
//   adjustLayoutConstraintsForCorvaneView: (strip view)   the area stacked, bottom to top: find-bar
//                            container (taking the rest), strip, status view, the sibling
//                            plug-in's view; on 10.10 the area's constraints are made anew from
//                            CVComposerAreaLayout and its frame size kept
//   containerViewFrameDidChange: (notification)   the strip retiled for its superview's width
//   panelItemIdentifiers     the panel's items with "ComposerOptions" appended
//   tagOriginal              nothing: these hosts tag no source message from the strip
//   cvGiveStripTagDictionary: (ns::Dictionary)   the strip takes the tags (setCorvaneDictionary:
//                            of the mail hooks sends it before the back end takes them)
// and replaces the editor's saveDocument:, saveChangedDocument: (the open tagging window's tags go
// to the back end first), validateMenuItem:, validateToolbarItem:, dealloc and (10.10)
// _saveMessageDueToUserAction: as the compose view controller's are replaced on later hosts;
// on 10.10 windowDidBecomeMain: (the host's menu item 91 → 80 validated again afterwards); on 10.9
// and 10.10 +createEditorWithType:settings: (nil for a debugging run's editor whose only setting
// is "ParsedMessageFromService"); and toolbar:itemForItemIdentifier:willBeInsertedIntoToolbar:
// (the tag item for "corvaneTogglePanel:", made as the later compose window makes it; any other
// identifier is the host's).
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/Runtime.h"

// The 10.10 compose area's constraints: formats in order (horizontal ones, then the vertical one)
// and metrics, for an area with or without the sibling plug-in's view and the find-bar container.
struct CVComposerAreaLayout {
    std::vector<std::string> formats;
    std::map<std::string, double> metrics;
};
CVComposerAreaLayout CVComposerAreaLayoutFor(bool siblingView, double siblingHeight, double stripHeight, bool findBar);

objc::Class DocumentEditorComposer_CVClass();
void CVInstallDocumentEditorComposerHooks();
void CVUninstallDocumentEditorComposerHooks();
