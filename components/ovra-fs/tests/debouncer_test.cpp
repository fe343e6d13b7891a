// clang-format off
#include "ovra_core/log.h"  // before <filesystem>, see watcher.cpp
#include "ovra_fs/debouncer.h"
// clang-format on

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "temp_dir.h"

namespace ovra_fs::watcher {

// Readable failures: "modify/name/both [/a, /b]".
void PrintTo(const DebouncedEvent& e, std::ostream* os) {
  static constexpr const char* kKinds[] = {"any", "access", "create", "modify", "remove", "other"};
  static constexpr const char* kModify[] = {"any", "data", "metadata", "name", "other"};
  static constexpr const char* kRename[] = {"any", "to", "from", "both", "other"};
  *os << kKinds[static_cast<int>(e.kind)];
  if (e.kind == EventKind::kModify) {
    *os << "/" << kModify[static_cast<int>(e.modify)];
    if (e.modify == ModifyKind::kName) *os << "/" << kRename[static_cast<int>(e.rename)];
  }
  *os << " [";
  for (size_t i = 0; i < e.paths.size(); ++i) *os << (i ? ", " : "") << e.paths[i].string();
  *os << "]";
  if (e.hidden) *os << " hidden";
}

namespace {

using namespace std::chrono_literals;
using ovra_fs::testing::TempDir;
using ovra_fs::testing::write_file;
namespace fs = std::filesystem;

constexpr auto kGenerous = 5s;  // how long a test waits for something that should come soon
// Long enough that a burst of a few file operations always falls within one debounce period,
// even on a loaded machine.
constexpr auto kBurstDebounce = 800ms;

// Collects what the watcher delivers and lets the test wait for a condition on it.
class Collector {
 public:
  DebouncedWatcher::Handler handler() {
    return [this](const Batch& batch) {
      std::lock_guard lock(mu_);
      if (const auto* events = std::get_if<std::vector<DebouncedEvent>>(&batch)) {
        events_.insert(events_.end(), events->begin(), events->end());
      } else {
        const auto& errors = std::get<std::vector<WatchError>>(batch);
        errors_.insert(errors_.end(), errors.begin(), errors.end());
      }
      ++batches_;
      cv_.notify_all();
    };
  }

  // Waits until some delivered event satisfies `pred`.
  bool wait_for_event(const std::function<bool(const DebouncedEvent&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGenerous,
                        [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }
  bool wait_for_create(const fs::path& p) {
    return wait_for_event([&](const DebouncedEvent& e) {
      return e.kind == EventKind::kCreate && e.paths == std::vector{p};
    });
  }
  bool wait_for_error() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGenerous, [&] { return !errors_.empty(); });
  }

  // Delivered events that name `p`.
  std::vector<DebouncedEvent> events_on(const fs::path& p) const {
    std::lock_guard lock(mu_);
    std::vector<DebouncedEvent> out;
    for (const auto& e : events_) {
      if (std::find(e.paths.begin(), e.paths.end(), p) != e.paths.end()) out.push_back(e);
    }
    return out;
  }
  std::vector<DebouncedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<WatchError> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DebouncedEvent> events_;
  std::vector<WatchError> errors_;
  int batches_ = 0;
};

class DebouncerTest : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds debounce = 50ms, DebouncedWatcher::OwnArrival own = {},
             DebouncedWatcher::OwnOperation own_operation = {}) {
    auto w = DebouncedWatcher::create(debounce, 10ms, collector_.handler(), std::move(own),
                                      std::move(own_operation));
    ASSERT_TRUE(w) << w.error().full_message();
    watcher_ = std::move(*w);
    auto r = watcher_->watch(root_.path());
    ASSERT_TRUE(r) << r.error().full_message();
  }

  // Creates a marker file and waits for it: events made before it have been delivered by then,
  // because they went quiet earlier and batches are delivered in order.
  void settle() {
    fs::path marker = root_ / ("marker-" + std::to_string(markers_++));
    write_file(marker, "");
    ASSERT_TRUE(collector_.wait_for_create(marker)) << marker;
  }

  TempDir root_;
  Collector collector_;
  std::unique_ptr<DebouncedWatcher> watcher_;
  int markers_ = 0;
};

TEST_F(DebouncerTest, RepeatedWritesToANewFileArriveAsOneCreate) {
  start(300ms);
  fs::path f = root_ / "a.txt";
  for (int i = 0; i < 20; ++i) write_file(f, std::string(static_cast<size_t>(i), 'x'));
  ::chmod(f.c_str(), 0600);
  settle();
  EXPECT_EQ(collector_.events_on(f), (std::vector{DebouncedEvent::create(f)}));
}

TEST_F(DebouncerTest, WritesToAnExistingFileCoalescePerKind) {
  fs::path f = root_ / "a.txt";
  write_file(f, "before");
  start(300ms);
  for (int i = 0; i < 20; ++i) write_file(f, std::string(static_cast<size_t>(i + 1), 'y'));
  settle();
  auto events = collector_.events_on(f);
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e.kind, EventKind::kModify);
    EXPECT_EQ(e.modify, ModifyKind::kData);
  }
  // Only a pause longer than the debounce time could split the burst.
  EXPECT_LE(events.size(), 3u);
}

TEST_F(DebouncerTest, CreatedAndRemovedWithinTheDebounceTimeIsNothing) {
  start(300ms);
  fs::path f = root_ / "tmp.txt";
  write_file(f, "x");
  fs::remove(f);
  settle();
  EXPECT_TRUE(collector_.events_on(f).empty());
}

// A file the program made (a placeholder) that someone removes or renames within the debounce
// time did not come and go: its removal or rename is what happened to it. Other files keep the
// rules above.
TEST_F(DebouncerTest, TheProgramsOwnNewFileRemovedOrRenamedAtOnceIsReported) {
  start(kBurstDebounce,
        [](const fs::path& p) { return p.filename().string().starts_with("placed"); });
  struct Case {
    std::string name;
    bool edit = false;
    bool rename = false;
  };
  const std::vector<Case> cases = {
      {"placed-removed.txt"},
      {"placed-edited-removed.txt", true},
      {"placed-renamed.txt", false, true},
      {"other-removed.txt"},
      {"other-renamed.txt", false, true},
  };
  for (const auto& c : cases) {
    const fs::path f = root_ / c.name;
    write_file(f, "x");
    if (c.edit) write_file(f, "edited");
    if (c.rename) {
      fs::rename(f, root_ / ("moved-" + c.name));
    } else {
      fs::remove(f);
    }
  }
  settle();
  for (const auto& c : cases) {
    const fs::path f = root_ / c.name;
    const fs::path to = root_ / ("moved-" + c.name);
    std::vector<DebouncedEvent> want;
    if (c.name.starts_with("placed")) {
      want = {c.rename ? DebouncedEvent::renamed(RenameMode::kBoth, {f, to})
                       : DebouncedEvent::remove(f)};
    } else if (c.rename) {
      want = {DebouncedEvent::create(to)};
    }
    EXPECT_EQ(collector_.events_on(c.rename ? to : f), want) << c.name;
    if (c.rename) {
      EXPECT_EQ(collector_.events_on(f).size(), c.name.starts_with("placed") ? 1u : 0u) << c.name;
    }
  }
}

// The same for a folder the program made: renamed by someone at once, it is renamed, not a new
// folder under the new name (the old one would stay on the server). Another folder appears.
TEST_F(DebouncerTest, TheProgramsOwnNewFolderRenamedAtOnceIsARename) {
  start(kBurstDebounce,
        [](const fs::path& p) { return p.filename().string().starts_with("placed"); });
  const std::vector<std::string> names = {"placed-dir", "other-dir"};
  for (const auto& name : names) {
    fs::create_directory(root_ / name);
    fs::rename(root_ / name, root_ / ("moved-" + name));
  }
  settle();
  for (const auto& name : names) {
    const fs::path from = root_ / name;
    const fs::path to = root_ / ("moved-" + name);
    const bool placed = name.starts_with("placed");
    const std::vector<DebouncedEvent> want = {
        placed ? DebouncedEvent::renamed(RenameMode::kBoth, {from, to})
               : DebouncedEvent::create(to)};
    EXPECT_EQ(collector_.events_on(to), want) << name;
    EXPECT_EQ(collector_.events_on(from).size(), placed ? 1u : 0u) << name;
  }
}

TEST_F(DebouncerTest, RemovalOfAnExistingFile) {
  fs::path f = root_ / "old.txt";
  write_file(f, "x");
  start();
  fs::remove(f);
  settle();
  EXPECT_EQ(collector_.events_on(f), (std::vector{DebouncedEvent::remove(f)}));
}

TEST_F(DebouncerTest, RenameInsideTheTreeArrivesAsOnePairedEvent) {
  fs::path a = root_ / "a.txt";
  fs::path b = root_ / "b.txt";
  write_file(a, "x");
  start();
  fs::rename(a, b);
  settle();
  EXPECT_EQ(collector_.events_on(b),
            (std::vector{DebouncedEvent::renamed(RenameMode::kBoth, {a, b})}));
  EXPECT_EQ(collector_.events_on(a).size(), 1u);
}

TEST_F(DebouncerTest, HalvesOfRenamesAcrossTheRootArriveAlone) {
  TempDir outside;
  fs::path in = root_ / "in.txt";
  fs::path out_src = outside / "src.txt";
  fs::path leaving = root_ / "leaving.txt";
  write_file(out_src, "x");
  write_file(leaving, "y");
  start();
  fs::rename(out_src, in);
  fs::rename(leaving, outside / "left.txt");
  settle();
  EXPECT_EQ(collector_.events_on(in),
            (std::vector{DebouncedEvent::renamed(RenameMode::kTo, {in})}));
  EXPECT_EQ(collector_.events_on(leaving),
            (std::vector{DebouncedEvent::renamed(RenameMode::kFrom, {leaving})}));
}

TEST_F(DebouncerTest, NewDirectoriesAreWatchedAndTheirEarlyContentsReported) {
  start();
  // Made faster than the watcher can add its watches: the contents must still be reported.
  fs::create_directories(root_ / "d/e/f");
  write_file(root_ / "d/early.txt", "x");
  write_file(root_ / "d/e/f/deep.txt", "x");
  settle();
  for (const char* rel : {"d", "d/e", "d/e/f", "d/early.txt", "d/e/f/deep.txt"}) {
    auto events = collector_.events_on(root_ / rel);
    ASSERT_FALSE(events.empty()) << rel;
    EXPECT_EQ(events.front().kind, EventKind::kCreate) << rel;
  }
  // Created after the watch: seen through the new directory's own watch.
  fs::path late = root_ / "d/e/f/late.txt";
  write_file(late, "x");
  EXPECT_TRUE(collector_.wait_for_create(late));
}

TEST_F(DebouncerTest, ExistingSubdirectoriesAreWatchedFromTheStart) {
  fs::create_directories(root_ / "x/y");
  start();
  fs::path f = root_ / "x/y/new.txt";
  write_file(f, "x");
  EXPECT_TRUE(collector_.wait_for_create(f));
}

TEST_F(DebouncerTest, MovedDirectoryKeepsBeingWatchedUnderItsNewName) {
  fs::create_directories(root_ / "old/sub");
  start();
  fs::rename(root_ / "old", root_ / "new");
  settle();
  EXPECT_EQ(
      collector_.events_on(root_ / "new"),
      (std::vector{DebouncedEvent::renamed(RenameMode::kBoth, {root_ / "old", root_ / "new"})}));
  fs::path f = root_ / "new/sub/file.txt";
  write_file(f, "x");
  EXPECT_TRUE(collector_.wait_for_create(f));
  EXPECT_TRUE(collector_.events_on(root_ / "old/sub/file.txt").empty());
}

TEST_F(DebouncerTest, DirectoryMovedOutIsNoLongerReported) {
  TempDir outside;
  fs::create_directories(root_ / "gone");
  start();
  fs::rename(root_ / "gone", outside / "gone");
  settle();
  EXPECT_EQ(collector_.events_on(root_ / "gone"),
            (std::vector{DebouncedEvent::renamed(RenameMode::kFrom, {root_ / "gone"})}));
  write_file(outside / "gone/after.txt", "x");
  settle();
  EXPECT_TRUE(collector_.events_on(root_ / "gone/after.txt").empty());
}

TEST_F(DebouncerTest, EventsArriveInTheOrderTheyHappened) {
  start();
  for (int i = 0; i < 5; ++i) write_file(root_ / ("f" + std::to_string(i)), "x");
  settle();
  std::vector<fs::path> order;  // first appearance of each path
  for (const auto& e : collector_.events()) {
    if (std::find(order.begin(), order.end(), e.paths.front()) == order.end()) {
      order.push_back(e.paths.front());
    }
  }
  std::vector<fs::path> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(root_ / ("f" + std::to_string(i)));
  expected.push_back(root_ / "marker-0");
  EXPECT_EQ(order, expected);
}

TEST_F(DebouncerTest, AlternatingChangesOfAnExistingFileCoalescePerKind) {
  fs::path f = root_ / "a.txt";
  write_file(f, "before");
  start(kBurstDebounce);
  for (int i = 0; i < 5; ++i) {
    write_file(f, std::string(static_cast<size_t>(i + 1), 'y'));
    ::chmod(f.c_str(), i % 2 ? 0600 : 0644);
  }
  settle();
  auto events = collector_.events_on(f);
  EXPECT_EQ(events, (std::vector{DebouncedEvent::modified(ModifyKind::kData, f),
                                 DebouncedEvent::modified(ModifyKind::kMetadata, f)}));
}

// Changes made just before a rename must name the new path: the engine renames first and then
// uploads what changed, which it could not do for a path that no longer exists.
TEST_F(DebouncerTest, ChangesBeforeARenameFollowTheFile) {
  fs::path a = root_ / "a.txt";
  fs::path b = root_ / "b.txt";
  write_file(a, "x");
  start(kBurstDebounce);
  write_file(a, "edited");
  fs::rename(a, b);
  settle();
  EXPECT_EQ(collector_.events_on(a),
            (std::vector{DebouncedEvent::renamed(RenameMode::kBoth, {a, b})}));
  EXPECT_EQ(collector_.events_on(b),
            (std::vector{DebouncedEvent::renamed(RenameMode::kBoth, {a, b}),
                         DebouncedEvent::modified(ModifyKind::kData, b)}));
}

TEST_F(DebouncerTest, FileCreatedThenRenamedAppearsUnderItsNewName) {
  // What an editor's safe save looks like: a temporary file written, then renamed into place.
  fs::path tmp = root_ / ".doc.txt.tmp";
  fs::path doc = root_ / "doc.txt";
  start(kBurstDebounce);
  write_file(tmp, "content");
  fs::rename(tmp, doc);
  settle();
  EXPECT_TRUE(collector_.events_on(tmp).empty());
  EXPECT_EQ(collector_.events_on(doc), (std::vector{DebouncedEvent::create(doc)}));
}

TEST_F(DebouncerTest, RenamesInARowMergeIntoOne) {
  fs::path a = root_ / "a.txt";
  fs::path b = root_ / "b.txt";
  fs::path c = root_ / "c.txt";
  fs::path d = root_ / "d.txt";
  write_file(a, "x");
  write_file(d, "y");
  start(kBurstDebounce);
  fs::rename(a, b);
  fs::rename(b, c);
  fs::rename(d, b);  // a new file takes the freed name
  fs::rename(b, d);  // and goes back: nothing happened to it
  settle();
  EXPECT_EQ(collector_.events_on(c),
            (std::vector{DebouncedEvent::renamed(RenameMode::kBoth, {a, c})}));
  EXPECT_TRUE(collector_.events_on(b).empty());
  EXPECT_TRUE(collector_.events_on(d).empty());
}

// The program's own operations (hidden as they happen) never merge with another program's: a
// user's rename of a file the program has just renamed is a rename of its own, and so are a
// removal after it and a change of a file the program has just made. Own operations in a row
// still merge.
TEST_F(DebouncerTest, TheProgramsOwnOperationsNeverMergeWithAnotherPrograms) {
  // Here the program's operations are the creation of an "own-" file and a rename away from one.
  start(kBurstDebounce, {}, [](const DebouncedEvent& e) {
    const bool own_name = e.paths.front().filename().string().starts_with("own-");
    return own_name && (e.kind == EventKind::kCreate || e.rename == RenameMode::kBoth);
  });
  const auto p = [&](const char* name) { return root_ / name; };
  const auto hidden = [](DebouncedEvent e) {
    e.hidden = true;
    return e;
  };
  const auto rename = [](const fs::path& from, const fs::path& to) {
    return DebouncedEvent::renamed(RenameMode::kBoth, {from, to});
  };
  for (const char* name : {"own-a", "own-b", "own-c", "own-d", "own-e"}) write_file(p(name), "x");
  settle();
  const size_t before = collector_.events().size();

  fs::rename(p("own-a"), p("a2"));  // the program's
  fs::rename(p("a2"), p("a3"));     // another program's
  fs::rename(p("own-b"), p("b2"));
  fs::remove(p("b2"));
  fs::rename(p("own-c"), p("c2"));
  fs::rename(p("c2"), p("c3"));
  fs::remove(p("c3"));
  fs::rename(p("own-d"), p("d2"));
  fs::rename(p("d2"), p("own-d"));  // back where the program took it from
  fs::rename(p("own-e"), p("own-e2"));
  fs::rename(p("own-e2"), p("e3"));  // the program's twice
  const int fd = ::open(p("own-f").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  write_file(p("own-f"), "another program's");
  settle();

  const std::vector<std::pair<fs::path, std::vector<DebouncedEvent>>> want = {
      {p("a3"), {hidden(rename(p("own-a"), p("a2"))), rename(p("a2"), p("a3"))}},
      {p("b2"), {hidden(rename(p("own-b"), p("b2"))), DebouncedEvent::remove(p("b2"))}},
      {p("c3"),
       {hidden(rename(p("own-c"), p("c2"))), rename(p("c2"), p("c3")),
        DebouncedEvent::remove(p("c3"))}},
      {p("d2"), {hidden(rename(p("own-d"), p("d2"))), rename(p("d2"), p("own-d"))}},
      {p("e3"), {hidden(rename(p("own-e"), p("e3")))}},
      {p("own-f"),
       {hidden(DebouncedEvent::create(p("own-f"))),
        DebouncedEvent::modified(ModifyKind::kData, p("own-f"))}},
  };
  const auto events = collector_.events();
  const std::vector<DebouncedEvent> got(events.begin() + static_cast<std::ptrdiff_t>(before),
                                        events.end());
  for (const auto& [path, expected] : want) {
    std::vector<DebouncedEvent> on;
    for (const auto& e : got) {
      if (std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end() ||
          (!expected.empty() && std::find(e.paths.begin(), e.paths.end(),
                                          expected.front().paths.front()) != e.paths.end())) {
        on.push_back(e);
      }
    }
    EXPECT_EQ(on, expected) << path;
  }
}

TEST_F(DebouncerTest, PendingChangesInsideARenamedDirectoryFollowIt) {
  fs::create_directories(root_ / "old");
  write_file(root_ / "old/f.txt", "x");
  start(kBurstDebounce);
  write_file(root_ / "old/f.txt", "edited");
  write_file(root_ / "old/new.txt", "x");
  fs::rename(root_ / "old", root_ / "moved");
  settle();
  for (const char* rel : {"old/f.txt", "old/new.txt"}) {
    EXPECT_TRUE(collector_.events_on(root_ / rel).empty()) << rel;
  }
  const fs::path f = root_ / "moved/f.txt";
  const fs::path added = root_ / "moved/new.txt";
  const DebouncedEvent rename =
      DebouncedEvent::renamed(RenameMode::kBoth, {root_ / "old", root_ / "moved"});
  EXPECT_EQ(collector_.events_on(f), (std::vector{DebouncedEvent::modified(ModifyKind::kData, f)}));
  EXPECT_EQ(collector_.events_on(added), (std::vector{DebouncedEvent::create(added)}));
  // The directory's rename comes first, so the engine knows the new paths when they arrive.
  auto events = collector_.events();
  auto at = [&](const DebouncedEvent& e) { return std::find(events.begin(), events.end(), e); };
  ASSERT_NE(at(rename), events.end());
  EXPECT_LT(at(rename), at(DebouncedEvent::modified(ModifyKind::kData, f)));
  EXPECT_LT(at(rename), at(DebouncedEvent::create(added)));
}

TEST_F(DebouncerTest, DirectoryCreatedFilledAndRenamedAppearsOnlyUnderItsNewName) {
  start(kBurstDebounce);
  fs::create_directories(root_ / "tmpdir/sub");
  write_file(root_ / "tmpdir/sub/x.txt", "x");
  fs::rename(root_ / "tmpdir", root_ / "final");
  settle();
  for (const auto& e : collector_.events()) {
    for (const auto& p : e.paths) {
      EXPECT_EQ(p.string().find("tmpdir"), std::string::npos) << p;
    }
  }
  for (const char* rel : {"final", "final/sub", "final/sub/x.txt"}) {
    EXPECT_EQ(collector_.events_on(root_ / rel), (std::vector{DebouncedEvent::create(root_ / rel)}))
        << rel;
  }
  // Still watched under the new name.
  fs::path late = root_ / "final/sub/late.txt";
  write_file(late, "x");
  EXPECT_TRUE(collector_.wait_for_create(late));
}

TEST_F(DebouncerTest, FileMovedInAndRemovedAgainIsNothing) {
  TempDir outside;
  write_file(outside / "visitor.txt", "x");
  start(kBurstDebounce);
  fs::rename(outside / "visitor.txt", root_ / "visitor.txt");
  fs::remove(root_ / "visitor.txt");
  settle();
  EXPECT_TRUE(collector_.events_on(root_ / "visitor.txt").empty());
}

TEST_F(DebouncerTest, RemovedRootIsReported) {
  start();
  fs::remove(root_.path());
  EXPECT_TRUE(collector_.wait_for_event(
      [&](const DebouncedEvent& e) { return e == DebouncedEvent::remove(root_.path()); }));
}

// Runs `body` in a scratch folder without root's right to read any directory: in a child process
// under an ordinary user, who owns the folder, when the test runs as root. True when `body`
// returned true.
bool run_unprivileged(const std::function<bool(const fs::path& dir)>& body) {
  TempDir scratch;
  if (::geteuid() != 0) return body(scratch.path());
  constexpr uid_t kNobody = 65534;
  if (::chown(scratch.path().c_str(), kNobody, kNobody) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) _exit(2);
    _exit(body(scratch.path()) ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Found by `watch` itself while nothing happens in the tree: still delivered.
TEST(DebouncedWatcherTest, SubdirectoryUnwatchableFromTheStartIsReportedWhileTheTreeIsQuiet) {
  EXPECT_TRUE(run_unprivileged([](const fs::path& dir) {
    const fs::path root = dir / "tree";
    const fs::path locked = root / "locked";
    fs::create_directories(locked);
    if (::chmod(locked.c_str(), 0300) != 0) return false;
    Collector collector;
    bool reported = false;
    {
      auto w = DebouncedWatcher::create(50ms, 10ms, collector.handler());
      if (w && (*w)->watch(root) && collector.wait_for_error()) {
        auto errors = collector.errors();
        reported = errors.size() == 1 && errors[0].paths == std::vector{locked} &&
                   collector.events().empty();
      }
    }
    ::chmod(locked.c_str(), 0700);
    return reported;
  }));
}

// Moved into the tree already locked, so the watcher can never watch it.
TEST(DebouncedWatcherTest, UnwatchableSubdirectoryMovedInIsAnErrorBatch) {
  EXPECT_TRUE(run_unprivileged([](const fs::path& dir) {
    const fs::path root = dir / "tree";
    const fs::path outside = dir / "outside" / "locked";
    fs::create_directories(root);
    fs::create_directories(outside);
    if (::chmod(outside.c_str(), 0300) != 0) return false;  // moving it needs write access
    Collector collector;
    bool reported = false;
    {
      auto w = DebouncedWatcher::create(50ms, 10ms, collector.handler());
      if (w && (*w)->watch(root)) {
        fs::rename(outside, root / "locked");
        if (collector.wait_for_error()) {
          auto errors = collector.errors();
          reported = errors[0].paths == std::vector{root / "locked"};
        }
      }
    }
    ::chmod((root / "locked").c_str(), 0700);
    return reported;
  }));
}

TEST(DebouncedWatcherTest, LostKernelQueueIsAnErrorBatch) {
  int max_queued = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  if (max_queued <= 0 || max_queued > 200000) GTEST_SKIP() << "queue limit " << max_queued;

  TempDir root;
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  bool release = false;
  std::vector<WatchError> errors;
  auto w = DebouncedWatcher::create(10ms, 10ms, [&](const Batch& batch) {
    std::unique_lock lock(mu);
    if (const auto* e = std::get_if<std::vector<WatchError>>(&batch)) {
      errors.insert(errors.end(), e->begin(), e->end());
    }
    // The first batch holds the watcher's thread, so the kernel queue fills up meanwhile.
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_TRUE(w);
  // Never leave the watcher's thread blocked when the test ends early.
  struct Releaser {
    std::function<void()> fn;
    ~Releaser() { fn(); }
  } releaser{[&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }};
  ASSERT_TRUE((*w)->watch(root.path()));
  write_file(root / "first", "x");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kGenerous, [&] { return blocked; }));
  }
  // Alternate between two files so the kernel cannot merge consecutive identical events.
  ovra_core::UniqueFd a(::open((root / "a").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ovra_core::UniqueFd b(::open((root / "b").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  for (int i = 0; i < max_queued + 100; ++i) {
    ASSERT_EQ(::write(i % 2 ? a.get() : b.get(), "x", 1), 1);
  }
  std::unique_lock lock(mu);
  release = true;
  cv.notify_all();
  ASSERT_TRUE(cv.wait_for(lock, kGenerous, [&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0].message, "event queue overflow: events were lost");
}

TEST(DebouncedWatcherTest, MissingRootFailsToWatch) {
  auto w = DebouncedWatcher::create(50ms, 10ms, [](const Batch&) {});
  ASSERT_TRUE(w);
  auto r = (*w)->watch("/no/such/ovra/root");
  ASSERT_FALSE(r);
  const std::error_code* ec = r.error().find<std::error_code>();
  ASSERT_NE(ec, nullptr);
  EXPECT_EQ(*ec, std::errc::no_such_file_or_directory);
}

TEST(DebouncedWatcherTest, StopsCleanlyWithEventsPending) {
  TempDir root;
  std::atomic<int> calls = 0;
  {
    auto w = DebouncedWatcher::create(10s, 10ms, [&](const Batch&) { ++calls; });
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->watch(root.path()));
    for (int i = 0; i < 50; ++i) write_file(root / ("f" + std::to_string(i)), "x");
  }
  EXPECT_EQ(calls.load(), 0);  // the debounce time never passed; nothing after destruction
}

// Finishing hands over at once what the debounce still holds back, a removal included, on the
// caller's thread; nothing comes after it.
TEST(DebouncedWatcherTest, FinishDeliversWhatIsHeldBackAndNothingAfter) {
  TempDir root;
  write_file(root / "old.txt", "x");
  Collector collector;
  auto w = DebouncedWatcher::create(10min, 10ms, collector.handler());
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch(root.path()));
  fs::remove(root / "old.txt");
  write_file(root / "new.txt", "y");
  fs::rename(root / "new.txt", root / "renamed.txt");

  (*w)->finish();
  EXPECT_EQ(collector.events(), (std::vector<DebouncedEvent>{
                                    DebouncedEvent::remove(root / "old.txt"),
                                    DebouncedEvent::create(root / "renamed.txt"),
                                }));
  write_file(root / "late.txt", "z");
  std::this_thread::sleep_for(50ms);
  (*w)->finish();
  EXPECT_EQ(collector.events().size(), 2u) << "delivered after the finish";
}

TEST(DebouncedWatcherTest, FeedsTheFilterAndTheEngineChannel) {
  TempDir root;
  auto [tx, rx] = ovra_core::make_channel<LocalEvent>();
  auto ignore = std::make_shared<IgnoreSet>();
  auto w = DebouncedWatcher::create(50ms, 10ms, EventHandler{std::move(tx), ignore});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch(root.path()));

  ignore_path(*ignore, root / "engine-wrote.txt", 60);
  write_file(root / "engine-wrote.txt", "x");
  write_file(root / ".ovra.part.01HZX4K9Q7R2M8V3T6W5Y1ABCD.v1", "partial");
  write_file(root / "user.txt", "x");

  // Events arrive in the order they happened, so the first one through is the user's file.
  auto ev = rx.recv_until(std::chrono::steady_clock::now() + kGenerous);
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, LocalEvent{LocalEvent::Created{root / "user.txt"}});
}

}  // namespace
}  // namespace ovra_fs::watcher
