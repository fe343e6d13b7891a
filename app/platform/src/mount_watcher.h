// A small process that outlives this one to unmount the sync root if this one ends without
// unmounting it (killed, crashed, hung up).
//
// When the file system's process ends, the kernel ends its FUSE connection but keeps the mount,
// which then answers "Transport endpoint is not connected" until it is unmounted. libfuse's
// auto_unmount leaves that to fusermount3, whose 3.14 release checks the mount as root and, for an
// ordinary user's mount, is refused and leaves it dead. So the watcher is ours: a shell holding the
// read end of a pipe whose write end only this process holds (close-on-exec, so no program it
// starts keeps it). End-of-file means the connection is gone; a root that no longer answers is
// then unmounted lazily, and a root that answers (unmounted cleanly, or mounted again) is left
// alone. The watcher is in a session of its own and ignores the terminal's signals.
//
// Thread safety: a watcher is used by one thread at a time.
#pragma once

#include <filesystem>

#include "ovra_core/unique_fd.h"

namespace app::platform::detail {

class MountWatcher {
 public:
  MountWatcher() = default;
  MountWatcher(MountWatcher&&) = default;
  MountWatcher& operator=(MountWatcher&&) = default;
  ~MountWatcher() { stop(); }

  // Watches `root` (absolute). Without a shell, no watcher is started (logged).
  static MountWatcher start(const std::filesystem::path& root);

  // The mount was taken down: the watcher ends without doing anything.
  void stop() { write_end_.reset(); }

  bool running() const { return write_end_.valid(); }

 private:
  ovra_core::UniqueFd write_end_;
};

}  // namespace app::platform::detail
