/*
 * Checks for a newer release, installs it and starts the resulting program. `Updater::create`
 * validates the configuration once, and the other methods build on that. `check` turns the
 * manifest into an `Offer`, which the caller hands to `download_and_install`. There the order
 * matters: install tree, signature key and signed comment are checked before the transfer, the
 * file signature before unpacking, and the `current` link moves before the launch. Failures come
 * back as error texts, and a failed launch also moves the link back.
 */
#include "update/facility.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fetch.h"
#include "update/manifest.h"
#include "update/signed_release.h"
#include "update/version.h"

extern char** environ;

namespace update {
namespace fs = std::filesystem;

std::expected<Updater, std::string> Updater::create(Config config) {
  if (config.endpoint.empty()) return std::unexpected("no update endpoint is configured");
  if (!config.endpoint.starts_with("https://")) {
    return std::unexpected("the update endpoint must be an https address: " + config.endpoint);
  }
  auto key = minisign::PublicKey::parse(config.public_key);
  if (!key) return std::unexpected(key.error());
  // Parsed only to reject a malformed version early; `check` later dereferences its own parse of
  // the same text without testing it.
  if (auto v = Version::parse(config.current_version); !v) return std::unexpected(v.error());
  if (config.relative_program.empty()) config.relative_program = "bin/zelto-connect";
  // Configuration can lower the limit but not raise it: 200 MiB becomes 128 MiB, while 10 MiB
  // stays.
  config.download_limit = std::min(config.download_limit, kMaxDownloadBytes);
  return Updater(std::move(config), *key);
}

namespace {

// What the signature vouches for must be the offered release, for this target, and newer than the
// running program: the manifest alone could otherwise name any old signed build a new version.
std::expected<void, std::string> check_signed_release(const minisign::PublicKey& key,
                                                      const minisign::Signature& signature,
                                                      const Offer& offer, const Config& config) {
  // Comes first because the version and target read below mean nothing until the comment's
  // signature holds.
  if (auto verified = minisign::verify_trusted_comment(key, signature); !verified) {
    return std::unexpected(verified.error());
  }
  auto release = parse_release_comment(signature.trusted_comment);
  if (!release) return std::unexpected(release.error());
  if (release->target != config.target) {
    return std::unexpected("the signed update is for " + release->target + ", not " +
                           config.target);
  }
  // Compared as text, not by precedence, so "v0.4.0" does not match an offered "0.4.0" although
  // both parse to the same numbers.
  if (release->version != offer.version) {
    return std::unexpected("the signed update is version " + release->version +
                           ", not the offered " + offer.version);
  }
  auto signed_version = Version::parse(release->version);
  auto current = Version::parse(config.current_version);
  // A version that does not parse is refused like one that is not newer. Equal versions are
  // refused too, so a signed 0.4.0 does not install over a running 0.4.0.
  if (!signed_version || !current || !(*signed_version > *current)) {
    return std::unexpected("the signed update " + release->version +
                           " is not newer than the running version " + config.current_version);
  }
  return {};
}

}  // namespace

std::expected<std::optional<Offer>, std::string> Updater::check() const {
  constexpr size_t kManifestLimit = 1 << 20;
  std::string body;
  auto fetched =
      detail::fetch(config_.endpoint, {.ca_file = config_.ca_file},
                    [&](std::span<const uint8_t> piece, std::optional<uint64_t>) {
                      // Caps the manifest at 1 MiB in memory. Returning false makes the fetch
                      // fail, so a cut-off body never reaches the parser.
                      if (body.size() + piece.size() > kManifestLimit) return false;
                      body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                      return true;
                    });
  if (!fetched) return std::unexpected(fetched.error());
  auto release = parse_manifest(body, config_.target);
  if (!release) return std::unexpected(release.error());
  auto offered = Version::parse(release->version);
  if (!offered) return std::unexpected("the update manifest's " + offered.error());
  auto current = Version::parse(config_.current_version);
  // An empty optional inside a successful result means "up to date", which callers must tell apart
  // from an error.
  if (!(*offered > *current)) return std::optional<Offer>();
  return Offer{release->version, config_.current_version, release->notes, release->pub_date,
               release->url,     release->signature,      release->size};
}

std::expected<void, std::string> Updater::download_and_install(const Offer& offer,
                                                               const OnPiece& on_piece,
                                                               const OnDone& on_done,
                                                               const Launcher& launch) const {
  // Whether this install can replace itself is known before anything is downloaded.
  fs::path program = config_.program;
  std::error_code ec;
  // `ec` is only set by this call, so a configured program path passes the next test untouched.
  if (program.empty()) program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("cannot find the running program: " + ec.message());
  auto tree = find_install_tree(program, config_.relative_program);
  if (!tree) return std::unexpected(tree.error());
  auto signature = minisign::Signature::parse(offer.signature);
  if (!signature) return std::unexpected(signature.error());
  // Fails when the signature names another key, which saves a download that could not verify.
  auto verifier = minisign::Verifier::create(key_, *signature);
  if (!verifier) return std::unexpected(verifier.error());
  if (auto bound = check_signed_release(key_, *signature, offer, config_); !bound) {
    return std::unexpected(bound.error());
  }
  // The download is held to its limit before its signature can be checked.
  uint64_t limit = config_.download_limit;
  // The manifest's size can only tighten the limit: with 128 MiB configured, a size of 20 MiB
  // gives 20 MiB, and one of 500 MiB changes nothing.
  if (offer.size) limit = std::min(limit, *offer.size);
  uint64_t received = 0;
  bool too_large = false;

  fs::path download = tree->root / ".update-download.zip";
  // Clears a leftover from an interrupted run. If a symbolic link sits there, the link itself is
  // removed; O_NOFOLLOW below refuses to open one that remains.
  fs::remove(download, ec);
  int fd = ::open(download.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return std::unexpected("cannot store the update: " + std::string(std::strerror(errno)));
  std::string write_error;
  auto fetched = detail::fetch(offer.url, {.ca_file = config_.ca_file},
                               [&](std::span<const uint8_t> piece, std::optional<uint64_t> total) {
                                 // An announced length over the limit stops the transfer at its
                                 // first piece. Without one the running count decides: with a
                                 // limit of 100 and 90 received, a piece of 11 is refused.
                                 // `received` never exceeds `limit`, so the subtraction cannot
                                 // wrap.
                                 if ((total && *total > limit) || piece.size() > limit - received) {
                                   too_large = true;
                                   return false;
                                 }
                                 received += piece.size();
                                 const uint8_t* p = piece.data();
                                 size_t left = piece.size();
                                 // `write` may take only part of a piece or be interrupted by a
                                 // signal, so the loop goes on until every byte is stored.
                                 while (left > 0) {
                                   ssize_t w = ::write(fd, p, left);
                                   if (w < 0 && errno == EINTR) continue;
                                   if (w < 0) {
                                     write_error = std::strerror(errno);
                                     return false;
                                   }
                                   p += w;
                                   left -= static_cast<size_t>(w);
                                 }
                                 // Hashes the same bytes just written, in order, so the file need
                                 // not be read again to verify it.
                                 verifier->update(piece);
                                 if (on_piece) on_piece(piece.size(), total);
                                 return true;
                               });
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  // Deletes the partial or rejected download and passes the reason on; used for each failure
  // between closing the file and unpacking.
  auto discard = [&](std::string why) -> std::expected<void, std::string> {
    std::error_code ignored;
    fs::remove(download, ignored);
    return std::unexpected(std::move(why));
  };
  // Tested before `fetched`, because a refusing callback makes the fetch report only that the
  // download was stopped, which would hide the real cause.
  if (too_large) {
    return discard("the update is larger than its limit of " + std::to_string(limit) + " bytes");
  }
  if (!write_error.empty()) return discard("cannot store the update: " + write_error);
  if (!fetched) return discard(fetched.error());
  if (!synced) return discard("cannot store the update");
  // Signals the end of the transfer, not a verified file: the signature is checked right after.
  if (on_done) on_done();
  if (auto verified = verifier->finish(); !verified) return discard(verified.error());

  auto unpacked = unpack_version(*tree, offer.version, download, config_.relative_program);
  // The archive is no longer needed whether or not unpacking worked, so it goes before the result
  // is tested.
  fs::remove(download, ec);
  if (!unpacked) return std::unexpected(unpacked.error());
  if (auto switched = switch_to(*tree, offer.version); !switched) {
    return std::unexpected(switched.error());
  }
  // Goes through the `current` link, which already names the new version, so the switch has to
  // come first.
  auto started = launch(tree->root / "current" / config_.relative_program);
  if (!started) {
    // Back to the running version, so the next start is not a program that cannot start.
    auto back = switch_to(*tree, tree->current_version);
    std::string why = "the new version did not start: " + started.error();
    if (!back) why += "; switching back failed too: " + back.error();
    return std::unexpected(why);
  }
  return {};
}

std::expected<void, std::string> spawn_program(const fs::path& program,
                                               const std::vector<std::string>& extra_env) {
  pid_t pid = 0;
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  // The extra entries go in first and inherited ones with the same name are skipped: with "A=1"
  // given, an inherited "A=2" is dropped, leaving one value per name.
  std::vector<std::string> env_text = extra_env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& extra : extra_env) {
      if (std::string_view(extra).substr(0, extra.find('=')) == name) replaced = true;
    }
    if (!replaced) env_text.emplace_back(entry);
  }
  // Pointers are collected only once `env_text` is complete, since growing it could move the
  // strings and leave them dangling.
  std::vector<char*> env;
  for (auto& entry : env_text) env.push_back(entry.data());
  env.push_back(nullptr);
  // glibc reports a failed exec as posix_spawn's own error, so success means the image ran.
  int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, env.data());
  // posix_spawn returns the error number itself, so `errno` is not consulted.
  if (rc != 0) return std::unexpected("cannot start " + path + ": " + std::strerror(rc));
  return {};
}

}  // namespace update
