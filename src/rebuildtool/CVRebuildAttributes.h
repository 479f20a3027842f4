#pragma once
// A message file's metadata attributes, written from its tags when the rebuild runs with option
// bit 2: keywords (also as file-tag user tags), projects, priority as star rating, note as comment
// and follow-up date. Each value is a binary property list in the extended attribute
// "com.apple.metadata:<name>" (stored by the file layer in Linux's "user." namespace). Only values
// that differ from the file's current ones are written, nothing is removed, and when anything
// changes "kMDItemCorvaneTimeStamp" is set to the distant future before the writes and to the time
// of the call after them. A value the file system refuses (too large, no space, no attributes on
// that file system) is skipped and logged.
#include <string>

#include "platform/foundation/Value.h"

inline constexpr const char* kCVMetadataAttributePrefix = "com.apple.metadata:";
inline constexpr const char* kCVMetadataTimeStamp = "kMDItemCorvaneTimeStamp";

// Answers the number of attributes written (the time stamp not counted).
int CVWriteMetadataAttributes(const std::string& path, const ns::Dictionary& tags);

// The current value of one metadata attribute; null when absent or unreadable.
ns::Value CVReadMetadataAttribute(const std::string& path, const std::string& name);
