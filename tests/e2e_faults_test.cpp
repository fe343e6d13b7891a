// The server fails for a while (5xx, 429, bodies cut short, replies that do not decode, uploads it
// refuses): the account recovers and converges, and nothing it could not do shows as done.
#include <linux/capability.h>
#include <sys/syscall.h>

#include <string>
#include <vector>

#include "app/cloud_files/windows_cfapi.h"
#include "e2e_fixture.h"
#include "ovra_state/job_kind.h"
#include "ovra_state/store.h"

namespace e2e {
namespace {

class E2eFaultsTest : public E2eTest {
 protected:
  // The upload jobs of `path`, newest first.
  std::vector<ovra_state::JobRow> upload_jobs(const fs::path& path) {
    std::vector<ovra_state::JobRow> out;
    auto rows = ovra_state::store::list_recent_jobs(runtime_->store, 500);
    if (!rows) return out;
    for (ovra_state::JobRow& row : *rows) {
      auto kind = ovra_state::JobKind::from_json(row.payload);
      if (!kind) continue;
      const auto* up = std::get_if<ovra_state::JobKind::Upload>(&kind->value);
      if (up && up->local_path == path.string()) out.push_back(std::move(row));
    }
    return out;
  }
};

TEST_F(E2eFaultsTest, ServerFailuresForAWhileThenTheAccountConverges) {
  advance_per_nudge_ = std::chrono::minutes(10);  // failed jobs come due again quickly
  auto docs = service_.create_folder("Docs");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 5; ++i) {
    files.emplace_back("f" + std::to_string(i) + ".bin", random_bytes(200'000, 100 + i));
    service_.create_item(docs, files.back().first, files.back().second);
  }
  using ovra_fake::Fault;
  using ovra_fake::FaultRule;
  service_.inject(FaultRule{"GET", "api/v2/sync/changes", 2, Fault{.status = 503}});
  service_.inject(FaultRule{"GET", "api/v2/sync/changes", 2,
                            Fault{.status = 429, .retry_after = std::string("1")}});
  service_.inject(FaultRule{"GET", "api/v2/files/items/*/download", 3,
                            Fault{.cut_body_after = std::size_t{50'000}}});
  service_.inject(FaultRule{"GET", "api/v2/files/items/*/download", 2, Fault{.status = 502}});
  service_.inject(
      FaultRule{"GET", "api/v2/files/items/*", 2, Fault{.cut_body_after = std::size_t{5}}});
  service_.inject(FaultRule{"GET", "api/v2/files/items/*", 1, Fault{.status = 500}});

  open();
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, content] : files) {
      if (!local_is(fs::path("Docs") / name, content)) return false;
    }
    return true;
  }));
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    return !s.offline && !s.last_error.has_value() && s.pending_jobs == 0;
  }));
  EXPECT_TRUE(partial_files(sync_root() / "Docs").empty());

  // Working normally again: a new remote edit follows.
  auto first = *service_.find("Docs/" + files[0].first);
  service_.update_content(first, "after the storm");
  ASSERT_TRUE(
      eventually([&] { return local_is(fs::path("Docs") / files[0].first, "after the storm"); }));
  EXPECT_EQ(service_.items(docs).size(), files.size());
}

// A file the server refuses (here a file in a folder made locally, which the server does not know,
// and files beside it) is retried until the runner gives up; no job of it is ever done while the
// server lacks the file, and the status names it meanwhile.
TEST_F(E2eFaultsTest, AnUploadTheServerRefusesIsNeverDoneAndItsFileStaysNamed) {
  advance_per_nudge_ = std::chrono::hours(6);  // each retry comes due at the next nudge
  auto docs = service_.create_folder("Docs");
  service_.create_item(docs, "old.txt", "old");
  open();
  ASSERT_TRUE(eventually([&] { return local_is("Docs/old.txt", "old"); }));
  using ovra_fake::Fault;
  using ovra_fake::FaultRule;
  service_.inject(FaultRule{
      "POST", "api/v2/files/uploads", 0,
      Fault{.status = 422,
            .body = R"({"message":"The folder is unknown.","code":"validation_failed"})"}});

  const std::vector<fs::path> files = {sync_root() / "NewDir/new.txt",
                                       sync_root() / "NewDir/Deeper/deep.txt",
                                       sync_root() / "Docs/beside.txt", sync_root() / "top.txt"};
  fs::create_directories(sync_root() / "NewDir/Deeper");
  for (const fs::path& f : files)
    write_file_atomically(f, "local " + f.filename().string(), tmp_dir());

  bool done_while_refused = false;
  ASSERT_TRUE(eventually([&] {
    bool all_given_up = true;
    for (const fs::path& f : files) {
      auto jobs = upload_jobs(f);
      for (const auto& job : jobs) done_while_refused |= job.state == "done";
      all_given_up &= !jobs.empty() && jobs.front().state == "failed";
    }
    return all_given_up || done_while_refused;
  }));
  EXPECT_FALSE(done_while_refused);
  for (const fs::path& f : files) {
    SCOPED_TRACE(f);
    for (const auto& job : upload_jobs(f)) {
      EXPECT_NE(job.state, "done") << job.last_error.value_or("");
    }
  }
  const auto last_error = status().last_error;
  ASSERT_TRUE(last_error.has_value());
  EXPECT_NE(last_error->find("init upload"), std::string::npos) << *last_error;
  EXPECT_TRUE(service_.requests("PUT", "api/v2/files/uploads/**").empty());
}

// While it lives, the calling thread, and every thread it starts, meets file permissions as an
// ordinary user does: run as root, it gives up root's rights to pass over them.
class WithoutRootFileRights {
 public:
  WithoutRootFileRights() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    }
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutRootFileRights() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  WithoutRootFileRights(const WithoutRootFileRights&) = delete;
  WithoutRootFileRights& operator=(const WithoutRootFileRights&) = delete;
  bool in_effect() const { return dropped_ || ::geteuid() != 0; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool dropped_ = false;
};

// The application asks the placeholder layer whether a file's content is there to be sent, in
// mirror mode too. A file it cannot look at (here one its owner may not read) is not sent, and
// its upload is never done: after a refusal ("init upload") or at once, it keeps failing and the
// status names it, until the file can be read and goes up.
TEST_F(E2eFaultsTest, AnUploadOfAFileThatCannotBeLookedAtIsNeverDone) {
  WithoutRootFileRights rights;  // the runtime's threads inherit it
  ASSERT_TRUE(rights.in_effect());
  service_.create_folder("Docs");
  mirror_files_ = false;
  auto o = options();
  o.has_local_content = app::windows_cfapi::may_upload;
  o.local_change = app::windows_cfapi::placeholder_changed;
  auto rt = app::open_account_runtime(token_, account(), o);
  ASSERT_TRUE(rt) << rt.error().full_message();
  runtime_ = std::make_unique<app::AccountRuntime>(std::move(*rt));
  ASSERT_TRUE(eventually([&] { return status().running; }));

  using ovra_fake::Fault;
  using ovra_fake::FaultRule;
  service_.inject(FaultRule{"POST", "api/v2/files/uploads", 1, Fault{.status = 422}});
  const fs::path refused = sync_root() / "Docs/refused.txt";
  const fs::path unreadable = sync_root() / "Docs/unreadable.txt";
  write_file_atomically(refused, "refused first", tmp_dir());
  ASSERT_TRUE(eventually([&] {
    auto jobs = upload_jobs(refused);
    return !jobs.empty() && jobs.front().last_error == "init upload";
  }));
  fs::permissions(refused, fs::perms::owner_write);
  const fs::path staged = tmp_dir() / "unreadable.txt";
  write_file(staged, "never readable");
  fs::permissions(staged, fs::perms::owner_write);
  fs::rename(staged, unreadable);
  advance_per_nudge_ = std::chrono::minutes(30);  // retries come due from now on

  auto done = [&](const fs::path& f) {
    for (const auto& job : upload_jobs(f)) {
      if (job.state == "done") return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] {
    auto a = upload_jobs(refused);
    auto b = upload_jobs(unreadable);
    return done(refused) || done(unreadable) ||
           (!a.empty() && a.front().attempts >= 3 && !b.empty() && b.front().attempts >= 2);
  }));
  EXPECT_FALSE(done(refused));
  EXPECT_FALSE(done(unreadable));
  EXPECT_FALSE(service_.find("Docs/refused.txt"));
  EXPECT_FALSE(service_.find("Docs/unreadable.txt"));
  const auto shown = status().last_error;
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("refused.txt"), std::string::npos) << *shown;

  // Readable again: both go up, and the status clears.
  for (const fs::path& f : {refused, unreadable}) {
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
  }
  ASSERT_TRUE(eventually([&] {
    return remote_content("Docs/refused.txt") == "refused first" &&
           remote_content("Docs/unreadable.txt") == "never readable";
  }));
  ASSERT_TRUE(eventually([&] { return !status().last_error.has_value(); }))
      << status().last_error.value_or("");
  stop();
}

// A reply that does not decode at the first start fails that start's reconcile: it is tried again,
// every server file arrives without a restart, the stored cursor is the server's and no error is
// left. Replies that decode in part are the dangerous ones.
struct MalformedReply {
  const char* name;
  const char* route;
  const char* body;
  int skip = 0;  // matching requests answered normally first
};

class E2eMalformedStartTest : public E2eTest,
                              public ::testing::WithParamInterface<MalformedReply> {};

TEST_P(E2eMalformedStartTest, IsRetriedAndEveryServerFileArrivesWithoutARestart) {
  const MalformedReply& c = GetParam();
  auto docs = service_.create_folder("Docs");
  auto sub = service_.create_folder("Sub", docs);
  // More than one page of a folder's items.
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 101; ++i) {
    files.emplace_back("Docs/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
    service_.create_item(docs, "f" + std::to_string(i) + ".txt", files.back().second);
  }
  files.emplace_back("Docs/Sub/s.txt", "sub");
  service_.create_item(sub, "s.txt", "sub");

  ovra_fake::Fault malformed;
  malformed.status = 200;
  malformed.body = c.body;
  service_.inject(ovra_fake::FaultRule{"GET", c.route, 1, malformed, c.skip});
  open();

  ASSERT_TRUE(eventually([&] {
    for (const auto& [rel, content] : files) {
      if (!local_is(rel, content)) return false;
    }
    return true;
  }));
  ASSERT_TRUE(eventually([&] {
    auto s = status();
    return !s.last_error.has_value() && s.pending_jobs == 0;
  })) << status().last_error.value_or("");
  // The malformed reply was given and the request made again.
  EXPECT_GE(service_.requests("GET", c.route).size(), static_cast<size_t>(c.skip) + 2);
  auto cursor = ovra_state::store::get_cursor(runtime_->store);
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, service_.cursor());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, E2eMalformedStartTest,
    ::testing::Values(
        MalformedReply{
            "TreeNodeOfWrongType", "api/v2/files/folders",
            R"({"data":[{"ulid":"01AAAAAAAAAAAAAAAAAAAAAAAA","name":7,"children":[]}]})"},
        MalformedReply{"TreeCutShort", "api/v2/files/folders", R"({"data":[{"ulid":"01)"},
        MalformedReply{"BlankBody", "api/v2/files/folders", " "},
        MalformedReply{"UndecodableItem", "api/v2/files/folders/*/items",
                       R"({"data":[{"ulid":5}],"meta":{"current_page":1,"last_page":2}})"},
        MalformedReply{"SecondPageCutShort", "api/v2/files/folders/*/items", R"({"data":[)", 1},
        MalformedReply{"SecondPageMetaGarbage", "api/v2/files/folders/*/items",
                       R"({"data":[],"meta":{"current_page":"2","last_page":"x"}})", 1},
        MalformedReply{"CursorAsText", "api/v2/sync/cursor", R"({"data":{"cursor":"7"}})"},
        MalformedReply{"CursorMissing", "api/v2/sync/cursor", R"({"data":{}})"},
        MalformedReply{"NoData", "api/v2/sync/cursor", "{}"}),
    [](const ::testing::TestParamInfo<MalformedReply>& p) { return p.param.name; });

}  // namespace
}  // namespace e2e
