#pragma once
// What the records' tag stores of the cache have in common: the cache's Gmail-id map and look-ups,
// single saves through a tag database controller, and the message header readers. Each store adds
// how it reads a message file and which controller it saves through.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/database/CVDBController+Core.h"
#include "src/database/CVDataLibrary.h"
#include "src/database/DisembodiedMessage.h"
#include "src/tagdata/CVTagDataServices.h"

class CVDataLibraryTagStore : public CVTagStoreInterface {
public:
    void setTagData(const CorvaneData& record, uint64_t gmailID) override {
        CVDataLibrary::setTagData(record, gmailID);
    }
    void removeTagData(const CorvaneData& record, uint64_t gmailID) override {
        CVDataLibrary::removeTagData(record, gmailID);
    }
    std::optional<std::vector<std::shared_ptr<CorvaneData>>> tagDataForGmailMessageID(uint64_t gmailID) override {
        return CVDataLibrary::tagDataForGmailMessageID(gmailID);
    }
    bool saveTagData(const std::shared_ptr<CorvaneData>& record) override {
        auto c = databaseController();
        return c && CVDBCore::saveTagData(*c, record);
    }
    bool saveTagDataReplacingRow(const std::shared_ptr<CorvaneData>& record, uint64_t replacedLibraryID) override {
        auto c = databaseController();
        return c && CVDBCore::saveTagDataReplacingRow(*c, record, replacedLibraryID);
    }
    ns::Dictionary headerDictionaryFromData(const ns::Data& headers) override {
        return DisembodiedMessage::headerDictionaryFromData(std::optional<ns::Data>(headers));
    }
    std::string shaIDFromHeaderDictionary(const ns::Dictionary& headers) override {
        return DisembodiedMessage::shaIDFromHeaderDictionary(std::optional<ns::Dictionary>(headers));
    }

protected:
    // The controller single saves go through; none: the save fails.
    virtual std::shared_ptr<CVDBController> databaseController() = 0;
};
