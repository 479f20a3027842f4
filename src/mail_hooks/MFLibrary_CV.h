#pragma once
// MFLibrary_CV — the plug-in's side of the host library class "MFLibrary", all class methods:
//   message files (MFLibrary_CV+EmlxFiles.cpp)
//     CVplistDataForMessage:…mergeWithDictionary:, CVpropertyListForMessage:… (10.12 on)
//                                  the host's property-list builders, with "corvane" merged in
//     _CV_mergeWithDictionary:forMessage: (Dictionary, MessageRef) → Dictionary
//     CVwriteEmlxFile:forMessage:withBodyData:plistData:error:
//     writeEmlxFile:forMessage:withBodyData:plistData:corvaneData:error:
//                                  every write of a message file: the tag property list, a
//                                  temporary file renamed over the old one under the message's
//                                  lock; NO (both files kept) when the rename fails
//     _CVplistDataFromEmlxFile:forMessage: (path, MessageRef) → optional<Data>
//   file updates after tag changes (MFLibrary_CV+FileUpdate.cpp)
//     CVupdateFileForMessage:, CVscheduleMessageFileUpdate, CV_addMessagesNeedingEmlxUpdate:,
//     CV_mergeRestoreMessageLibraryIDsToUpdate:, CVsetData:forMessage:isPartial:hasCompleteText:
#include "platform/runtime/ClassBuilder.h"

// The provider class, registered on first use.
objc::Class MFLibrary_CVClass();

// The methods of each file, added to the provider's builder.
void CVAddEmlxFileMethods(objc::ClassBuilder& builder);
void CVAddFileUpdateMethods(objc::ClassBuilder& builder);
// Awaited replies (MFLibrary_CV+AwaitedReplies.cpp) add theirs through MFLibrary_CVAddAwaitedReplyMethods.
