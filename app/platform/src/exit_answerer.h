// A small process that answers this one's FUSE requests once this one is exiting.
//
// A thread of this process that waits for its own mount's answer (a getattr of a path walk, the
// flush of a file closed at exit) waits for ever when a kill ends the server thread that had read
// the request: the kernel waits out a request already read, uninterruptibly. The process then
// never ends (the device whose closing would end the connection closes only with its last
// thread), and every access to the sync folder hangs with it. The answerer, forked at the mount,
// holds the device too. Once this process is exiting (killed, or its main thread ending) it
// answers every request, and each request an interrupt names, with "Transport endpoint is not
// connected", so the waiting threads end; it ends with this process, or when stopped.
//
// Thread safety: an answerer is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "ovra_core/unique_fd.h"

namespace app::platform::detail {

class ExitAnswerer {
 public:
  ExitAnswerer() = default;
  ExitAnswerer(ExitAnswerer&& other) noexcept;
  ExitAnswerer& operator=(ExitAnswerer&& other) noexcept;
  ~ExitAnswerer() { stop(); }

  // Answers for the FUSE device `fuse_fd` of the mount at `root` (absolute). Without a process
  // (fork refused), none is started (logged).
  static ExitAnswerer start(int fuse_fd, const std::filesystem::path& root);

  // Ends the answerer and reaps it; before the unmount, so the connection ends with it.
  void stop();

  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  ovra_core::UniqueFd quit_;  // its end of-file tells the answerer to end
};

}  // namespace app::platform::detail
