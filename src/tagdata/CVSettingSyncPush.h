#pragma once
// What the keyword and project list files need of settings synchronisation: asking for a push of
// their files to the shared sync folder, and being told after a pull replaced their copy.
//
// CVSettingSyncPushFiles acts only when the setting "settingsSyncMethod" is 2. It keeps the
// identifiers that the setting "syncItemsForWrite" lists (all when the setting is absent), runs the
// launcher script with "-d" <"syncFolderPath"> "PUSH" <identifiers> as an argument vector (never
// through a shell), blocks until it ends and calls the handler with the script's JSON answer
// (empty when it does not parse). With any other method nothing runs and the handler is not called.
//
// The settings-sync subsystem puts its own pusher into the tag data services table
// (settingSyncPusher); tests do too.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

using CVSettingSyncCompletion =
    std::function<void(const std::optional<ns::Error>& error, const ns::Dictionary& answer)>;
using CVSettingSyncPusher =
    std::function<void(const std::vector<std::string>& fileIdentifiers, CVSettingSyncCompletion handler)>;

void CVSettingSyncPushFiles(const std::vector<std::string>& fileIdentifiers, CVSettingSyncCompletion handler);
