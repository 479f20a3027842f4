/*
 * Copies a tag record's values into a separate object and builds tag JSON from them without going
 * back to the record. The constructor fills the fields; later access goes through macro-built
 * accessors that lock for one field at a time, while the JSON, trace and description methods lock
 * once for the group of fields they use. The lock is not recursive, so a method must release it
 * before calling another that takes it.
 */
#include "src/tagdata/MKTagData.h"

#include <cstdio>
#include <cstdlib>

#include "src/foundation/settings/CVLogger.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/foundation/settings/CVDefaults.h"
#include "src/tagdata/CVTagForms.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTraceSettings.h"
#include "src/tagdata/CorvaneData.h"

namespace {
using Lock = std::lock_guard<std::mutex>;
}  // namespace

MKTagData::MKTagData(const CorvaneData& record) {
    // The values come from one locked read of the record, so the snapshot is one consistent picture.
    CVTagFormValues v = record.formValues();
    // Ids are kept as signed 64-bit numbers. shouldTrace casts them back to unsigned for its
    // lookup, and an unsigned id of 2^63 or more survives both casts unchanged, though
    // description() prints it as negative.
    libraryID_ = static_cast<int64_t>(record.libraryID());
    gmailID_ = static_cast<int64_t>(record.gmailMsgID());
    messageIDHeader_ = record.messageIDHeader();
    messageIdentifier_ = record.corvaneID();
    keywords_ = v.keywords;
    gmailLabels_ = record.gmailLabels();
    project_ = v.project;
    tickleDate_ = v.tickleDate;
    notes_ = v.notes;
    importance_ = v.importance;
    color_ = v.color;
    tasks_ = v.tasks;
    events_ = v.events;
    showNoteAsSubject_ = v.notesAsSubject;
    modificationDate_ = record.lastModifedTimeStamp();
    internalFlags_ = record.internalFlags();
}

// The getter returns a copy made under the lock, so no caller holds a reference into a guarded
// field. Two getter calls in a row are two separate locks, and a setter on another thread may run
// between them.
#define CV_PROPERTY(Type, getter, setter, field) \
    Type MKTagData::getter() const {             \
        Lock g(lock_);                           \
        return field;                            \
    }                                            \
    void MKTagData::setter(Type v) {             \
        Lock g(lock_);                           \
        field = std::move(v);                    \
    }

CV_PROPERTY(int64_t, libraryID, setLibraryID, libraryID_)
CV_PROPERTY(int64_t, gmailID, setGmailID, gmailID_)
CV_PROPERTY(std::optional<std::string>, messageIdentifier, setMessageIdentifier, messageIdentifier_)
CV_PROPERTY(std::optional<std::string>, messageIDHeader, setMessageIDHeader, messageIDHeader_)
CV_PROPERTY(int64_t, internalFlags, setInternalFlags, internalFlags_)
CV_PROPERTY(std::optional<ns::Date>, modificationDate, setModificationDate, modificationDate_)
CV_PROPERTY(std::optional<std::vector<std::string>>, keywords, setKeywords, keywords_)
CV_PROPERTY(std::vector<std::string>, gmailLabels, setGmailLabels, gmailLabels_)
CV_PROPERTY(std::optional<std::string>, project, setProject, project_)
CV_PROPERTY(ns::Value, importance, setImportance, importance_)
CV_PROPERTY(std::optional<ns::Date>, tickleDate, setTickleDate, tickleDate_)
CV_PROPERTY(std::optional<ns::Color>, color, setColor, color_)
CV_PROPERTY(std::optional<std::string>, notes, setNotes, notes_)
CV_PROPERTY(bool, showNoteAsSubject, setShowNoteAsSubject, showNoteAsSubject_)
CV_PROPERTY(std::optional<CVCalendarItemList>, tasks, setTasks, tasks_)
CV_PROPERTY(std::optional<CVCalendarItemList>, events, setEvents, events_)
#undef CV_PROPERTY

ns::Dictionary MKTagData::jsonDictionaryForSaveFormat(int64_t format) const {
    CVTagFormValues v;
    {
        // One lock covers all the copies, so the JSON cannot mix values from before and after a
        // concurrent setter; the conversion itself runs unlocked.
        Lock g(lock_);
        v.keywords = keywords_;
        v.project = project_;
        v.importance = importance_;
        v.tickleDate = tickleDate_;
        v.notes = notes_;
        v.notesAsSubject = showNoteAsSubject_;
        v.color = color_;
        v.tasks = tasks_;
        v.events = events_;
    }
    v.replyState = 0;  // the snapshot never carries the reply state
    return CVTagJsonDictionary(v, format);
}

std::optional<std::string> MKTagData::jsonRepresentationForSaveFormat(int64_t format) const {
    auto text = CVJSONText(jsonDictionaryForSaveFormat(format));
    // description() takes lock_ itself, which works here because jsonDictionaryForSaveFormat has
    // already released it.
    if (!text) CVLogAlways("%s", ("Error serializing json for " + description()).c_str());
    return text;
}

bool MKTagData::shouldTrace() const {
    int64_t flags, gmail, library;
    {
        Lock g(lock_);
        flags = internalFlags_;
        gmail = gmailID_;
        library = libraryID_;
    }
    // The snapshot's own trace flag settles the answer; only without it are the trace settings
    // asked about the two ids.
    if (flags & kCVInternalFlag_trace) return true;
    return CVTraceSettingsHoldMessage(static_cast<uint64_t>(gmail), static_cast<uint64_t>(library));
}

std::string MKTagData::description() const {
    // With an 18-character pointer and two 20-character numbers the text needs 93 characters and
    // its terminator, so 96 bytes hold it; snprintf would cut anything longer.
    char buf[96];
    Lock g(lock_);
    std::snprintf(buf, sizeof buf, "<MKTagData: %p> libraryID: %lld gmailID: %lld", static_cast<const void*>(this),
                  static_cast<long long>(libraryID_), static_cast<long long>(gmailID_));
    return buf;
}
