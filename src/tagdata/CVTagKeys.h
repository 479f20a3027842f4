#pragma once
// The tag keys: the long keys every written form and tag dictionary uses, and the two-letter keys
// of the record's internal form.

// Long keys.
inline constexpr const char* kCVKeywordDataKey = "corvaneKeyWords";
inline constexpr const char* kCVProjectDataKey = "corvaneProject";
inline constexpr const char* kCVPriorityDataKey = "corvanePriority";
inline constexpr const char* kCVTickleDateDataKey = "corvaneDueDate";
inline constexpr const char* kCVNoteDataKey = "corvaneAnnotation";
inline constexpr const char* kCVNoteAsSubjectDataKey = "corvaneShowNoteAsSubject";
inline constexpr const char* kCVColorDataKey = "corvaneMessageColor";
inline constexpr const char* kCVReplyStateDataKey = "replyState";
inline constexpr const char* kCVICalDataKey = "corvaneICalItems";
inline constexpr const char* kCVTasksDataKey = "corvaneICalToDos";
inline constexpr const char* kCVEventsDataKey = "corvaneICalEvents";
// Sub-keys of kCVICalDataKey (dictionary form only).
inline constexpr const char* kCVICalToDosSubKey = "__corvaneICalToDos";
inline constexpr const char* kCVICalEventsSubKey = "__corvaneICalEvents";

// Keys that only tag dictionaries exchanged between the window, rules and hooks carry.
inline constexpr const char* kCVTickleDateIsSetDataKey = "corvaneDueDateState";
inline constexpr const char* kCVComposerOptionsDataKey = "corvaneComposerOptions";
inline constexpr const char* kCVClearTagsDataKey = "corvaneClearTags";

// Internal (two-letter) keys.
inline constexpr const char* kCVInternalKeywordsKey = "kw";
inline constexpr const char* kCVInternalProjectKey = "pr";
inline constexpr const char* kCVInternalImportanceKey = "im";
inline constexpr const char* kCVInternalTickleKey = "ti";
inline constexpr const char* kCVInternalNoteKey = "nt";
inline constexpr const char* kCVInternalNoteAsSubjectKey = "ns";
inline constexpr const char* kCVInternalColorKey = "cl";
inline constexpr const char* kCVInternalTasksKey = "ts";
inline constexpr const char* kCVInternalEventsKey = "ev";
// Declared with the others; nothing stores a value under them.
inline constexpr const char* kCVInternalReplyStateKey = "rs";
inline constexpr const char* kCVInternalComposerOptionKey = "co";

// The tag format version written beside the tag JSON in message headers.
inline constexpr const char* TAGVERSION = "4";

// Save formats of the tag JSON: 0 the database form (with linked calendar items), 1 the header and
// server form (without them). Any other value behaves like 0.
inline constexpr int64_t kCVSaveFormatDatabase = 0;
inline constexpr int64_t kCVSaveFormatHeader = 1;
