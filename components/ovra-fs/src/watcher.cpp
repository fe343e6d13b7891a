// clang-format off
// log.h goes before any header that brings in <filesystem>: its unqualified quoted() calls would
// otherwise also find std::quoted by argument-dependent lookup.
#include "ovra_core/log.h"
#include "ovra_fs/watcher.h"
// clang-format on

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

#include "ovra_fs/resume.h"

namespace ovra_fs::watcher {
namespace {

constexpr ovra_core::log::Logger kLog("ovra_fs::watcher");

// Named in the log, so a change can be followed from the watcher to the engine.
void log_reported(const LocalEvent& event) {
  // Renamed is told apart first because it holds from and to, while the other alternatives share a
  // path field. The last label is a fallback: an alternative that is neither Removed nor Created
  // is logged as "modified".
  std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, LocalEvent::Renamed>) {
          kLog.debug("local change reported",
                     {{"kind", "renamed"}, {"from", e.from.string()}, {"to", e.to.string()}});
        } else {
          const char* kind = std::is_same_v<E, LocalEvent::Removed>   ? "removed"
                             : std::is_same_v<E, LocalEvent::Created> ? "created"
                                                                      : "modified";
          kLog.debug("local change reported", {{"kind", kind}, {"path", e.path.string()}});
        }
      },
      event.value);
}

void send(EventHandler& handler, LocalEvent event) {
  // The removal is stamped before logging and sending, because the event is moved into the channel
  // afterwards. Without a clock, seen_at keeps the value the event came with.
  if (auto* removed = std::get_if<LocalEvent::Removed>(&event.value); removed && handler.clock) {
    removed->seen_at = handler.clock();
  }
  log_reported(event);
  // A closed channel means the sync loop has ended; the event is simply dropped.
  (void)handler.tx.send(std::move(event));
}

}  // namespace

DebouncedEvent DebouncedEvent::create(std::filesystem::path p) {
  return {.kind = EventKind::kCreate, .paths = {std::move(p)}};
}

DebouncedEvent DebouncedEvent::remove(std::filesystem::path p) {
  return {.kind = EventKind::kRemove, .paths = {std::move(p)}};
}

DebouncedEvent DebouncedEvent::modified(ModifyKind kind, std::filesystem::path p) {
  return {.kind = EventKind::kModify, .modify = kind, .paths = {std::move(p)}};
}

// A rename is a kModify event whose modify field is kName. The filter tests both fields before it
// looks at the rename mode, so both must be set here.
DebouncedEvent DebouncedEvent::renamed(RenameMode mode, std::vector<std::filesystem::path> paths) {
  return {.kind = EventKind::kModify,
          .modify = ModifyKind::kName,
          .rename = mode,
          .paths = std::move(paths)};
}

std::string WatchError::to_string() const {
  if (paths.empty()) return message;
  std::string out = message + " about [";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += ovra_core::log::quoted(paths[i].string());
  }
  out += "]";
  return out;
}

// ---- Ignore set ----

std::string path_key(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const bool absolute = text.starts_with('/');
  std::string key = absolute ? "/" : "";
  bool first = true;
  bool need_separator = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // The last component has no slash after it, so npos is clamped to the text's length. pos then
    // lands one past the end, which stops the loop.
    size_t end = std::min(text.find('/', pos), text.size());
    std::string_view part(text.data() + pos, end - pos);
    pos = end + 1;
    if (part.empty()) continue;
    const bool leading = first;
    first = false;
    if (part == "." && !(leading && !absolute)) continue;
    // Tracked apart from `first`, because a skipped part must not cause a separator: "/./a" has to
    // give "/a", not "//a".
    if (need_separator) key += '/';
    key += part;
    need_separator = true;
  }
  return key;
}

IgnoreSet::IgnoreSet(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Expects a key from path_key; the same key gives the same shard, so one mutex guards an entry.
// The caller locks the shard's mu itself before touching the entries.
IgnoreSet::Shard& IgnoreSet::shard_for(const std::string& key) {
  return shards_[std::hash<std::string>{}(key) % kShards];
}

IgnoreSet::TimePoint IgnoreSet::expiry_in(uint64_t seconds) const {
  const TimePoint now = clock_();
  // Saturate instead of overflowing the clock's representation on absurd durations.
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - now).count();
  // The comparison comes before the signed cast, so a huge value never reaches it. UINT64_MAX
  // seconds gives TimePoint::max(), an entry that in practice does not expire.
  return seconds >= static_cast<uint64_t>(room)
             ? TimePoint::max()
             : now + std::chrono::seconds(static_cast<int64_t>(seconds));
}

// Replaces whatever entry the path had, even one that would have lasted longer, and clears its
// lifted and writes-only marks. With zero seconds the entry hides nothing, since the lookups need
// an expiry later than now.
void IgnoreSet::ignore(std::filesystem::path path, uint64_t seconds) {
  const TimePoint now = clock_();
  const TimePoint expiry = expiry_in(seconds);
  std::string key = path_key(path);
  Shard& shard = shard_for(key);
  std::unique_lock lock(shard.mu);
  shard.entries.insert_or_assign(std::move(key), Shard::Entry{expiry, false});
  drop_expired_if_grown(shard, now);
}

// Hides creations and modifications of the path but lets its removal through, which makes it
// weaker than ignore().
void IgnoreSet::ignore_writes(std::filesystem::path path, uint64_t seconds) {
  const TimePoint now = clock_();
  const TimePoint expiry = expiry_in(seconds);
  std::string key = path_key(path);
  Shard& shard = shard_for(key);
  std::unique_lock lock(shard.mu);
  auto it = shard.entries.find(key);
  // A live full entry stays, because replacing it would start showing removals it still hides. Its
  // time is not extended either: with 5 seconds left, a call asking for 60 leaves it at 5.
  // Expired, lifted or writes-only entries are replaced.
  if (it != shard.entries.end() && !it->second.writes_only && !it->second.lifted &&
      it->second.until > now) {
    return;
  }
  shard.entries.insert_or_assign(std::move(key), Shard::Entry{expiry, true});
  drop_expired_if_grown(shard, now);
}

// Hides the path as ignore() does and also remembers the file's fingerprint, so that a change made
// by someone else while it was hidden can be found later by take_changed_writes. A second call for
// the same path replaces the record, so the newest fingerprint counts.
void IgnoreSet::ignore_written(std::filesystem::path path, uint64_t seconds,
                               fsutil::FileFingerprint written) {
  const TimePoint now = clock_();
  const TimePoint expiry = expiry_in(seconds);
  std::string key = path_key(path);
  {
    // Released before the shard is locked. take_changed_writes holds written_mu_ while it locks a
    // shard, so code that needs both must take them in that order or risk a deadlock.
    std::lock_guard lock(written_mu_);
    written_.insert_or_assign(key, Written{path, expiry, written});
  }
  Shard& shard = shard_for(key);
  std::unique_lock lock(shard.mu);
  shard.entries.insert_or_assign(std::move(key), Shard::Entry{expiry, false});
  drop_expired_if_grown(shard, now);
}

// Tells how long to wait before calling take_changed_writes: nothing when no write is recorded,
// zero when one is already due. Zero does not promise a result, since that call may find the path
// still hidden and move its due time.
std::optional<std::chrono::nanoseconds> IgnoreSet::next_write_check() {
  const TimePoint now = clock_();
  std::lock_guard lock(written_mu_);
  std::optional<TimePoint> earliest;
  for (const auto& [key, w] : written_) {
    if (!earliest || w.due < *earliest) earliest = w.due;
  }
  if (!earliest) return std::nullopt;
  return *earliest <= now ? std::chrono::nanoseconds(0)
                          : std::chrono::duration_cast<std::chrono::nanoseconds>(*earliest - now);
}

// Counts writes-only entries as active but not lifted ones, so a lifted path is compared at its
// original due time. It takes the caller's `now` so that one pass judges all records by the same
// moment.
std::optional<IgnoreSet::TimePoint> IgnoreSet::active_until(const std::string& key, TimePoint now) {
  Shard& shard = shard_for(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.entries.find(key);
  if (it == shard.entries.end() || it->second.until <= now || it->second.lifted) {
    return std::nullopt;
  }
  return it->second.until;
}

// Hands out each due record once: it leaves written_ whether or not the file changed, and the
// changed paths are returned.
std::vector<std::filesystem::path> IgnoreSet::take_changed_writes() {
  const TimePoint now = clock_();
  std::vector<Written> due;
  {
    std::lock_guard lock(written_mu_);
    for (auto it = written_.begin(); it != written_.end();) {
      if (it->second.due > now) {
        ++it;
        continue;
      }
      // Another writer may have hidden the path for longer since: compare once that has passed.
      if (auto until = active_until(it->first, now)) {
        // For example, a write hidden from second 0 to 5 and hidden again at second 3 for 10 more
        // is postponed at second 5 and becomes due at 13.
        it->second.due = *until;
        ++it;
        continue;
      }
      due.push_back(std::move(it->second));
      it = written_.erase(it);
    }
  }
  std::vector<std::filesystem::path> changed;
  // The files are examined after written_mu_ is released, so slow disk access does not hold up
  // threads that record new writes.
  for (Written& w : due) {
    if (fsutil::fingerprint_changed(w.fingerprint, w.path)) changed.push_back(std::move(w.path));
  }
  return changed;
}

// Answers for creations and modifications; a writes-only entry counts here, so removals need
// is_removal_ignored. A miss also sweeps expired entries out of every shard.
bool IgnoreSet::is_ignored(const std::filesystem::path& path) {
  const TimePoint now = clock_();
  const std::string key = path_key(path);
  {
    Shard& shard = shard_for(key);
    // The inner scope must end before purge(), which locks this same shard exclusively and would
    // deadlock against a shared lock still held here.
    std::shared_lock lock(shard.mu);
    auto it = shard.entries.find(key);
    if (it != shard.entries.end() && it->second.until > now && !it->second.lifted) return true;
  }
  purge(now);
  return false;
}

// Marks the entry instead of erasing it: the path's events are visible again, while
// made_by_program keeps answering true until the expiry. A path without an entry is left alone.
void IgnoreSet::forget(const std::filesystem::path& path) {
  const std::string key = path_key(path);
  Shard& shard = shard_for(key);
  std::unique_lock lock(shard.mu);
  if (auto it = shard.entries.find(key); it != shard.entries.end()) it->second.lifted = true;
}

// Cancels the later fingerprint comparison; the entry that hides the path's events stays.
void IgnoreSet::drop_written(const std::filesystem::path& path) {
  std::lock_guard lock(written_mu_);
  written_.erase(path_key(path));
}

bool IgnoreSet::made_by_program(const std::filesystem::path& path) {
  const TimePoint now = clock_();
  const std::string key = path_key(path);
  Shard& shard = shard_for(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.entries.find(key);
  // Lifted and writes-only entries both count, because the question is who made the path, not
  // whether its events are hidden.
  return it != shard.entries.end() && it->second.until > now;
}

bool IgnoreSet::is_removal_ignored(const std::filesystem::path& path) {
  const TimePoint now = clock_();
  const std::string key = path_key(path);
  Shard& shard = shard_for(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.entries.find(key);
  return it != shard.entries.end() && it->second.until > now && !it->second.writes_only &&
         !it->second.lifted;
}

// Pure lookup for both kinds of change: a removal needs a full entry, anything else is hidden by a
// writes-only one too. Unlike is_ignored, a miss does not sweep the shards.
bool IgnoreSet::hides(const std::filesystem::path& path, bool removal) {
  const TimePoint now = clock_();
  const std::string key = path_key(path);
  Shard& shard = shard_for(key);
  std::shared_lock lock(shard.mu);
  auto it = shard.entries.find(key);
  return it != shard.entries.end() && it->second.until > now && !it->second.lifted &&
         !(removal && it->second.writes_only);
}

// Locks one shard at a time, so other shards stay usable during the sweep and may gain entries
// behind it.
void IgnoreSet::purge(TimePoint now) {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mu);
    drop_expired(shard, now);
  }
}

// The caller must hold the shard's mu exclusively.
void IgnoreSet::drop_expired(Shard& shard, TimePoint now) {
  const bool dropped = std::erase_if(shard.entries, [&](const auto& entry) {
                         return entry.second.until <= now;
                       }) > 0;
  // Set even when nothing was dropped; otherwise a shard full of live entries would be scanned
  // again on each insert. With 1000 survivors the next sweep comes at 2000 entries, or at
  // kFirstPurge if that is larger.
  shard.purge_at = std::max(kFirstPurge, 2 * shard.entries.size());
  if (!dropped) return;
  // The buckets stay at their largest otherwise.
  if (shard.entries.empty()) {
    // Swapping with a fresh map gives the buckets back, which erasing entries does not do.
    decltype(shard.entries)().swap(shard.entries);
  } else if (shard.entries.size() * 4 < shard.entries.bucket_count()) {
    // Reached when fewer than a quarter as many entries as buckets remain, such as 100 in 500.
    // rehash(0) shrinks to what the load factor allows.
    shard.entries.rehash(0);
  }
}

void IgnoreSet::drop_expired_if_grown(Shard& shard, TimePoint now) {
  if (shard.entries.size() >= shard.purge_at) drop_expired(shard, now);
}

void IgnoreSet::purge_expired() { purge(clock_()); }

// Includes expired and lifted entries not yet swept. The shards are counted one after another, so
// concurrent changes can make the sum approximate.
size_t IgnoreSet::size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    n += shard.entries.size();
  }
  return n;
}

void ignore_path(IgnoreSet& set, std::filesystem::path path, uint64_t seconds) {
  set.ignore(std::move(path), seconds);
}

bool is_ignored(IgnoreSet& set, const std::filesystem::path& path) { return set.is_ignored(path); }

bool hides_event(IgnoreSet& set, const DebouncedEvent& event) {
  // all_of is true for an empty list, so without this an event naming no path would count as
  // hidden.
  if (event.paths.empty()) return false;
  const bool is_name = event.kind == EventKind::kModify && event.modify == ModifyKind::kName;
  if (is_name && event.rename == RenameMode::kBoth && event.paths.size() == 2) {
    // Both sides are asked as removals, so a writes-only entry on either path does not hide the
    // rename. This matches the test in filter_event.
    return set.hides(event.paths[0], true) || set.hides(event.paths[1], true);
  }
  const bool removal =
      event.kind == EventKind::kRemove || (is_name && event.rename == RenameMode::kFrom);
  // One visible path is enough to keep the whole event; filter_event then sorts out its paths one
  // by one.
  return std::all_of(event.paths.begin(), event.paths.end(),
                     [&](const std::filesystem::path& p) { return set.hides(p, removal); });
}

// ---- Filter ----

bool is_partial_download(const std::filesystem::path& path) {
  return resume::is_partial_name(path.filename().native());
}

void EventHandler::operator()(const Batch& batch) { handle_debounced_events(*this, batch); }

void handle_debounced_events(EventHandler& handler, const Batch& batch) {
  if (const auto* errors = std::get_if<std::vector<WatchError>>(&batch)) {
    for (const WatchError& error : *errors) {
      kLog.warn("notify error", {{"error", error.to_string()}});
    }
    // Errors end here in the log; nothing about them is sent to the engine.
    return;
  }
  for (const DebouncedEvent& event : std::get<std::vector<DebouncedEvent>>(batch)) {
    filter_event(event, handler);
  }
}

// Takes paths off the front of the caller's span, so calling it again continues after the path it
// last returned. nullopt means the span is used up.
std::optional<std::filesystem::path> first_unignored_path(
    std::span<const std::filesystem::path>& remaining, IgnoreSet& set, bool removal) {
  while (!remaining.empty()) {
    const std::filesystem::path& path = remaining.front();
    // Advancing before the checks lets `continue` make progress. The reference stays valid because
    // it points into the event's vector, not into the span.
    remaining = remaining.subspan(1);
    if (is_partial_download(path)) {
      kLog.debug("ignored (partial download)", {{"path", path.string()}});
      continue;
    }
    if (removal ? set.is_removal_ignored(path) : set.is_ignored(path)) {
      kLog.debug("ignored (sync-engine write)", {{"path", path.string()}});
      continue;
    }
    return path;
  }
  return std::nullopt;
}

void filter_event(const DebouncedEvent& event, EventHandler& handler) {
  // handler.ignore is dereferenced unchecked, so it must be set before any event arrives.
  IgnoreSet& set = *handler.ignore;
  const bool is_name = event.kind == EventKind::kModify && event.modify == ModifyKind::kName;

  // The program's own operation: another program's change since, which may have lifted the
  // entries, does not make it anyone else's.
  if (event.hidden) {
    if (is_name && event.rename == RenameMode::kBoth && event.paths.size() == 2) {
      kLog.debug("ignored rename (sync-engine write)",
                 {{"from", event.paths[0].string()}, {"to", event.paths[1].string()}});
    } else {
      for (const auto& path : event.paths) {
        kLog.debug("ignored (sync-engine write)", {{"path", path.string()}});
      }
    }
    return;
  }

  if (is_name && event.rename == RenameMode::kBoth && event.paths.size() == 2) {
    const std::filesystem::path& from = event.paths[0];
    const std::filesystem::path& to = event.paths[1];
    // Moving a path away is removing it: an entry that hides only the program's writes of the
    // old path (a placeholder it made, a hydration) never hides a user's rename of it. Nor does
    // one of the new path: a read right after the rename hydrates the file there.
    if (set.is_removal_ignored(from) || set.is_removal_ignored(to)) {
      kLog.debug("ignored rename (sync-engine write)",
                 {{"from", from.string()}, {"to", to.string()}});
      return;
    }
    // A partial download file is never shown to the engine. Without it a rename is only the
    // other half: the download moved into place shows up as the target appearing.
    const bool from_partial = is_partial_download(from);
    const bool to_partial = is_partial_download(to);
    if (from_partial) kLog.debug("ignored (partial download)", {{"path", from.string()}});
    if (to_partial) kLog.debug("ignored (partial download)", {{"path", to.string()}});
    if (from_partial && to_partial) return;
    if (from_partial) return send(handler, {LocalEvent::Created{to}});
    if (to_partial) return send(handler, {LocalEvent::Removed{from}});
    return send(handler, {LocalEvent::Renamed{from, to}});
  }

  enum class Variant { kNone, kCreated, kModified, kRemoved };
  Variant variant = Variant::kNone;
  switch (event.kind) {
    case EventKind::kCreate:
      variant = Variant::kCreated;
      break;
    case EventKind::kModify:
      if (!is_name) {
        variant = Variant::kModified;
      } else if (event.rename == RenameMode::kTo) {
        variant = Variant::kCreated;
      } else if (event.rename == RenameMode::kFrom) {
        variant = Variant::kRemoved;
      } else {
        // Covers a rename of unknown direction and a kBoth event without exactly two paths: each
        // path is reported as modified.
        variant = Variant::kModified;
      }
      break;
    case EventKind::kRemove:
      variant = Variant::kRemoved;
      break;
    case EventKind::kAccess:
    case EventKind::kAny:
    case EventKind::kOther:
      // The variant stays kNone: the paths still pass through the filter and its log lines, but
      // nothing is sent.
      break;
  }

  std::vector<std::filesystem::path> kept;
  std::span<const std::filesystem::path> remaining(event.paths);
  // The variant picks the ignore rule, so the old half of a rename is judged as a removal and gets
  // past a writes-only entry.
  while (auto path = first_unignored_path(remaining, set, variant == Variant::kRemoved)) {
    kept.push_back(std::move(*path));
  }

  for (std::filesystem::path& path : kept) {
    switch (variant) {
      case Variant::kCreated:
        send(handler, {LocalEvent::Created{std::move(path)}});
        break;
      case Variant::kModified:
        send(handler, {LocalEvent::Modified{std::move(path)}});
        break;
      case Variant::kRemoved:
        send(handler, {LocalEvent::Removed{std::move(path)}});
        break;
      case Variant::kNone:
        break;
    }
  }
}

}  // namespace ovra_fs::watcher
