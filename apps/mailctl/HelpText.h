#pragma once
// "mailctl help" for a person at a terminal: the host's JSON reply to "help" or "help <command>"
// printed as lines, one command a line with its forms and what it does, grouped; then the
// scripting terms that get, set and do reach.
#include <cstdio>
#include <string>

// False (nothing printed) when the reply is not a help reply; the caller prints it as it came.
bool printHelpForPeople(const std::string& reply, std::FILE* out);

// A refused "help <command>" for a person: the host's error as a sentence ("mailctl: no command
// …; did you mean …?"). False (nothing printed) when the reply is no refusal.
bool printHelpRefusalForPeople(const std::string& reply, std::FILE* out);
