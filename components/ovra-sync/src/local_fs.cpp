/*
 * Changes to the synced folder go through here to ovra_fs::beneath, each with a root directory
 * that confines it. The root is worked out from the current settings for every call, so a changed
 * mapping counts at once. A change refused over a symbolic link is logged once per link and still
 * returned as an error. Reading and hashing take a separate way, through the engine's own opener
 * when it has one.
 */
#include "ovra_sync/local_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "ovra_api/chunked.h"
#include "ovra_core/log.h"
#include "ovra_sync/engine.h"
#include "ovra_sync/internal/paths.h"

namespace ovra_sync::engine {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_sync::engine");

// Whether `root` holds `path` (or is it), compared by whole components.
bool holds(const std::filesystem::path& root, const std::filesystem::path& path) {
  // A sync root that is not set is empty, and must not count as holding anything.
  if (root.empty() || !root.is_absolute()) return false;
  const auto rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  // For root /a/b, path /a/b/c gives "c" and the root itself gives ".", both held; /a/bc gives
  // "../bc" and is not, though it starts with the same text. An empty result means the two cannot
  // be related, as with a relative path.
  return !rel.empty() && (rel.begin() == rel.end() || *rel.begin() != "..");
}

// Says the link of a refused change, the first time only.
template <class T>
ovra_core::Result<T> reported(const Engine& engine, ovra_core::Result<T> result) {
  // Must come first: error() may only be read on a failed result.
  if (result) return result;
  const auto* link = result.error().template find<ovra_fs::beneath::LinkInTheWay>();
  if (link != nullptr) report_link(engine, link->link);
  return result;
}

}  // namespace

void report_link(const Engine& engine, const std::filesystem::path& link) {
  const std::string text = path_text(link);
  bool first = false;
  {
    // The lock covers just the set, so that threads meeting the same link agree on who is first;
    // the logging runs outside it.
    std::lock_guard lock(engine.link_notices->mu);
    first = engine.link_notices->said.insert(text).second;
  }
  if (first) {
    kLog.warn("symbolic link in the synced folder left alone: nothing is written through it",
              {{"path", text}});
  }
}

bool is_plain_dir(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to a directory passes too, and any failure counts as no
  // directory.
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::filesystem::path confining_root(const Engine& engine, const std::filesystem::path& path) {
  std::filesystem::path best;
  engine.settings->read([&](const EngineSettings& s) {
    auto consider = [&](const std::filesystem::path& root) {
      // The deepest root wins: with sync root /s and an enabled mapping /s/work, /s/work/a.txt is
      // confined to /s/work.
      if (holds(root, path) &&
          root.lexically_normal().native().size() > best.lexically_normal().native().size()) {
        best = root;
      }
    };
    consider(s.sync_root);
    for (const EngineMapping& m : s.mappings) {
      if (m.enabled) consider(m.local_path);
    }
  });
  if (!best.empty()) return best;
  return path.has_parent_path() ? path.parent_path() : path;
}

ovra_core::Result<ovra_fs::beneath::Dir> open_local_dir(const Engine& engine,
                                                        const std::filesystem::path& dir,
                                                        bool make) {
  // A directory that is itself a root (the sync root, a mapped folder) is its own confinement.
  std::filesystem::path root = confining_root(engine, dir);
  // A relative `dir`, for one, is held by no root.
  if (!holds(root, dir)) root = dir;
  return reported(engine, ovra_fs::beneath::open_dir(root, dir, make));
}

ovra_core::Result<void> remove_local_file(const Engine& engine, const std::filesystem::path& path) {
  return reported(engine, ovra_fs::beneath::remove_file(confining_root(engine, path), path));
}

ovra_core::Result<void> rename_local(const Engine& engine, const std::filesystem::path& from,
                                     const std::filesystem::path& to, unsigned flags, bool make) {
  // The two ends may lie under different roots, so each gets its own.
  return reported(engine, ovra_fs::beneath::rename(confining_root(engine, from), from,
                                                   confining_root(engine, to), to, flags, make));
}

ovra_core::Result<void> check_local_entry(const Engine& engine, const ovra_fs::beneath::Dir& dir,
                                          const std::string& name) {
  return reported(engine, ovra_fs::beneath::check_entry(dir, name));
}

bool is_link_refusal(const ovra_core::Error& error) {
  return error.find<ovra_fs::beneath::LinkInTheWay>() != nullptr;
}

ovra_core::Result<ovra_core::UniqueFd> open_local_content(const Engine& engine,
                                                          const std::filesystem::path& path) {
  if (engine.open_content) return engine.open_content(path);
  ovra_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // errno is taken before path_text or the string building can overwrite it.
    const std::error_code ec(errno, std::generic_category());
    return std::unexpected(ovra_core::Error::from(ec, path_text(path) + ": " + ec.message()));
  }
  return fd;
}

ovra_core::Result<std::string> hash_local_content(const Engine& engine,
                                                  const std::filesystem::path& path) {
  auto fd = open_local_content(engine, path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto digest = ovra_api::chunked::sha256_fd(fd->get(), path);
  if (!digest) return std::unexpected(ovra_api::to_error(std::move(digest.error())));
  return std::move(*digest);
}

}  // namespace ovra_sync::engine
