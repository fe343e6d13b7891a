/*
 * Runs write_file_atomic against real files in a scratch folder and checks what is left on disk:
 * the new content and mode, a replaced symbolic link, and the system error when the folder is
 * missing.
 */
#include "app/base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_env.h"

namespace app {
namespace {

class AtomicFileTest : public testing::ScratchHome {};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporaryFile) {
  auto path = root() / "f.txt";
  testing::write_file(path, "old content that is longer");
  ASSERT_TRUE(write_file_atomic(path, "new", 0600));
  EXPECT_EQ(testing::read_file(path), "new");
  int entries = 0;
  // Counts what is left beside the target: a leftover temporary file would make this 2.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(root())) ++entries;
  EXPECT_EQ(entries, 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, ReplacesASymbolicLinkInsteadOfWritingThroughIt) {
  auto victim = root() / "victim";
  testing::write_file(victim, "keep");
  auto path = root() / "link";
  std::filesystem::create_symlink(victim, path);
  ASSERT_TRUE(write_file_atomic(path, "secret", 0600));
  EXPECT_EQ(testing::read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testing::read_file(path), "secret");
}

TEST_F(AtomicFileTest, MissingFolderIsTheSystemError) {
  auto r = write_file_atomic(root() / "missing" / "f", "x", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "No such file or directory");
  // The std::error_code travels inside the error, so a caller can test for ENOENT without
  // comparing message text.
  ASSERT_NE(r.error().find<std::error_code>(), nullptr);
  EXPECT_EQ(r.error().find<std::error_code>()->value(), ENOENT);
}

}  // namespace
}  // namespace app
