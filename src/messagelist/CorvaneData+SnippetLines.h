#pragma once
// The number of tag lines (0 to 2) a message's row in the rich list reserves: keyword and project
// lozenges stand one above the other, priority and follow-up lozenges in a second column, so the
// row needs as many lines as the taller column. A null or false flag leaves its kind out.
#include "src/tagdata/CorvaneData.h"

int64_t linesRequiredForSnippetDisplay(const CorvaneData& record, const bool* keywords, const bool* project,
                                       const bool* importance, const bool* tickleDate);
