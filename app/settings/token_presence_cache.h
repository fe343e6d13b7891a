// The remembered token presence behind app/settings/token_presence.h, updated by the token store's
// writers.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string_view>

namespace app::settings {

// Records that the account now has (or no longer has) a stored token.
void remember_token_presence(std::string_view account_id, bool present);

}  // namespace app::settings
