#include "exit_answerer.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "ovra_core/log.h"

namespace app::platform::detail {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::platform");

// How often the answerer looks whether this process is exiting.
constexpr int kLookMs = 100;
// How long a stop waits for the answerer to end by itself.
constexpr std::chrono::seconds kStopWait{2};
// Room for any request: a write of the largest size the kernel sends, with its headers.
constexpr std::size_t kBufferBytes = std::size_t{4} << 20;
// An interrupt read by a dying server thread is lost: once exiting for this long, the answerer
// also answers the requests read before, by their numbers, from the newest it saw downwards.
constexpr int kSweepAfterLooks = 10;
constexpr std::uint64_t kSweepRequests = 1'000'000;
constexpr unsigned kPfExiting = 0x4;  // the kernel's task flag of a thread in its exit
// Request numbers are even; an interrupt's is its request's with this bit set.
constexpr std::uint64_t kInterruptBit = 1;
constexpr std::uint64_t kSigkillBit = std::uint64_t{1} << (SIGKILL - 1);

// What the child needs, made before the fork: it may only make system calls.
struct Plan {
  int fuse_fd = -1;
  int quit_fd = -1;
  pid_t parent = 0;
  std::string stat_path;
  std::string status_path;
  std::string probe_path;  // a name under the root that nothing uses: its lookup is a request
};

// --- Only system calls from here to the end of the child. ---

[[noreturn]] void leave(int code) {
  ::syscall(SYS_exit_group, code);
  __builtin_unreachable();
}

ssize_t read_small(const char* path, char* buf, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t got = 0;
  while (got + 1 < size) {
    const ssize_t n = ::read(fd, buf + got, size - 1 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  buf[got] = '\0';
  return static_cast<ssize_t>(got);
}

std::uint64_t parse_number(const char*& p, int base) {
  std::uint64_t v = 0;
  for (;; ++p) {
    int d = -1;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    if (base == 16 && *p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    if (d < 0) return v;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
}

const char* find(const char* text, const char* what) {
  const std::size_t n = std::strlen(what);
  for (const char* p = text; *p != '\0'; ++p) {
    if (std::strncmp(p, what, n) == 0) return p + n;
  }
  return nullptr;
}

// Whether the process is exiting: its main thread in its exit or gone, or a kill pending.
bool exiting(const Plan& plan) {
  char buf[4096];
  // Unreadable: the process is gone (which the caller sees) or there is no /proc to tell.
  if (read_small(plan.stat_path.c_str(), buf, sizeof buf) <= 0) return false;
  // "pid (name) S ppid pgrp session tty tpgid flags ..."; the name may hold anything.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr || p[1] == '\0' || p[2] == '\0') return false;
  const char state = p[2];
  if (state == 'Z' || state == 'X' || state == 'x') return true;
  p += 3;
  std::uint64_t flags = 0;
  for (int field = 0; field < 6; ++field) {
    while (*p == ' ') ++p;
    flags = parse_number(p, 10);
    if (*p == '-') {
      ++p;
      (void)parse_number(p, 10);
    }
  }
  if ((flags & kPfExiting) != 0) return true;
  if (read_small(plan.status_path.c_str(), buf, sizeof buf) <= 0) return false;
  for (const char* key : {"SigPnd:\t", "ShdPnd:\t"}) {
    const char* at = find(buf, key);
    if (at != nullptr && (parse_number(at, 16) & kSigkillBit) != 0) return true;
  }
  return false;
}

void answer(int fuse_fd, std::uint64_t unique) {
  fuse_out_header out{};
  out.len = sizeof out;
  out.error = -ENOTCONN;
  out.unique = unique;
  (void)!::write(fuse_fd, &out, sizeof out);
}

// Keeps only the descriptors `a` and `b` (a < b).
void keep_only(int a, int b) {
  if (a > b) std::swap(a, b);
  if (a > 0) (void)::syscall(SYS_close_range, 0u, static_cast<unsigned>(a - 1), 0u);
  if (b > a + 1) {
    (void)::syscall(SYS_close_range, static_cast<unsigned>(a + 1), static_cast<unsigned>(b - 1),
                    0u);
  }
  (void)::syscall(SYS_close_range, static_cast<unsigned>(b + 1), ~0u, 0u);
}

bool gone(const Plan& plan, int pidfd, const pollfd& pid_poll) {
  if (pidfd >= 0) return (pid_poll.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return ::getppid() != plan.parent;
}

// Makes one request of the mount from a process of its own (a lookup of a name nothing uses), so
// that the answerer learns the newest request number.
void probe(const Plan& plan) {
  // A bare clone: a sanitizer's fork wrapper may wait for locks the first fork left taken.
  const long pid = ::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (pid == 0) {
    struct stat st {};
    (void)::syscall(SYS_newfstatat, AT_FDCWD, plan.probe_path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    leave(0);
  }
}

[[noreturn]] void run(const Plan& plan) {
  // Raw calls: the wrappers a sanitizer puts around prctl, fork or mmap may take a lock that
  // another thread of the parent held at the fork, which is never let go here (naming the thread
  // takes one).
  std::uint64_t all_signals = ~std::uint64_t{0};
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all_signals, nullptr, sizeof all_signals);
  keep_only(plan.fuse_fd, plan.quit_fd);
  (void)::syscall(SYS_setsid);
  (void)::syscall(SYS_prctl, PR_SET_NAME, "ovra-answerer", 0, 0, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, plan.parent, 0));

  // While the process lives: wait for the stop, the process's end, or its exit to begin.
  for (;;) {
    pollfd fds[2] = {{plan.quit_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int n = ::poll(fds, pidfd >= 0 ? 2 : 1, kLookMs);
    if (n > 0 && fds[0].revents != 0) leave(0);
    if (gone(plan, pidfd, fds[1])) leave(0);
    if (exiting(plan)) break;
  }

  void* mem = reinterpret_cast<void*>(::syscall(
      SYS_mmap, nullptr, kBufferBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (mem == MAP_FAILED) leave(1);
  auto* buf = static_cast<char*>(mem);
  std::uint64_t newest = 0;
  int looks = 0;
  bool probed = false;
  for (;;) {
    pollfd fds[3] = {{plan.fuse_fd, POLLIN, 0}, {plan.quit_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    const int n = ::poll(fds, pidfd >= 0 ? 3 : 2, kLookMs);
    if (fds[1].revents != 0 || gone(plan, pidfd, fds[2])) leave(0);
    if (n == 0 || (fds[0].revents & POLLIN) == 0) {
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) leave(0);  // the connection ended
      if (++looks < kSweepAfterLooks) continue;
      looks = 0;
      if (newest == 0) {
        if (!probed) probe(plan);
        probed = true;
        continue;
      }
      for (std::uint64_t u = newest, k = 0; u > kInterruptBit && k < kSweepRequests; u -= 2, ++k) {
        answer(plan.fuse_fd, u);
      }
      // Reap the probe, if it ended.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      continue;
    }
    const ssize_t got = ::read(plan.fuse_fd, buf, kBufferBytes);
    if (got < 0) {
      if (errno == ENODEV) leave(0);
      continue;
    }
    if (static_cast<std::size_t>(got) < sizeof(fuse_in_header)) continue;
    fuse_in_header in{};
    std::memcpy(&in, buf, sizeof in);
    if (in.unique > newest && (in.unique & kInterruptBit) == 0) newest = in.unique;
    if (in.opcode == FUSE_INTERRUPT &&
        static_cast<std::size_t>(got) >= sizeof in + sizeof(fuse_interrupt_in)) {
      fuse_interrupt_in what{};
      std::memcpy(&what, buf + sizeof in, sizeof what);
      answer(plan.fuse_fd, what.unique);
    } else if (in.opcode != FUSE_FORGET && in.opcode != FUSE_BATCH_FORGET) {
      answer(plan.fuse_fd, in.unique);
    }
  }
}

}  // namespace

ExitAnswerer::ExitAnswerer(ExitAnswerer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), quit_(std::move(other.quit_)) {}

ExitAnswerer& ExitAnswerer::operator=(ExitAnswerer&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    quit_ = std::move(other.quit_);
  }
  return *this;
}

ExitAnswerer ExitAnswerer::start(int fuse_fd, const std::filesystem::path& root) {
  ExitAnswerer answerer;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    kLog.warn("no exit answerer: cannot make a pipe", {{"error", std::string(strerror(errno))}});
    return answerer;
  }
  ovra_core::UniqueFd read_end(fds[0]);
  ovra_core::UniqueFd write_end(fds[1]);
  Plan plan;
  plan.fuse_fd = fuse_fd;
  plan.quit_fd = read_end.get();
  plan.parent = ::getpid();
  plan.stat_path = "/proc/" + std::to_string(plan.parent) + "/stat";
  plan.status_path = "/proc/" + std::to_string(plan.parent) + "/status";
  plan.probe_path = (root / ".ovra-exit-probe").string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    kLog.warn("no exit answerer: cannot fork", {{"error", std::string(strerror(errno))}});
    return answerer;
  }
  if (pid == 0) run(plan);
  answerer.pid_ = pid;
  answerer.quit_ = std::move(write_end);
  return answerer;
}

void ExitAnswerer::stop() {
  if (pid_ <= 0) return;
  quit_.reset();
  // It ends within one look; a copy of the pipe's end in a child forked meanwhile may delay that.
  const auto until = std::chrono::steady_clock::now() + kStopWait;
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kLog.warn("exit answerer did not end when told; ending it", {{"pid", std::to_string(pid_)}});
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
}

}  // namespace app::platform::detail
