// An account's device token read from the token store, with a read that failed told apart from
// no token stored: a failed read keeps the account's state, no token tears it down.
//
// Thread safety: may be called from any thread; blocks it (credential-store access).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app::main {

// What a token read found. `kUnknown` is a read that failed (the keyring did not answer in time,
// the fallback file could not be read): the account may well be paired, so its state is kept.
struct TokenRead {
  enum class State { kPresent, kAbsent, kUnknown };
  State state = State::kAbsent;
  std::optional<std::string> token;
  std::string error;  // for kUnknown
};

// The account's device token from the token store, told apart from a read that failed.
TokenRead read_account_token(std::string_view account_id);

}  // namespace app::main
