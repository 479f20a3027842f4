/*
 * Keeps the process's single services table and gives short readers for five of its members, plus
 * the pair that wraps calendar items into values and back.
 */
#include "src/tagdata/CVTagDataServices.h"

CVServiceSlot<CVTagDataServices>& CVTagDataServicesSlot() {
    // Never freed, so records released at process exit still find it.
    static auto* slot = new CVServiceSlot<CVTagDataServices>("CVTagDataServices");
    return *slot;
}

// These readers look in the table on each call, so a replaced implementation is seen next time;
// check the result for null.
std::shared_ptr<CVTagStoreInterface> CVTagStore() { return CVTagDataServicesSlot().get()->tagStore; }
std::shared_ptr<CVCalendarModelInterface> CVCalendarModel() { return CVTagDataServicesSlot().get()->calendarModel; }
std::shared_ptr<CVHostMessageInterface> CVHostMessages() { return CVTagDataServicesSlot().get()->hostMessages; }
std::shared_ptr<CVKeywordVocabularyInterface> CVKeywordVocabulary() {
    return CVTagDataServicesSlot().get()->keywordVocabulary;
}
std::shared_ptr<CVSaveQueueInterface> CVSaveQueue() { return CVTagDataServicesSlot().get()->saveQueue; }

// The template type must match the one CVCalendarItemFromValue asks for.
ns::Value CVCalendarItemValue(const CVCalendarItemRef& item) {
    return ns::Value::object<CVCalendarItemInterface>(item);
}
CVCalendarItemRef CVCalendarItemFromValue(const ns::Value& value) { return value.asObject<CVCalendarItemInterface>(); }
