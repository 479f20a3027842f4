#pragma once
// The input window: a small modal window asking for one line of text. "OK" (Return) answers 1,
// "Cancel" 0; the callback, when given, gets the result and the field's text after the window has
// been ordered out. Main thread; the call returns when the modal session has ended.
//
// Geometry, in points with the origin at the content's lower left: width 400, side margins 25;
// the buttons at y 20 ("OK" at the right, "Cancel" directly left of it), the field above them, the
// prompt (system font 12, wrapped in 350) 40 above the field, and 20 above the prompt.
#include <functional>
#include <optional>
#include <string>

#include "platform/appkit/Window.h"

using CVInputCompletion = std::function<void(long result, const std::string& text)>;

void displayInputSheetWithTitle(const std::optional<std::string>& title, const std::string& prompt,
                                const std::optional<std::string>& defaultValue, const CVInputCompletion& completion);

// Builds the window without running it (what the call above shows), for a look at its layout.
std::shared_ptr<appkit::Window> CVMakeInputWindow(const std::optional<std::string>& title, const std::string& prompt,
                                                  const std::optional<std::string>& defaultValue, long* result);
