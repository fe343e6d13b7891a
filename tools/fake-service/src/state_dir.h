// The folder that keeps the fake service's model across runs:
//
//   DIR/state.json        the model's saved form (State::saved_form)
//   DIR/blobs/<sha256>    every content it names, one file each, never changed once written
//   DIR/lock              held (flock) by the one service that uses the folder
//   DIR/ovra-fake-state   the marker that says the folder is a fake service's own, written first
//
// A folder that holds anything but has no marker is refused (it may be someone's own files),
// except one an earlier service made before the marker existed (state.json beside blobs/), which
// gets its marker. Only files the service names itself (contents by their SHA-256, and their
// temporary files) are ever removed from blobs/.
//
// Every file is written whole under a temporary name, synced and then renamed into place, and a
// content before the state that names it: a service killed at any moment leaves the last state it
// finished writing, with all its contents. Contents no longer named are removed after a state
// without them is in place.
//
// Thread safety: none; the owner serialises its calls.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "state.h"

namespace ovra_fake {

class StateDir {
 public:
  // Makes the folder when missing (its marker first) and takes its lock; an error when another
  // service holds it or when the folder holds files but is no fake service's state folder.
  static std::expected<StateDir, std::string> open(const std::filesystem::path& dir);
  ~StateDir();
  StateDir(StateDir&& other) noexcept;
  StateDir& operator=(StateDir&&) = delete;
  StateDir(const StateDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }

  // The saved form; none when the folder holds no state yet (a new world). An error for a state
  // that cannot be read.
  std::expected<std::optional<Json>, std::string> read() const;
  // The content of `sha256`, checked against its digest.
  std::expected<std::shared_ptr<const std::string>, std::string> blob(
      const std::string& sha256) const;
  // Writes the contents that are missing, then the state, then removes contents not named.
  std::expected<void, std::string> write(const Json& saved, const State::Blobs& blobs);

 private:
  StateDir(std::filesystem::path dir, int lock_fd) : dir_(std::move(dir)), lock_fd_(lock_fd) {}

  std::filesystem::path dir_;
  int lock_fd_ = -1;
  std::set<std::string> written_;  // contents known to be in blobs/
};

}  // namespace ovra_fake
