/*
 * Keeps each account's token in the credential store, with a file per account as the fallback.
 * Storing, reading and deleting first ask for the fallback path and stop before touching either
 * place if there is none. Storing and deleting finish by updating the remembered presence; reading
 * leaves it alone.
 */
#include "app/settings/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/base/atomic_file.h"
#include "app/base/paths.h"
#include "app/base/private_files.h"
#include "app/base/utf8.h"
#include "app/settings/keyring.h"
#include "app/settings/token_presence_cache.h"
#include "ovra_core/log.h"

namespace app::settings {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::settings");

}  // namespace

std::string keyring_user(std::string_view account_id) {
  if (account_id == kPrimaryAccountId) return "api-token";
  return "api-token:" + std::string(account_id);
}

ovra_core::Result<void> store_token(std::string_view account_id, std::string_view token) {
  auto path = token_fallback_path(account_id);
  if (!path) return std::unexpected(path.error());
  if (keyring::set_secret(kKeyringService, keyring_user(account_id), token)) {
    remember_token_presence(account_id, true);
    return {};
  }

  (void)create_private_dir(path->parent_path());
  // A failure here returns before the presence is recorded, so the remembered answer stays as it
  // was.
  if (auto written = write_file_atomic(*path, token, 0600); !written) return written;
  remember_token_presence(account_id, true);
  kLog.warn("keychain write failed; token stored in fallback file at " + path->string());
  return {};
}

ovra_core::Result<std::optional<std::string>> read_token(std::string_view account_id) {
  auto path = token_fallback_path(account_id);
  if (!path) return std::unexpected(path.error());
  if (auto secret = keyring::get_secret(kKeyringService, keyring_user(account_id))) {
    return secret;
  }
  struct stat st {};
  // lstat looks at a link itself, so a dangling link does not pass for "no token" but goes on to
  // the read below.
  if (::lstat(path->c_str(), &st) != 0) return std::optional<std::string>();
  auto content = read_regular_file(*path, /*follow_symlinks=*/false);
  if (!content) return std::unexpected(content.error());
  if (!utf8::valid(*content)) {
    return ovra_core::fail("stream did not contain valid UTF-8");
  }
  // Trimming keeps a final line break in the file out of the token.
  return std::optional<std::string>(std::string(utf8::trim_white_space(*content)));
}

void delete_token(std::string_view account_id) {
  auto path = token_fallback_path(account_id);
  if (!path) return;
  keyring::delete_secret(kKeyringService, keyring_user(account_id));
  struct stat st {};
  // unlink, unlike std::filesystem::remove, leaves a folder of that name alone.
  if (::lstat(path->c_str(), &st) == 0) ::unlink(path->c_str());
  // Recorded after the removals: a token_present read that saw the old token either finds the
  // generation changed or has its stored answer overwritten here.
  remember_token_presence(account_id, false);
}

}  // namespace app::settings
