#pragma once
// The viewer's log sheet: a resizable window with the text (Menlo 11, tabs at 160, 180 and 200, never
// wrapped), an "OK" button (Return) and a "Copy to Clipboard" button, whose actions go to the
// target (cvConsoleSheetOkButton:, cvCopyConsoleLogButton:). The first sheet is 800 by 600; each
// later one opens at the size the last one had when it ended (for the life of the process).
#include <memory>
#include <string>

#include "platform/appkit/Window.h"

namespace CVLogSheet {

// The sheet window for the text, sized as remembered (titled "Log").
std::shared_ptr<appkit::Window> make(const std::string& text, objc::Object* target);
// Shows the sheet on the parent window; when it ends, its content size is remembered.
void run(const std::shared_ptr<appkit::Window>& sheet, const std::shared_ptr<appkit::Window>& parent);
// The remembered content rectangle (empty until a sheet ended).
appkit::Rect rememberedRect();
void forgetRememberedRectForTesting();

}  // namespace CVLogSheet
