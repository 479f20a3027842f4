#pragma once
// A host window standing in for the preference pane's keyword list: a token area over the keyword
// manager's vocabulary (scope 85, rearrangeable, behaviour 1) whose tokens open the keyword editor.
// It approves every save and stores an edited keyword in the vocabulary in place of the original.
//
// The class "CVKeywordListWindowController" answers, for the host's control commands:
//   +cvOpenKeywordEditor:  (title) → "" when the editor opened on the token of that title (exact,
//                          else any case), or an error text
//   +cvKeywordEditorState  → {"open", "title", "banner", "count", "keywords"}
#include <memory>
#include <string>

#include "platform/appkit/Window.h"
#include "platform/foundation/Value.h"

class CVKeywordListWindowController;

namespace CVKeywordListWindow {
void registerClass();
// The window, made on first use.
std::shared_ptr<appkit::Window> window();
std::string openEditorForTitle(const std::string& title);
ns::Value editorState();
}  // namespace CVKeywordListWindow
