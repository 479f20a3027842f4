#pragma once
// Rich text (RTF) read into an attributed string, least form: paragraphs (\par, \line), bold and
// italic (\b, \i and their 0 forms), the font size (\fs, half points), escaped characters (\\, \{,
// \}, \'hh in Windows-1252, \uN with its fallback skipped) and tabs. Destination groups (font and
// colour tables, stylesheet, info, \* groups) are skipped; other control words are ignored.
#include <string>

#include "platform/appkit/AttributedString.h"

namespace appkit {

// Text that does not begin with "{\rtf" is taken as plain text.
AttributedString attributedStringFromRTF(const std::string& rtf);

}  // namespace appkit
