#pragma once
// MKTagData — a tag record's identity and values taken at one moment and never tied to the live
// record again. The tag database takes one for each record due for it and writes from the snapshot
// alone, so the live record may change meanwhile. Its tag JSON is the record's without the reply
// state. Every field is read and written under the snapshot's lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Color.h"
#include "platform/foundation/Value.h"
#include "src/tagdata/CVTagDataServices.h"

class CorvaneData;

class MKTagData {
public:
    MKTagData() = default;
    explicit MKTagData(const CorvaneData& record);  // initWithCorvaneDataObject

    int64_t libraryID() const;
    void setLibraryID(int64_t v);
    int64_t gmailID() const;
    void setGmailID(int64_t v);
    std::optional<std::string> messageIdentifier() const;  // the tag id
    void setMessageIdentifier(std::optional<std::string> v);
    std::optional<std::string> messageIDHeader() const;
    void setMessageIDHeader(std::optional<std::string> v);
    int64_t internalFlags() const;
    void setInternalFlags(int64_t v);
    std::optional<ns::Date> modificationDate() const;
    void setModificationDate(std::optional<ns::Date> v);
    std::optional<std::vector<std::string>> keywords() const;
    void setKeywords(std::optional<std::vector<std::string>> v);
    std::vector<std::string> gmailLabels() const;
    void setGmailLabels(std::vector<std::string> v);
    std::optional<std::string> project() const;
    void setProject(std::optional<std::string> v);
    ns::Value importance() const;
    void setImportance(ns::Value v);
    std::optional<ns::Date> tickleDate() const;
    void setTickleDate(std::optional<ns::Date> v);
    std::optional<ns::Color> color() const;
    void setColor(std::optional<ns::Color> v);
    std::optional<std::string> notes() const;
    void setNotes(std::optional<std::string> v);
    bool showNoteAsSubject() const;
    void setShowNoteAsSubject(bool v);
    // The arrays are the snapshot's own; the item objects are shared with the record.
    std::optional<CVCalendarItemList> tasks() const;
    void setTasks(std::optional<CVCalendarItemList> v);
    std::optional<CVCalendarItemList> events() const;
    void setEvents(std::optional<CVCalendarItemList> v);

    ns::Dictionary jsonDictionaryForSaveFormat(int64_t format) const;
    // Logs "Error serializing json for …" and answers nullopt when the values cannot be written.
    std::optional<std::string> jsonRepresentationForSaveFormat(int64_t format) const;
    bool shouldTrace() const;
    std::string description() const;

private:
    mutable std::mutex lock_;
    int64_t libraryID_ = 0;
    int64_t gmailID_ = 0;
    std::optional<std::string> messageIdentifier_;
    std::optional<std::string> messageIDHeader_;
    int64_t internalFlags_ = 0;
    std::optional<ns::Date> modificationDate_;
    std::optional<std::vector<std::string>> keywords_;
    std::vector<std::string> gmailLabels_;
    std::optional<std::string> project_;
    ns::Value importance_;
    std::optional<ns::Date> tickleDate_;
    std::optional<ns::Color> color_;
    std::optional<std::string> notes_;
    bool showNoteAsSubject_ = false;
    std::optional<CVCalendarItemList> tasks_;
    std::optional<CVCalendarItemList> events_;
};
