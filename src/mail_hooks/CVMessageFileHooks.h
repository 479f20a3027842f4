#pragma once
// Providers of the hooks around message files, one file each, named after the host class:
//   _MFDataCollector_CV      setData: — gives a record without a tag id its id from the arriving
//                            header bytes (up to the first two adjacent line feeds)
//   CSSearchableIndex_CV     _setMailMessageAttributes: — with "recognizeOpenMetaTags", each item's
//                            user tags become the file tags of its content file
//   MessageSaver_CV          _saveMessages — the saved file gets the library messages' keywords as
//                            user tags (and the Finder-tag subset under "strictFinderTagIndexing")
//   _MCMemoryMessage_CV      initWithStore: — a message opened from a file takes its tags from its
//                            own tag headers
//   MFRecoveredMessage_CV    _loadFileDataIfNeeded, setMessageID:directory: (up to 10.11),
//                            setMessageID:newMessageLocation: (from 10.12) — tags of a message file
//                            found without a library row are read from its trailing property list
//                            and saved under the library id it is given; its added method
//                            cvFileTagDictionary (→ ns::Dictionary) answers those tags, reading the
//                            file when it has not been read
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"
#include "platform/runtime/Runtime.h"

objc::Class _MFDataCollector_CVClass();
objc::Class CSSearchableIndex_CVClass();
objc::Class MessageSaver_CVClass();
objc::Class _MCMemoryMessage_CVClass();
objc::Class MFRecoveredMessage_CVClass();

// The recovered message's tags of its file's property list (empty when it carries none).
inline constexpr const char* kCVFileTagDictionarySelector = "cvFileTagDictionary";

// The file of a message file found without a library row (an MFRecoveredMessage); "" for any other
// message.
std::string CVRecoveredMessageFilePath(objc::Object* message);

// The tag dictionary of a message file's bytes (count line, message, property list): the
// "corvane" entry, else the older top-level "corvane…" entries; nullopt (logged) when the file has
// no readable trailing property list. `path` is for the log lines only.
std::optional<ns::Dictionary> CVRecoveredTagsFromFileData(std::string_view data, const std::string& path);
