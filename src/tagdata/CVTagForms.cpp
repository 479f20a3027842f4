// The tag dictionary, property-list and JSON forms of a tag record.
#include "src/tagdata/CVTagForms.h"

#include <algorithm>

#include "src/foundation/settings/CVColorUtilities.h"
#include "src/tagdata/CVTagJSON.h"
#include "src/tagdata/CVTagKeys.h"
#include "src/tagdata/CorvaneData.h"

namespace {

enum class Form { Dictionary, PropertyList, JSON };

ns::Value titles(const std::vector<std::string>& v) {
    ns::Array a;
    for (const auto& t : v) a.emplace_back(t);
    return ns::Value(std::move(a));
}

template <class F>
ns::Value itemDictionaries(const CVCalendarItemList& items, F toDictionary) {
    ns::Array a;
    for (const auto& item : items) a.emplace_back(toDictionary(item));
    return ns::Value(std::move(a));
}

// Starts from an empty dictionary and adds a key only where there is something to write, so a
// missing key means no value. The format argument matters only to the JSON form.
ns::Dictionary build(const CVTagFormValues& v, Form form, int64_t format) {
    ns::Dictionary d;
    if (v.keywords && !v.keywords->empty()) d[kCVKeywordDataKey] = titles(*v.keywords);
    if (v.project) d[kCVProjectDataKey] = *v.project;
    if (!v.importance.isNull()) d[kCVPriorityDataKey] = v.importance;
    // JSON has no date type, so that form takes text while the other two keep the date value.
    if (v.tickleDate)
        d[kCVTickleDateDataKey] =
            form == Form::JSON ? ns::Value(CVJSONDateString(*v.tickleDate)) : ns::Value(*v.tickleDate);
    // An empty note survives in the dictionary form only; the other two forms treat it as no note.
    if (v.notes && (form == Form::Dictionary || !v.notes->empty())) d[kCVNoteDataKey] = *v.notes;
    if (v.notesAsSubject) d[kCVNoteAsSubjectDataKey] = true;
    if (v.color) d[kCVColorDataKey] = RGBAstringRepresentation(*v.color);
    if (v.replyState > 0) d[kCVReplyStateDataKey] = v.replyState;
    // Past this point at least one list is set, though it may be empty. Without the return, the
    // dictionary form would gain an empty calendar entry for a record with no lists.
    if (!v.tasks && !v.events) return d;
    switch (form) {
        case Form::Dictionary: {
            // This form nests both lists under one key and keeps an empty list as an empty array.
            // The other forms use two separate keys and drop empty lists.
            ns::Dictionary ical;
            if (v.tasks)
                ical[kCVICalToDosSubKey] =
                    itemDictionaries(*v.tasks, [](const CVCalendarItemRef& i) { return CVCalendarItemValue(i); });
            if (v.events)
                ical[kCVICalEventsSubKey] =
                    itemDictionaries(*v.events, [](const CVCalendarItemRef& i) { return CVCalendarItemValue(i); });
            d[kCVICalDataKey] = ns::Value(std::move(ical));
            break;
        }
        case Form::PropertyList:
        case Form::JSON: {
            // Leaves only the switch, so the tags added above are still returned.
            if (form == Form::JSON && format == 1) break;
            bool json = form == Form::JSON;
            auto toDictionary = [json](const CVCalendarItemRef& i) {
                return ns::Value(json ? i->jsonDictionary() : i->corvaneDictionaryRepresentation());
            };
            if (v.events && !v.events->empty()) d[kCVEventsDataKey] = itemDictionaries(*v.events, toDictionary);
            if (v.tasks && !v.tasks->empty()) d[kCVTasksDataKey] = itemDictionaries(*v.tasks, toDictionary);
            break;
        }
    }
    return d;
}

}  // namespace

// Must follow the same leave-out rules as build: a value that build starts or stops writing for
// the property list has to change here too.
bool CVSamePropertyListForm(const CVTagFormValues& a, const CVTagFormValues& b) {
    auto holdsItems = [](const CVTagFormValues& v) {
        return (v.tasks && !v.tasks->empty()) || (v.events && !v.events->empty());
    };
    // Linked items are compared by the dictionaries they write, so both forms are built in full. A
    // list that is present but empty does not count, as it is not written.
    if (holdsItems(a) || holdsItems(b)) return build(a, Form::PropertyList, 0) == build(b, Form::PropertyList, 0);
    // Each value as the form writes it: absent where the form leaves it out.
    auto keywords = [](const CVTagFormValues& v) {
        return v.keywords && !v.keywords->empty() ? &*v.keywords : nullptr;
    };
    auto notes = [](const CVTagFormValues& v) { return v.notes && !v.notes->empty() ? &*v.notes : nullptr; };
    // Two present values compare by content. Otherwise the pointers are equal only when both are
    // null, so present against absent is a difference.
    auto same = [](const auto* x, const auto* y) { return x && y ? *x == *y : x == y; };
    // Reply states of 0 and below are not written, so -1 and 0 are raised to 0 and count as equal.
    if (!same(keywords(a), keywords(b)) || a.project != b.project || !(a.importance == b.importance) ||
        a.tickleDate != b.tickleDate || !same(notes(a), notes(b)) || a.notesAsSubject != b.notesAsSubject ||
        std::max<int64_t>(a.replyState, 0) != std::max<int64_t>(b.replyState, 0) ||
        a.color.has_value() != b.color.has_value())
        return false;
    // Both sides have a color or both lack one by now. The written text is compared, since two
    // colors that differ as values but give the same text make equal forms.
    return !a.color || RGBAstringRepresentation(*a.color) == RGBAstringRepresentation(*b.color);
}

ns::Dictionary CVTagJsonDictionary(const CVTagFormValues& values, int64_t format) {
    return build(values, Form::JSON, format);
}

ns::Dictionary CorvaneData::dictionaryRepresentation() const { return build(formValues(), Form::Dictionary, 0); }

ns::Dictionary CorvaneData::plistRepresentation() const { return build(formValues(), Form::PropertyList, 0); }

ns::Dictionary CorvaneData::jsonDictionaryForSaveFormat(int64_t format) const {
    return build(formValues(), Form::JSON, format);
}

std::optional<std::string> CorvaneData::jsonRepresentationForSaveFormat(int64_t format) const {
    return CVJSONText(jsonDictionaryForSaveFormat(format));
}

// Gathers the values for build, which runs after the lock is released. The mutex is recursive, so
// a getter that takes lock_ again on this thread does not block.
CVTagFormValues CorvaneData::formValues() const {
    // One lock across all reads, so a form never mixes values from before and after a change.
    std::lock_guard<std::recursive_mutex> g(lock_);
    CVTagFormValues v;
    v.keywords = keywords();
    v.project = project();
    v.importance = importance();
    v.tickleDate = tickleDate();
    v.notes = notes();
    v.notesAsSubject = notesAsSubjectFlag();
    v.color = color();
    v.replyState = replyState();
    v.tasks = tasks();
    v.events = events();
    return v;
}
