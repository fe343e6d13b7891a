/*
 * Turns the outcome of a token read into present, absent or unknown. An empty result from
 * settings::read_token does not prove absence, so the credential store is then probed, and kNone
 * alone yields kAbsent.
 */
#include "app/settings/token_read.h"

#include <utility>

#include "app/settings/keyring.h"
#include "app/settings/token_store.h"

namespace app::main {

TokenRead read_account_token(std::string_view account_id) {
  auto token = settings::read_token(account_id);
  if (!token) return {TokenRead::State::kUnknown, std::nullopt, token.error().outermost_message()};
  // This tests the optional, not the text, so an empty string still counts as a present token.
  if (*token) return {TokenRead::State::kPresent, std::move(*token), {}};
  // Ask the credential store again: "none stored" and "did not answer" read alike above.
  switch (keyring::probe_secret(settings::kKeyringService, settings::keyring_user(account_id))) {
    case keyring::Presence::kNone:
      return {TokenRead::State::kAbsent, std::nullopt, {}};
    case keyring::Presence::kFound:
      return {TokenRead::State::kUnknown, std::nullopt, "token appeared while it was read"};
    case keyring::Presence::kNoAnswer:
      break;
  }
  return {TokenRead::State::kUnknown, std::nullopt, "the credential store did not answer"};
}

}  // namespace app::main
