// clang-format off
// log.h goes before any header that brings in <filesystem>: its unqualified quoted() calls would
// otherwise also find std::quoted by argument-dependent lookup.
#include "ovra_core/log.h"
#include "ovra_fs/debouncer.h"
// clang-format on

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <optional>
#include <system_error>

namespace ovra_fs::watcher {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_fs::watcher");

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_DELETE_SELF | IN_EXCL_UNLINK;

ovra_core::Error system_error(int err, const std::string& what) {
  std::error_code ec(err, std::generic_category());
  return ovra_core::Error::from(ec, what + ": " + ec.message());
}

bool is_under(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

bool is_plain_modify(const DebouncedEvent& e) {
  return e.kind == EventKind::kModify && e.modify != ModifyKind::kName;
}

bool is_rename(const DebouncedEvent& e, RenameMode mode) {
  return e.kind == EventKind::kModify && e.modify == ModifyKind::kName && e.rename == mode;
}

// The path appeared within the debounce time: created, or moved in from outside the tree.
bool is_arrival(const DebouncedEvent& e) {
  return e.kind == EventKind::kCreate || is_rename(e, RenameMode::kTo);
}

// The path's earlier occupant went away: what follows is about a different file.
bool is_departure(const DebouncedEvent& e) {
  return e.kind == EventKind::kRemove || is_rename(e, RenameMode::kFrom);
}

// `path` with its leading `from` replaced by `to`, when it lies at or under `from`.
void move_under(std::filesystem::path& path, const std::string& from, const std::string& to) {
  const std::string& p = path.native();
  if (p == from) {
    path = to;
  } else if (is_under(p, from)) {
    path = to + p.substr(from.size());
  }
}

}  // namespace

ovra_core::Result<std::unique_ptr<DebouncedWatcher>> DebouncedWatcher::create(
    Duration debounce, Duration tick, Handler handler, OwnArrival own_arrival,
    OwnOperation own_operation) {
  ovra_core::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(system_error(errno, "inotify_init1"));
  ovra_core::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(system_error(errno, "eventfd"));
  return std::make_unique<DebouncedWatcher>(PassKey(), debounce, tick, std::move(handler),
                                            std::move(inotify), std::move(wake),
                                            std::move(own_arrival), std::move(own_operation));
}

DebouncedWatcher::DebouncedWatcher(PassKey, Duration debounce, Duration tick, Handler handler,
                                   ovra_core::UniqueFd inotify, ovra_core::UniqueFd wake,
                                   OwnArrival own_arrival, OwnOperation own_operation)
    : debounce_(debounce),
      tick_(std::max(tick, Duration(std::chrono::milliseconds(1)))),
      handler_(std::move(handler)),
      own_arrival_(std::move(own_arrival)),
      own_operation_(std::move(own_operation)),
      inotify_(std::move(inotify)),
      wake_(std::move(wake)) {
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

DebouncedWatcher::~DebouncedWatcher() {
  thread_.request_stop();
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void DebouncedWatcher::finish() {
  thread_.request_stop();
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  // What the kernel queued by now; bounded, as a tree that never stops changing has no end.
  pollfd p{inotify_.get(), POLLIN, 0};
  for (int round = 0; round < 16 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0; ++round) {
    read_events();
  }
  deliver_ready(TimePoint::max());
  std::lock_guard lock(mu_);
  inotify_.reset();  // the watches go with it
}

ovra_core::Result<void> DebouncedWatcher::watch(const std::filesystem::path& root) {
  {
    std::lock_guard lock(mu_);
    std::string error;
    if (!add_watch(root, true, &error)) {
      return std::unexpected(system_error(errno, "watch " + root.string()));
    }
    watch_children(root, false, std::chrono::steady_clock::now());
    if (queues_.empty() && errors_.empty()) return {};
  }
  // The thread may be asleep with nothing armed: wake it so the errors found here get delivered.
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  return {};
}

bool DebouncedWatcher::add_watch(const std::filesystem::path& dir, bool root, std::string* error) {
  uint32_t mask = kMask;
  // Below the root only real directories are watched: links are not followed, and a directory
  // replaced by a file in the meantime is not watched as a file.
  if (!root) mask |= IN_ONLYDIR | IN_DONT_FOLLOW;
  int wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
  if (wd < 0) {
    int err = errno;
    // A directory that vanished again before we got to it is no failure.
    if (!root && (err == ENOENT || err == ENOTDIR)) return false;
    *error = "cannot watch directory: " + std::error_code(err, std::generic_category()).message();
    errno = err;
    return false;
  }
  dirs_[wd] = dir.native();
  if (root) roots_.insert(wd);
  return true;
}

void DebouncedWatcher::watch_tree(const std::filesystem::path& dir, bool report_contents,
                                  TimePoint now) {
  std::string error;
  if (!add_watch(dir, false, &error)) {
    if (!error.empty()) push_error(std::move(error), {dir});
    return;
  }
  watch_children(dir, report_contents, now);
}

void DebouncedWatcher::watch_children(const std::filesystem::path& dir, bool report_contents,
                                      TimePoint now) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& child = it->path();
    std::error_code type_ec;
    const bool is_dir = it->symlink_status(type_ec).type() == std::filesystem::file_type::directory;
    // Entries made before the watch took hold would otherwise never be seen.
    if (report_contents) push(child, DebouncedEvent::create(child), now);
    if (is_dir) watch_tree(child, report_contents, now);
  }
}

void DebouncedWatcher::push_error(std::string message, std::vector<std::filesystem::path> paths) {
  errors_.push_back(WatchError{std::move(message), std::move(paths)});
}

void DebouncedWatcher::push(const std::filesystem::path& path, DebouncedEvent event, TimePoint now,
                            uint32_t cookie,
                            std::vector<std::pair<int, std::filesystem::path>> detached) {
  PathQueue& q = queues_[path.native()];
  q.last = now;
  event.hidden = own_operation_ && own_operation_(event);
  if (cookie == 0 && !q.events.empty()) {
    const DebouncedEvent& back = q.events.back().event;
    if (event.kind == EventKind::kCreate && back.kind == EventKind::kCreate &&
        back.hidden == event.hidden) {
      return;
    }
    if (is_plain_modify(event)) {
      // One change of each kind since the path last appeared or was renamed is enough; a path
      // that is new anyway needs none. The program's own events never stand for another
      // program's, nor the other way round.
      for (auto it = q.events.rbegin(); it != q.events.rend(); ++it) {
        if (it->event.hidden != event.hidden) break;
        if (!is_plain_modify(it->event)) {
          if (is_arrival(it->event)) return;
          break;
        }
        if (it->event.modify == event.modify) return;
      }
    }
    if (event.kind == EventKind::kRemove) {
      while (!q.events.empty() && is_plain_modify(q.events.back().event)) q.events.pop_back();
      if (!q.events.empty() && is_arrival(q.events.back().event)) {
        const Pending& arrival = q.events.back();
        const bool own = arrival.own || (arrival.event.hidden && !event.hidden);
        q.events.pop_back();
        if (!own) {
          // came and went within the debounce time
          if (q.events.empty()) queues_.erase(path.native());
          return;
        }
        // The program's own file, removed by someone else: that removal is reported.
      }
    }
  }
  const bool own = event.kind == EventKind::kCreate && own_arrival_ && own_arrival_(path);
  q.events.push_back(Pending{next_seq_++, std::move(event), cookie, std::move(detached), own});
}

std::vector<std::pair<int, std::filesystem::path>> DebouncedWatcher::detach_tree(
    const std::filesystem::path& dir) {
  std::vector<std::pair<int, std::filesystem::path>> out;
  for (auto it = dirs_.begin(); it != dirs_.end();) {
    const std::string& p = it->second;
    if (!roots_.contains(it->first) && (p == dir.native() || is_under(p, dir.native()))) {
      out.emplace_back(it->first, std::filesystem::path(std::move(it->second)));
      it = dirs_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void DebouncedWatcher::process(int wd, uint32_t mask, uint32_t cookie, std::string_view name,
                               TimePoint now) {
  if (mask & IN_Q_OVERFLOW) {
    push_error("event queue overflow: events were lost", {});
    return;
  }
  if (mask & IN_IGNORED) {
    dirs_.erase(wd);
    roots_.erase(wd);
    return;
  }
  auto found = dirs_.find(wd);
  if (found == dirs_.end()) return;  // a watch that is gone or detached
  const std::filesystem::path dir(found->second);
  const bool is_root = roots_.contains(wd);
  const bool is_dir = (mask & IN_ISDIR) != 0;

  if (name.empty()) {
    // Events on a watched directory itself repeat what its parent reports, except for a root.
    if (!is_root) return;
    if (mask & IN_DELETE_SELF) push(dir, DebouncedEvent::remove(dir), now);
    if (mask & IN_ATTRIB) push(dir, DebouncedEvent::modified(ModifyKind::kMetadata, dir), now);
    return;
  }

  const std::filesystem::path path = dir / name;
  if (mask & IN_CREATE) {
    push(path, DebouncedEvent::create(path), now);
    if (is_dir) watch_tree(path, true, now);
  }
  if (mask & IN_MODIFY) push(path, DebouncedEvent::modified(ModifyKind::kData, path), now);
  if (mask & IN_ATTRIB) push(path, DebouncedEvent::modified(ModifyKind::kMetadata, path), now);
  if (mask & IN_DELETE) push(path, DebouncedEvent::remove(path), now);
  if (mask & IN_MOVED_FROM) {
    auto detached =
        is_dir ? detach_tree(path) : std::vector<std::pair<int, std::filesystem::path>>{};
    push(path, DebouncedEvent::renamed(RenameMode::kFrom, {path}), now, cookie,
         std::move(detached));
    moves_[cookie] = path.native();
  }
  if (mask & IN_MOVED_TO) {
    if (pair_rename(cookie, path, is_dir, now)) return;
    push(path, DebouncedEvent::renamed(RenameMode::kTo, {path}), now);
    if (is_dir) watch_tree(path, false, now);
  }
}

bool DebouncedWatcher::pair_rename(uint32_t cookie, const std::filesystem::path& to_path,
                                   bool is_dir, TimePoint now) {
  auto move = moves_.find(cookie);
  if (move == moves_.end()) return false;
  const std::string from = move->second;
  moves_.erase(move);
  auto source = queues_.find(from);
  if (source == queues_.end()) return false;
  std::vector<Pending>& events = source->second.events;
  auto leaving = std::find_if(events.begin(), events.end(),
                              [&](const Pending& p) { return p.cookie == cookie; });
  if (leaving == events.end()) return false;
  const std::string& to = to_path.native();

  // The moved directory's watches stay valid; only their paths change.
  bool watched = false;
  for (auto& [moved_wd, old_path] : leaving->detached) {
    move_under(old_path, from, to);
    watched = watched || old_path.native() == to;
    dirs_[moved_wd] = old_path.native();
  }

  // What is still pending for this file (everything since the path's previous occupant left)
  // moves to the new path; what came before stays with the old one.
  auto history = leaving;
  while (history != events.begin()) {
    const DebouncedEvent& earlier = std::prev(history)->event;
    if (is_departure(earlier)) break;
    --history;
    // Created here, moved in, or renamed onto this path: the file's story starts there.
    if (is_arrival(earlier) || is_rename(earlier, RenameMode::kBoth)) break;
  }
  std::vector<Pending> moved(std::make_move_iterator(history), std::make_move_iterator(leaving));
  const uint64_t leaving_seq = leaving->seq;
  events.erase(history, std::next(leaving));
  if (events.empty()) queues_.erase(source);

  DebouncedEvent rename = DebouncedEvent::renamed(RenameMode::kBoth, {from, to_path});
  rename.hidden = own_operation_ && own_operation_(rename);

  // The program's own file or folder, renamed by someone else: a rename of what the program
  // placed.
  if (!moved.empty() && is_arrival(moved.front().event) &&
      (moved.front().own || (moved.front().event.hidden && !rename.hidden))) {
    moved.erase(moved.begin());
  }
  bool created = false;
  std::vector<Pending> arriving;
  if (!moved.empty() && is_arrival(moved.front().event)) {
    // Appeared within the debounce time: it simply appears under its new name.
    created = true;
    for (Pending& p : moved) p.event.paths = {to_path};
    arriving = std::move(moved);
  } else {
    // A rename first, so the changes that follow name a path the engine knows by then. Two
    // renames in a row become one, and one that ends where it started becomes none; but the
    // program's own rename and another program's stay two, or the other's would be hidden
    // with it.
    std::filesystem::path origin = from;
    uint64_t seq = moved.empty() ? leaving_seq : moved.front().seq;
    if (!moved.empty() && is_rename(moved.front().event, RenameMode::kBoth)) {
      if (moved.front().event.hidden == rename.hidden) {
        origin = moved.front().event.paths.front();
      } else {
        arriving.push_back(std::move(moved.front()));
        seq = leaving_seq;
      }
      moved.erase(moved.begin());
    }
    if (origin.native() != to) {
      rename.paths.front() = origin;
      arriving.push_back(Pending{.seq = seq, .event = std::move(rename), .detached = {}});
    }
    for (Pending& p : moved) {
      p.event.paths = {to_path};
      p.seq = next_seq_++;
      arriving.push_back(std::move(p));
    }
  }
  PathQueue& target = queues_[to];
  target.last = now;
  for (Pending& p : arriving) target.events.push_back(std::move(p));

  if (is_dir) {
    std::vector<std::filesystem::path> created_below = move_pending_below(from, to, now);
    // A directory made (or made inside) and renamed before its watch could be added or its
    // contents listed: watch it now and report what it holds.
    std::vector<std::pair<std::filesystem::path, bool>> candidates;
    if (!watched || created) candidates.emplace_back(to_path, created);
    for (auto& p : created_below) candidates.emplace_back(std::move(p), true);
    rewatch(std::move(candidates), now);
  }
  return true;
}

void DebouncedWatcher::rewatch(std::vector<std::pair<std::filesystem::path, bool>> candidates,
                               TimePoint now) {
  if (candidates.empty()) return;
  std::unordered_set<std::string> watched;
  for (const auto& [wd, dir] : dirs_) watched.insert(dir);
  // Parents first: watching one covers everything below it.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.first.native().size() < b.first.native().size();
  });
  std::vector<std::string> done;
  for (const auto& [dir, report_contents] : candidates) {
    const std::string& d = dir.native();
    // A directory that is new may have been renamed while it was being listed: list it again
    // (what was seen already coalesces). One that is old and watched needs nothing.
    if (!report_contents && watched.contains(d)) continue;
    if (std::any_of(done.begin(), done.end(), [&](const std::string& p) { return is_under(d, p); }))
      continue;
    std::error_code ec;
    if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::directory) {
      continue;
    }
    watch_tree(dir, report_contents, now);
    done.push_back(d);
  }
}

std::vector<std::filesystem::path> DebouncedWatcher::move_pending_below(const std::string& from,
                                                                        const std::string& to,
                                                                        TimePoint now) {
  // Events on paths below a renamed directory move with it, after the rename itself and in the
  // order they happened.
  std::vector<std::pair<std::string, Pending>> moved;
  for (auto it = queues_.begin(); it != queues_.end();) {
    if (!is_under(it->first, from)) {
      ++it;
      continue;
    }
    std::filesystem::path key = it->first;
    move_under(key, from, to);
    for (Pending& p : it->second.events) {
      for (auto& path : p.event.paths) move_under(path, from, to);
      for (auto& [wd, dir] : p.detached) move_under(dir, from, to);
      moved.emplace_back(key.native(), std::move(p));
    }
    it = queues_.erase(it);
  }
  std::sort(moved.begin(), moved.end(),
            [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
  std::vector<std::filesystem::path> created;
  for (auto& [key, p] : moved) {
    if (p.event.kind == EventKind::kCreate) created.emplace_back(key);
    p.seq = next_seq_++;
    PathQueue& q = queues_[key];
    q.last = now;
    q.events.push_back(std::move(p));
  }
  for (auto& [cookie, path] : moves_) {
    if (is_under(path, from)) path = to + path.substr(from.size());
  }
  return created;
}

void DebouncedWatcher::read_events() {
  alignas(inotify_event) char buffer[64 * 1024];
  // Bounded, so a file that never stops changing cannot hold back delivery; poll comes back for
  // the rest at once.
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // EAGAIN: drained
    }
    const TimePoint now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    for (ssize_t off = 0; off < n;) {
      inotify_event ev;
      std::memcpy(&ev, buffer + off, sizeof ev);
      const char* name_start = buffer + off + sizeof(inotify_event);
      std::string_view name(name_start, ::strnlen(name_start, ev.len));
      process(ev.wd, ev.mask, ev.cookie, name, now);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
    }
  }
}

void DebouncedWatcher::deliver_ready(TimePoint now) {
  std::vector<WatchError> errors;
  std::vector<Pending> ready;
  {
    std::lock_guard lock(mu_);
    errors.swap(errors_);
    for (auto it = queues_.begin(); it != queues_.end();) {
      if (it->second.last + debounce_ <= now) {
        for (Pending& p : it->second.events) ready.push_back(std::move(p));
        it = queues_.erase(it);
      } else {
        ++it;
      }
    }
    for (Pending& p : ready) {
      if (p.cookie == 0) continue;
      // A leaving half whose partner never came: the directory left the tree.
      moves_.erase(p.cookie);
      for (const auto& [wd, dir] : p.detached) (void)::inotify_rm_watch(inotify_.get(), wd);
    }
  }
  std::sort(ready.begin(), ready.end(),
            [](const Pending& a, const Pending& b) { return a.seq < b.seq; });

  auto call = [&](const Batch& batch) {
    try {
      handler_(batch);
    } catch (const std::exception& e) {
      kLog.error("watcher handler failed", {{"error", e.what()}});
    } catch (...) {
      kLog.error("watcher handler failed");
    }
  };
  if (!errors.empty()) call(Batch(std::move(errors)));
  if (!ready.empty()) {
    std::vector<DebouncedEvent> events;
    events.reserve(ready.size());
    for (Pending& p : ready) events.push_back(std::move(p.event));
    call(Batch(std::move(events)));
  }
}

bool DebouncedWatcher::has_pending() {
  std::lock_guard lock(mu_);
  return !queues_.empty() || !errors_.empty();
}

void DebouncedWatcher::run(std::stop_token stop) {
  // Armed only while something waits, so an idle watcher sleeps until the next event.
  std::optional<TimePoint> next_delivery;
  while (!stop.stop_requested()) {
    int timeout_ms = -1;
    if (next_delivery) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next_delivery -
                                                               std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, INT32_MAX));
    }
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno != EINTR) {
      kLog.error("watcher poll failed", {{"error", std::strerror(errno)}});
      return;
    }
    if (fds[1].revents != 0) {
      if (stop.stop_requested()) return;
      uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);  // a `watch` left something to deliver
    }
    if (fds[0].revents & POLLIN) read_events();
    const TimePoint now = std::chrono::steady_clock::now();
    if (next_delivery && now >= *next_delivery) {
      deliver_ready(now);
      next_delivery.reset();
    }
    if (!next_delivery && has_pending()) next_delivery = now + tick_;
  }
}

}  // namespace ovra_fs::watcher
