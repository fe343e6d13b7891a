// Sync-root identity, registration and status.
#include <cstring>
#include <mutex>
#include <system_error>

#include "app/base/paths.h"
#include "app/cloud_files/windows_cfapi.h"
#include "platform/platform_error.h"
#include "platform/sync_root_registry.h"

namespace app::windows_cfapi {
namespace {

// Builds the sync root's identity, registers a folder under it and tells whether a folder is
// registered under it. Registration and the status check both take the id from sync_root_id(), so
// a change of its format makes earlier registrations read as absent. Registry objects are made
// anew for each call; what calls share in the process is the cached status flag and the package
// identity, each behind its own mutex.
platform::SyncRootRegistry registry() { return platform::SyncRootRegistry(paths::app_data_dir()); }

SyncRootStatusCache& status_cache() {
  static SyncRootStatusCache cache;
  return cache;
}

// A failed lookup gives the same false as a folder without a registration or one registered under
// another id.
bool compute_status(const fs::path& root) {
  auto id = sync_root_id();
  if (!id) return false;
  auto info = registry().info_for_folder(root);
  if (!info || !*info) return false;
  return (*info)->id == *id;
}

}  // namespace

Result<std::string> sync_root_id() {
  return std::string(kProviderName) + "!" + platform::current_user_sid() + "!" +
         std::string(kAccountWord);
}

std::string describe_error(const ovra_core::Error& error) {
  const int code = platform::error_code(error);
  const std::string& message = error.full_message();
  if (code == 0) return message;
  const char* name = strerrorname_np(code);
  // The name is null for a number the C library doesn't know. Message "open" with code 13 gives
  // "open (EACCES)"; with code 9999 it gives "open (errno 9999)".
  const std::string code_text = name != nullptr ? name : "errno " + std::to_string(code);
  if (message.empty()) return code_text;
  return message + " (" + code_text + ")";
}

std::string registration_error(const ovra_core::Error& error) {
  return "sync root registration failed (packaged identity may be required on this Windows "
         "build): " +
         describe_error(error);
}

Result<void> register_sync_root(const fs::path& root) {
  std::error_code ec;
  // Has to come before canonical(), which fails on a path that doesn't exist. A directory already
  // there is no error.
  fs::create_directories(root, ec);
  if (ec) return ovra_core::fail("create sync root " + root.string() + ": " + ec.message());
  auto id = sync_root_id();
  if (!id) return std::unexpected(std::move(id.error()));
  auto folder = fs::canonical(root, ec);
  if (ec) {
    return ovra_core::fail("resolve folder: " +
                           describe_error(platform::errno_error(ec.value(), root.string())));
  }
  platform::SyncRootInfo info;
  info.id = *id;
  info.path = folder;
  info.display_name = std::string(kDisplayName);
  info.icon_resource = std::string(kIconResource);
  info.version = std::string(kProviderVersion);
  info.hydration_policy = platform::HydrationPolicy::kProgressive;
  info.hydration_policy_modifier = platform::kHydrationModifierAutoDehydrationAllowed;
  info.population_policy = platform::PopulationPolicy::kAlwaysFull;
  info.in_sync_policy =
      platform::kInSyncFileLastWriteTime | platform::kInSyncDirectoryLastWriteTime;
  auto registered = registry().register_sync_root(info);
  // Done before the result is looked at, so a failed attempt drops the cached flag too.
  invalidate_status_cache();
  if (!registered) return ovra_core::fail(registration_error(registered.error()));
  return {};
}

bool sync_root_status(const fs::path& root) {
  return status_cache().get([&] { return compute_status(root); });
}

void invalidate_status_cache() { status_cache().invalidate(); }

Result<void> unregister_sync_root(std::string_view id) { return registry().unregister(id); }

namespace {
std::mutex g_identity_mu;
std::optional<std::string> g_identity;  // a test's stand-in identity
}  // namespace

std::optional<std::string> package_full_name() {
  std::lock_guard lock(g_identity_mu);
  return g_identity;
}

void set_package_full_name_for_testing(std::optional<std::string> identity) {
  std::lock_guard lock(g_identity_mu);
  g_identity = std::move(identity);
}

SyncRootStatusCache::SyncRootStatusCache(Clock clock) : clock_(std::move(clock)) {
  // An empty clock falls back to the steady one, so a change of the system time can't stretch or
  // cut an entry's life.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool SyncRootStatusCache::get(const std::function<bool()>& compute) {
  {
    std::lock_guard lock(mu_);
    // An entry exactly as old as the TTL is already stale.
    if (entry_ && clock_() - entry_->first < kStatusCacheTtl) return entry_->second;
  }
  // Runs without the lock, so a slow lookup doesn't block other callers. Threads that miss
  // together each compute, and the last to store wins.
  const bool flag = compute();
  std::lock_guard lock(mu_);
  // The age counts from the end of the computation, not from its start.
  entry_ = std::pair{clock_(), flag};
  return flag;
}

void SyncRootStatusCache::invalidate() {
  std::lock_guard lock(mu_);
  entry_.reset();
}

}  // namespace app::windows_cfapi
