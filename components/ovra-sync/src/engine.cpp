/*
 * Holds the constructor of the sync engine and the free functions that read and change its shared
 * status, settings, alerts and transfer progress. The functions take a const Engine& yet still
 * write, because the state sits in guarded objects reached through pointers. Pause, resume and new
 * mappings first store their value, then send a command to the loop that holds the receiver. Disk,
 * read and lock alerts each live in their own slot, and their text is mirrored into the single
 * last_error. Clearing an alert therefore wipes last_error only while it still shows that alert's
 * text.
 */
#include "ovra_sync/engine.h"

#include <algorithm>

#include "ovra_fs/fsutil.h"
#include "ovra_sync/internal/saturate.h"

namespace ovra_sync::engine {
namespace {

template <class Count>
void store_count(const Engine& engine, const Count& rows, int64_t EngineStatus::*field) {
  // A failed store query leaves the previous count in place instead of showing zero.
  if (!rows) return;
  const auto n = static_cast<int64_t>(std::min<size_t>(rows->size(), INT64_MAX));
  engine.status->write([&](EngineStatus& s) { s.*field = n; });
}

}  // namespace

std::pair<Engine, ovra_core::Receiver<EngineCommand>> new_engine(ovra_api::ApiClient api,
                                                                 ovra_state::Store store,
                                                                 EngineSettings settings,
                                                                 EngineOptions options) {
  auto [tx, rx] = ovra_core::make_channel<EngineCommand>(std::move(options.notifier));
  // Kept as a named local because it is copied twice below, into the safety guard and into the
  // engine, so both use the same time source.
  WallClock clock = options.clock ? std::move(options.clock) : system_wall_clock();
  // The values are matched to fields by position, so a field added or moved in Engine needs the
  // same change here.
  Engine engine{
      std::move(api),
      std::make_shared<ovra_core::Guarded<EngineSettings>>(std::move(settings)),
      std::move(store),
      std::make_shared<ovra_fs::watcher::IgnoreSet>(),
      std::make_shared<ovra_core::Guarded<EngineStatus>>(),
      std::move(tx),
      safety::new_guard(safety::SafetyConfig{}, clock),
      std::make_shared<ovra_core::Guarded<uint64_t, std::mutex>>(kInitialUploadChunkSize),
      clock,
      std::move(options.has_local_content),
      std::move(options.stop),
      std::move(options.local_change),
      std::move(options.adopt_local_copy),
      std::move(options.entry_exists),
      std::move(options.placeholder_item),
      std::move(options.local_version),
      std::move(options.open_content),
      std::move(options.uploaded_version),
  };
  return {std::move(engine), std::move(rx)};
}

EngineStatus status_snapshot(const Engine& engine) {
  EngineStatus status = engine.status->copy();
  // A transfer set through set_current_transfer wins. Otherwise the front of the fetch list, the
  // oldest fetch still running, fills the gap, in this local copy only.
  if (!status.current_transfer) {
    engine.fetches->read([&](const FetchesUnderWay& f) {
      if (!f.list.empty()) status.current_transfer = f.list.front().second;
    });
  }
  return status;
}

EngineSettings settings_snapshot(const Engine& engine) { return engine.settings->copy(); }

void pause(const Engine& engine) {
  // The flag is set before the command goes out, so a loop woken by the command already sees it.
  engine.status->write([](EngineStatus& s) { s.paused = true; });
  // A closed channel means the loop is gone: the command is dropped and the flag stays set.
  (void)engine.control.send(EngineCommand::Pause);
}

void resume(const Engine& engine) {
  engine.status->write([](EngineStatus& s) { s.paused = false; });
  (void)engine.control.send(EngineCommand::Resume);
}

bool is_paused(const Engine& engine) {
  return engine.status->read([](const EngineStatus& s) { return s.paused; });
}

void set_mappings(const Engine& engine, std::vector<EngineMapping> mappings) {
  // The new mappings must be stored before SyncNow is sent, or the pass it triggers could still
  // read the old ones.
  engine.settings->write([&](EngineSettings& s) { s.mappings = std::move(mappings); });
  (void)engine.control.send(EngineCommand::SyncNow);
}

void refresh_open_conflicts(const Engine& engine) {
  store_count(engine, ovra_state::store::list_open_conflicts(engine.store),
              &EngineStatus::open_conflicts);
}

void refresh_pending_folder_decisions(const Engine& engine) {
  store_count(engine, ovra_state::store::list_pending_folder_decisions(engine.store),
              &EngineStatus::pending_folder_decisions);
}

void refresh_pending_jobs(const Engine& engine) {
  auto n = ovra_state::store::count_pending_jobs(engine.store);
  if (!n) return;
  engine.status->write([&](EngineStatus& s) { s.pending_jobs = *n; });
}

// Shifts the count without a store query. The result stops at zero: a count of 1 with a delta of
// -3 gives 0, not -2. refresh_pending_jobs replaces it with the stored figure.
void adjust_pending_jobs(const Engine& engine, int64_t delta) {
  engine.status->write(
      [&](EngineStatus& s) { s.pending_jobs = std::max<int64_t>(0, s.pending_jobs + delta); });
}

void set_last_error(const Engine& engine, std::optional<std::string> message) {
  engine.status->write([&](EngineStatus& s) { s.last_error = std::move(message); });
}

// Passing no message clears the alert. The old text is carried out of the first lock so that the
// status lock is taken afterwards, never inside it.
void set_disk_alert(const Engine& engine, std::optional<std::string> message,
                    std::filesystem::path path, uint64_t needed) {
  std::optional<std::string> old;
  engine.disk_alert->write([&](std::optional<Engine::DiskAlert>& alert) {
    if (alert) old = std::move(alert->text);
    alert.reset();
    if (message) {
      // The message is copied here because the status update below still needs it. The steady
      // clock time is what clear_disk_alert compares with the start of a later operation.
      alert =
          Engine::DiskAlert{*message, std::move(path), needed, std::chrono::steady_clock::now()};
    }
  });
  engine.status->write([&](EngineStatus& s) {
    if (message) {
      // A new alert overwrites last_error whatever it held, while clearing removes it only if it
      // still equals the old alert text, so an unrelated error survives.
      s.last_error = std::move(message);
    } else if (old && s.last_error == old) {
      s.last_error.reset();
    }
  });
}

void clear_disk_alert(const Engine& engine, const std::filesystem::path& path,
                      std::chrono::steady_clock::time_point begun) {
  std::optional<std::string> old;
  engine.disk_alert->write([&](std::optional<Engine::DiskAlert>& alert) {
    // An alert with an empty path can be cleared by any path; otherwise the paths must match. The
    // operation must also have begun after the alert was raised: one begun at 10 s does not clear
    // an alert raised at 12 s, since its success says nothing about the later shortage.
    if (!alert || (!alert->path.empty() && alert->path != path) || alert->raised >= begun) return;
    old = std::move(alert->text);
    alert.reset();
  });
  if (!old) return;
  engine.status->write([&](EngineStatus& s) {
    if (s.last_error == old) s.last_error.reset();
  });
}

// Reading also rechecks: once there is room again, the alert is cleared here and nothing is
// returned. With an empty sync root no check is made and the alert stands.
std::optional<std::string> current_disk_alert(const Engine& engine) {
  auto alert = engine.disk_alert->copy();
  if (!alert) return std::nullopt;
  const std::filesystem::path root =
      engine.settings->read([](const EngineSettings& s) { return s.sync_root; });
  if (!root.empty()) {
    // Room for the file that did not fit; else room as the engine's own downloads want it.
    const auto free = ovra_fs::fsutil::free_space_at(root);
    // With a known size, an unreadable free space figure counts as room. For needed = 500, 499
    // free bytes keep the alert and 500 clear it.
    const bool room = alert->needed > 0 ? !free || *free >= alert->needed
                                        : ovra_fs::fsutil::check_free_space(free, 0).has_value();
    if (room) {
      set_disk_alert(engine, std::nullopt);
      return std::nullopt;
    }
  }
  return std::move(alert->text);
}

void set_read_alert(const Engine& engine, const std::filesystem::path& path, std::string message) {
  std::optional<std::string> old;
  engine.read_alert->write([&](std::optional<Engine::ReadAlert>& alert) {
    if (alert) old = alert->text;
    alert = Engine::ReadAlert{path, message};
  });
  // Read before the status lock is taken, so the two locks are not nested.
  const bool disk = engine.disk_alert->copy().has_value();
  engine.status->write([&](EngineStatus& s) {
    // While a disk alert stands, its text in last_error is not displaced. The read message goes in
    // only if last_error is empty or shows the previous read alert.
    if (!disk || !s.last_error || s.last_error == old) s.last_error = std::move(message);
  });
}

void clear_read_alert(const Engine& engine, const std::filesystem::path& path) {
  std::optional<std::string> old;
  engine.read_alert->write([&](std::optional<Engine::ReadAlert>& alert) {
    // Only the path that raised the alert can clear it; success on another file leaves it
    // standing.
    if (!alert || alert->path != path) return;
    old = std::move(alert->text);
    alert.reset();
  });
  if (!old) return;
  engine.status->write([&](EngineStatus& s) {
    if (s.last_error == old) s.last_error.reset();
  });
}

std::optional<std::string> current_read_alert(const Engine& engine) {
  auto alert = engine.read_alert->copy();
  if (!alert) return std::nullopt;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as present. Only a
  // definite not_found drops the alert; other failures, such as denied access, keep it.
  const auto type = std::filesystem::symlink_status(alert->path, ec).type();
  if (type == std::filesystem::file_type::not_found) {
    clear_read_alert(engine, alert->path);
    return std::nullopt;
  }
  return std::move(alert->text);
}

// Follows the same precedence as set_read_alert, but stores the item id as the key for clearing
// and the path for the existence check in current_lock_alert.
void set_lock_alert(const Engine& engine, std::string item_ulid, const std::filesystem::path& path,
                    std::string message) {
  std::optional<std::string> old;
  engine.lock_alert->write([&](std::optional<Engine::LockAlert>& alert) {
    if (alert) old = alert->text;
    alert = Engine::LockAlert{std::move(item_ulid), path, message};
  });
  const bool disk = engine.disk_alert->copy().has_value();
  engine.status->write([&](EngineStatus& s) {
    if (!disk || !s.last_error || s.last_error == old) s.last_error = std::move(message);
  });
}

void clear_lock_alert(const Engine& engine, std::string_view item_ulid) {
  std::optional<std::string> old;
  engine.lock_alert->write([&](std::optional<Engine::LockAlert>& alert) {
    // Matched by item id, not path, so the caller need not know the path the alert was raised
    // with.
    if (!alert || alert->item_ulid != item_ulid) return;
    old = std::move(alert->text);
    alert.reset();
  });
  if (!old) return;
  engine.status->write([&](EngineStatus& s) {
    if (s.last_error == old) s.last_error.reset();
  });
}

// Drops the alert once nothing exists at its stored path, so a removed file does not leave it up
// for good.
std::optional<std::string> current_lock_alert(const Engine& engine) {
  auto alert = engine.lock_alert->copy();
  if (!alert) return std::nullopt;
  std::error_code ec;
  const auto type = std::filesystem::symlink_status(alert->path, ec).type();
  if (type == std::filesystem::file_type::not_found) {
    clear_lock_alert(engine, alert->item_ulid);
    return std::nullopt;
  }
  return std::move(alert->text);
}

void set_current_transfer(const Engine& engine, std::string_view name, std::string_view direction,
                          int64_t done_bytes, int64_t total_bytes) {
  // Negative sizes are raised to zero, so progress never starts below it.
  CurrentTransfer t{std::string(name), std::string(direction), std::max<int64_t>(done_bytes, 0),
                    std::max<int64_t>(total_bytes, 0)};
  engine.status->write([&](EngineStatus& s) { s.current_transfer = std::move(t); });
}

void add_transferred_bytes(const Engine& engine, uint64_t n) {
  engine.status->write([&](EngineStatus& s) {
    // The sum saturates instead of wrapping, and the total and the current transfer change under
    // one lock, so a snapshot sees both or neither.
    s.bytes_transferred = detail::saturating_add(s.bytes_transferred, n);
    if (s.current_transfer) {
      s.current_transfer->done_bytes = detail::saturating_add(s.current_transfer->done_bytes, n);
    }
  });
}

void clear_current_transfer(const Engine& engine) {
  engine.status->write([](EngineStatus& s) { s.current_transfer.reset(); });
}

// Registers a download and returns the id that add_fetched_bytes and end_fetch need. Several can
// run at once; each must be ended, or its entry stays in the list and can keep showing as the
// current transfer.
uint64_t begin_fetch(const Engine& engine, std::string_view name, int64_t done_bytes,
                     int64_t total_bytes) {
  CurrentTransfer t{std::string(name), "down", std::max<int64_t>(done_bytes, 0),
                    std::max<int64_t>(total_bytes, 0)};
  return engine.fetches->write([&](FetchesUnderWay& f) {
    // The id is taken and the entry added under the same lock, so concurrent fetches get different
    // ids and the list stays in start order.
    const uint64_t id = f.next_id++;
    f.list.emplace_back(id, std::move(t));
    return id;
  });
}

void add_fetched_bytes(const Engine& engine, uint64_t fetch, uint64_t n) {
  engine.fetches->write([&](FetchesUnderWay& f) {
    for (auto& [id, t] : f.list) {
      if (id == fetch) t.done_bytes = detail::saturating_add(t.done_bytes, n);
    }
  });
  // The overall total grows even if the fetch id is no longer listed.
  engine.status->write([&](EngineStatus& s) {
    s.bytes_transferred = detail::saturating_add(s.bytes_transferred, n);
  });
}

void end_fetch(const Engine& engine, uint64_t fetch) {
  engine.fetches->write([&](FetchesUnderWay& f) {
    // An unknown or already ended id removes nothing, so a repeated call is harmless. If fetches 4
    // and 5 run and 4 ends, 5 moves to the front and status_snapshot shows it next.
    std::erase_if(f.list, [&](const auto& entry) { return entry.first == fetch; });
  });
}

uint64_t upload_chunk_size(const Engine& engine) { return engine.upload_chunk_size->copy(); }

void set_upload_chunk_size(const Engine& engine, uint64_t bytes) {
  engine.upload_chunk_size->set(bytes);
}

}  // namespace ovra_sync::engine
