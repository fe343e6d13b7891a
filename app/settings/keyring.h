// The user's credential store: the Secret Service over D-Bus, through libsecret.
//
// Entries are addressed by service and user name. A keyring that does not answer must not hold up
// the caller (token reads happen under the settings lock), so every call is cancelled after a
// short timeout and then counts as a failure.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GCancellable GCancellable;

namespace app::keyring {

inline constexpr std::chrono::milliseconds kTimeout{3000};

// Runs `call` with a cancellable that is cancelled when `timeout` passes before `call` returns.
void run_with_timeout(const std::function<void(GCancellable*)>& call,
                      std::chrono::milliseconds timeout);

// True when the secret was stored.
bool set_secret(std::string_view service, std::string_view user, std::string_view secret);

// The stored secret, or nothing when none is stored or the store fails.
std::optional<std::string> get_secret(std::string_view service, std::string_view user);

// Whether a secret is stored, telling "none stored" apart from a store that did not answer in
// time. Only passing failures count as no answer: a session without any Secret Service has never
// held a secret.
enum class Presence { kFound, kNone, kNoAnswer };
Presence probe_secret(std::string_view service, std::string_view user);

// Removes the secret; failures are ignored.
void delete_secret(std::string_view service, std::string_view user);

}  // namespace app::keyring
