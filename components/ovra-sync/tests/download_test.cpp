#include "ovra_sync/download.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "ovra_api/chunked.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_fs/resume.h"
#include "ovra_fs/watcher.h"
#include "ovra_state/store.h"
#include "ovra_sync/internal/local_events.h"
#include "ovra_sync/internal/local_scan.h"
#include "ovra_sync/jobs.h"
#include "transfer_fixture.h"

namespace ovra_sync::engine {
namespace {

using ovra_fake::Fault;
using ovra_fake::FaultRule;
using ovra_state::JobKind;

constexpr const char* kDownloadRoute = "api/v2/files/items/*/download";

class DownloadTest : public testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    folder_ = svc_.create_folder("Docs");
    // The folder's files lie directly in the sync root.
    ASSERT_TRUE(
        ovra_state::store::upsert_folder(store(), {folder_, "Docs", std::nullopt, root_.string()}));
  }

  std::filesystem::path partial_of(const std::filesystem::path& target, const std::string& ulid,
                                   int64_t version) {
    auto p = ovra_fs::resume::partial_path(target, ulid, version);
    EXPECT_TRUE(p);
    return p ? *p : std::filesystem::path();
  }

  std::vector<ovra_fake::RecordedRequest> downloads() {
    return svc_.requests("GET", kDownloadRoute);
  }

  void cut_next_download_after(size_t bytes) {
    Fault f;
    f.cut_body_after = bytes;
    svc_.inject(FaultRule{"GET", kDownloadRoute, 1, f});
  }

  std::string folder_;
};

TEST_F(DownloadTest, FreshDownloadLandsInTheSyncRootWithItsRow) {
  const std::string content = pattern(300'000);
  const std::string ulid = svc_.create_item(folder_, "report.bin", content);

  ASSERT_TRUE(download_item(engine(), ulid));

  const auto target = root_ / "report.bin";
  EXPECT_EQ(read_file(target), content);
  EXPECT_FALSE(std::filesystem::exists(partial_of(target, ulid, 1)));
  auto row = item_row(ulid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->local_path, target.string());
  EXPECT_EQ(row->name, "report.bin");
  EXPECT_EQ(row->folder_ulid, folder_);
  EXPECT_EQ(row->version_number, 1);
  EXPECT_EQ(row->size, 300'000);
  EXPECT_EQ(row->sha256, ovra_api::chunked::sha256_hex(content));
  EXPECT_EQ(row->updated_at, clock_.now());

  auto status = engine::status_snapshot(engine());
  EXPECT_EQ(status.bytes_transferred, 300'000);
  ASSERT_TRUE(status.current_transfer);
  EXPECT_EQ(*status.current_transfer, (CurrentTransfer{"report.bin", "down", 300'000, 300'000}));
  EXPECT_TRUE(ovra_fs::watcher::is_ignored(*engine().ignore, target));
  // A first download asks for the whole body.
  ASSERT_EQ(downloads().size(), 1u);
  EXPECT_FALSE(downloads()[0].header("Range"));
}

TEST_F(DownloadTest, CutOffDownloadResumesFromThePartialFile) {
  const std::string content = pattern(1'500'000, 2);
  const std::string ulid = svc_.create_item(folder_, "big.bin", content);
  const auto target = root_ / "big.bin";
  cut_next_download_after(700'000);

  auto first = download_item(engine(), ulid);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().outermost_message(), "read body");
  EXPECT_FALSE(std::filesystem::exists(target));
  const auto partial = partial_of(target, ulid, 1);
  const auto kept = std::filesystem::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, 700'000u);

  ASSERT_TRUE(download_item(engine(), ulid));
  EXPECT_EQ(read_file(target), content);
  EXPECT_FALSE(std::filesystem::exists(partial));
  ASSERT_EQ(downloads().size(), 2u);
  EXPECT_EQ(downloads()[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(downloads()[1].status, 206);
  EXPECT_EQ(item_row(ulid)->sha256, ovra_api::chunked::sha256_hex(content));
}

// A write that fails (here: past the process's file size limit) ends the download with its error;
// the partial keeps exactly the bytes written before it, and the next attempt resumes from there.
TEST_F(DownloadTest, FailedWriteEndsTheDownloadAndKeepsTheBytesBeforeIt) {
  const std::string content = pattern(3'000'000, 4);
  const std::string ulid = svc_.create_item(folder_, "limited.bin", content);
  const auto target = root_ / "limited.bin";
  const auto partial = partial_of(target, ulid, 1);
  constexpr rlim_t kLimit = 1'060'000;

  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = before;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  auto first = download_item(engine(), ulid);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().outermost_message(), "write " + partial.string() + ": File too large");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(read_file(partial), content.substr(0, kLimit));

  ASSERT_TRUE(download_item(engine(), ulid));
  EXPECT_EQ(read_file(target), content);
  ASSERT_EQ(downloads().size(), 2u);
  EXPECT_EQ(downloads()[1].header("Range"), "bytes=" + std::to_string(kLimit) + "-");
  EXPECT_EQ(item_row(ulid)->sha256, ovra_api::chunked::sha256_hex(content));
}

TEST_F(DownloadTest, ResumeSurvivesARestartThroughTheQueue) {
  const std::string content = pattern(1'200'000, 3);
  const std::string ulid = svc_.create_item(folder_, "restart.bin", content);
  cut_next_download_after(500'000);
  const int64_t id = enqueue(JobKind{JobKind::Download{ulid}});

  engine::run_due_jobs(engine());
  ASSERT_EQ(job(id)->state, "pending");
  EXPECT_EQ(job(id)->attempts, 1);

  rebuild_engine();
  clock_.advance(std::chrono::seconds(25));
  engine::run_due_jobs(engine());

  EXPECT_EQ(job(id)->state, "done");
  EXPECT_EQ(read_file(root_ / "restart.bin"), content);
  ASSERT_EQ(downloads().size(), 2u);
  EXPECT_TRUE(downloads()[1].header("Range"));
  // The second run only fetched what the partial lacked.
  EXPECT_LT(engine::status_snapshot(engine()).bytes_transferred, 1'200'000);
}

TEST_F(DownloadTest, WrongDigestIsNotSwappedIn) {
  const std::string old_content = "old and synced";
  const std::string ulid = svc_.create_item(folder_, "doc.txt", old_content);
  ASSERT_TRUE(download_item(engine(), ulid));
  const auto target = root_ / "doc.txt";
  svc_.update_content(ulid, pattern(50'000, 4));
  Fault f;
  f.wrong_digest = true;
  svc_.inject(FaultRule{"GET", kDownloadRoute, 1, f});

  auto r = download_item(engine(), ulid);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<ovra_api::ApiError>(), nullptr);
  EXPECT_TRUE(r.error().find<ovra_api::ApiError>()->is(ovra_api::ApiError::Kind::kShaMismatch));
  EXPECT_EQ(read_file(target), old_content);
  // The bad bytes are dropped, so the next attempt starts over.
  EXPECT_FALSE(std::filesystem::exists(partial_of(target, ulid, 2)));
  EXPECT_EQ(item_row(ulid)->version_number, 1);

  ASSERT_TRUE(download_item(engine(), ulid));
  EXPECT_EQ(read_file(target), pattern(50'000, 4));
  EXPECT_EQ(item_row(ulid)->version_number, 2);
}

TEST_F(DownloadTest, CompletePartialIsVerifiedAndSwappedWithoutARequest) {
  const std::string content = pattern(40'000, 5);
  const std::string ulid = svc_.create_item(folder_, "ready.bin", content);
  const auto target = root_ / "ready.bin";
  write_file(partial_of(target, ulid, 1), content);

  ASSERT_TRUE(download_item(engine(), ulid));
  EXPECT_TRUE(downloads().empty());
  EXPECT_EQ(read_file(target), content);
}

TEST_F(DownloadTest, CompletePartialWithWrongBytesIsDropped) {
  const std::string ulid = svc_.create_item(folder_, "ready.bin", pattern(40'000, 5));
  const auto target = root_ / "ready.bin";
  write_file(partial_of(target, ulid, 1), pattern(40'000, 6));

  ASSERT_FALSE(download_item(engine(), ulid));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(partial_of(target, ulid, 1)));
}

// A partial longer than the buffers the job has in flight: its bytes and the body's go through
// the digest in order, whichever of writing and hashing runs ahead; one wrong byte in the partial
// is caught.
TEST_F(DownloadTest, LongPartialAndBodyAreHashedInOrder) {
  struct Case {
    const char* name;
    bool flipped;  // one byte of the partial differs from the content
  };
  const Case cases[] = {{"right partial", false}, {"a wrong byte in the partial", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.clear_requests();
    const std::string content = pattern(5'000'000, c.flipped ? 15 : 14);
    const std::string name = c.flipped ? "long-wrong.bin" : "long.bin";
    const std::string ulid = svc_.create_item(folder_, name, content);
    const auto target = root_ / name;
    std::string kept = content.substr(0, 3'100'000);
    if (c.flipped) kept[2'900'001] ^= 0x20;
    write_file(partial_of(target, ulid, 1), kept);

    auto done = download_item(engine(), ulid);
    ASSERT_EQ(downloads().size(), 1u);
    EXPECT_EQ(downloads()[0].header("Range"), "bytes=3100000-");
    if (c.flipped) {
      EXPECT_FALSE(done);
      EXPECT_FALSE(std::filesystem::exists(target));
      EXPECT_FALSE(std::filesystem::exists(partial_of(target, ulid, 1)));
    } else {
      ASSERT_TRUE(done) << done.error().full_message();
      EXPECT_TRUE(read_file(target) == content) << "content differs";
      EXPECT_EQ(item_row(ulid)->sha256, ovra_api::chunked::sha256_hex(content));
    }
  }
}

// The written bytes go on to the disk while the rest arrive, in order, each byte once, from where
// the download began writing: the flush before the rename is left with less than 8 MiB.
TEST_F(DownloadTest, WrittenBytesGoOnToTheDiskAsTheyArrive) {
  struct Case {
    const char* name;
    size_t kept;  // bytes already in the partial
  };
  const Case cases[] = {{"fresh", 0}, {"resumed", 3'100'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = pattern(18'000'000, c.kept == 0 ? 21 : 22);
    const std::string name = std::string(c.name) + ".bin";
    const std::string ulid = svc_.create_item(folder_, name, content);
    const auto target = root_ / name;
    if (c.kept > 0) write_file(partial_of(target, ulid, 1), content.substr(0, c.kept));
    std::mutex mu;
    std::vector<std::pair<uint64_t, uint64_t>> sent;
    set_write_behind_hook_for_testing([&](uint64_t offset, uint64_t len) {
      std::lock_guard lock(mu);
      sent.emplace_back(offset, len);
    });
    auto done = download_item(engine(), ulid);
    set_write_behind_hook_for_testing({});
    ASSERT_TRUE(done) << done.error().full_message();
    EXPECT_TRUE(read_file(target) == content) << "content differs";

    std::lock_guard lock(mu);
    ASSERT_FALSE(sent.empty());
    uint64_t next = c.kept;
    for (const auto& [offset, len] : sent) {
      EXPECT_EQ(offset, next);
      EXPECT_GT(len, 0u);
      next = offset + len;
    }
    EXPECT_LE(next, content.size());
    EXPECT_LT(content.size() - next, 8u << 20);
  }
}

TEST_F(DownloadTest, PartialStatesAndServerAnswers) {
  struct Case {
    const char* name;
    size_t partial_bytes;  // bytes of the right content already in the partial
    size_t garbage_bytes;  // extra bytes beyond the content
    bool ignore_range;     // server answers 200 to a ranged request
    const char* range;     // Range header expected, or nullptr for none
  };
  const Case cases[] = {
      {"ranged", 10'000, 0, false, "bytes=10000-"},
      {"range ignored", 10'000, 0, true, "bytes=10000-"},
      {"longer than the item", 30'000, 5, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.clear_requests();
    const std::string content = pattern(30'000, 7);
    const std::string ulid = svc_.create_item(folder_, std::string(c.name) + ".bin", content);
    const auto target = root_ / (std::string(c.name) + ".bin");
    write_file(partial_of(target, ulid, 1),
               content.substr(0, c.partial_bytes) + std::string(c.garbage_bytes, 'x'));
    if (c.ignore_range) {
      Fault f;
      f.ignore_range = true;
      svc_.inject(FaultRule{"GET", kDownloadRoute, 1, f});
    }
    ASSERT_TRUE(download_item(engine(), ulid));
    EXPECT_EQ(read_file(target), content);
    ASSERT_EQ(downloads().size(), 1u);
    EXPECT_EQ(downloads()[0].header("Range"),
              c.range ? std::optional<std::string>(c.range) : std::nullopt);
  }
}

TEST_F(DownloadTest, NewVersionDiscardsTheOldVersionsPartial) {
  const std::string ulid = svc_.create_item(folder_, "v.bin", pattern(20'000, 8));
  const auto target = root_ / "v.bin";
  write_file(partial_of(target, ulid, 1), pattern(5'000, 8));
  svc_.update_content(ulid, pattern(25'000, 9));

  ASSERT_TRUE(download_item(engine(), ulid));
  EXPECT_FALSE(std::filesystem::exists(partial_of(target, ulid, 1)));
  EXPECT_EQ(read_file(target), pattern(25'000, 9));
  EXPECT_FALSE(downloads()[0].header("Range"));
}

// The user moved the synced copy and its move is on its way to the server: a download of the
// version the copy holds (the feed's echo of the engine's own upload, queued before the move) has
// nothing to bring, and a second copy at the server's old place would stay there unsynced.
TEST_F(DownloadTest, TheVersionACopyHoldsElsewhereMakesNoSecondCopy) {
  for (const bool row_moved : {true, false}) {
    SCOPED_TRACE(row_moved ? "the row follows the move" : "the row waits at the old name");
    const std::string name = row_moved ? "a.txt" : "b.txt";
    const std::string ulid = svc_.create_item(folder_, name, "synced text");
    ASSERT_TRUE(download_item(engine(), ulid));
    const auto old_path = root_ / name;
    const auto moved = root_ / ("moved-" + name);
    std::filesystem::rename(old_path, moved);
    if (row_moved) {
      auto row = *item_row(ulid);
      row.local_path = moved.string();
      ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
    }
    enqueue(JobKind{JobKind::LocalMove{ulid, old_path.string(), moved.string()}});
    svc_.clear_requests();

    ASSERT_TRUE(download_item(engine(), ulid));
    EXPECT_FALSE(std::filesystem::exists(old_path));
    EXPECT_EQ(read_file(moved), "synced text");
    EXPECT_EQ(item_row(ulid)->local_path, row_moved ? moved.string() : old_path.string());
    EXPECT_TRUE(downloads().empty());
  }
}

TEST_F(DownloadTest, EmptyItemReplacesTheTargetWithAnEmptyFile) {
  const std::string ulid = svc_.create_item(folder_, "empty.txt", "");
  ASSERT_TRUE(download_item(engine(), ulid));
  EXPECT_EQ(read_file(root_ / "empty.txt"), "");
  EXPECT_EQ(item_row(ulid)->sha256, ovra_api::chunked::sha256_hex({}));
}

TEST_F(DownloadTest, LocalEditIsNeverOverwritten) {
  const std::string ulid = svc_.create_item(folder_, "notes.txt", "synced text");
  ASSERT_TRUE(download_item(engine(), ulid));
  const auto target = root_ / "notes.txt";
  write_file(target, "edited locally, not yet uploaded");
  svc_.update_content(ulid, "newer on the server");

  auto r = download_item(engine(), ulid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), std::string(kLocalEditKept) + ": " + target.string());
  EXPECT_EQ(read_file(target), "edited locally, not yet uploaded");
  // Nothing was fetched for it.
  EXPECT_EQ(downloads().size(), 1u);
}

TEST_F(DownloadTest, UnchangedCopyIsReplacedEvenAfterItsRowWasRefreshed) {
  const std::string ulid = svc_.create_item(folder_, "notes.txt", "synced text");
  ASSERT_TRUE(download_item(engine(), ulid));
  svc_.update_content(ulid, "newer on the server, and longer");
  // The change poll refreshes size and time of the row but keeps the local digest.
  auto row = *item_row(ulid);
  row.size = 31;
  row.mtime_unix = 0;
  ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));

  ASSERT_TRUE(download_item(engine(), ulid));
  EXPECT_EQ(read_file(root_ / "notes.txt"), "newer on the server, and longer");
}

TEST_F(DownloadTest, EditWithinTheSecondOfTheSyncIsStillKept) {
  const std::string ulid = svc_.create_item(folder_, "same.txt", "synced text");
  ASSERT_TRUE(download_item(engine(), ulid));
  const auto target = root_ / "same.txt";
  // Same length, written half a second after the row's whole-second time.
  write_file(target, "edited text");
  const timespec times[2] = {{item_row(ulid)->mtime_unix, 500'000'000},
                             {item_row(ulid)->mtime_unix, 500'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
  svc_.update_content(ulid, "newer on the server");

  auto r = download_item(engine(), ulid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), std::string(kLocalEditKept) + ": " + target.string());
  EXPECT_EQ(read_file(target), "edited text");
}

TEST_F(DownloadTest, TargetEditedDuringTheTransferIsKept) {
  const std::string ulid = svc_.create_item(folder_, "live.txt", "version one");
  ASSERT_TRUE(download_item(engine(), ulid));
  const auto target = root_ / "live.txt";
  const std::string v2 = pattern(20'000, 10);
  svc_.update_content(ulid, v2);
  svc_.clear_requests();
  // The download waits at the server until the user has saved the file.
  Fault hang;
  hang.hang = true;
  svc_.inject(FaultRule{"GET", kDownloadRoute, 1, hang});
  ovra_core::Result<void> result;
  std::thread attempt([&] { result = download_item(engine(), ulid); });
  while (downloads().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  write_file(target, "saved by the user meanwhile");
  svc_.release_hangs();
  attempt.join();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost_message(),
            "local file changed while its replacement was downloading; retrying later");
  EXPECT_EQ(read_file(target), "saved by the user meanwhile");
  // The partial keeps the new version for later.
  EXPECT_EQ(read_file(partial_of(target, ulid, 2)), v2);

  // The next attempt finds the edit and leaves it alone.
  auto again = download_item(engine(), ulid);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().outermost_message(),
            std::string(kLocalEditKept) + ": " + target.string());
  EXPECT_EQ(read_file(target), "saved by the user meanwhile");
  EXPECT_EQ(downloads().size(), 1u);
}

// The partial and the finished file are named in the folder opened when the download began. A
// folder the user renames or moves away meanwhile takes them along: the download is not taken for
// done at a place that no longer holds it, and nothing is finished where the folder went.
TEST_F(DownloadTest, FolderMovedDuringTheTransferIsNotTakenForDone) {
  struct Case {
    const char* label;
    std::filesystem::path moved_to;
    bool link_back;  // a link at the old name to the folder's new place
  };
  const Case cases[] = {
      {"renamed in the sync folder", root_ / "Renamed", false},
      {"moved out of the sync folder", root_.parent_path() / "elsewhere", false},
      {"moved out, a link to it in its place", root_.parent_path() / "linked", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [label, moved_to, link_back] = cases[i];
    SCOPED_TRACE(label);
    const std::string name = "Sub" + std::to_string(i);
    const std::string sub = svc_.create_folder(name);
    const auto old_dir = root_ / name;
    std::filesystem::create_directories(old_dir);
    ASSERT_TRUE(
        ovra_state::store::upsert_folder(store(), {sub, name, std::nullopt, old_dir.string()}));
    const std::string ulid = svc_.create_item(sub, "new.txt", "the server's bytes");
    svc_.clear_requests();
    Fault hang;
    hang.hang = true;
    svc_.inject(FaultRule{"GET", kDownloadRoute, 1, hang});
    ovra_core::Result<void> result;
    std::thread attempt([&] { result = download_item(engine(), ulid); });
    while (downloads().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::filesystem::rename(old_dir, moved_to);
    if (link_back) std::filesystem::create_directory_symlink(moved_to, old_dir);
    svc_.release_hangs();
    attempt.join();

    EXPECT_FALSE(result);
    EXPECT_FALSE(std::filesystem::exists(moved_to / "new.txt"));
    auto row = ovra_state::store::get_item(store(), ulid);
    ASSERT_TRUE(row);
    if (*row && (*row)->sha256) {
      EXPECT_FALSE(link_back) << "recorded as synced at " << (*row)->local_path;
      EXPECT_TRUE(std::filesystem::exists((*row)->local_path)) << (*row)->local_path;
    }
  }
}

// The download looks at the target one last time before it moves the partial over it. A save
// that lands after that look (here: as the watcher is told to ignore the rename, right before
// it) is the user's newest work: it stays, and once the ignore entry has expired it is handed
// back as a local change, since the entry hid its events.
TEST_F(DownloadTest, SaveJustBeforeTheRenameIsKept) {
  struct Case {
    std::string name;
    bool synced_before;               // a synced copy lies at the target
    std::optional<std::string> save;  // what the user writes at the target just before the rename
  };
  const std::vector<Case> cases = {
      {"saved over the synced copy", true, "saved just before the rename"},
      {"created at a new item's name", false, "the user's own file"},
      {"nothing saved", true, std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    auto before_rename = std::make_shared<std::function<void()>>();
    engine().ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([now, before_rename] {
      if (auto hook = std::exchange(*before_rename, nullptr)) hook();
      return *now;
    });
    const std::string name = "race" + std::to_string(i) + ".txt";
    const auto target = root_ / name;
    const std::string ulid = svc_.create_item(folder_, name, "version one");
    int64_t version = 1;
    if (c.synced_before) {
      ASSERT_TRUE(download_item(engine(), ulid));
      *now += std::chrono::minutes(1);
      ASSERT_TRUE(engine().ignore->take_changed_writes().empty());
      svc_.update_content(ulid, "version two from the server");
      version = 2;
    }
    const std::string server_bytes = *svc_.content(ulid);
    if (c.save) *before_rename = [&] { write_file(target, *c.save); };

    auto r = download_item(engine(), ulid);
    *now += std::chrono::seconds(5);
    if (!c.save) {
      ASSERT_TRUE(r) << r.error().full_message();
      EXPECT_EQ(read_file(target), server_bytes);
      EXPECT_FALSE(std::filesystem::exists(partial_of(target, ulid, version)));
      EXPECT_TRUE(engine().ignore->take_changed_writes().empty());
      continue;
    }
    EXPECT_EQ(read_file(target), *c.save);
    EXPECT_FALSE(r);
    if (r) continue;
    EXPECT_EQ(r.error().outermost_message(),
              "local file changed while its replacement was downloading; retrying later");
    // The partial keeps the server's version for later.
    EXPECT_EQ(read_file(partial_of(target, ulid, version)), server_bytes);
    EXPECT_EQ(engine().ignore->take_changed_writes(), std::vector<std::filesystem::path>{target});
  }
  // Nothing else was left in the folder.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    if (!e.path().filename().string().starts_with(".ovra.part.")) ++files;
  }
  EXPECT_EQ(files, cases.size());
}

// The synced copy of an item moved on the server since goes along to the new place before the
// download replaces it there, instead of staying behind without a row; a user's edit of it that
// waits for its upload stays where that upload looks for it.
TEST_F(DownloadTest, AMovedItemsCopyGoesAlongUnlessItsEditWaitsToGoUp) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited, its upload pending" : "unchanged");
    const std::string suffix = edited ? "1" : "0";
    const std::string other = svc_.create_folder("Other" + suffix);
    const auto other_dir = root_ / ("Other" + suffix);
    ASSERT_TRUE(ovra_state::store::upsert_folder(
        store(), {other, "Other" + suffix, std::nullopt, other_dir.string()}));
    const std::string name = "moved" + suffix + ".txt";
    const std::string ulid = svc_.create_item(folder_, name, "version one");
    ASSERT_TRUE(download_item(engine(), ulid));
    if (edited) {
      write_file(root_ / name, "the user's edit");
      enqueue(JobKind{JobKind::Upload{(root_ / name).string(), ulid, folder_}});
    }
    svc_.move_item(ulid, other);
    svc_.update_content(ulid, "version two");

    ASSERT_TRUE(download_item(engine(), ulid));
    EXPECT_EQ(read_file(other_dir / name), "version two");
    EXPECT_EQ(item_row(ulid)->local_path, (other_dir / name).string());
    if (edited) {
      EXPECT_EQ(read_file(root_ / name), "the user's edit");
    } else {
      EXPECT_FALSE(std::filesystem::exists(root_ / name));
    }
  }
}

// A save found after the download was swapped into place is swapped back. Another rename in
// between may take one of the two names: a newer save replaces the target, or the target is moved
// away. The user's file that then lies under the partial's name goes beside the target under the
// conflict name, recorded as a conflict; no later attempt resumes from it, and the job's end does
// not delete it.
class SwapTest : public DownloadTest {
 protected:
  void TearDown() override {
    set_between_swaps_hook_for_testing({});
    DownloadTest::TearDown();
  }

  // A synced copy of `name` at version one, the server at version two, and the user's save
  // written at the target just before the download's swap.
  std::string saved_during_the_swap(const std::string& name) {
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    auto before_rename = std::make_shared<std::function<void()>>();
    engine().ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([now, before_rename] {
      if (auto hook = std::exchange(*before_rename, nullptr)) hook();
      return *now;
    });
    const std::string ulid = svc_.create_item(folder_, name, "version one");
    EXPECT_TRUE(download_item(engine(), ulid));
    *now += std::chrono::minutes(1);
    svc_.update_content(ulid, "version two from the server");
    const auto target = root_ / name;
    *before_rename = [target] { write_file(target, "first save"); };
    return ulid;
  }

  std::vector<std::string> open_conflict_paths() {
    std::vector<std::string> out;
    auto open = ovra_state::store::list_open_conflicts(store());
    EXPECT_TRUE(open);
    if (open) {
      for (const auto& c : *open) out.push_back(c.local_path);
    }
    return out;
  }
};

TEST_F(SwapTest, AUsersFileNeverStaysUnderThePartialsName) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& target)> between;
    std::optional<std::string> at_target;  // what the target's name holds afterwards
    std::string kept;                      // what the conflict name holds
  };
  const std::vector<Case> cases = {
      {"a newer save replaces the target",
       [](const std::filesystem::path& target) {
         write_file(target.parent_path() / "save.tmp", "second save");
         std::filesystem::rename(target.parent_path() / "save.tmp", target);
       },
       "first save", "second save"},
      {"the target is moved away",
       [](const std::filesystem::path& target) {
         std::filesystem::rename(target, target.parent_path() / "moved.bin");
       },
       std::nullopt, "first save"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string name = "swap" + std::to_string(i) + ".txt";
    const auto target = root_ / name;
    const std::string ulid = saved_during_the_swap(name);
    set_between_swaps_hook_for_testing([&] { c.between(target); });
    auto r = download_item(engine(), ulid);
    set_between_swaps_hook_for_testing({});
    EXPECT_FALSE(r);

    const auto kept = root_ / ovra_core::naming::conflict_name(name, ulid);
    EXPECT_EQ(read_file(kept), c.kept);
    if (c.at_target) {
      EXPECT_EQ(read_file(target), *c.at_target);
    } else {
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    EXPECT_THAT(open_conflict_paths(), ::testing::Contains(kept.string()));
    const auto partial = partial_of(target, ulid, 2);
    if (std::filesystem::exists(partial)) {
      EXPECT_EQ(read_file(partial), "version two from the server");
    }

    (void)download_item(engine(), ulid);
    discard_partials(engine(), ulid);
    EXPECT_EQ(read_file(kept), c.kept);
  }
}

// Something already at the conflict name (a symbolic link above all, which nothing goes through)
// is left as it is: the user's file goes beside the target under the next free conflict name.
TEST_F(SwapTest, WhatHoldsTheConflictNameIsLeftAndTheNextNameTaken) {
  const auto outside = root_.parent_path() / "outside.txt";
  write_file(outside, "outside the sync folder");
  const auto link = [](const std::filesystem::path& to, const std::filesystem::path& at) {
    std::filesystem::create_symlink(to, at);
  };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& at)> make;
  };
  const std::vector<Case> cases = {
      {"a link to a file outside", [&](const auto& at) { link(outside, at); }},
      {"a dangling link", [&](const auto& at) { link("nowhere.txt", at); }},
      {"a link to a folder", [&](const auto& at) { link(root_.parent_path(), at); }},
      {"a folder", [](const auto& at) { std::filesystem::create_directory(at); }},
      {"a file", [](const auto& at) { write_file(at, "an earlier conflict copy"); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string stem = "taken" + std::to_string(i);
    const auto target = root_ / (stem + ".txt");
    const std::string ulid = saved_during_the_swap(stem + ".txt");
    const auto taken = root_ / ovra_core::naming::conflict_name(stem + ".txt", ulid);
    c.make(taken);
    const auto status_before = std::filesystem::symlink_status(taken).type();
    set_between_swaps_hook_for_testing([&] {
      write_file(root_ / "save.tmp", "second save");
      std::filesystem::rename(root_ / "save.tmp", target);
    });
    (void)download_item(engine(), ulid);
    set_between_swaps_hook_for_testing({});

    const auto kept = root_ / ovra_core::naming::conflict_name(stem + " 2.txt", ulid);
    EXPECT_EQ(read_file(kept), "second save");
    EXPECT_THAT(open_conflict_paths(), ::testing::Contains(kept.string()));
    EXPECT_EQ(std::filesystem::symlink_status(taken).type(), status_before);
    EXPECT_EQ(read_file(outside), "outside the sync folder");
    EXPECT_EQ(read_file(target), "first save");
    // Nothing waits under the partial's name for later downloads.
    EXPECT_TRUE(recover_interrupted_swap(engine()));
    const auto partial = partial_of(target, ulid, 2);
    EXPECT_TRUE(!std::filesystem::exists(partial) ||
                read_file(partial) == "version two from the server");
  }
}

// A stop between the swap and the swap back leaves the user's save under the partial's name and
// the server's version at the target. The next start keeps the save beside the target under the
// conflict name, recorded as a conflict: the job's later attempts do not resume from it, nor does
// its end delete it.
TEST_F(SwapTest, AStopBetweenTheSwapsKeepsTheSaveBesideTheTarget) {
  const std::string name = "stopped.txt";
  const auto target = root_ / name;
  const std::string ulid = saved_during_the_swap(name);
  const int64_t id = enqueue(JobKind{JobKind::Download{ulid}});
  set_between_swaps_hook_for_testing([] { throw std::runtime_error("stopped between the swaps"); });
  EXPECT_THROW(run_due_jobs(engine()), std::runtime_error);
  set_between_swaps_hook_for_testing({});
  ASSERT_EQ(read_file(target), "version two from the server");
  ASSERT_EQ(read_file(partial_of(target, ulid, 2)), "first save");

  // The next start: what changed while nothing watched, then the jobs, until the download ends.
  rebuild_engine();
  ASSERT_TRUE(queue_unwatched_changes(engine()));
  for (int attempt = 1; attempt <= 10 && job(id)->state == "pending"; ++attempt) {
    engine::run_due_jobs(engine());
    clock_.advance(std::chrono::hours(48));
  }
  EXPECT_EQ(job(id)->state, "done");

  const auto kept = root_ / ovra_core::naming::conflict_name(name, ulid);
  EXPECT_EQ(read_file(kept), "first save");
  EXPECT_THAT(open_conflict_paths(), ::testing::Contains(kept.string()));
  EXPECT_EQ(read_file(target), "version two from the server");
}

TEST_F(DownloadTest, ResumeAtAnotherOffsetFailsAndKeepsThePartial) {
  const std::string content = pattern(30'000, 11);
  const std::string ulid = svc_.create_item(folder_, "odd.bin", content);
  const auto target = root_ / "odd.bin";
  write_file(partial_of(target, ulid, 1), content.substr(0, 10'000));
  // 206 without a Content-Range: the start cannot be read.
  Fault f;
  f.status = 206;
  f.body = "whatever";
  svc_.inject(FaultRule{"GET", kDownloadRoute, 1, f});

  auto r = download_item(engine(), ulid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), "server resumed at None instead of 10000; retrying");
  EXPECT_EQ(r.error().find<ovra_api::ApiError>(), nullptr);
  EXPECT_EQ(read_file(partial_of(target, ulid, 1)), content.substr(0, 10'000));
  EXPECT_FALSE(std::filesystem::exists(target));

  ASSERT_TRUE(download_item(engine(), ulid));
  EXPECT_EQ(read_file(target), content);
}

TEST_F(DownloadTest, TargetIsIgnoredOnlyAroundItsRename) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  engine().ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([now] { return *now; });
  const std::string ulid = svc_.create_item(folder_, "quiet.txt", "q");
  ASSERT_TRUE(download_item(engine(), ulid));
  const auto target = root_ / "quiet.txt";
  // Only the target is recorded, not its partial.
  EXPECT_EQ(engine().ignore->size(), 1u);
  *now += std::chrono::milliseconds(4'999);
  EXPECT_TRUE(ovra_fs::watcher::is_ignored(*engine().ignore, target));
  *now += std::chrono::milliseconds(1);
  EXPECT_FALSE(ovra_fs::watcher::is_ignored(*engine().ignore, target));
}

// A save while a download of the same file waits for its retry is the user's newest work: the
// watcher must report it, and it must reach the server instead of being replaced.
TEST_F(DownloadTest, SaveWhileTheDownloadWaitsForItsRetryReachesTheServer) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  engine().ignore = std::make_shared<ovra_fs::watcher::IgnoreSet>([now] { return *now; });
  const std::string ulid = svc_.create_item(folder_, "draft.bin", "synced draft");
  ASSERT_TRUE(download_item(engine(), ulid));
  const auto target = root_ / "draft.bin";
  *now += std::chrono::minutes(1);  // the first download's rename is long past
  svc_.update_content(ulid, pattern(1'500'000, 12));
  cut_next_download_after(600'000);
  const int64_t id = enqueue(JobKind{JobKind::Download{ulid}});
  engine::run_due_jobs(engine());
  ASSERT_EQ(job(id)->state, "pending");

  write_file(target, "the user's save");
  auto [tx, events] = ovra_core::make_channel<ovra_fs::watcher::LocalEvent>();
  ovra_fs::watcher::EventHandler handler{tx, engine().ignore};
  ovra_fs::watcher::filter_event(
      ovra_fs::watcher::DebouncedEvent::modified(ovra_fs::watcher::ModifyKind::kData, target),
      handler);
  auto event = events.try_recv();
  ASSERT_TRUE(event) << "the save was dropped as if the engine had written it";
  engine::handle_local_event(engine(), std::move(*event));

  clock_.advance(std::chrono::minutes(10));
  engine::run_due_jobs(engine());
  EXPECT_EQ(read_file(target), "the user's save");
  // The save rests on the synced version, not on the one made meanwhile: the server keeps both.
  EXPECT_TRUE(svc_.content(ulid) == pattern(1'500'000, 12));
  auto conflicts = ovra_state::store::list_open_conflicts(store());
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->size(), 1u);
  EXPECT_EQ((*conflicts)[0].original_item_ulid, ulid);
  EXPECT_EQ(svc_.content((*conflicts)[0].item_ulid), "the user's save");
}

TEST_F(DownloadTest, FolderWithoutLocalPathFailsTheJob) {
  const std::string ulid = svc_.create_item(folder_, "lost.txt", "x");
  ASSERT_TRUE(ovra_state::store::upsert_folder(store(), {folder_, "Docs", std::nullopt, ""}));

  auto r = download_item(engine(), ulid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), "folder " + folder_ + " has no local path");
  EXPECT_FALSE(std::filesystem::exists("lost.txt"));
  EXPECT_FALSE(item_row(ulid));
}

TEST_F(DownloadTest, FolderNotLaidOutYetMakesTheJobWait) {
  const std::string later = svc_.create_folder("Later");
  const std::string ulid = svc_.create_item(later, "waiting.txt", "w");
  const int64_t id = enqueue(JobKind{JobKind::Download{ulid}});

  engine::run_due_jobs(engine());
  EXPECT_EQ(job(id)->state, "pending");
  EXPECT_EQ(job(id)->last_error, "folder " + later + " is not known locally yet");
  EXPECT_FALSE(std::filesystem::exists(root_ / "waiting.txt"));

  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {later, "Later", std::nullopt, (root_ / "Later").string()}));
  clock_.advance(std::chrono::seconds(25));
  engine::run_due_jobs(engine());
  EXPECT_EQ(job(id)->state, "done");
  EXPECT_EQ(read_file(root_ / "Later" / "waiting.txt"), "w");
}

// The service may list an item outside every folder; only such an item belongs in the sync root.
TEST_F(DownloadTest, ItemWithoutAFolderLandsInTheSyncRootUnlessThereIsNone) {
  const std::string ulid = svc_.create_item(folder_, "loose.txt", "x");
  std::filesystem::create_directories(root_ / "elsewhere");
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {folder_, "Docs", std::nullopt, (root_ / "elsewhere").string()}));
  Fault without_folder;
  without_folder.status = 200;
  without_folder.body =
      R"({"data":{"ulid":")" + ulid + R"(","name":"loose.txt","size_bytes":1,"version_number":1}})";
  svc_.inject(FaultRule{"GET", "api/v2/files/items/" + ulid, 2, without_folder});

  ASSERT_TRUE(download_item(engine(), ulid));
  EXPECT_EQ(read_file(root_ / "loose.txt"), "x");

  std::filesystem::remove(root_ / "loose.txt");
  engine().settings->write([](EngineSettings& s) { s.sync_root.clear(); });
  auto r = download_item(engine(), ulid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), "the sync root is not set");
  EXPECT_FALSE(std::filesystem::exists("loose.txt"));
}

TEST_F(DownloadTest, FolderRowGivesTheDirectory) {
  const std::string ulid = svc_.create_item(folder_, "in-docs.txt", "docs");
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {folder_, "Docs", std::nullopt, (root_ / "Docs").string()}));
  ASSERT_TRUE(download_item(engine(), ulid));
  EXPECT_EQ(read_file(root_ / "Docs" / "in-docs.txt"), "docs");
}

TEST_F(DownloadTest, NamesDifferingOnlyInCaseKeepBothItems) {
  const std::string first = svc_.create_item(folder_, "Report.txt", "first");
  const std::string second = svc_.create_item(folder_, "report.TXT", "second");
  ASSERT_TRUE(download_item(engine(), first));

  ovra_core::log::ScopedCapture capture;
  ASSERT_TRUE(download_item(engine(), second));
  const std::string clash = ovra_core::naming::conflict_name("report.TXT", second);
  EXPECT_EQ(read_file(root_ / "Report.txt"), "first");
  EXPECT_EQ(read_file(root_ / clash), "second");
  auto lines = capture.find("case clash with an already-mirrored item — using \"" + clash + "\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0].field("existing"), first);

  // The same item again keeps its own name, silently.
  ovra_core::log::ScopedCapture again;
  ASSERT_TRUE(download_item(engine(), first));
  EXPECT_FALSE(again.contains("case clash with an already-mirrored item — using \"" +
                              ovra_core::naming::conflict_name("Report.txt", first) + "\""));
  EXPECT_EQ(item_row(first)->local_path, (root_ / "Report.txt").string());
}

// A file already at the target that the engine never synced there (a first sync into a full
// folder, a lost database) belongs to the user: it is never replaced.
TEST_F(DownloadTest, FileTheEngineNeverSyncedIsAdoptedOrKeptBesideTheServersCopy) {
  struct Case {
    const char* name;
    bool same_bytes;       // the user's file holds the server's content
    bool row_without_sha;  // a row as the reconcile writes it (no digest) exists
  };
  const Case cases[] = {
      {"same bytes, no row", true, false},
      {"same bytes, row without digest", true, true},
      {"other bytes, no row", false, false},
      {"other bytes, row without digest", false, true},
  };
  int conflicts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.clear_requests();
    const std::string file_name = std::string(c.name) + ".txt";
    const std::string server = "the server's text";
    const std::string user = c.same_bytes ? server : "the user's own text";
    const std::string ulid = svc_.create_item(folder_, file_name, server);
    const auto target = root_ / file_name;
    write_file(target, user);
    if (c.row_without_sha) {
      ovra_state::ItemRow row;
      row.ulid = ulid;
      row.name = file_name;
      row.folder_ulid = folder_;
      row.local_path = target.string();
      row.version_number = 1;
      row.size = static_cast<int64_t>(server.size());
      ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
    }

    ASSERT_TRUE(download_item(engine(), ulid));

    EXPECT_EQ(read_file(target), user);
    auto row = item_row(ulid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->sha256, ovra_api::chunked::sha256_hex(server));
    auto open = ovra_state::store::list_open_conflicts(store());
    ASSERT_TRUE(open);
    if (c.same_bytes) {
      EXPECT_TRUE(downloads().empty());
      EXPECT_EQ(row->local_path, target.string());
      EXPECT_EQ(open->size(), static_cast<size_t>(conflicts));
    } else {
      const auto beside = root_ / ovra_core::naming::conflict_name(file_name, ulid);
      EXPECT_EQ(read_file(beside), server);
      EXPECT_EQ(row->local_path, beside.string());
      ASSERT_EQ(open->size(), static_cast<size_t>(++conflicts));
      EXPECT_EQ((*open)[0].item_ulid, ulid);
      EXPECT_EQ((*open)[0].local_path, beside.string());
      EXPECT_EQ(engine::status_snapshot(engine()).open_conflicts, conflicts);

      // A newer version replaces the server's copy beside it; the user's file stays.
      svc_.update_content(ulid, "newer server text");
      ASSERT_TRUE(download_item(engine(), ulid));
      EXPECT_EQ(read_file(target), user);
      EXPECT_EQ(read_file(beside), "newer server text");
      EXPECT_EQ(item_row(ulid)->version_number, 2);
    }
  }
}

// A file at the target that our own pending upload refers to is no user's file (the upload may
// have made this very item without learning of it): the download waits for that job and touches
// nothing meanwhile.
TEST_F(DownloadTest, FileOfAPendingUploadWaitsForThatUpload) {
  const std::string ulid = svc_.create_item(folder_, "mine.txt", "what the upload sent");
  const auto target = root_ / "mine.txt";
  write_file(target, "edited since the upload");
  enqueue(JobKind{JobKind::Upload{target.string(), std::nullopt, folder_}});

  auto r = download_item(engine(), ulid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), "waiting for the pending upload of " + target.string());
  EXPECT_EQ(read_file(target), "edited since the upload");
  EXPECT_FALSE(std::filesystem::exists(root_ / ovra_core::naming::conflict_name("mine.txt", ulid)));
  EXPECT_TRUE(downloads().empty());
  auto open = ovra_state::store::list_open_conflicts(store());
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->empty());
}

TEST_F(DownloadTest, TakenNameBesideTheUsersFileFailsWithoutReplacingEither) {
  const std::string ulid = svc_.create_item(folder_, "a.txt", "server");
  write_file(root_ / "a.txt", "user one");
  const auto beside = root_ / ovra_core::naming::conflict_name("a.txt", ulid);
  write_file(beside, "user two");

  auto r = download_item(engine(), ulid);
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(root_ / "a.txt"), "user one");
  EXPECT_EQ(read_file(beside), "user two");
  EXPECT_FALSE(item_row(ulid));
}

TEST_F(DownloadTest, PartialOfADownloadThatFailsForGoodIsDeleted) {
  const std::string content = pattern(400'000, 13);
  const std::string ulid = svc_.create_item(folder_, "doomed.bin", content);
  const auto partial = partial_of(root_ / "doomed.bin", ulid, 1);
  cut_next_download_after(150'000);
  Fault unavailable;
  unavailable.status = 503;
  svc_.inject(FaultRule{"GET", kDownloadRoute, 0, unavailable});
  const int64_t id = enqueue(JobKind{JobKind::Download{ulid}});

  for (int attempt = 1; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    engine::run_due_jobs(engine());
    ASSERT_EQ(job(id)->attempts, attempt);
    // Kept for a later attempt to resume from, until there is none.
    EXPECT_EQ(std::filesystem::exists(partial), attempt < 10);
    clock_.advance(std::chrono::hours(48));
  }
  EXPECT_EQ(job(id)->state, "failed");
  EXPECT_FALSE(std::filesystem::exists(root_ / "doomed.bin"));
}

// A name near the longest a file system takes: the partial's name still fits, and so does the
// name the server's copy gets beside a user's file of that name (shortened by whole characters).
TEST_F(DownloadTest, LongestNamesDownloadAndKeepBothFiles) {
  // 255 bytes; shortening it by the conflict suffix's 9 bytes would cut the "ä" in half.
  const std::string name = std::string(241, 'n') + "\xC3\xA4" + std::string(8, 'n') + ".txt";
  ASSERT_EQ(name.size(), 255u);
  const std::string plain = svc_.create_item(folder_, std::string(251, 'p') + ".txt", "plain");
  ASSERT_TRUE(download_item(engine(), plain));
  EXPECT_EQ(read_file(root_ / (std::string(251, 'p') + ".txt")), "plain");

  const std::string ulid = svc_.create_item(folder_, name, "server");
  write_file(root_ / name, "the user's");
  ASSERT_TRUE(download_item(engine(), ulid));
  const std::filesystem::path beside(item_row(ulid)->local_path);
  EXPECT_EQ(beside, root_ / (std::string(241, 'n') + " (" + ulid.substr(20) + ").txt"));
  EXPECT_EQ(read_file(beside), "server");
  EXPECT_EQ(read_file(root_ / name), "the user's");
}

// The server names the item `name` when asked for it (the fake itself takes only valid names).
void name_item_as(ovra_fake::FakeService& svc, const std::string& ulid, const std::string& folder,
                  const std::string& name) {
  nlohmann::json data = {{"ulid", ulid},
                         {"name", name},
                         {"folder_ulid", folder},
                         {"size_bytes", 7},
                         {"version_number", 1}};
  Fault f;
  f.status = 200;
  f.body = nlohmann::json{{"data", data}}.dump();
  svc.inject(FaultRule{"GET", "api/v2/files/items/" + ulid, 0, f});
}

// A name no file here can have is refused before anything is made, once: the job fails for good
// naming the item, and only a change on the server (here a rename) brings the file. Names that
// can be rewritten into one that fits are saved under it.
TEST_F(DownloadTest, NamesThatCanNeverBeSavedFailOnceAndLeaveNothing) {
  struct Case {
    std::string name;
    const char* saved_as;  // nullptr: refused
  };
  const Case cases[] = {
      {"", nullptr},  {std::string(296, 'x') + ".txt", nullptr}, {".", "_"}, {"..", "._"},
      {"a/b", "a_b"}, {std::string("c\0d", 3), "c_d"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string ulid = svc_.create_item(folder_, "real " + std::to_string(n++), "content");
    name_item_as(svc_, ulid, folder_, c.name);
    const int64_t id = enqueue(JobKind{JobKind::Download{ulid}});
    engine::run_due_jobs(engine());
    if (c.saved_as) {
      EXPECT_EQ(job(id)->state, "done");
      EXPECT_EQ(read_file(root_ / c.saved_as), "content");
      svc_.clear_faults();
      continue;
    }
    EXPECT_EQ(job(id)->state, "failed");
    EXPECT_EQ(job(id)->attempts, 1);
    const std::string error = job(id)->last_error.value_or("");
    EXPECT_TRUE(error.starts_with("item " + ulid + " (\"")) << error;
    EXPECT_NE(error.find("cannot be saved here: the name is"), std::string::npos) << error;
    // Nothing was made: no partial, no file, not even a request for the content.
    for (const auto& entry : std::filesystem::directory_iterator(root_)) {
      EXPECT_FALSE(ovra_fs::resume::is_partial_name(entry.path().filename().string()))
          << entry.path();
      EXPECT_EQ(entry.path().filename().string().find("xxxx"), std::string::npos) << entry.path();
    }
    EXPECT_TRUE(downloads().empty());
    // Not tried again however long it waits.
    clock_.advance(std::chrono::hours(24 * 30));
    engine::run_due_jobs(engine());
    EXPECT_EQ(job(id)->attempts, 1);
    EXPECT_TRUE(downloads().empty());
    EXPECT_EQ(engine::status_snapshot(engine()).pending_jobs, 0);

    // The server gives it a name that fits: the move brings the file (mirror mode).
    engine().settings->write([](EngineSettings& s) { s.mirror_files = true; });
    svc_.clear_faults();
    const std::string fits = "fits " + std::to_string(c.name.size()) + ".txt";
    svc_.rename_item(ulid, fits);
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), [&] {
      ovra_state::ItemRow row;  // as the walk left it: named as the server named it, no copy
      row.ulid = ulid;
      row.name = c.name;
      row.folder_ulid = folder_;
      row.local_path = (root_ / c.name).string();
      row.version_number = 1;
      return row;
    }()));
    enqueue(JobKind{JobKind::ApplyMove{ulid}});
    engine::run_due_jobs(engine());
    EXPECT_EQ(read_file(root_ / fits), "content");
    svc_.clear_requests();
  }
}

// A server rename to a name that cannot be saved leaves the file and its row as they are.
TEST_F(DownloadTest, ServerRenameToANameThatCannotBeSavedKeepsTheFile) {
  const std::string ulid = svc_.create_item(folder_, "kept.txt", "content");
  ASSERT_TRUE(download_item(engine(), ulid));
  name_item_as(svc_, ulid, folder_, std::string(300, 'y'));
  const int64_t id = enqueue(JobKind{JobKind::ApplyMove{ulid}});
  engine::run_due_jobs(engine());
  EXPECT_EQ(job(id)->state, "failed");
  EXPECT_EQ(job(id)->attempts, 1);
  EXPECT_EQ(read_file(root_ / "kept.txt"), "content");
  EXPECT_EQ(item_row(ulid)->local_path, (root_ / "kept.txt").string());
}

TEST_F(DownloadTest, MissingItemFailsWithItsApiError) {
  auto r = download_item(engine(), "01HZZZZZZZZZZZZZZZZZZZZZZZ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), "get_item");
  ASSERT_NE(r.error().find<ovra_api::ApiError>(), nullptr);
  EXPECT_TRUE(r.error().find<ovra_api::ApiError>()->is(ovra_api::ApiError::Kind::kNotFound));
}

TEST(ContentRangeStart, ReadsOnlyWellFormedStarts) {
  struct Case {
    const char* value;
    std::optional<uint64_t> start;
  };
  const Case cases[] = {
      {"bytes 100-199/200", 100},
      {"bytes +7-9/10", 7},
      {"bytes 18446744073709551615-", 18'446'744'073'709'551'615u},
      {"bytes 18446744073709551616-", std::nullopt},
      {"bytes -5/10", std::nullopt},
      {"Bytes 1-2/3", std::nullopt},
      {"bytes  1-2/3", std::nullopt},
      {"items 1-2/3", std::nullopt},
      {"bytes 12", 12},
      {"bytes 1\x01-2/3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(content_range_start(c.value), c.start) << c.value;
  }
}

}  // namespace
}  // namespace ovra_sync::engine
