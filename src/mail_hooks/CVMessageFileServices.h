#pragma once
// The seams of the message-file writer: what it hands on once a message file has been written.
// The Spotlight and file-tag side of message files fills them; an empty member does nothing.
#include <functional>
#include <string>

#include "platform/foundation/FileReplace.h"
#include "platform/foundation/Value.h"
#include "platform/mail/MCMessage.h"
#include "src/foundation/CVServices.h"

struct CVMessageFileServices {
    // Stamps "kMDItemCorvaneTimeStamp" on the file at path with the current time.
    std::function<void(const std::string& path)> setFileTimeStamp{};
    // The Spotlight attributes and file tags of a written message file, from the property list the
    // writer produced (empty for messages whose list it does not know), the message and the path.
    // With stamp the file also gets a fresh "kMDItemCorvaneTimeStamp", whatever else changes.
    std::function<void(const ns::Dictionary& plist, const mail::MessageRef& message, const std::string& path,
                       bool stamp)>
        updateSpotlightForMessageFile;
    // The same update made by the replacement that puts the written file in place, as the final
    // attributes it gives the new file (ns::ReplaceOptions::finalAttributes); empty where the update
    // runs on its own instead (then the writer calls updateSpotlightForMessageFile).
    std::function<std::function<void(ns::FileAttributes&)>(const ns::Dictionary& plist, const mail::MessageRef& message,
                                                           const std::string& path, bool stamp)>
        finalAttributesForMessageFile;
};

CVServiceSlot<CVMessageFileServices>& CVMessageFileServicesSlot();
