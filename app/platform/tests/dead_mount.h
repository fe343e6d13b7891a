// A dead FUSE mount for tests, as a program killed while it served its sync root leaves one:
// every access through it fails with ENOTCONN until it is unmounted. Shared by the platform tests
// and the end-to-end tests.
//
// Thread safety: call from one thread at a time; an ordinary user's mount forks.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace app::platform::testing {

namespace dead_mount_detail {

// The device handle fusermount3 sends back over `sock`, or -1.
inline int receive_fd(int sock) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  const cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

// Mounts through fusermount3 (setuid), as libfuse does for an ordinary user: the device handle
// comes back over a socket named by _FUSE_COMMFD. Returns the handle or -1.
inline int mount_as_user(const std::filesystem::path& dir) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "_FUSE_COMMFD=", 13) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("_FUSE_COMMFD=" + std::to_string(sv[1]));
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = "fusermount3";
  std::string opt = "-o";
  std::string opts = "fsname=ovra,subtype=ovra,default_permissions";
  std::string dashes = "--";
  std::string where = dir.string();
  char* argv[] = {prog.data(), opt.data(), opts.data(), dashes.data(), where.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return -1;
  }
  if (pid == 0) {
    // The child's end stays open across the exec.
    if (::fcntl(sv[1], F_SETFD, 0) != 0) _exit(126);
    ::execvpe(prog.c_str(), argv, envp.data());
    _exit(127);
  }
  ::close(sv[1]);
  const int fd = receive_fd(sv[0]);
  ::close(sv[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return fd;
}

}  // namespace dead_mount_detail

// Mounts a file system at `dir` and lets its server go at once. Root mounts it itself; an
// ordinary user through fusermount3. True when the mount is there and dead.
inline bool leave_dead_mount(const std::filesystem::path& dir) {
  int fd = -1;
  if (::geteuid() == 0) {
    fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string opts =
        "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=0,group_id=0,default_permissions";
    if (::mount("ovra", dir.c_str(), "fuse.ovra", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
      ::close(fd);
      return false;
    }
  } else {
    fd = dead_mount_detail::mount_as_user(dir);
    if (fd < 0) return false;
  }
  ::close(fd);
  struct stat st {};
  return ::stat(dir.c_str(), &st) != 0 && errno == ENOTCONN;
}

}  // namespace app::platform::testing
