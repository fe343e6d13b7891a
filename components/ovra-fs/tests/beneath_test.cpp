/*
 * Checks that opening, making, removing and renaming under a root refuse to pass through or act on
 * a symbolic link, and that the refusal names the link. The fixture builds a root with links
 * beside an outside folder holding one file; each refused call is matched by the link in its
 * error, and the outside folder is then listed to show that nothing reached it. The same calls
 * without a link must work, and plain failures must carry the system's error code.
 */
#include "ovra_fs/beneath.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <system_error>

#include "temp_dir.h"

namespace ovra_fs::beneath {
namespace {

namespace fs = std::filesystem;
using ovra_fs::testing::TempDir;
using ovra_fs::testing::write_file;

// Each test runs once with openat2 and once walking component by component, as on a kernel
// without it.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // This switch outlives the fixture object, so TearDown sets it back to false for whatever test
    // runs next.
    detail::set_component_walk_for_testing(GetParam());
    root_ = tmp_.path() / "root";
    outside_ = tmp_.path() / "outside";
    fs::create_directories(outside_);
    write_file(outside_ / "victim.txt", "outside");
    fs::create_directories(root_ / "real" / "sub");
    write_file(root_ / "real" / "file.txt", "inside");
    fs::create_directory_symlink(outside_, root_ / "linked");
    // This link leads back to its own ancestor and never leaves the root, so it shows that links
    // are refused for being links, not for where they point.
    fs::create_directory_symlink(root_ / "real", root_ / "real" / "sub" / "loop");
    fs::create_symlink(outside_ / "victim.txt", root_ / "file-link.txt");
  }
  void TearDown() override { detail::set_component_walk_for_testing(false); }

  // The link a refused change names, or "" when it was not refused for a link.
  template <class T>
  static std::string refused_for(const ovra_core::Result<T>& r) {
    // Success and an error of another kind both give "", so a caller that expects "" must check
    // the result itself as well.
    if (r) return "";
    const auto* link = r.error().template find<LinkInTheWay>();
    return link ? link->link.string() : "";
  }

  std::vector<std::string> outside_entries() const {
    std::vector<std::string> names;
    // The iterator does not follow directory links by default. Its order is unspecified, which
    // does not matter while the expected list has one entry.
    for (const auto& e : fs::recursive_directory_iterator(outside_)) {
      names.push_back(e.path().lexically_relative(outside_).string());
    }
    return names;
  }

  TempDir tmp_;
  fs::path root_;
  fs::path outside_;
};

TEST_P(BeneathTest, DirectoriesOpenAndAreMadeOnlyWithoutALinkOnTheWay) {
  struct Case {
    fs::path dir;
    bool make;
    std::string link;  // the link named by the refusal; empty: opened
  };
  const Case cases[] = {
      {root_, false, ""},
      {root_ / "real" / "sub", false, ""},
      {root_ / "real" / "new" / "deeper", true, ""},
      {root_ / "linked", false, (root_ / "linked").string()},
      {root_ / "linked" / "made", true, (root_ / "linked").string()},
      {root_ / "real" / "sub" / "loop" / "sub", false, (root_ / "real" / "sub" / "loop").string()},
      {root_ / "file-link.txt", false, (root_ / "file-link.txt").string()},
  };
  for (const auto& c : cases) {
    auto opened = open_dir(root_, c.dir, c.make);
    EXPECT_EQ(refused_for(opened), c.link) << c.dir;
    // An empty link name alone would also fit a failure of another kind, so the opening itself is
    // asserted here.
    if (c.link.empty()) {
      ASSERT_TRUE(opened) << opened.error().full_message();
      EXPECT_TRUE(fs::is_directory(c.dir));
    }
  }
  // Had the `linked/made` case followed the link, the new directory would be listed here.
  EXPECT_EQ(outside_entries(), std::vector<std::string>{"victim.txt"});

  // Outside the root, or missing without `make`: the system's answer.
  auto elsewhere = open_dir(root_, outside_);
  ASSERT_FALSE(elsewhere);
  // Being outside the root is a failure, but not one blamed on a link.
  EXPECT_EQ(refused_for(elsewhere), "");
  auto missing = open_dir(root_, root_ / "real" / "none");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().find<std::error_code>(), nullptr);
  EXPECT_EQ(*missing.error().find<std::error_code>(), std::errc::no_such_file_or_directory);
}

TEST_P(BeneathTest, RemovesAndRenamesLeaveLinksAndWhatTheyReachAlone) {
  const fs::path inside = root_ / "real" / "file.txt";
  EXPECT_EQ(refused_for(remove_file(root_, root_ / "linked" / "victim.txt")),
            (root_ / "linked").string());
  EXPECT_EQ(refused_for(remove_file(root_, root_ / "file-link.txt")),
            (root_ / "file-link.txt").string());
  EXPECT_EQ(refused_for(rename(root_, root_ / "linked" / "victim.txt", root_, root_ / "moved.txt",
                               RENAME_NOREPLACE)),
            (root_ / "linked").string());
  // The destination's parent is the link this time, and the trailing true permits making missing
  // parents; the link must still be refused.
  EXPECT_EQ(refused_for(rename(root_, inside, root_, root_ / "linked" / "in.txt", 0, true)),
            (root_ / "linked").string());
  EXPECT_EQ(refused_for(rename(root_, root_ / "file-link.txt", root_, root_ / "moved.txt", 0)),
            (root_ / "file-link.txt").string());
  // An exchange would replace the link with the file and move the link into `real`, so a link as
  // the destination is refused too.
  EXPECT_EQ(refused_for(rename(root_, inside, root_, root_ / "file-link.txt", RENAME_EXCHANGE)),
            (root_ / "file-link.txt").string());
  EXPECT_EQ(outside_entries(), std::vector<std::string>{"victim.txt"});
  EXPECT_TRUE(fs::is_symlink(root_ / "linked"));
  EXPECT_TRUE(fs::is_symlink(root_ / "file-link.txt"));
  // The file was the source of two refused renames, so finding it here shows neither went halfway.
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_FALSE(fs::exists(root_ / "moved.txt"));

  // Without a link on the way they do their work.
  ASSERT_TRUE(rename(root_, inside, root_, root_ / "made" / "moved.txt", RENAME_NOREPLACE, true));
  EXPECT_FALSE(fs::exists(inside));
  ASSERT_TRUE(remove_file(root_, root_ / "made" / "moved.txt"));
  EXPECT_FALSE(fs::exists(root_ / "made" / "moved.txt"));
  auto gone = remove_file(root_, root_ / "made" / "moved.txt");
  ASSERT_FALSE(gone);
  // Removing a file that is already gone is reported as an error, not taken as success.
  EXPECT_EQ(*gone.error().find<std::error_code>(), std::errc::no_such_file_or_directory);
}

INSTANTIATE_TEST_SUITE_P(Ways, BeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           // The suffix shows in a failing test's name which of the two ways
                           // broke.
                           return p.param ? "ComponentWalk" : "Openat2";
                         });

}  // namespace
}  // namespace ovra_fs::beneath
