#pragma once
// Image look-ups and crops for display code.
#include <memory>
#include <string>

#include "platform/appkit/Image.h"

// The image registered under the name; otherwise the plug-in bundle's image resource of that name
// (a PNG in its Resources folder), which is then registered under the name so later look-ups find
// it. nullptr when neither exists; nothing is registered then.
std::shared_ptr<appkit::Image> CVbundleImageNamed(const std::string& name);

// A new image of the rectangle's size showing the part of the image inside the rectangle (points
// from the lower-left corner).
std::shared_ptr<appkit::Image> imageCroppedToRect(const appkit::Image& image, appkit::Rect rect);
