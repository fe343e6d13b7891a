// The updater facility: asks the update host whether a newer release exists, and downloads,
// verifies and installs one.
//
// The manifest and the artefact are fetched over HTTPS only; a manifest naming any other artefact
// address is refused when it is read. Before anything is downloaded, the signature's trusted
// comment must name the offered version and this target (update/signed_release.h), and that
// version must be newer than the running one. The artefact streams to a file in the install tree,
// held to a size limit (the manifest's `size` may lower it, nothing raises it past
// `kMaxDownloadBytes`), while its minisign signature is computed; nothing of it is unpacked or run
// before that signature verifies with the configured key. Installing unpacks the new version
// beside the running one, switches the tree's `current` link, and starts the new program through
// the caller's launcher; if that fails, the link is switched back and the running program stays
// in force. On success the caller is expected to exit.
//
// Thread safety: an `Updater` is immutable; calls block and may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "update/install.h"
#include "update/minisign.h"

namespace update {

// The most an update's download may hold, whatever the manifest or the configuration say.
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{128} << 20;

struct Config {
  std::string endpoint;         // https address of "latest.json"
  std::string public_key;       // minisign public key, as the configuration carries it
  std::string current_version;  // the running program's version
  std::string target = "linux-x86_64";
  std::string ca_file;                     // extra trust anchors (tests); empty: the system's store
  std::filesystem::path program;           // the running program; empty: /proc/self/exe
  std::filesystem::path relative_program;  // its path inside a version folder
  uint64_t download_limit = kMaxDownloadBytes;  // lowered by tests; never above the maximum
};

struct Offer {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
  std::optional<uint64_t> size;  // the manifest's limit for the download, if it gave one
};

using OnPiece = std::function<void(uint64_t chunk, std::optional<uint64_t> total)>;
using OnDone = std::function<void()>;
// Starts the program at the path; an error text when it could not be started.
using Launcher = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

class Updater {
 public:
  // Fails when the configuration is unusable: no endpoint, a non-https endpoint, a key or a
  // current version that does not parse.
  static std::expected<Updater, std::string> create(Config config);

  // The newer release, or none when the manifest's version is not newer than the running one.
  std::expected<std::optional<Offer>, std::string> check() const;

  // Downloads, verifies and installs `offer`, then starts the new program with `launch`.
  std::expected<void, std::string> download_and_install(const Offer& offer, const OnPiece& on_piece,
                                                        const OnDone& on_done,
                                                        const Launcher& launch) const;

  const Config& config() const { return config_; }

 private:
  Updater(Config config, minisign::PublicKey key) : config_(std::move(config)), key_(key) {}
  Config config_;
  minisign::PublicKey key_;
};

// Starts `program` as a new process (no shell), with this process's environment plus
// `extra_env` ("NAME=value" entries, which take precedence); succeeds once the new program image
// has been executed.
std::expected<void, std::string> spawn_program(const std::filesystem::path& program,
                                               const std::vector<std::string>& extra_env = {});

}  // namespace update
