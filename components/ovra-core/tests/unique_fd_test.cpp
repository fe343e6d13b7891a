#include "ovra_core/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace ovra_core {
namespace {

// A pipe whose write end is under test: the read end sees end-of-file exactly when every copy of
// the write end is closed, which no reuse of descriptor numbers can fake.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = UniqueFd(fds[0]);
    write_ = fds[1];
  }
  int write_end() const { return write_; }
  // True once the write end is closed; false while it is open (nothing is ever written).
  bool write_end_closed() const {
    char c;
    return ::read(read_.get(), &c, 1) == 0;
  }

 private:
  UniqueFd read_;
  int write_ = -1;
};

TEST(UniqueFdTest, ClosesWhenItGoes) {
  Pipe p;
  {
    UniqueFd fd(p.write_end());
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(static_cast<bool>(fd));
    EXPECT_FALSE(p.write_end_closed());
  }
  EXPECT_TRUE(p.write_end_closed());
}

TEST(UniqueFdTest, ReleaseHandsTheDescriptorOnOpen) {
  Pipe p;
  int raw = -1;
  {
    UniqueFd fd(p.write_end());
    raw = fd.release();
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(fd.get(), -1);
  }
  EXPECT_EQ(raw, p.write_end());
  EXPECT_FALSE(p.write_end_closed());
  ::close(raw);
  EXPECT_TRUE(p.write_end_closed());
}

TEST(UniqueFdTest, MovingTransfersOwnership) {
  Pipe p;
  UniqueFd to;
  {
    UniqueFd from(p.write_end());
    UniqueFd middle(std::move(from));
    EXPECT_FALSE(from.valid());  // NOLINT(bugprone-use-after-move): moved-from is empty
    to = std::move(middle);
    EXPECT_FALSE(middle.valid());  // NOLINT(bugprone-use-after-move)
  }
  EXPECT_EQ(to.get(), p.write_end());
  EXPECT_FALSE(p.write_end_closed());
  to.reset();
  EXPECT_TRUE(p.write_end_closed());
}

TEST(UniqueFdTest, ReplacingClosesTheOldDescriptor) {
  Pipe by_reset;
  Pipe by_move;
  Pipe kept;
  UniqueFd fd(by_reset.write_end());
  fd.reset(by_move.write_end());
  EXPECT_TRUE(by_reset.write_end_closed());
  EXPECT_FALSE(by_move.write_end_closed());
  fd = UniqueFd(kept.write_end());
  EXPECT_TRUE(by_move.write_end_closed());
  auto& same = fd;
  fd = std::move(same);
  EXPECT_EQ(fd.get(), kept.write_end());
  EXPECT_FALSE(kept.write_end_closed());
}

TEST(UniqueFdTest, AnEmptyHolderClosesNothing) {
  UniqueFd fd;
  EXPECT_FALSE(fd.valid());
  EXPECT_FALSE(static_cast<bool>(fd));
  fd.reset();
  UniqueFd failed(-1);
  EXPECT_EQ(failed.get(), -1);
}

}  // namespace
}  // namespace ovra_core
