#pragma once
// What the gallery's picture files share.
#include <memory>
#include <string>

namespace appkit {
class Image;
class ScrollView;
class TextView;
class Window;
}  // namespace appkit

// The picture with a caption strip, written as a PNG; says what it wrote. With --drawn-text, the
// texts drawn since the last picture go to that file, each with where it was drawn (main.cpp).
bool galleryWriteCaptioned(const std::shared_ptr<appkit::Image>& picture, const std::string& path,
                           const std::string& caption);

// The window's picture with a caption strip, written as a PNG; says what it wrote.
bool galleryWriteWindow(const std::shared_ptr<appkit::Window>& window, const std::string& path,
                        const std::string& caption);

// Makes the window as high as a person sizes it to read its whole text and no more: the scroll
// view around the text view just holds the text (a short log in a window the size of a screen
// would show mostly an empty page).
void galleryFitWindowToText(const std::shared_ptr<appkit::Window>& window, const appkit::ScrollView& scroll,
                            appkit::TextView& text);

// The preference pane: one picture per tab, the sync conflicts sheet, the uninstall question and
// the credits window.
bool preferencesPictures(const std::string& dir);

// The rules editor: a rule's edit sheet with its tag action rows.
bool rulesEditorPictures(const std::string& dir);

// The 10.8 viewer: the email view's header with the strip and tag segment, and the multiple
// selection's placeholder with its button.
bool legacyViewerPictures(const std::string& dir);
