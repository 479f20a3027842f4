#pragma once
// Log lines of the tag database controller: always-on lines of the plug-in log.
#include "src/foundation/settings/CVLogger.h"

#define CVDBLog(...) CVLogAlways(__VA_ARGS__)
