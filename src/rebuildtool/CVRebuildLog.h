#pragma once
// The rebuild tool's two output lines. Its reader (the plug-in's rebuild controller) cuts standard
// output at every "\n" and acts on each line at once, so every line is flushed as it is written.
#include <string>
#include <string_view>

// printf-style text + "\n" on standard output, flushed.
void CVRLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "Error: " + printf-style text + "\n" on standard error, flushed. The text is passed through
// CVRebuildLineText, so a path never splits the line.
void CVRLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text from outside (a folder name, a path) made safe for one output line: every byte sequence
// that is not UTF-8, every control character (C0, DEL, C1) and the Unicode line and paragraph
// separators become U+FFFD, so the text can neither end the line nor fail to decode.
std::string CVRebuildLineText(std::string_view text);
