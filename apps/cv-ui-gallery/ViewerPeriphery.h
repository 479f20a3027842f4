#pragma once
#include <string>

// print-header.png, log-sheet.png and the dialogs' pictures into the folder.
bool viewerPeripheryPictures(const std::string& dir);
