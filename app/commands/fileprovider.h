// Commands on the sync root's registration with the placeholder provider: its state, registering
// the current sync folder, and removing the registration.
//
// There is one registration per user, not per account. None of the commands touches the settings
// file; only register touches a connection: the active account's, when its runtime runs without
// one because its connect failed.
//
// Thread safety: every function may be called from any thread; they block for the registry file.
#pragma once

#include "app/commands/context.h"

namespace app::commands {

// {"kind": "cloudfiles", "registered": <bool>, "supported": true}; every failure of the check
// reads as not registered. The answer may come from the provider's five-second cache.
CommandResult fileprovider_status(const CommandContext& ctx);

// Registers the sync folder (created when missing), then connects the active account's running
// runtime if it waits for its sync root. Answers "registered: <provider> sync root". Errors: "no
// active account", the registration's error text, `unavailable_text` of why the account still
// waits (it stays registered).
CommandResult fileprovider_register(const CommandContext& ctx);

// Removes the registration; a registration that does not exist counts as removed. Answers
// "removed: <provider> sync root". Errors: the id's error text, "unregister: " + the system's
// error text.
CommandResult fileprovider_remove(const CommandContext& ctx);

}  // namespace app::commands
