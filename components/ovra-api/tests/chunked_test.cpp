/*
 * Checks file hashing and chunk reading against real files. The fixture gives each test its own
 * scratch directory, `write` fills it, and `sha256_file`, `sha256_fd` and `read_chunk` are then
 * compared with known digests, with `sha256_hex` over the same bytes, or with the expected slice.
 * Failures are checked by kind: trouble with the file gives `kIo`, bad chunk arguments give
 * `kOther`.
 */
#include "ovra_api/chunked.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace ovra_api::chunked {
namespace {

namespace fs = std::filesystem;

class ChunkedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("OVRA_TEST_TMP");
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::path(base ? base : fs::temp_directory_path().string()) /
           ("chunked-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  fs::path dir_;
};

std::string text(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

TEST_F(ChunkedTest, Sha256OfFiles) {
  EXPECT_EQ(sha256_file(write("empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_file(write("abc", "abc")).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 3 MiB plus 17 bytes leaves a short last block for a reader that works in power-of-two sizes.
  // The marks at steps of 4099 make blocks differ, so one that is dropped, repeated or swapped
  // would change the digest.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i % 251);
  EXPECT_EQ(sha256_file(write("big", big)).value(),
            sha256_hex(std::span<const char>(big.data(), big.size())));
  auto missing = sha256_file(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ApiError::Kind::kIo);
  EXPECT_EQ(missing.error().io_error(), std::errc::no_such_file_or_directory);
}

// The digest of an open file is of its whole content, wherever its offset stands, and leaves the
// offset where it was.
TEST_F(ChunkedTest, Sha256OfAnOpenFile) {
  std::string big(3 * 1024 * 1024 + 17, 'y');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i % 251);
  const fs::path p = write("big", big);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  EXPECT_EQ(sha256_fd(fd, "big").value(),
            sha256_hex(std::span<const char>(big.data(), big.size())));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
  ::close(fd);
  // A directory can be opened for reading but `read` on it fails, which gives a descriptor that is
  // valid and yet cannot be hashed.
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  auto unreadable = sha256_fd(dir, "dir");
  ::close(dir);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), ApiError::Kind::kIo);
}

TEST_F(ChunkedTest, ChunkGeometry) {
  fs::path p = write("f", "0123456789");
  EXPECT_EQ(text(read_chunk(p, 0, 4).value()), "0123");
  EXPECT_EQ(text(read_chunk(p, 1, 4).value()), "4567");
  EXPECT_EQ(text(read_chunk(p, 2, 4).value()), "89");
  // Chunk 3 would start at byte 12 of a 10-byte file: past the end is an empty chunk, not an
  // error.
  EXPECT_EQ(text(read_chunk(p, 3, 4).value()), "");
  EXPECT_EQ(text(read_chunk(p, 0, 100).value()), "0123456789");
  EXPECT_EQ(read_chunk(dir_ / "missing", 0, 4).error().kind(), ApiError::Kind::kIo);
}

TEST_F(ChunkedTest, RefusesChunkSizesFromTheServerThatCannotBeRight) {
  fs::path p = write("f", "0123456789");
  struct Case {
    int64_t index;
    int64_t size;
    const char* error;
  };
  // In the last case the index is half the int64 maximum; times 4 it would be
  // 18446744073709551612, about twice what a signed offset holds.
  const Case cases[] = {
      {0, 0, "invalid chunk size 0: must be between 1 and 67108864 bytes"},
      {0, -8, "invalid chunk size -8: must be between 1 and 67108864 bytes"},
      {0, kMaxChunkSize + 1, "invalid chunk size 67108865: must be between 1 and 67108864 bytes"},
      {-1, 4, "invalid chunk index -1"},
      {std::numeric_limits<int64_t>::max() / 2, 4,
       "chunk 4611686018427387903 of 4 bytes lies beyond the largest file offset"},
  };
  for (const auto& c : cases) {
    auto r = read_chunk(p, c.index, c.size);
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error().kind(), ApiError::Kind::kOther);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The largest allowed size still works for a small file without holding 64 MiB.
  EXPECT_EQ(text(read_chunk(p, 0, kMaxChunkSize).value()), "0123456789");
}

}  // namespace
}  // namespace ovra_api::chunked
