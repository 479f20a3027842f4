#include "src/mail_hooks/MFLibrary_CV.h"

#include "src/foundation/bridging/CVSwizzle.h"
#include "src/mail_hooks/MFLibrary_CV+AwaitedReplies.h"

namespace {

objc::Class buildProvider() {
    objc::ClassBuilder builder("MFLibrary_CV", CVSwizzle::cls());
    CVAddEmlxFileMethods(builder);
    CVAddFileUpdateMethods(builder);
    MFLibrary_CVAddAwaitedReplyMethods(builder);
    builder.protocol(
        "MFLibrary_CV",
        {"+CVplistDataForMessage:dateReceived:dateLastViewed:remoteID:gmailLabels:flags:mergeWithDictionary:",
         "+CVwriteEmlxFile:forMessage:withBodyData:plistData:error:", "+CVupdateFileForMessage:",
         "+CVscheduleMessageFileUpdate",
         "+CV_addMessagesNeedingEmlxUpdate:", "+CV_mergeRestoreMessageLibraryIDsToUpdate:"});
    builder.protocol(
        "MFLibrary_CV_10_12_MIN",
        {"+CVpropertyListForMessage:dateReceived:dateLastViewed:remoteID:gmailLabels:flags:mergeWithDictionary:",
         "+CVsetData:forMessage:isPartial:hasCompleteText:"});
    return builder.registerClass();
}

}  // namespace

objc::Class MFLibrary_CVClass() {
    static objc::Class provider = buildProvider();
    return provider;
}
