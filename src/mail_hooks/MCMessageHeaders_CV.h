#pragma once
// MCMessageHeaders_CV — added to the host's header-block class "MCMessageHeaders" (every release):
//   appendCorvaneDataFromMessage: (mail::MessageRef)  sets or removes the tag header family in the
//        block from the message's tag record; a block that is not mutable gets new raw bytes
//   cv_setHeaderData: (std::string)  replaces the block's raw bytes (key "_data" before 10.11,
//        "_headerData" from 10.11)
#include <memory>

#include "platform/mail/MCMessageHeaders.h"
#include "platform/runtime/Runtime.h"
#include "src/tagdata/CorvaneData.h"

objc::Class MCMessageHeaders_CVClass();

// Sets "X-Corvane-TimeStamp", "X-Corvane-Version" and "X-Corvane" (in that order) on a mutable block
// when the record has tags (colour alone counts; "{}" does not), else removes the three.
void CVSetTagHeaders(const std::shared_ptr<mail::MCMessageHeaders>& headers, const CorvaneDataRef& record);
