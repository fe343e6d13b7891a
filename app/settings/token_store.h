// Device tokens of the accounts.
//
// A token lives in the user's credential store (the Secret Service), under the service
// "de.quorvane.zelto-connect-desktop" and the user name "api-token" for the account "primary" or
// "api-token:" + id for any other. When the credential store refuses a token, it goes to the
// account's fallback file in the application data folder (mode 0600, replaced atomically, never
// through a symbolic link). A token never reaches a log line.
//
// Thread safety: stateless; every function may be called from any thread and blocks it for the
// credential-store call (bounded by a short timeout) and the file access.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ovra_core/error.h"

namespace app::settings {

inline constexpr std::string_view kKeyringService = "de.quorvane.zelto-connect-desktop";

// "api-token" for "primary", else "api-token:" + id.
std::string keyring_user(std::string_view account_id);

// Stores the token in the credential store, else in the fallback file (logging a warning with the
// file's path). Fails with the file write's error, or for an unsafe account id.
ovra_core::Result<void> store_token(std::string_view account_id, std::string_view token);

// The credential store's secret, else the fallback file's text trimmed of white space (an empty
// text is a token), else no token. Fails only when the fallback file exists but cannot be read as
// UTF-8 text, or for an unsafe account id.
ovra_core::Result<std::optional<std::string>> read_token(std::string_view account_id);

// Removes the credential-store entry and the fallback file; reports nothing.
void delete_token(std::string_view account_id);

}  // namespace app::settings
