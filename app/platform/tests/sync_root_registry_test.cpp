/*
 * Exercises the sync root registry on real temporary folders: entries go in by id, are looked up
 * by folder, and are replaced or removed by id. One test reads through a second registry object on
 * the same data folder, since the state must live in the file there and not in the object. The
 * others fix which errors a bad folder gives and what becomes of a file that cannot be parsed.
 */
#include "platform/sync_root_registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform_error.h"
#include "test_support.h"

namespace app::platform {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

SyncRootInfo sample(std::string id, fs::path path) {
  SyncRootInfo info;
  info.id = std::move(id);
  info.path = std::move(path);
  info.display_name = "Zelto Connect";
  info.icon_resource = "icon";
  info.version = "0.3.0";
  info.hydration_policy = HydrationPolicy::kProgressive;
  info.hydration_policy_modifier = kHydrationModifierAutoDehydrationAllowed;
  info.population_policy = PopulationPolicy::kAlwaysFull;
  info.in_sync_policy = kInSyncFileLastWriteTime | kInSyncDirectoryLastWriteTime;
  return info;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "Sync";
    fs::create_directories(root_ / "sub" / "deeper");
  }
  TempDir tmp_;
  fs::path root_;
  // The initializer reads tmp_, and members are initialized in declaration order, so tmp_ must
  // stay declared above.
  fs::path data_ = tmp_.path() / "data" / "ZeltoConnect";
};

TEST_F(RegistryTest, RegisterStatusUnregisterRoundTrip) {
  SyncRootRegistry registry(data_);
  EXPECT_TRUE(registry.list().value().empty());
  ASSERT_TRUE(registry.register_sync_root(sample("id!1", root_)));

  // Another object (another process) sees the same file.
  SyncRootRegistry other(data_);
  auto all = other.list();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  // The entry comes back with the canonical path, so the comparison holds even when the temporary
  // folder is reached through a symlink.
  EXPECT_EQ((*all)[0], sample("id!1", fs::canonical(root_)));

  for (const fs::path& folder : {root_, root_ / "sub", root_ / "sub" / "deeper"}) {
    // The outer result tells whether the folder could be looked up, the inner optional whether a
    // root covers it: an existing but uncovered folder gives an empty optional, an absent one
    // ENOENT.
    auto found = other.info_for_folder(folder);
    ASSERT_TRUE(found) << folder;
    ASSERT_TRUE(found->has_value()) << folder;
    EXPECT_EQ((*found)->id, "id!1");
  }
  EXPECT_FALSE(other.info_for_folder(tmp_.path()).value().has_value());
  fs::create_directories(tmp_.path() / "Sync2");
  EXPECT_FALSE(other.info_for_folder(tmp_.path() / "Sync2").value().has_value())
      << "a sibling whose name starts like the root is not inside it";
  auto missing = other.info_for_folder(tmp_.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_code(missing.error()), ENOENT);

  ASSERT_TRUE(registry.unregister("id!1"));
  EXPECT_FALSE(registry.info_for_folder(root_).value().has_value());
  auto again = registry.unregister("id!1");
  ASSERT_FALSE(again);
  EXPECT_EQ(error_code(again.error()), ENOENT);
}

TEST_F(RegistryTest, RegisteringAnIdAgainReplacesItsEntry) {
  SyncRootRegistry registry(data_);
  fs::create_directories(tmp_.path() / "Other");
  ASSERT_TRUE(registry.register_sync_root(sample("id!1", root_)));
  ASSERT_TRUE(registry.register_sync_root(sample("id!2", tmp_.path() / "Other")));
  // The same id with a new path moves the entry: id!1 leaves root_ for root_/sub, so the list
  // stays at two and root_, now above the registered folder, is no longer covered.
  ASSERT_TRUE(registry.register_sync_root(sample("id!1", root_ / "sub")));
  auto all = registry.list().value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(registry.info_for_folder(root_ / "sub").value()->id, "id!1");
  EXPECT_FALSE(registry.info_for_folder(root_).value().has_value());
}

TEST_F(RegistryTest, FolderMustExist) {
  SyncRootRegistry registry(data_);
  auto r = registry.register_sync_root(sample("id", tmp_.path() / "absent"));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), ENOENT);
  // A path that exists but is no folder gets its own error, and neither refused call may leave an
  // entry behind.
  write_file(tmp_.path() / "file", "x");
  r = registry.register_sync_root(sample("id", tmp_.path() / "file"));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_code(r.error()), ENOTDIR);
  EXPECT_TRUE(registry.list().value().empty());
}

TEST_F(RegistryTest, FileIsPrivateAndDamagedFileIsSetAside) {
  SyncRootRegistry registry(data_);
  ASSERT_TRUE(registry.register_sync_root(sample("id", root_)));
  struct stat st {};
  ASSERT_EQ(::stat(registry.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Unparsable content reads as an empty list, not as an error, and the old bytes are kept under
  // the added .corrupt suffix, so the next registration does not destroy them.
  write_file(registry.file(), "{ not json");
  EXPECT_TRUE(registry.list().value().empty());
  EXPECT_EQ(read_file(registry.file().string() + ".corrupt"), "{ not json");
  ASSERT_TRUE(registry.register_sync_root(sample("id", root_)));
  EXPECT_EQ(registry.list().value().size(), 1u);
}

TEST(SyncRootIdTest, UserSidIsTheUid) { EXPECT_EQ(current_user_sid(), std::to_string(::getuid())); }

}  // namespace
}  // namespace app::platform
