// Whether an account has a stored device token, answered without a credential-store call each
// time.
//
// The settings window asks every few seconds whether the active account is paired; each token read
// is a D-Bus round trip to the credential store (which may also block). The first answer for an
// account is remembered; `store_token` and `delete_token` (app/settings/token_store.h), the only
// writers of tokens, keep the remembered answer up to date. A read that failed (the credential
// store did not answer, the fallback file could not be read) is not remembered and counts as no
// token.
//
// Thread safety: every function may be called from any thread. No lock is held across a token
// read; callers must not hold the settings lock either.
#pragma once

#include <string_view>

namespace app::settings {

// True when a token is stored for the account (see above).
bool token_present(std::string_view account_id);

// Forgets every remembered answer; the next question reads the token store again.
void forget_token_presence();

}  // namespace app::settings
