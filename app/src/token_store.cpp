/*
 * Keeps one token per account: in the system keyring when that accepts it, otherwise in a mode
 * 0600 file at the account's fallback path. Store, read and delete each work out that path first
 * and stop if it cannot be had, before they touch the keyring. Reading asks the keyring first and
 * the file second, and deleting clears both places.
 */
#include "app/token_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "app/atomic_file.h"
#include "app/paths.h"
#include "keyring.h"
#include "ovra_core/log.h"
#include "utf8.h"

namespace app::settings {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::settings");

ovra_core::Result<std::string> read_small_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO planted there from blocking the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checked on the open descriptor, so the type belongs to the same file that is read afterwards.
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error(errno));
  // A directory opens read-only without an error, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
  std::string content;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace

std::string keyring_user(std::string_view account_id) {
  if (account_id == kPrimaryAccountId) return "api-token";
  // The suffix keeps accounts apart: "work" is stored under "api-token:work".
  return "api-token:" + std::string(account_id);
}

ovra_core::Result<void> store_token(std::string_view account_id, std::string_view token) {
  auto path = token_fallback_path(account_id);
  if (!path) return std::unexpected(path.error());
  if (keyring::set_secret(kKeyringService, keyring_user(account_id), token)) return {};

  std::error_code ignored;
  // The error is dropped because, if the directory is missing, the write below fails and reports
  // it.
  std::filesystem::create_directories(path->parent_path(), ignored);
  if (auto written = write_file_atomic(*path, token, 0600); !written) return written;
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
  // lstat does not follow links, so a dangling link counts as present and ends in a read error,
  // not in "no token".
  if (::lstat(path->c_str(), &st) != 0) return std::optional<std::string>();
  auto content = read_small_file(*path);
  if (!content) return std::unexpected(content.error());
  if (!utf8::valid(*content)) {
    return ovra_core::fail("stream did not contain valid UTF-8");
  }
  return std::optional<std::string>(std::string(utf8::trim_white_space(*content)));
}

void delete_token(std::string_view account_id) {
  auto path = token_fallback_path(account_id);
  if (!path) return;
  keyring::delete_secret(kKeyringService, keyring_user(account_id));
  struct stat st {};
  // unlink, unlike std::filesystem::remove, leaves a folder of that name alone.
  if (::lstat(path->c_str(), &st) == 0) ::unlink(path->c_str());
}

}  // namespace app::settings
