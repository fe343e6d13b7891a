// A service (in practice the fake one) run in a child process of a benchmark, so that the figures
// the benchmark takes of its own process are the client's alone.
//
// The child runs a body that starts the service and hands the parent a line of words (its port,
// token, ids) through `serve`, which then blocks until the parent stops the child. The parent reads
// the words back; `stop()` (or the destructor) ends the child and waits for it.
//
// Fork before the benchmark starts threads of its own. Not thread-safe: one thread owns a
// ChildService.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class ChildService {
 public:
  // Called in the child with the words for the parent; returns once the parent stops the child.
  using Serve = std::function<void(const std::vector<std::string>& words)>;
  // Runs in the child: starts the service, calls `serve`, then stops the service.
  using Body = std::function<void(const Serve& serve)>;

  ChildService() = default;

  // Forks the child and waits for its words; ends the program when it reports none (the service
  // did not start).
  explicit ChildService(const Body& body) {
    int info[2];
    int keep[2];
    if (::pipe2(info, O_CLOEXEC) != 0 || ::pipe2(keep, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(info[0]);
      ::close(keep[1]);
      run_child(body, info[1], keep[0]);
    }
    ::close(info[1]);
    ::close(keep[0]);
    keep_alive_fd_ = keep[1];
    std::string text;
    char buf[64 * 1024];
    ssize_t n;
    while ((n = ::read(info[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(info[0]);
    std::istringstream in(text);
    for (std::string w; in >> w;) words_.push_back(std::move(w));
    if (words_.empty()) {
      std::cerr << "the fake service did not start\n";
      std::exit(1);
    }
  }

  ~ChildService() { stop(); }
  ChildService(ChildService&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        keep_alive_fd_(std::exchange(other.keep_alive_fd_, -1)),
        words_(std::move(other.words_)) {}
  ChildService& operator=(ChildService&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
      keep_alive_fd_ = std::exchange(other.keep_alive_fd_, -1);
      words_ = std::move(other.words_);
    }
    return *this;
  }
  ChildService(const ChildService&) = delete;
  ChildService& operator=(const ChildService&) = delete;

  // What the child reported, split at white space.
  const std::vector<std::string>& words() const { return words_; }

  // User and system CPU seconds of the child so far, all its threads; 0 when none runs.
  double cpu_seconds() const {
    if (pid_ <= 0) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it are plain.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int n = 3; fields >> field; ++n) {
      if (n == 14) utime = std::atof(field.c_str());
      if (n == 15) {
        stime = std::atof(field.c_str());
        break;
      }
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Ends the child and waits for it; nothing when none runs.
  void stop() {
    if (pid_ <= 0) return;
    ::close(keep_alive_fd_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    keep_alive_fd_ = -1;
  }

 private:
  [[noreturn]] static void run_child(const Body& body, int info_fd, int keep_alive_fd) {
    try {
      body([&](const std::vector<std::string>& words) {
        std::string line;
        for (const auto& w : words) line += w + "\n";
        for (size_t off = 0; off < line.size();) {
          const ssize_t w = ::write(info_fd, line.data() + off, line.size() - off);
          if (w <= 0) _exit(1);
          off += static_cast<size_t>(w);
        }
        ::close(info_fd);
        // Serves until the parent closes its end of the pipe.
        char c;
        while (::read(keep_alive_fd, &c, 1) > 0) {
        }
      });
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int keep_alive_fd_ = -1;  // closing it ends the child
  std::vector<std::string> words_;
};

}  // namespace bench
