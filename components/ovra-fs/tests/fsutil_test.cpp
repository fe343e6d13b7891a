/*
 * Pins down the fsutil helpers that run before and around a download: judging a file name,
 * printing a size, checking free space and detecting that a file has changed. The space tests feed
 * check_free_space fixed numbers first, then go through ensure_free_space, which measures a real
 * volume. The fingerprint tests take a snapshot with file_fingerprint, alter the disk and ask
 * fingerprint_changed to compare. Tests that touch the disk each own a TempDir, so they share no
 * state and can run in any order.
 */
#include "ovra_fs/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include "temp_dir.h"

namespace ovra_fs::fsutil {
namespace {

using ovra_fs::testing::TempDir;
using ovra_fs::testing::write_file;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(NameProblemTest, NamesThatCanNeverBeMadeHere) {
  TempDir dir;
  struct Case {
    // A std::string rather than a C string, because one case holds a NUL in the middle and would
    // otherwise be cut to "a".
    std::string name;
    const char* problem;  // nullptr: the name can be made
  };
  const Case cases[] = {
      {"report.pdf", nullptr},
      {std::string(255, 'n'), nullptr},
      {"...", nullptr},
      {"", "the name is empty"},
      {".", "\".\" names a folder, not an entry"},
      {"..", "\"..\" names a folder, not an entry"},
      {"a/b", "the name holds \"/\""},
      {std::string("a\0b", 3), "the name holds a NUL byte"},
      {std::string(256, 'n'),
       "the name is 256 bytes long, more than the 255 this file system takes"},
      {std::string(300, 'n'),
       "the name is 300 bytes long, more than the 255 this file system takes"},
  };
  // A folder not made yet is judged by the file system it would be made on.
  for (const auto& where : {dir.path(), dir.path() / "not" / "made"}) {
    for (const auto& c : cases) {
      const auto problem = name_problem(where, c.name);
      EXPECT_EQ(problem.value_or("none"), c.problem ? c.problem : "none")
          << where << " " << c.name.size() << " bytes";
    }
  }
}

// Units step by 1024 and one decimal is rounded: 1'268'435'456 / 2^30 is about 1.18 and prints as
// 1.2 GB. TB is the largest unit, so bigger values just grow: the 64-bit maximum is about 2^64 /
// 2^40 = 16777216 TB.
TEST(SizeTextTest, Table) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {900, "900 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1'048'576, "1.0 MB"},
      {256 * kMiB, "256.0 MB"},
      {1'268'435'456, "1.2 GB"},
      {1'610'612'736, "1.5 GB"},
      {uint64_t{1} << 40, "1.0 TB"},
      {uint64_t{2048} << 40, "2048.0 TB"},
      {kMax, "16777216.0 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

// The margin is 256 MiB (268'435'456 bytes) on top of the request, so even a request of 0 needs
// that much free. For 1'000'000'000 bytes the limit is 1'268'435'456.
TEST(CheckFreeSpaceTest, MarginIsAddedAndComparedInBytes) {
  EXPECT_TRUE(check_free_space(300 * kMiB, 0));
  auto r = check_free_space(200 * kMiB, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Nicht genügend Speicherplatz: 256.0 MB benötigt, nur 200.0 MB frei");

  // Exactly the required amount passes; one byte less fails although both print as 1.2 GB.
  EXPECT_TRUE(check_free_space(1'268'435'456, 1'000'000'000));
  r = check_free_space(1'268'435'455, 1'000'000'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Nicht genügend Speicherplatz: 1.2 GB benötigt, nur 1.2 GB frei");

  r = check_free_space(900, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Nicht genügend Speicherplatz: 256.0 MB benötigt, nur 900 B frei");
}

// An empty optional stands for a volume whose free space could not be read; it passes even for the
// largest request.
TEST(CheckFreeSpaceTest, UnmeasurableVolumeDoesNotBlock) {
  EXPECT_TRUE(check_free_space(std::nullopt, kMax));
}

TEST(CheckFreeSpaceTest, RequiredAmountSaturatesInsteadOfWrapping) {
  // A wrapped sum would be tiny and pass.
  EXPECT_FALSE(check_free_space(kMax - 1, kMax - 100));
  // The sum is capped at kMax, so only a volume reporting kMax itself satisfies it; kMax - 1 above
  // falls one byte short.
  EXPECT_TRUE(check_free_space(kMax, kMax - 100));
}

TEST(FreeSpaceTest, MissingPathIsMeasuredOnItsNearestExistingAncestor) {
  TempDir dir;
  EXPECT_TRUE(free_space_at(dir.path()).has_value());
  EXPECT_TRUE(free_space_at(dir / "not/yet/there/file.bin").has_value());
  EXPECT_FALSE(free_space_at("").has_value());
  // A relative path whose every ancestor is missing measures nothing, and the check passes.
  EXPECT_FALSE(free_space_at("no-such-dir-ovra-fs/x/y").has_value());
  EXPECT_TRUE(ensure_free_space("no-such-dir-ovra-fs/x/y", kMax));
}

TEST(FreeSpaceTest, HugeRequestFailsWithTheMessage) {
  TempDir dir;
  // Subtracting the margin makes the required total land exactly on kMax without saturating. Only
  // the start of the message is compared, since the free amount depends on the machine.
  auto r = ensure_free_space(dir / "missing/file", kMax - kFreeSpaceMargin);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Nicht genügend Speicherplatz: 16777216.0 TB benötigt, nur "))
      << r.error();
}

// Sets only the modification time; UTIME_OMIT leaves the access time as it is. The ASSERT inside
// returns from this helper alone, so a failure is recorded but the calling test goes on.
void set_mtime(const std::filesystem::path& p, int64_t sec, long nsec) {
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(FingerprintTest, RegularFileHasSizeAndFullResolutionTime) {
  TempDir dir;
  auto file = dir / "a.txt";
  write_file(file, "hello");
  set_mtime(file, 1'700'000'000, 123'456'789);
  FileFingerprint fp = file_fingerprint(file);
  EXPECT_TRUE(fp.is_file);
  EXPECT_EQ(fp.size, 5u);
  ASSERT_TRUE(fp.modified.has_value());
  EXPECT_EQ(fp.modified->seconds, 1'700'000'000);
  EXPECT_EQ(fp.modified->nanoseconds, 123'456'789u);
  EXPECT_FALSE(fingerprint_changed(fp, file));
}

TEST(FingerprintTest, NonFilesAreAllAlike) {
  TempDir dir;
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_directory_symlink(dir / "d", dir / "link-to-dir");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  // The default value is what anything other than a regular file yields, so going from missing to
  // directory does not count as a change.
  const FileFingerprint none{};
  for (const char* name : {"missing", "d", "link-to-dir", "dangling"}) {
    EXPECT_EQ(file_fingerprint(dir / name), none) << name;
    EXPECT_FALSE(fingerprint_changed(none, dir / name)) << name;
  }
  // A missing file and a missing directory give the same fingerprint.
  EXPECT_FALSE(fingerprint_changed(file_fingerprint(dir / "missing"), dir / "d"));
}

TEST(FingerprintTest, LinksAreFollowedToFiles) {
  TempDir dir;
  write_file(dir / "target", "abc");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  EXPECT_EQ(file_fingerprint(dir / "link"), file_fingerprint(dir / "target"));
  EXPECT_TRUE(file_fingerprint(dir / "link").is_file);
}

TEST(FingerprintTest, Changes) {
  TempDir dir;
  auto file = dir / "f";
  write_file(file, "12345");
  set_mtime(file, 1'700'000'000, 0);
  FileFingerprint before = file_fingerprint(file);

  // Same length, new time (even a nanosecond apart).
  write_file(file, "abcde");
  // The write itself moved the time, so it is set again after it; the length stays 5 and only the
  // nanosecond differs.
  set_mtime(file, 1'700'000'000, 1);
  EXPECT_TRUE(fingerprint_changed(before, file));

  // Same time, new length.
  write_file(file, "abcdef");
  // Puts back the time held in the first snapshot, leaving the length (6 against 5) as the sole
  // difference.
  set_mtime(file, 1'700'000'000, 0);
  EXPECT_TRUE(fingerprint_changed(before, file));

  // Replaced by a directory of the same name.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_TRUE(fingerprint_changed(before, file));
}

TEST(FingerprintTest, FifoIsNotAFile) {
  TempDir dir;
  auto fifo = dir / "pipe";
  // Nothing ever opens the other end of this pipe, so a fingerprint that opened it for blocking
  // reads would hang here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(file_fingerprint(fifo).is_file);
}

}  // namespace
}  // namespace ovra_fs::fsutil
