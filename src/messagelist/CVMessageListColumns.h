#pragma once
// The tag columns of the message list: their numbers (21 to 25), identifiers and save names, and the
// translations between column names and numbers that the list's columns and sorting share.
#include <cstdint>
#include <optional>
#include <string>

// Column numbers; every test for a tag column is a test for a number from 21 to 25.
inline constexpr int64_t kCVColumnKeywords = 21;
inline constexpr int64_t kCVColumnTickleDate = 22;
inline constexpr int64_t kCVColumnImportance = 23;
inline constexpr int64_t kCVColumnIcon = 24;
inline constexpr int64_t kCVColumnProject = 25;
inline constexpr int64_t kCVFirstTagColumn = kCVColumnKeywords;
inline constexpr int64_t kCVLastTagColumn = kCVColumnProject;

inline constexpr const char* kCVColumnIdentifierKeywords = "21";
inline constexpr const char* kCVColumnIdentifierTickleDate = "22";
inline constexpr const char* kCVColumnIdentifierImportance = "23";
inline constexpr const char* kCVColumnIdentifierIcon = "24";
inline constexpr const char* kCVColumnIdentifierProject = "25";

inline constexpr const char* kCVColumnSaveNameKeywords = "CorvaneKeywords";
inline constexpr const char* kCVColumnSaveNameTickleDate = "CorvaneTickleDate";
inline constexpr const char* kCVColumnSaveNameImportance = "CorvaneImportance";
inline constexpr const char* kCVColumnSaveNameIcon = "CorvaneIcon";
inline constexpr const char* kCVColumnSaveNameProject = "CorvaneProject";

// Two of the host's own column identifiers.
inline constexpr const char* kMFMessageListColumnIdentifierSubject = "2";
inline constexpr const char* kMFMessageListColumnIdentifierMailbox = "11";

inline bool CVIsTagColumn(int64_t number) { return number >= kCVFirstTagColumn && number <= kCVLastTagColumn; }

// A save name (or one of the aliases "CorvaneDueDate" and "CorvanePriority") → 21…25; any other
// name, identifiers "21"…"25" included, → −1.
int64_t CVColumnNumberFromName(const std::optional<std::string>& name);
// 21…25 → the save name; nothing for any other number (aliases are never answered).
std::optional<std::string> CVColumnNameFromNumber(int64_t number);
// The host's sortable columns ("readstatus" 0 … "author" 18). A name outside the table answers
// nothing rather than 0, which would be "readstatus".
std::optional<int64_t> CVnativeColumnNumberFromName(const std::string& name);
std::optional<std::string> CVnativeColumnNameFromNumber(int64_t number);
