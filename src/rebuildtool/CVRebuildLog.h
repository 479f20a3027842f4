#pragma once
// The rebuild tool's two output lines. Its reader (the plug-in's rebuild controller) cuts standard
// output at every "\n" and acts on each line at once, so every line is flushed as it is written.
#include <string>

// printf-style text + "\n" on standard output, flushed.
void CVRLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// "Error: " + printf-style text + "\n" on standard error, flushed.
void CVRLogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
