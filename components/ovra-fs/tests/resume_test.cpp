/*
 * Checks how an interrupted download is kept beside its target and picked up again. The partial
 * file's name joins a fixed prefix, the item's ULID and a version, and the ULID is validated
 * before it becomes part of a path. remove_stale_partials deletes the item's files of other
 * versions, then opens the wanted one and reports its length as the point to resume from, while
 * remove_partials clears every version. Both work by name within one directory, so the tests also
 * place neighbours there that must survive.
 */
#include "ovra_fs/resume.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <system_error>

#include "temp_dir.h"

namespace ovra_fs::resume {
namespace {

using ovra_fs::testing::read_file;
using ovra_fs::testing::TempDir;
using ovra_fs::testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kUlid = "01HZX4K9Q7R2M8V3T6W5Y1ABCD";
// Shares its first 22 characters with kUlid, so a match on less than the whole ULID would mix up
// the two items.
constexpr const char* kOther = "01HZX4K9Q7R2M8V3T6W5Y1ZZZZ";

// A valid ULID has exactly 26 characters, digits and upper-case letters without I, L, O and U. The
// cases with slashes, a dot or a NUL are also 26 bytes long, so the length alone cannot turn them
// away.
TEST(UlidTest, Table) {
  struct Case {
    std::string ulid;
    bool valid;
  };
  const Case cases[] = {
      {kUlid, true},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
      {"00000000000000000000000000", true},
      {"", false},
      {"01HZX4K9Q7R2M8V3T6W5Y1ABC", false},    // 25
      {"01HZX4K9Q7R2M8V3T6W5Y1ABCDE", false},  // 27
      {"01hzx4k9q7r2m8v3t6w5y1abcd", false},   // lower case: the server sends upper case
      {"01HZX4K9Q7R2M8V3T6W5Y1ABCI", false},   // I, L, O, U are not in the alphabet
      {"01HZX4K9Q7R2M8V3T6W5Y1ABCL", false},
      {"01HZX4K9Q7R2M8V3T6W5Y1ABCO", false},
      {"01HZX4K9Q7R2M8V3T6W5Y1ABCU", false},
      {"../../../../../../etc/pass", false},
      {"01HZX4K9Q7R2M8V3T6W5Y1AB/D", false},
      {"01HZX4K9Q7R2M8V3T6W5Y1AB.D", false},
      {std::string("01HZX4K9Q7R2M8V3T6W5Y1AB\0D", 26), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_ulid(c.ulid), c.valid) << c.ulid;
}

TEST(PartialPathTest, NameAndDirectory) {
  EXPECT_EQ(partial_path("/sync/docs/report.pdf", kUlid, 7).value(),
            fs::path("/sync/docs/.ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v7"));
  // The version is signed and printed as it is, minus sign included, down to the smallest 64-bit
  // value.
  EXPECT_EQ(partial_path("/sync/docs/report.pdf", kUlid, -1).value(),
            fs::path("/sync/docs/.ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v-1"));
  EXPECT_EQ(partial_path("/sync/a", kUlid, INT64_MIN).value().filename(),
            ".ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v-9223372036854775808");
  // Without a parent the partial file goes to the current directory.
  EXPECT_EQ(partial_path("report.pdf", kUlid, 1).value(),
            fs::path("./.ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v1"));
  EXPECT_EQ(partial_path("", kUlid, 1).value(),
            fs::path("./.ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v1"));
  // The root has no file name to sit beside, so its partial file also goes to the current
  // directory and not to "/".
  EXPECT_EQ(partial_path("/", kUlid, 1).value(),
            fs::path("./.ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v1"));
  // A trailing slash is dropped before the parent is taken: the partial file lands next to "dir",
  // not inside it.
  EXPECT_EQ(partial_path("/sync/dir/", kUlid, 2).value(),
            fs::path("/sync/.ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v2"));
}

TEST(PartialPathTest, InvalidUlidIsRefused) {
  // Put into the name unchecked, this ULID would add ".." components and lead out of the target's
  // directory.
  auto r = partial_path("/sync/a.txt", "../../x", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "invalid item ULID \"../../x\"");
}

// Only the start of the name is tested: the bare prefix counts although no ULID or version
// follows, and the marker further in does not.
TEST(PartialNameTest, Prefix) {
  EXPECT_TRUE(is_partial_name(".ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v7"));
  EXPECT_TRUE(is_partial_name(".ovra.part."));
  EXPECT_FALSE(is_partial_name("ovra.part.x"));
  EXPECT_FALSE(is_partial_name("report.ovra.part.x"));
}

TEST(RemoveStalePartialsTest, CreatesANewEmptyFile) {
  TempDir dir;
  auto r = remove_stale_partials(dir / "report.pdf", kUlid, 1);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(r->len, 0u);
  EXPECT_EQ(r->path, dir / ".ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v1");
  EXPECT_TRUE(fs::is_regular_file(r->path));
}

TEST(RemoveStalePartialsTest, ReusesTheSameVersionAndAppends) {
  TempDir dir;
  auto part = dir / ".ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v4";
  write_file(part, std::string(1000, 'x'));
  auto r = remove_stale_partials(dir / "report.pdf", kUlid, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->len, 1000u);
  // Writes without seeking first. The three bytes must follow the 1000 already there, or a resumed
  // download would overwrite its own beginning.
  ASSERT_EQ(::write(r->file.get(), "END", 3), 3);
  std::string content = read_file(part);
  EXPECT_EQ(content.size(), 1003u);
  EXPECT_TRUE(content.ends_with("xEND"));
}

// The wanted version is 1, and it must be compared as a whole: ".v12" starts with ".v1" yet is
// stale. Other items, the target and directories are left alone.
TEST(RemoveStalePartialsTest, RemovesOtherVersionsOfThisItemOnly) {
  TempDir dir;
  const std::string p = ".ovra.part.";
  write_file(dir / (p + kUlid + ".v3"), "old");
  write_file(dir / (p + kUlid + ".v12"), "old");    // begins with ".v1" as well
  write_file(dir / (p + kUlid + ".vjunk"), "old");  // anything with the item's prefix goes
  write_file(dir / (p + kOther + ".v3"), "other item");
  write_file(dir / "report.pdf", "the target");
  fs::create_directory(dir / (p + kUlid + ".v99"));  // a directory is not deleted

  auto r = remove_stale_partials(dir / "report.pdf", kUlid, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->len, 0u);
  EXPECT_FALSE(fs::exists(dir / (p + kUlid + ".v3")));
  EXPECT_FALSE(fs::exists(dir / (p + kUlid + ".v12")));
  EXPECT_FALSE(fs::exists(dir / (p + kUlid + ".vjunk")));
  EXPECT_TRUE(fs::exists(dir / (p + kOther + ".v3")));
  EXPECT_TRUE(fs::exists(dir / "report.pdf"));
  EXPECT_TRUE(fs::is_directory(dir / (p + kUlid + ".v99")));
  EXPECT_TRUE(fs::exists(dir / (p + kUlid + ".v1")));
}

// The missing directory does not stop the cleanup step with an error of its own; the failure comes
// from opening the partial file, and the caller can get the std::error_code out of it.
TEST(RemoveStalePartialsTest, MissingDirectoryFailsOnOpenWithTheSystemError) {
  TempDir dir;
  auto r = remove_stale_partials(dir / "no/such/dir/file", kUlid, 1);
  ASSERT_FALSE(r);
  const std::error_code* ec = r.error().find<std::error_code>();
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(*ec, std::errc::no_such_file_or_directory);
}

TEST(RemoveStalePartialsTest, InvalidUlidTouchesNothing) {
  TempDir dir;
  write_file(dir / ".ovra.part..v1", "x");
  auto r = remove_stale_partials(dir / "f", "", 2);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(dir / ".ovra.part..v1"));
  // Exactly one entry left shows both halves of the refusal: the existing file was not deleted and
  // no file for version 2 was created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Unlike remove_stale_partials, this takes the directory itself rather than the target's path, and
// it spares no version.
TEST(RemovePartialsTest, DeletesEveryVersionOfOneItemOnly) {
  TempDir dir;
  const fs::path mine1 = dir / ".ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v1";
  const fs::path mine7 = dir / ".ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v7";
  // Differs from the removed item in the last ULID character only.
  const fs::path other = dir / ".ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCE.v1";
  const fs::path target = dir / "report.pdf";
  for (const fs::path& p : {mine1, mine7, other, target}) write_file(p, "x");
  // Carries a matching name but is a directory, so it has to outlive the removal.
  fs::create_directory(dir / ".ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v9");

  remove_partials(dir.path(), "../../x");  // not a ULID: nothing happens
  EXPECT_TRUE(fs::exists(mine1));

  remove_partials(dir.path(), kUlid);
  EXPECT_FALSE(fs::exists(mine1));
  EXPECT_FALSE(fs::exists(mine7));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::is_directory(dir / ".ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v9"));
}

}  // namespace
}  // namespace ovra_fs::resume
