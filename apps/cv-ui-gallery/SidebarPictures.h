#pragma once
#include <string>

// sidebar.png and tickle-options.png into the folder.
bool sidebarPictures(const std::string& dir);
