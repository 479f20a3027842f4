#pragma once
// The short date texts of linked items: medium date style, with or without the short time style,
// in the current locale ($LANG, else en_US) and zone. One formatter per style, each behind its own
// lock, so texts may be asked for from several threads at once.
#include <string>

#include "platform/foundation/Date.h"

std::string CVCalendarMediumDateString(ns::Date date, bool withShortTime);
