#include "ovra_sync/internal/upload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "ovra_api/chunked.h"
#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_state/store.h"
#include "ovra_sync/internal/poll.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/local_fs.h"
#include "ovra_sync/mime.h"
#include "transfer_fixture.h"

namespace ovra_sync::engine {
namespace {

using namespace std::chrono_literals;
using ovra_fake::Fault;
using ovra_fake::FaultRule;
using ovra_state::JobKind;

constexpr const char* kCreateRoute = "api/v2/files/uploads";
constexpr const char* kChunkRoute = "api/v2/files/uploads/*/chunks/*";
constexpr const char* kLockRoute = "api/v2/files/items/*/lock";

class UploadTest : public testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    folder_ = svc_.create_folder("Docs");
  }

  std::filesystem::path local(const std::string& name, const std::string& content) {
    const auto p = root_ / name;
    write_file(p, content);
    return p;
  }

  size_t count(const char* method, const char* route) {
    return svc_.requests(method, route).size();
  }

  // The chunk indexes sent, in order.
  std::vector<std::string> chunks_sent() {
    std::vector<std::string> out;
    for (const auto& r : svc_.requests("PUT", kChunkRoute)) {
      out.push_back(r.path.substr(r.path.rfind('/') + 1));
    }
    return out;
  }

  std::optional<ovra_state::UploadSessionRow> session_of(const std::filesystem::path& p) {
    auto r = ovra_state::store::get_upload_session(store(), p.string());
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  std::string folder_;
};

TEST_F(UploadTest, NewFileBecomesAnItemOfTheFolder) {
  const std::string content = pattern(3 * 1024 * 1024 + 5, 1);
  const auto path = local("report.PDF", content);

  ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_));

  auto created = svc_.find("Docs/report.PDF");
  ASSERT_TRUE(created);
  EXPECT_EQ(svc_.content(*created), content);
  auto create = svc_.requests("POST", kCreateRoute);
  ASSERT_EQ(create.size(), 1u);
  const auto body = nlohmann::ordered_json::parse(create[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "size", "sha256", "mime", "folder_ulid",
                                            "chunk_size"}));
  EXPECT_EQ(body["mime"], "application/pdf");
  EXPECT_EQ(body["chunk_size"], kInitialUploadChunkSize);
  EXPECT_EQ(body["sha256"], ovra_api::chunked::sha256_hex(content));

  auto row = item_row(*created);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "report.PDF");
  EXPECT_EQ(row->local_path, path.string());
  EXPECT_EQ(row->folder_ulid, folder_);
  EXPECT_EQ(row->version_number, 1);
  EXPECT_EQ(row->sha256, ovra_api::chunked::sha256_hex(content));
  EXPECT_EQ(row->size, static_cast<int64_t>(content.size()));
  EXPECT_FALSE(session_of(path));
  // No target: no item read, no lock.
  EXPECT_EQ(count("POST", kLockRoute), 0u);
  auto status = engine::status_snapshot(engine());
  const auto size = static_cast<int64_t>(content.size());
  EXPECT_EQ(status.current_transfer, (CurrentTransfer{"report.PDF", "up", size, size}));
  EXPECT_EQ(status.bytes_transferred, size);
  // A 3 MiB chunk moved the shared chunk size.
  EXPECT_NE(engine::upload_chunk_size(engine()), kInitialUploadChunkSize);
}

TEST_F(UploadTest, InterruptedUploadResumesWithOnlyTheMissingChunks) {
  svc_.set_chunk_size(1 << 20);
  const std::string content = pattern((3 << 20) + 1000, 2);
  const auto path = local("big.bin", content);
  Fault f;
  f.status = 500;
  svc_.inject(FaultRule{"PUT", "api/v2/files/uploads/*/chunks/2", 1, f});
  const int64_t id = enqueue(JobKind{JobKind::Upload{path.string(), std::nullopt, folder_}});

  engine::run_due_jobs(engine());
  ASSERT_EQ(job(id)->state, "pending");
  EXPECT_EQ(job(id)->last_error, "upload chunk 2");
  EXPECT_EQ(chunks_sent(), (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_TRUE(session_of(path));

  // A restart in between: the stored session is found again.
  rebuild_engine();
  svc_.clear_requests();
  clock_.advance(25s);
  ovra_core::log::ScopedCapture capture;
  engine::run_due_jobs(engine());

  EXPECT_EQ(job(id)->state, "done");
  EXPECT_EQ(chunks_sent(), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(count("POST", kCreateRoute), 0u);
  auto resumed = capture.find("resuming persisted upload session", "ovra_sync::engine");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(*resumed[0].field("missing"), "2");
  EXPECT_EQ(svc_.content(*svc_.find("Docs/big.bin")), content);
  EXPECT_FALSE(session_of(path));
  // Only the resent chunks count as transferred by the new engine.
  EXPECT_EQ(engine::status_snapshot(engine()).bytes_transferred, (1 << 20) + 1000);
}

TEST_F(UploadTest, ResumedTransferStartsFromTheBytesTheServerHolds) {
  svc_.set_chunk_size(1 << 20);
  const std::string content = pattern((3 << 20) + 1000, 12);
  const auto path = local("part.bin", content);
  Fault f;
  f.status = 500;
  svc_.inject(FaultRule{"PUT", "api/v2/files/uploads/*/chunks/1", 1, f});
  ASSERT_FALSE(upload_file(engine(), path, std::nullopt, folder_));

  engine::set_current_transfer(engine(), "other", "down", 0, 0);
  ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_));
  // Chunks 1 to 3 were missing, so the transfer started at size - 3 chunks (the short last chunk
  // counts whole) and grew by the bytes resent.
  const auto size = static_cast<int64_t>(content.size());
  const int64_t start = size - 3 * (1 << 20);
  const int64_t resent = 2 * (1 << 20) + 1000;
  EXPECT_EQ(engine::status_snapshot(engine()).current_transfer,
            (CurrentTransfer{"part.bin", "up", start + resent, size}));
}

TEST_F(UploadTest, StoredSessionThatCannotBeResumedIsAbandoned) {
  // A session whose merge failed, and one the server does not know.
  const auto failed_path = local("failed.txt", "merge failed before");
  svc_.fail_next_merge("storage_error");
  ASSERT_FALSE(upload_file(engine(), failed_path, std::nullopt, folder_));
  auto listed = svc_.requests("POST", "api/v2/files/uploads/*/complete");
  ASSERT_EQ(listed.size(), 1u);
  const std::string failed_id =
      listed[0].path.substr(std::string("/api/v2/files/uploads/").size(),
                            listed[0].path.size() - std::string("/api/v2/files/uploads/").size() -
                                std::string("/complete").size());

  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string upload_id;
  };
  const Case cases[] = {
      {"failed", failed_path, failed_id},
      {"unknown", local("fresh.txt", "never sent"), "gone-upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string digest = ovra_api::chunked::sha256_hex(read_file(c.path));
    ASSERT_TRUE(ovra_state::store::upsert_upload_session(
        store(), {c.path.string(), c.upload_id, digest, clock_.now()}));
    svc_.clear_requests();

    ASSERT_TRUE(upload_file(engine(), c.path, std::nullopt, folder_));
    EXPECT_EQ(count("GET", ("api/v2/files/uploads/" + c.upload_id).c_str()), 1u);
    EXPECT_EQ(count("DELETE", ("api/v2/files/uploads/" + c.upload_id).c_str()), 1u);
    EXPECT_EQ(count("POST", kCreateRoute), 1u);
    EXPECT_FALSE(session_of(c.path));
    EXPECT_EQ(svc_.content(*svc_.find("Docs/" + c.path.filename().string())), read_file(c.path));
  }
}

// A new file's session went through on the server but its answer never arrived (cut off, or the
// merge outlasted the wait). The next run records the item it made, waiting for a merge still
// running, and sends only a change made since, as that item's new version: one item, no conflict
// copy, the latest bytes.
TEST_F(UploadTest, SessionFinishedOnTheServerButNotRecordedIsTakenUp) {
  struct Case {
    const char* name;
    bool merging;                     // the merge still runs when the next run asks
    std::optional<std::string> edit;  // written before the next run
  };
  const Case cases[] = {
      {"answer-lost.txt", false, std::nullopt},
      {"answer-lost-edited.txt", false, "edited before the next run"},
      {"still-merging.txt", true, std::nullopt},
      {"still-merging-edited.txt", true, "edited while merging"},
  };
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  UploadOptions options;
  options.wait_clock.now = [now] { return *now; };
  options.wait_clock.sleep = [now](std::chrono::milliseconds d) { *now += d; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = std::string("first bytes of ") + c.name;
    const auto path = local(c.name, first);
    if (c.merging) {
      svc_.set_merge_polls(200);  // more than one wait allows
    } else {
      svc_.inject(FaultRule{"POST", "api/v2/files/uploads/*/complete", 1,
                            Fault{.cut_body_after = std::size_t{0}}});
    }
    ASSERT_FALSE(upload_file(engine(), path, std::nullopt, folder_, options));
    ASSERT_TRUE(session_of(path));
    svc_.set_merge_polls(0);
    const std::string latest = c.edit.value_or(first);
    if (c.edit) write_file(path, *c.edit);
    const size_t items_before = svc_.items(folder_).size();
    svc_.clear_requests();

    ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_, options));

    const auto ulid = svc_.find(std::string("Docs/") + c.name);
    ASSERT_TRUE(ulid);
    EXPECT_EQ(svc_.items(folder_).size(), items_before + (c.merging ? 1 : 0));
    EXPECT_EQ(svc_.content(*ulid), latest);
    EXPECT_EQ(svc_.item(*ulid)->version_number, c.edit ? 2 : 1);
    const auto creates = svc_.requests("POST", kCreateRoute);
    ASSERT_EQ(creates.size(), c.edit ? 1u : 0u);
    if (c.edit) {
      const auto body = nlohmann::ordered_json::parse(creates[0].body);
      EXPECT_EQ(body["target_item_ulid"], *ulid);
      EXPECT_EQ(body["parent_version_id"], 1);
    }
    auto row = item_row(*ulid);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->local_path, path.string());
    EXPECT_EQ(row->sha256, ovra_api::chunked::sha256_hex(latest));
    EXPECT_EQ(row->version_number, c.edit ? 2 : 1);
    EXPECT_FALSE(session_of(path));
    auto open = ovra_state::store::list_open_conflicts(store());
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->empty());
  }
}

// The last run's session is still merging when the next run asks, and a save is renamed over the
// file while it waits: the file read (the one the session carried) is not recorded as the save's
// bytes, which go up once the next try reads them.
TEST_F(UploadTest, ASaveWhileALastRunsSessionMergesIsSentAfterIt) {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  UploadOptions options;
  options.wait_clock.now = [now] { return *now; };
  options.wait_clock.sleep = [now](std::chrono::milliseconds d) { *now += d; };
  const std::string first = "first bytes of the file";
  const std::string saved = "saved bytes of the file";  // the same size
  const auto path = local("merging-save.txt", first);
  const size_t items_before = svc_.items(folder_).size();
  svc_.set_merge_polls(200);  // more than one wait allows
  ASSERT_FALSE(upload_file(engine(), path, std::nullopt, folder_, options));
  ASSERT_TRUE(session_of(path));
  const auto beside = path.parent_path() / "merging-save.txt~";
  write_file(beside, saved);
  svc_.set_merge_polls(3);
  bool swapped = false;
  options.wait_clock.sleep = [&, now](std::chrono::milliseconds d) {
    *now += d;
    if (!std::exchange(swapped, true)) std::filesystem::rename(beside, path);
  };

  auto r = upload_file(engine(), path, std::nullopt, folder_, options);
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(r) << "the file the session carried was recorded as the save";
  const auto ulid = svc_.find("Docs/merging-save.txt");
  ASSERT_TRUE(ulid);
  EXPECT_TRUE(svc_.content(*ulid) == first);

  options.wait_clock.sleep = [now](std::chrono::milliseconds d) { *now += d; };
  ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_, options));
  EXPECT_TRUE(svc_.content(*ulid) == saved) << "the save never went up";
  EXPECT_EQ(svc_.item(*ulid)->version_number, 2);
  auto row = item_row(*ulid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sha256, ovra_api::chunked::sha256_hex(saved));
  EXPECT_EQ(svc_.items(folder_).size(), items_before + 1);
}

// Without a session to ask, a new file meets an item the start-up placed at its path (no digest
// yet): the item is the file's when it holds the same bytes; else the server's rule for a taken
// name keeps both.
TEST_F(UploadTest, NewFileMeetingAPlacedItemOfItsBytesRecordsItInstead) {
  struct Case {
    const char* name;
    bool same_bytes;
  };
  const Case cases[] = {{"placed-same.txt", true}, {"placed-other.txt", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string server = "bytes on the server";
    const std::string ulid = svc_.create_item(folder_, c.name, server);
    const auto path = local(c.name, c.same_bytes ? server : "other local bytes");
    ovra_state::ItemRow placed;
    placed.ulid = ulid;
    placed.name = c.name;
    placed.folder_ulid = folder_;
    placed.local_path = path.string();
    placed.version_number = 1;
    placed.size = static_cast<int64_t>(server.size());
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), placed));
    svc_.clear_requests();

    ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_));

    EXPECT_EQ(count("POST", kCreateRoute), c.same_bytes ? 0u : 1u);
    EXPECT_EQ(svc_.content(ulid), server);
    EXPECT_EQ(item_row(ulid)->sha256,
              c.same_bytes ? std::optional(ovra_api::chunked::sha256_hex(server)) : std::nullopt);
  }
}

TEST_F(UploadTest, ChunksFollowTheSessionsGeometry) {
  svc_.set_chunk_size(1 << 20);
  const auto path = local("geo.bin", pattern((2 << 20) + (1 << 19), 8));
  ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_));
  std::vector<size_t> sizes;
  for (const auto& r : svc_.requests("PUT", kChunkRoute)) sizes.push_back(r.body_size);
  EXPECT_EQ(sizes, (std::vector<size_t>{1 << 20, 1 << 20, 1 << 19}));
}

TEST_F(UploadTest, LockFailureOtherThanLockedUploadsWithoutLock) {
  const std::string ulid = svc_.create_item(folder_, "nolock.txt", "v1");
  const auto path = local("nolock.txt", "v2 without a lock");
  Fault f;
  f.status = 500;
  svc_.inject(FaultRule{"POST", kLockRoute, 1, f});
  ovra_core::log::ScopedCapture capture;

  ASSERT_TRUE(upload_file(engine(), path, ulid, std::nullopt));
  EXPECT_EQ(svc_.content(ulid), "v2 without a lock");
  EXPECT_EQ(capture.find("lock not acquired, uploading without lock", "ovra_sync::engine").size(),
            1u);
  // Nothing was locked, so nothing is unlocked.
  EXPECT_EQ(count("DELETE", kLockRoute), 0u);
}

TEST_F(UploadTest, MergeThatNeverEndsTimesOutAndKeepsTheSession) {
  svc_.set_merge_polls(1'000'000);
  const auto path = local("slow.txt", "merging forever");
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  UploadOptions options;
  options.wait_clock.now = [now] { return *now; };
  options.wait_clock.sleep = [now](std::chrono::milliseconds d) { *now += d; };

  auto r = upload_file(engine(), path, std::nullopt, folder_, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), "upload merge");
  auto* api = r.error().find<ovra_api::ApiError>();
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->is(ovra_api::ApiError::Kind::kOther));
  EXPECT_TRUE(api->message().starts_with("upload merge timed out in status "));
  EXPECT_TRUE(session_of(path));
  EXPECT_EQ(count("GET", "api/v2/files/uploads/*"), 120u);
}

TEST_F(UploadTest, StoredSessionOfOlderContentIsAbandoned) {
  svc_.set_chunk_size(1 << 20);
  const auto path = local("doc.bin", pattern(2 << 20, 3));
  Fault f;
  f.status = 500;
  svc_.inject(FaultRule{"PUT", "api/v2/files/uploads/*/chunks/1", 1, f});
  ASSERT_FALSE(upload_file(engine(), path, std::nullopt, folder_));
  const std::string old_id = session_of(path)->upload_id;

  write_file(path, pattern(2 << 20, 4));
  svc_.clear_requests();
  ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_));
  // Asked once whether it went through (it did not), forgotten, then a new session.
  EXPECT_EQ(count("GET", "api/v2/files/uploads/*"), 1u);
  auto cancels = svc_.requests("DELETE", "api/v2/files/uploads/*");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].path, "/api/v2/files/uploads/" + old_id);
  EXPECT_EQ(count("POST", kCreateRoute), 1u);
  EXPECT_EQ(svc_.content(*svc_.find("Docs/doc.bin")), pattern(2 << 20, 4));
}

// A file that grew while its first run hashed it leaves a session made for the size read before
// and the digest of the bytes read after: every chunk is refused for its size. The session is
// given up at the refusal, and the next run sends the file in a new one.
TEST_F(UploadTest, ASessionThatRefusesItsChunkIsGivenUpForANewOne) {
  const std::string content = "the bytes as they are after an append";
  const auto path = local("grown.txt", content);
  const std::string digest = ovra_api::chunked::sha256_hex(content);
  ovra_api::CreateUploadRequest request;
  request.filename = "grown.txt";
  request.size = static_cast<int64_t>(content.size()) - 10;
  request.sha256 = digest;
  request.folder_ulid = folder_;
  request.chunk_size = 1 << 20;
  auto created = ovra_api::client::create_upload(engine().api, request);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(ovra_state::store::upsert_upload_session(
      store(), {path.string(), created->upload_id, digest, clock_.now()}));

  EXPECT_FALSE(upload_file(engine(), path, std::nullopt, folder_));
  EXPECT_FALSE(session_of(path));
  ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_));
  EXPECT_EQ(svc_.content(*svc_.find("Docs/grown.txt")), content);
}

TEST_F(UploadTest, UnchangedFileIsNotUploadedAgain) {
  const std::string content = "same bytes";
  const std::string ulid = svc_.create_item(folder_, "same.txt", content);
  const auto path = local("same.txt", content);
  ASSERT_TRUE(ovra_state::store::upsert_item(
      store(), {ulid, "same.txt", folder_, path.string(), 1, ovra_api::chunked::sha256_hex(content),
                10, 0, std::nullopt, clock_.now()}));

  ASSERT_TRUE(upload_file(engine(), path, ulid, folder_));
  EXPECT_EQ(svc_.requests().size(), 1u);  // the item read only
  EXPECT_EQ(svc_.item(ulid)->version_number, 1);
}

TEST_F(UploadTest, PlaceholderWithoutItsContentIsNeverRead) {
  // A dehydrated placeholder reads as zeros; those must not replace the server's bytes.
  const std::string ulid = svc_.create_item(folder_, "cloud.txt", "server bytes");
  const auto path = local("cloud.txt", std::string(12, '\0'));
  std::vector<std::filesystem::path> asked;
  engine().has_local_content = [&](const std::filesystem::path& p) {
    asked.push_back(p);
    return false;
  };

  ASSERT_TRUE(upload_file(engine(), path, ulid, folder_));
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{path});
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_EQ(svc_.content(ulid), "server bytes");

  // Once the content is there, the same file uploads.
  engine().has_local_content = [](const std::filesystem::path&) { return true; };
  ASSERT_TRUE(upload_file(engine(), path, ulid, folder_));
  EXPECT_EQ(count("POST", kCreateRoute), 1u);
}

TEST_F(UploadTest, AChangedFileWithoutItsContentIsPutOffNotDropped) {
  const std::string ulid = svc_.create_item(folder_, "edited.txt", "server bytes");
  const auto path = local("edited.txt", std::string(12, '\0'));
  engine().has_local_content = [](const std::filesystem::path&) { return false; };
  engine().local_change = [](const std::filesystem::path&) -> std::optional<bool> { return true; };

  // Failed, so the job is tried again; nothing read or sent meanwhile.
  EXPECT_FALSE(upload_file(engine(), path, ulid, folder_));
  EXPECT_TRUE(svc_.requests().empty());
  EXPECT_EQ(svc_.content(ulid), "server bytes");
}

TEST_F(UploadTest, AFileWhoseStateCannotBeToldIsNotCountedAsSent) {
  const auto path = local("unknown.txt", "local bytes");
  // Not all there, yet no placeholder either: the file could not be looked at.
  engine().has_local_content = [](const std::filesystem::path&) { return false; };
  engine().local_change = [](const std::filesystem::path&) -> std::optional<bool> {
    return std::nullopt;
  };

  auto sent = upload_file(engine(), path, std::nullopt, folder_);
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().full_message().find(path.string()), std::string::npos);
  EXPECT_TRUE(svc_.requests().empty());

  // A placeholder in sync holds only the server's bytes: nothing to send, and that is no failure.
  engine().local_change = [](const std::filesystem::path&) -> std::optional<bool> { return false; };
  EXPECT_TRUE(upload_file(engine(), path, std::nullopt, folder_));
  EXPECT_TRUE(svc_.requests().empty());
}

TEST_F(UploadTest, BytesTheServerHoldsRepairTheRowInstead) {
  const std::string content = "server has these";
  const std::string ulid = svc_.create_item(folder_, "held.txt", content);
  const auto path = local("held.txt", content);
  ovra_core::log::ScopedCapture capture;

  ASSERT_TRUE(upload_file(engine(), path, ulid, std::nullopt));

  EXPECT_TRUE(
      capture.contains("server already holds these bytes — repairing index, skipping upload"));
  EXPECT_EQ(count("POST", kLockRoute), 0u);
  EXPECT_EQ(count("POST", kCreateRoute), 0u);
  auto row = item_row(ulid);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "held.txt");
  EXPECT_EQ(row->folder_ulid, folder_);
  EXPECT_EQ(row->version_number, 1);
  EXPECT_EQ(row->sha256, ovra_api::chunked::sha256_hex(content));
}

TEST_F(UploadTest, NewVersionOfATargetLocksAndUnlocksIt) {
  const std::string ulid = svc_.create_item(folder_, "edit.txt", "v1");
  const auto path = local("edit.txt", "v2 from here");

  ASSERT_TRUE(upload_file(engine(), path, ulid, std::nullopt));

  EXPECT_EQ(svc_.content(ulid), "v2 from here");
  EXPECT_EQ(svc_.item(ulid)->version_number, 2);
  EXPECT_FALSE(svc_.item(ulid)->lock);
  auto locks = svc_.requests("POST", kLockRoute);
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(locks[0].body), (nlohmann::json{{"ttl_seconds", 900}}));
  EXPECT_EQ(count("DELETE", kLockRoute), 1u);
  auto create = nlohmann::json::parse(svc_.requests("POST", kCreateRoute)[0].body);
  EXPECT_EQ(create["target_item_ulid"], ulid);
  EXPECT_EQ(create["parent_version_id"], 1);
  EXPECT_EQ(item_row(ulid)->version_number, 2);
}

TEST_F(UploadTest, LockedItemIsRetriedWithTheGeneralDelay) {
  const std::string ulid = svc_.create_item(folder_, "busy.txt", "v1");
  svc_.lock_item(ulid, ovra_fake::kOtherUser);
  const auto path = local("busy.txt", "mine");
  const int64_t id = enqueue(JobKind{JobKind::Upload{path.string(), ulid, std::nullopt}});

  engine::run_due_jobs(engine());

  auto row = job(id);
  EXPECT_EQ(row->state, "pending");
  EXPECT_EQ(row->last_error, std::string(kLockedByOtherText));
  // The refusal carries no API error, so the first retry is the general 25 s, not the 300 s kept
  // for a Locked reply to other requests.
  EXPECT_EQ(row->next_attempt_at, clock_.now() + 25s);
  EXPECT_EQ(count("POST", kCreateRoute), 0u);
  EXPECT_EQ(count("DELETE", kLockRoute), 0u);
  EXPECT_EQ(svc_.content(ulid), "v1");
}

TEST_F(UploadTest, StaleParentVersionIsRecordedAsAConflict) {
  const std::string ulid = svc_.create_item(folder_, "shared.txt", "v1");
  const auto path = local("shared.txt", "my edit");
  // The create request waits until someone else has saved a new version.
  Fault hang;
  hang.hang = true;
  svc_.inject(FaultRule{"POST", kCreateRoute, 1, hang});
  ovra_core::log::ScopedCapture capture;
  ovra_core::Result<void> result;
  std::thread job([&] { result = upload_file(engine(), path, ulid, std::nullopt); });
  while (svc_.requests("POST", kCreateRoute).empty()) std::this_thread::sleep_for(1ms);
  svc_.update_content(ulid, "their edit");
  svc_.release_hangs();
  job.join();

  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(svc_.content(ulid), "their edit");
  auto conflicts = ovra_state::store::list_open_conflicts(store());
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->size(), 1u);
  const auto& c = (*conflicts)[0];
  EXPECT_EQ(c.original_item_ulid, ulid);
  EXPECT_EQ(c.local_path, path.string());
  EXPECT_EQ(svc_.content(c.item_ulid), "my edit");
  EXPECT_EQ(c.name, svc_.item(c.item_ulid)->name);
  EXPECT_EQ(engine::status_snapshot(engine()).open_conflicts, 1);
  EXPECT_EQ(item_row(c.item_ulid)->local_path, path.string());
  EXPECT_TRUE(
      capture.contains("upload became a conflict copy, original_item_ulid=Some(\"" + ulid + "\")"));
  EXPECT_EQ(count("DELETE", kLockRoute), 1u);
}

// The local bytes rest on the version the row synced, not on whatever the server holds now: a
// newer version made elsewhere is kept and the local edit becomes the conflict copy. The row may
// already name the newer version (a refresh read it) while still holding the synced digest.
TEST_F(UploadTest, EditOfAnOlderVersionNeverReplacesANewerOne) {
  for (const bool row_refreshed : {false, true}) {
    SCOPED_TRACE(row_refreshed ? "row names the newer version" : "row names the synced version");
    const std::string name = row_refreshed ? "b.txt" : "a.txt";
    const std::string ulid = svc_.create_item(folder_, name, "synced");
    const std::string synced = "synced";
    const auto path = local(name, synced);
    ASSERT_TRUE(ovra_state::store::upsert_item(
        store(), {ulid, name, folder_, path.string(), 1, ovra_api::chunked::sha256_hex(synced), 6,
                  0, std::nullopt, clock_.now()}));
    svc_.update_content(ulid, "their edit");
    if (row_refreshed) {
      auto row = *item_row(ulid);
      row.version_number = 2;
      ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
    }
    write_file(path, "my edit");
    svc_.clear_requests();

    auto r = upload_file(engine(), path, ulid, folder_);
    ASSERT_TRUE(r) << r.error().full_message();

    auto create = nlohmann::json::parse(svc_.requests("POST", kCreateRoute).at(0).body);
    EXPECT_EQ(create["parent_version_id"], 1);
    EXPECT_EQ(svc_.content(ulid), "their edit");
    auto conflicts = ovra_state::store::list_open_conflicts(store());
    ASSERT_TRUE(conflicts);
    auto c = std::find_if(conflicts->begin(), conflicts->end(),
                          [&](const auto& x) { return x.original_item_ulid == ulid; });
    ASSERT_NE(c, conflicts->end());
    EXPECT_EQ(svc_.content(c->item_ulid), "my edit");
  }
}

// A row without a digest (a placeholder's, which a refresh moved on to the server's newer version)
// cannot tell which version the edit rests on; the file's own record of it decides, so the newer
// version is kept and the edit becomes the conflict copy.
TEST_F(UploadTest, EditOfAVersionTheFileRecordsNeverReplacesANewerOne) {
  const std::string ulid = svc_.create_item(folder_, "p.txt", "one");
  svc_.update_content(ulid, "two");
  const auto path = local("p.txt", "my edit of one");
  ASSERT_TRUE(ovra_state::store::upsert_item(
      store(),
      {ulid, "p.txt", folder_, path.string(), 2, std::nullopt, 3, 0, std::nullopt, clock_.now()}));
  engine().local_version = [path](const std::filesystem::path& p) -> std::optional<int64_t> {
    if (p == path) return 1;
    return std::nullopt;
  };
  svc_.clear_requests();

  auto r = upload_file(engine(), path, ulid, folder_);
  ASSERT_TRUE(r) << r.error().full_message();

  auto create = nlohmann::json::parse(svc_.requests("POST", kCreateRoute).at(0).body);
  EXPECT_EQ(create["parent_version_id"], 1);
  EXPECT_EQ(svc_.item(ulid)->version_number, 2);
  EXPECT_EQ(svc_.content(ulid), "two");
  auto conflicts = ovra_state::store::list_open_conflicts(store());
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->size(), 1u);
  EXPECT_EQ(conflicts->front().original_item_ulid, ulid);
  EXPECT_EQ(svc_.content(conflicts->front().item_ulid), "my edit of one");
}

// A row whose digest is of this program's last upload, refreshed since to the server's newer
// version, which the file was then read at: the file's record decides, so the edit becomes the
// next version, never a conflict with the version it was made from.
TEST_F(UploadTest, EditOfANewerVersionReadSinceTheLastUploadIsTheNextVersion) {
  const std::string ulid = svc_.create_item(folder_, "p.txt", "one");
  const std::string uploaded = svc_.item(ulid)->versions.at(0).sha256;
  svc_.update_content(ulid, "two");
  const auto path = local("p.txt", "my edit of two");
  ASSERT_TRUE(ovra_state::store::upsert_item(
      store(),
      {ulid, "p.txt", folder_, path.string(), 2, uploaded, 3, 0, std::nullopt, clock_.now()}));
  engine().local_version = [path](const std::filesystem::path& p) -> std::optional<int64_t> {
    if (p == path) return 2;
    return std::nullopt;
  };
  svc_.clear_requests();

  auto r = upload_file(engine(), path, ulid, folder_);
  ASSERT_TRUE(r) << r.error().full_message();

  auto create = nlohmann::json::parse(svc_.requests("POST", kCreateRoute).at(0).body);
  EXPECT_EQ(create["parent_version_id"], 2);
  EXPECT_EQ(svc_.item(ulid)->version_number, 3);
  EXPECT_EQ(svc_.content(ulid), "my edit of two");
  EXPECT_EQ(svc_.items(folder_).size(), 1u);
  auto conflicts = ovra_state::store::list_open_conflicts(store());
  ASSERT_TRUE(conflicts);
  EXPECT_TRUE(conflicts->empty());
}

// A file whose bytes are still those of the version it rests on, the server having made a newer
// one since (its times moved by a rename while nothing was mounted): nothing goes up, neither as
// the next version nor as a conflict copy; the newer version is left to reach the file.
TEST_F(UploadTest, AFileStillHoldingTheVersionItRestsOnSendsNothing) {
  const std::string ulid = svc_.create_item(folder_, "p.txt", "one");
  const std::string first = svc_.item(ulid)->versions.at(0).sha256;
  svc_.update_content(ulid, "two, the server's");
  const auto path = local("p.txt", "one");
  ASSERT_TRUE(ovra_state::store::upsert_item(store(), {ulid, "p.txt", folder_, path.string(), 1,
                                                       first, 3, 0, std::nullopt, clock_.now()}));
  engine().local_version = [path](const std::filesystem::path& p) -> std::optional<int64_t> {
    if (p == path) return 1;
    return std::nullopt;
  };
  svc_.clear_requests();

  auto r = upload_file(engine(), path, ulid, folder_);
  ASSERT_TRUE(r) << r.error().full_message();

  EXPECT_TRUE(svc_.requests("POST", kCreateRoute).empty());
  EXPECT_EQ(svc_.item(ulid)->version_number, 2);
  EXPECT_EQ(svc_.content(ulid), "two, the server's");
  EXPECT_EQ(svc_.items(folder_).size(), 1u);
  auto conflicts = ovra_state::store::list_open_conflicts(store());
  ASSERT_TRUE(conflicts);
  EXPECT_TRUE(conflicts->empty());
}

// An upload queued for a new file whose path got its item meanwhile (another upload of the same
// file went first) sends a new version of that item, not a second item.
TEST_F(UploadTest, NewFileWhosePathGotItsItemMeanwhileBecomesItsNewVersion) {
  const auto path = local("twice.txt", "first");
  ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_));
  const auto made = svc_.find("Docs/twice.txt");
  ASSERT_TRUE(made);

  write_file(path, "second");
  ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_));
  EXPECT_EQ(svc_.items(folder_).size(), 1u);
  EXPECT_EQ(svc_.content(*made), "second");
  EXPECT_EQ(item_row(*made)->version_number, 2);
}

TEST_F(UploadTest, FailuresAfterTheLockReleaseIt) {
  const std::string ulid = svc_.create_item(folder_, "a.txt", "v1");
  const auto path = local("a.txt", "v2");
  Fault f;
  f.status = 500;
  svc_.inject(FaultRule{"POST", kCreateRoute, 1, f});

  auto r = upload_file(engine(), path, ulid, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), "init upload");
  ASSERT_NE(r.error().find<ovra_api::ApiError>(), nullptr);
  EXPECT_EQ(r.error().find<ovra_api::ApiError>()->status(), 500);
  EXPECT_EQ(count("DELETE", kLockRoute), 1u);
  EXPECT_FALSE(session_of(path));
}

// A file in a folder made only locally: the server refuses every try. The job is retried and
// finally given up, never recorded as done, and the status names the file all the while.
TEST_F(UploadTest, RefusedUploadIsNeverDoneAndKeepsItsErrorVisible) {
  std::filesystem::create_directories(root_ / "Neu");
  const auto path = local("Neu/plan.txt", "draft");
  const int64_t id = enqueue(JobKind{JobKind::Upload{path.string(), std::nullopt, std::nullopt}});

  for (int64_t attempt = 1; attempt <= kMaxJobAttempts; ++attempt) {
    engine::run_due_jobs(engine());
    auto row = job(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->attempts, attempt);
    EXPECT_EQ(row->state, attempt < kMaxJobAttempts ? "pending" : "failed");
    EXPECT_EQ(row->last_error, "init upload");
    const auto status = engine::status_snapshot(engine());
    ASSERT_TRUE(status.last_error) << "attempt " << attempt;
    EXPECT_NE(status.last_error->find(path.string()), std::string::npos) << *status.last_error;
    EXPECT_NE(status.last_error->find("init upload"), std::string::npos) << *status.last_error;
    clock_.advance(std::chrono::hours(25));
  }
  EXPECT_FALSE(svc_.find("plan.txt"));
  EXPECT_EQ(count("POST", kCreateRoute), static_cast<size_t>(kMaxJobAttempts));

  // The server answering again does not hide it; removing the file does.
  uint32_t failures = 0;
  (void)engine::poll_tick(engine(), 60s, failures);
  ASSERT_TRUE(engine::status_snapshot(engine()).last_error);
  EXPECT_NE(engine::status_snapshot(engine()).last_error->find(path.string()), std::string::npos);
  std::filesystem::remove(path);
  engine::run_due_jobs(engine());
  EXPECT_FALSE(engine::status_snapshot(engine()).last_error);
}

// A file that failed once and then went up is shown as in sync again.
TEST_F(UploadTest, FileErrorGoesOnceItsUploadSucceeds) {
  const auto path = local("later.txt", "text");
  Fault f;
  f.status = 500;
  svc_.inject(FaultRule{"POST", kCreateRoute, 1, f});
  const int64_t id = enqueue(JobKind{JobKind::Upload{path.string(), std::nullopt, folder_}});

  engine::run_due_jobs(engine());
  ASSERT_TRUE(engine::status_snapshot(engine()).last_error);
  uint32_t failures = 0;
  (void)engine::poll_tick(engine(), 60s, failures);
  ASSERT_TRUE(engine::status_snapshot(engine()).last_error);
  EXPECT_NE(engine::status_snapshot(engine()).last_error->find(path.string()), std::string::npos);

  clock_.advance(std::chrono::hours(1));
  engine::run_due_jobs(engine());
  EXPECT_EQ(job(id)->state, "done");
  EXPECT_TRUE(svc_.find("Docs/later.txt"));
  EXPECT_FALSE(engine::status_snapshot(engine()).last_error);
}

TEST_F(UploadTest, FailedMergeNamesItsCode) {
  const auto path = local("m.txt", "merge me");
  svc_.fail_next_merge("E1");
  auto r = upload_file(engine(), path, std::nullopt, folder_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), "upload not completed: Some(\"E1\")");
  EXPECT_FALSE(session_of(path));
}

TEST_F(UploadTest, FileChangedWhileSendingFailsBeforeCompleting) {
  svc_.set_chunk_size(1 << 20);
  const auto path = local("moving.bin", pattern(2 << 20, 5));
  UploadOptions options;
  std::atomic<int> calls = 0;
  options.wait_clock.now = [&] {
    if (calls++ == 0) write_file(path, pattern((2 << 20) + 1, 6));
    return std::chrono::steady_clock::now();
  };

  auto r = upload_file(engine(), path, std::nullopt, folder_, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), std::string(kChangedDuringUploadText));
  EXPECT_EQ(count("POST", "api/v2/files/uploads/*/complete"), 0u);
  EXPECT_TRUE(session_of(path));
  EXPECT_FALSE(svc_.find("Docs/moving.bin"));
}

// A save that puts a new file at the name (written beside, renamed over) while the old one is
// being sent: the bytes sent are the old file's, so the upload is not recorded as the file's, even
// when the new file keeps the old one's size and times (a copy or restore that keeps them). The
// next try sends the new file.
TEST_F(UploadTest, AFileReplacedAtItsNameWhileSendingIsNotRecordedAsSent) {
  svc_.set_chunk_size(1 << 20);
  const auto path = local("replaced.bin", pattern(2 << 20, 5));
  const std::string saved = pattern(2 << 20, 6);
  const auto beside = path.parent_path() / "replaced.bin~";
  write_file(beside, saved);
  std::filesystem::last_write_time(beside, std::filesystem::last_write_time(path));
  UploadOptions options;
  std::atomic<int> calls = 0;
  options.wait_clock.now = [&] {
    if (calls++ == 0) std::filesystem::rename(beside, path);
    return std::chrono::steady_clock::now();
  };

  auto r = upload_file(engine(), path, std::nullopt, folder_, options);
  ASSERT_FALSE(r) << "the old file's bytes were recorded as the new file's";
  EXPECT_EQ(r.error().outermost_message(), std::string(kChangedDuringUploadText));
  EXPECT_EQ(count("POST", "api/v2/files/uploads/*/complete"), 0u);
  EXPECT_FALSE(svc_.find("Docs/replaced.bin"));

  options.wait_clock.now = [] { return std::chrono::steady_clock::now(); };
  ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_, options));
  const auto item = svc_.find("Docs/replaced.bin");
  ASSERT_TRUE(item);
  EXPECT_TRUE(svc_.content(*item) == saved) << "the server holds other bytes than the save";
}

TEST_F(UploadTest, UnusableChunkSizeFromTheServerIsRefused) {
  // Too large to buffer, or so small that a file becomes one request per few bytes.
  const int64_t sizes[] = {int64_t{128} << 20, 65'535, 1};
  for (const int64_t size : sizes) {
    SCOPED_TRACE(size);
    svc_.clear_requests();
    svc_.set_chunk_size(size);
    const auto path = local("x" + std::to_string(size) + ".bin", pattern(100'000, 7));
    auto r = upload_file(engine(), path, std::nullopt, folder_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost_message(), "init upload");
    EXPECT_EQ(count("PUT", kChunkRoute), 0u);
    // The session is given up on both sides, so the next run starts a new one.
    EXPECT_EQ(count("DELETE", "api/v2/files/uploads/*"), 1u);
    EXPECT_FALSE(session_of(path));
  }
  svc_.set_chunk_size(65'536);
  const auto path = local("smallest.bin", pattern(100'000, 7));
  ASSERT_TRUE(upload_file(engine(), path, std::nullopt, folder_));
  EXPECT_EQ(svc_.content(*svc_.find("Docs/smallest.bin")), pattern(100'000, 7));
}

TEST_F(UploadTest, NothingIsSentForLinksDirectoriesAndBadNames) {
  const auto target = local("real.txt", "r");
  std::filesystem::create_symlink(target, root_ / "link.txt");
  std::filesystem::create_directories(root_ / "dir");
  const auto bad = local("CON.txt", "c");
  svc_.clear_requests();

  ovra_core::log::ScopedCapture capture;
  EXPECT_TRUE(upload_file(engine(), root_ / "link.txt", std::nullopt, folder_));
  EXPECT_TRUE(capture.contains("skipping symlink — symlinks are not synced"));
  EXPECT_TRUE(upload_file(engine(), root_ / "dir", std::nullopt, folder_));
  auto r = upload_file(engine(), bad, std::nullopt, folder_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost_message(), ovra_core::naming::validate_name("CON.txt").error());
  auto missing = upload_file(engine(), root_ / "missing.txt", std::nullopt, folder_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(svc_.requests().empty());
}

// A synced folder swapped for a link to a copy outside the sync folder (the folder moved away, a
// link to another folder of the same names put in its place) while its file's edit waits to go
// up: nothing read ever comes through the link. Swapped after the upload looked at the file and
// before it opened it, or between two chunks (every chunk still comes from the file opened), the
// upload is refused as a write through the link would be. The
// copy outside has the edit's size and times, so that only what is read can tell them apart.
TEST_F(UploadTest, AFolderSwappedForALinkIsNeverReadThrough) {
  enum class When { kBeforeTheOpen, kBetweenChunks };
  const std::pair<const char*, When> cases[] = {{"before the open", When::kBeforeTheOpen},
                                                {"between two chunks", When::kBetweenChunks}};
  svc_.set_chunk_size(1 << 20);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [label, when] = cases[i];
    SCOPED_TRACE(label);
    const std::string name = "Dokumente" + std::to_string(i);
    const std::string folder = svc_.create_folder(name);
    const auto dir = root_ / name;
    const auto path = dir / "Willkommen.txt";
    const std::string ulid = svc_.create_item(folder, "Willkommen.txt", "welcome");
    std::filesystem::create_directories(dir);
    write_file(path, "welcome");
    ASSERT_TRUE(
        ovra_state::store::upsert_folder(store(), {folder, name, std::nullopt, dir.string()}));
    ASSERT_TRUE(ovra_state::store::upsert_item(
        store(), {ulid, "Willkommen.txt", folder, path.string(), 1,
                  ovra_api::chunked::sha256_hex(std::string_view("welcome")), 7, 0, std::nullopt,
                  clock_.now()}));
    const std::string edit = pattern((2 << 20) + 5, 1);
    write_file(path, edit);
    const auto outside = root_.parent_path() / ("private" + std::to_string(i));
    const auto moved = root_.parent_path() / ("moved" + std::to_string(i));
    const std::string secret = pattern(edit.size(), 99);
    std::filesystem::create_directories(outside);
    write_file(outside / "Willkommen.txt", secret);
    std::filesystem::last_write_time(outside / "Willkommen.txt",
                                     std::filesystem::last_write_time(path));
    auto swap = [&] {
      std::filesystem::rename(dir, moved);
      std::filesystem::create_directory_symlink(outside, dir);
    };
    svc_.clear_requests();

    UploadOptions options;
    std::atomic<int> calls = 0;
    if (when == When::kBeforeTheOpen) set_before_upload_open_hook_for_testing(swap);
    if (when == When::kBetweenChunks) {
      options.wait_clock.now = [&] {
        if (calls++ == 0) swap();
        return std::chrono::steady_clock::now();
      };
    }
    auto r = upload_file(engine(), path, ulid, folder, options);
    set_before_upload_open_hook_for_testing({});
    options.wait_clock.now = [] { return std::chrono::steady_clock::now(); };

    const auto after = svc_.item(ulid);
    ASSERT_TRUE(after);
    for (const auto& v : after->versions) {
      EXPECT_TRUE(svc_.content(ulid, v.version_number) != secret)
          << "version " << v.version_number << " holds the bytes of the copy outside";
    }
    // Either way the path leads through the link now, to a file that is not the one read: the
    // upload is refused as a write through the link, never recorded as synced there.
    EXPECT_FALSE(r);
    EXPECT_TRUE(!r && is_link_refusal(r.error()));
    EXPECT_EQ(svc_.item(ulid)->version_number, 1);
    EXPECT_EQ(ovra_state::store::get_item(store(), ulid).value()->version_number, 1);
    if (when == When::kBeforeTheOpen) {
      EXPECT_EQ(count("POST", kCreateRoute), 0u);
    }
    EXPECT_EQ(read_file(outside / "Willkommen.txt"), secret);
  }
}

// The engine's own files (set-aside names, partial downloads) never go up, whichever way a job
// for one came to be queued.
TEST_F(UploadTest, TheEnginesOwnFilesAreNeverSent) {
  const std::string names[] = {".ovra.del.01HZZZZZZZZZZZZZZZZZZZZZZZ", ".ovra.ph.12345",
                               ".ovra.part.01HZZZZZZZZZZZZZZZZZZZZZZZ.v1.notes.txt"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const auto path = local(name, "set aside by the engine");
    svc_.clear_requests();
    EXPECT_TRUE(upload_file(engine(), path, std::nullopt, folder_));
    EXPECT_TRUE(svc_.requests().empty());
    EXPECT_FALSE(svc_.find("Docs/" + name));
  }
}

TEST(ChunkSize, AdaptsToTheLastLargeChunk) {
  struct Case {
    uint64_t old_size;
    uint64_t bytes;
    std::chrono::nanoseconds elapsed;
    uint64_t expected;
  };
  const Case cases[] = {
      {8'388'608, 2'097'152, 1s, 67'108'864},
      {8'388'608, 2'097'152, 100s, 4'823'449},
      {8'388'608, 2'097'152, 0s, 67'108'864},
      {8'388'608, 1'048'575, 1s, 8'388'608},  // small chunks leave it
      {1'048'576, 1'048'576, 10'000s, 1'048'576},
      {67'108'864, 8'388'608, 60s, 37'748'736},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adapt_chunk_size(c.old_size, c.bytes, c.elapsed), c.expected)
        << c.bytes << " in " << c.elapsed.count() << "ns";
  }
}

TEST(RenderOptional, QuotesAndEscapes) {
  EXPECT_EQ(render_optional(std::nullopt), "None");
  EXPECT_EQ(render_optional("E1"), "Some(\"E1\")");
  EXPECT_EQ(render_optional(R"(a"b\c)"), R"(Some("a\"b\\c"))");
}

TEST(MimeTable, FirstTypeOfTheExtensionIgnoringCase) {
  struct Case {
    const char* name;
    std::optional<std::string_view> type;
  };
  const Case cases[] = {
      {"report.PDF", "application/pdf"},
      {"a.txt", "text/plain"},
      {"photo.JPG", "image/jpeg"},
      {"x.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"archive.tar.gz", "application/gzip"},
      {".profile", std::nullopt},
      {"notes.", std::nullopt},
      {"README", std::nullopt},
      {"data.unknownext", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mime::type_for_name(c.name), c.type) << c.name;
  EXPECT_GT(mime::table_size(), 1000u);
}

}  // namespace
}  // namespace ovra_sync::engine
