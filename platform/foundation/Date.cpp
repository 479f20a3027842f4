#include "platform/foundation/Date.h"

namespace ns {

Date Clock::now() { return {}; }
void Clock::setNowForTesting(std::optional<Date>) {}
void Clock::advanceForTesting(double) {}
std::string defaultTimeZoneName() { return "UTC"; }
std::string formatDate(Date, const std::string&, const std::string&, const std::string&) { return {}; }
std::optional<Date> parseDate(const std::string&, const std::string&, const std::string&, const std::string&, bool) {
  return std::nullopt;
}
DateComponents components(Date, const std::string&) { return {}; }
Date dateFromComponents(const DateComponents&, const std::string&) { return {}; }
Date startOfDay(Date d, const std::string&) { return d; }
Date addDays(Date d, int, const std::string&) { return d; }

}  // namespace ns
