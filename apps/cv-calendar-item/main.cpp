// cv-calendar-item [--task|--event] FILE.json
// Builds a linked to-do or event from an item dictionary written as JSON (dates as
// "@yyyy-MM-dd HH:mm:ss Z@" text) and prints its item JSON dictionary, its date text and the
// debugging text of each alarm. Without --task or --event, a dictionary with "startDate",
// "endDate", "allDay" or "location" is an event, any other a to-do. No calendar store is
// registered, so "storeType" is not written back.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "src/calendar/CVCalendarEvent.h"
#include "src/calendar/CVCalendarTask.h"
#include "src/tagdata/CVTagJSON.h"

int main(int argc, char** argv) {
    std::string path, kind;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--task" || arg == "--event") {
            kind = arg.substr(2);
        } else if (arg == "--help" || arg == "-h") {
            std::cout << "usage: cv-calendar-item [--task|--event] FILE.json\n";
            return 0;
        } else if (arg.rfind("-", 0) == 0 || !path.empty()) {
            // An option it does not know, or a second file: named, then the usage.
            std::cerr << "cv-calendar-item: " << (arg.rfind("-", 0) == 0 ? "unknown option " : "a second file ") << arg
                      << "\nusage: cv-calendar-item [--task|--event] FILE.json\n";
            return 2;
        } else {
            path = arg;
        }
    }
    if (path.empty()) {
        std::cerr << "usage: cv-calendar-item [--task|--event] FILE.json\n";
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "Error: cannot read " << path << "\n";
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    ns::Error error;
    auto dictionary = CVDictionaryWithJsonString(text.str(), &error);
    if (!dictionary) {
        std::cerr << "Error: " << path << " is not a JSON object: " << error.message << "\n";
        return 1;
    }
    if (kind.empty()) {
        kind = "task";
        for (const char* key : {kCVEventStartDateKey, kCVEventEndDateKey, kCVEventAllDayKey, kCVEventLocationKey})
            if (dictionary->count(key)) kind = "event";
    }
    std::shared_ptr<CVCalendarItem> item;
    std::string dateText;
    if (kind == "event") {
        auto event = CVCalendarEvent::eventWithCorvaneDictionaryRepresentation(*dictionary);
        dateText = event->dateString();
        item = event;
    } else {
        auto task = CVCalendarTask::taskWithCorvaneDictionaryRepresentation(*dictionary);
        dateText = task->dateString();
        item = task;
    }
    std::cout << "kind: " << (kind == "event" ? "event" : "to-do") << "\n";
    std::cout << "item JSON dictionary: " << CVJSONText(item->jsonDictionary()).value_or("(not JSON)") << "\n";
    std::cout << "dateString: " << dateText << "\n";
    for (const auto& alarm : item->alarms().value_or(std::vector<CVCalendarAlarmRef>{}))
        std::cout << "alarm: " << alarm->description() << "\n";
    return 0;
}
