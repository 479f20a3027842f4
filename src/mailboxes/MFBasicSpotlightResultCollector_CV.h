#pragma once
// The host's Spotlight result collectors, extended (OS X 10.11 on): a collector made for a count
// store ("CVCount://…") is marked a count collector and reports the filtered row ids of its results
// to the count engine ("CVreceivedSpotlightCountResult", and "CVMainCountStoreHasFinishedOpening
// Notification" at its other notices) instead of delivering messages; a collector of a mailbox or
// search that tests tags is marked a tag mailbox collector and delivers only the messages that also
// match the tag criteria. Every other collector stays the host's.
#include <memory>

#include "platform/runtime/Runtime.h"

inline constexpr const char* kCVReceivedSpotlightCountResult = "CVreceivedSpotlightCountResult";
inline constexpr const char* kCVMainCountStoreHasFinishedOpening = "CVMainCountStoreHasFinishedOpeningNotification";
inline constexpr const char* kCVCountCollectorKey = "pellmar.CVCountCollector";
inline constexpr const char* kCVMailboxCollectorKey = "pellmar.CVMailboxCollector";

// On the host's "MFBasicSpotlightResultCollector", or on the given class (tests).
void CVInstallSpotlightCollectorExtension(objc::Class host = nullptr);
void CVUninstallSpotlightCollectorExtension();
