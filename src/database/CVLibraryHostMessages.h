#pragma once
// The records' view of the host without the plug-in's message hooks installed: the host library's
// messages, their records from the tag cache, no stores, no colours, no rule actions. What headless
// programs (the calendar demo) and the cache's tests give the tag data services.
#include "platform/mail/MFLibraryMessages.h"
#include "src/database/CVDataLibrary.h"
#include "src/tagdata/CVSaveRoad.h"
#include "src/tagdata/CVTagDataServices.h"

class CVLibraryHostMessages : public CVHostMessageInterface, public CVHostMessageSaveRoadInterface {
public:
    CVHostMessageRef libraryMessage(uint64_t id) override {
        return mail::messageRef(mail::LibraryMessages::messageWithLibraryID(id, 0));
    }
    CVHostMessageRef residentLibraryMessage(uint64_t id) override {
        return mail::messageRef(mail::LibraryMessages::residentMessageWithLibraryID(id));
    }
    void uncacheCorvaneData(const CVHostMessageRef&) override {}
    bool isGMailIMAPmessage(const CVHostMessageRef&) override { return false; }
    CorvaneDataRef corvaneData(const CVHostMessageRef& message) override {
        return CVDataLibrary::corvaneDataOfMessage(mail::messageFromRef(message));
    }
    void finalizeRuleActions(const CVHostMessageRef&) override {}
    std::vector<std::pair<CVHostMessageRef, std::vector<CVHostMessageRef>>> messagesSortedByStore(
        const std::vector<CVHostMessageRef>&) override {
        return {};
    }
    std::optional<ns::Color> hostColor(const CVHostMessageRef&) override { return std::nullopt; }
    void setColor(const CVHostMessageRef&, const ns::Color&, bool, const std::vector<CVHostMessageRef>&) override {}
};
