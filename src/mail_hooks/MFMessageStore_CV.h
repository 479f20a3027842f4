#pragma once
// MFMessageStore_CV — added to the host's "MFMessageStore", the base of every store:
//   saveTagsForMessage: (MessageRef), immediatelySaveTagsForMessage: (MessageRef)   do nothing
//   canSaveCorvaneOnServer → false
// Stores that keep tags on a server replace all three.
#include "platform/runtime/Runtime.h"

objc::Class MFMessageStore_CVClass();
