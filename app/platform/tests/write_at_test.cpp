#include "write_at.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace app::platform::detail {
namespace {

using testing::pattern;

// What one write call does, in turn; calls past the script take everything they are given.
struct Step {
  enum Kind { kAll, kShort, kFail, kZero } kind = kAll;
  std::size_t bytes = 0;  // kShort: how many it takes
  int error = 0;          // kFail: errno (EINTR is repeated)
};

struct Call {
  std::size_t count = 0;
  off_t offset = 0;
  const char* buf = nullptr;
  std::size_t took = 0;  // bytes it wrote
};

// The write calls' state (the call is a plain function): a file in memory and what was asked.
struct Script {
  std::vector<Step> steps;
  std::vector<Call> calls;
  std::string file;
};
thread_local Script* g_script = nullptr;

ssize_t scripted_pwrite(int /*fd*/, const void* buf, std::size_t count, off_t offset) {
  Script& s = *g_script;
  const Step step = s.calls.size() < s.steps.size() ? s.steps[s.calls.size()] : Step{};
  s.calls.push_back({count, offset, static_cast<const char*>(buf)});
  std::size_t took = count;
  switch (step.kind) {
    case Step::kAll:
      break;
    case Step::kShort:
      took = std::min(count, step.bytes);
      break;
    case Step::kFail:
      errno = step.error;
      return -1;
    case Step::kZero:
      return 0;
  }
  const auto at = static_cast<std::size_t>(offset);
  if (s.file.size() < at + took) s.file.resize(at + took, '\0');
  std::memcpy(s.file.data() + at, buf, took);
  s.calls.back().took = took;
  return static_cast<ssize_t>(took);
}

// Every call is at most a piece and starts where the bytes written so far end; what lands is the
// data's head up to the first failure, and nothing is written after it.
TEST(WriteAtTest, WritesInPiecesRepeatsShortWritesAndStopsAtTheFirstFailure) {
  const std::size_t kPiece = kWritePiece;
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<Step> steps;
    int result;
    std::size_t calls;
    std::size_t landed;  // bytes of the data in the file afterwards
  };
  const Case cases[] = {
      {"pieces", 2 * kPiece + 5, {}, 0, 3, 2 * kPiece + 5},
      {"a batch of 2 MiB", 16 * kPiece, {}, 0, 16, 16 * kPiece},
      {"less than a piece", 100, {}, 0, 1, 100},
      {"nothing", 0, {}, 0, 0, 0},
      {"short writes go on from where they stopped",
       3 * kPiece,
       {{Step::kShort, 1000}, {Step::kShort, 1}, {Step::kAll}, {Step::kShort, kPiece - 1}},
       0,
       5,
       3 * kPiece},
      {"an interrupted write is repeated", kPiece + 1, {{Step::kFail, 0, EINTR}}, 0, 3, kPiece + 1},
      {"a failure in the middle ends the run",
       8 * kPiece,
       {{Step::kAll}, {Step::kAll}, {Step::kFail, 0, ENOSPC}},
       ENOSPC,
       3,
       2 * kPiece},
      {"a failure after a short write",
       3 * kPiece,
       {{Step::kShort, 7}, {Step::kFail, 0, EIO}},
       EIO,
       2,
       7},
      {"a write that takes nothing is a failure",
       3 * kPiece,
       {{Step::kAll}, {Step::kZero}},
       EIO,
       2,
       kPiece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t offset = 4096 + 3;
    const std::string data = pattern(offset, c.size);
    Script script{c.steps, {}, std::string(offset, '\0')};
    g_script = &script;
    EXPECT_EQ(write_at(5, data, offset, scripted_pwrite), c.result);
    g_script = nullptr;
    EXPECT_EQ(script.calls.size(), c.calls);
    std::size_t written = 0;
    for (std::size_t i = 0; i < script.calls.size(); ++i) {
      const Call& call = script.calls[i];
      EXPECT_LE(call.count, kPiece) << "call " << i;
      EXPECT_EQ(call.offset, static_cast<off_t>(offset + written)) << "call " << i;
      EXPECT_EQ(call.buf, data.data() + written) << "call " << i;
      written += call.took;
    }
    EXPECT_EQ(script.file.size(), offset + c.landed);
    EXPECT_TRUE(script.file.substr(offset) == data.substr(0, c.landed)) << "content differs";
  }
}

// The real call: the bytes land at their offset, around a hole; a file it may not write fails.
TEST(WriteAtTest, WritesAFileAtAnOffset) {
  testing::TempDir tmp;
  const auto path = tmp.path() / "f";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::uint64_t offset = 3 * kWritePiece + 11;
  const std::string data = pattern(offset, 16 * kWritePiece + 1);
  EXPECT_EQ(write_at(fd, data, offset), 0);
  ::close(fd);
  const std::string got = testing::read_file(path);
  ASSERT_EQ(got.size(), offset + data.size());
  EXPECT_EQ(got.substr(0, offset), std::string(offset, '\0'));
  EXPECT_TRUE(got.substr(offset) == data) << "content differs";

  const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  EXPECT_EQ(write_at(read_only, "x", 0), EBADF);
  ::close(read_only);
}

}  // namespace
}  // namespace app::platform::detail
