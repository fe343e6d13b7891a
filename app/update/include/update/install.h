// The self-updatable install tree and the switch between its versions.
//
//   ROOT/versions/VERSION/   one complete install prefix per version (bin/, share/, ...)
//   ROOT/current             a symbolic link to versions/VERSION: what runs and what starts
//
// A new version is unpacked beside the running one (from a ZIP of its prefix), then `current` is
// replaced by one rename, so a crash leaves either the old or the new version in force, never a
// mix. Where the running program is not inside such a tree, or ROOT is not writable (a system
// package, a read-only prefix), nothing is touched and the install fails with a clear error.
//
// Thread safety: the functions touch only the file system; one install runs at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace update {

struct InstallTree {
  std::filesystem::path root;
  std::string current_version;  // the folder name under versions/ that `current` names
};

// The tree of the program at `program` (for example /proc/self/exe resolved), whose path inside
// a version is `relative_program` ("bin/zelto-connect"); an error says why it cannot update
// itself.
std::expected<InstallTree, std::string> find_install_tree(
    const std::filesystem::path& program, const std::filesystem::path& relative_program);

// Unpacks `zip` into ROOT/versions/VERSION (replacing an unfinished earlier attempt). Entries
// must be plain files and folders with relative names; the archive must hold `relative_program`.
std::expected<std::filesystem::path, std::string> unpack_version(
    const InstallTree& tree, const std::string& version, const std::filesystem::path& zip,
    const std::filesystem::path& relative_program);

// Points ROOT/current at versions/VERSION with one rename.
std::expected<void, std::string> switch_to(const InstallTree& tree, const std::string& version);

}  // namespace update
