// The account's process is killed in the middle of a download and of an upload; started again, it
// resumes, and no file on either side is lost or corrupted.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "e2e_fixture.h"

extern char** environ;

namespace e2e {
namespace {

// One run of the headless account in a child process.
class Runner {
 public:
  Runner(const std::string& url, const std::string& token, const fs::path& root,
         const fs::path& ready)
      : ready_(ready) {
    fs::remove(ready_);
    std::vector<std::string> args = {OVRA_E2E_RUNNER, "--url",   url,
                                     "--token",       token,     "--root",
                                     root.string(),   "--ready", ready.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, OVRA_E2E_RUNNER, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
  }
  ~Runner() {
    if (pid_ > 0) kill_hard();
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  bool started() const { return pid_ > 0; }
  bool ready() const { return fs::exists(ready_); }

  void kill_hard() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // SIGTERM, then the exit status (0: the runtime stopped cleanly).
  int terminate() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  fs::path ready_;
  pid_t pid_ = -1;
};

class E2eCrashTest : public E2eTest {
 protected:
  std::unique_ptr<Runner> start_runner() {
    auto r =
        std::make_unique<Runner>(service_.base_url(), token_, sync_root(), scratch() / "ready");
    EXPECT_TRUE(r->started());
    EXPECT_TRUE(eventually([&] { return r->ready(); }, false));
    return r;
  }
};

TEST_F(E2eCrashTest, KilledDuringADownloadResumesAfterRestart) {
  auto docs = service_.create_folder("Docs");
  const std::string content = random_bytes(3 << 20, 7);
  auto item = service_.create_item(docs, "big.bin", content);
  // Slow, and every answer broken off after a third of the content: the kill finds an unfinished
  // partial file however late it comes (a retry waits for minutes).
  service_.inject({"GET", "api/v2/files/items/*/download", 0,
                   ovra_fake::Fault{.cut_body_after = std::size_t{1} << 20,
                                    .slow_chunk_bytes = 32 * 1024,
                                    .slow_chunk_delay = std::chrono::milliseconds(20)}});

  auto runner = start_runner();
  fs::path partial;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& p : partial_files(sync_root() / "Docs")) {
          std::error_code ec;
          if (fs::file_size(p, ec) > 0 && !ec) {
            partial = p;
            return true;
          }
        }
        return false;
      },
      false));
  runner->kill_hard();

  auto part = read_file(partial);
  ASSERT_TRUE(part);
  ASSERT_LT(part->size(), content.size());
  EXPECT_EQ(*part, content.substr(0, part->size()));  // what was written is right
  EXPECT_FALSE(fs::exists(sync_root() / "Docs/big.bin"));

  service_.clear_faults();
  service_.clear_requests();
  runner = start_runner();
  ASSERT_TRUE(eventually([&] { return local_is("Docs/big.bin", content); }, false));
  bool resumed = false;
  for (const auto& r : service_.requests("GET", "api/v2/files/items/*/download")) {
    auto range = r.header("Range");
    if (range && *range != "bytes=0-") resumed = true;
  }
  EXPECT_TRUE(resumed) << "the restarted download did not continue the partial file";
  EXPECT_EQ(runner->terminate(), 0);

  EXPECT_TRUE(partial_files(sync_root() / "Docs").empty());
  EXPECT_EQ(service_.content(item), content);
  EXPECT_EQ(service_.item(item)->version_number, 1);
}

TEST_F(E2eCrashTest, KilledDuringAnUploadResumesAfterRestart) {
  service_.create_folder("Docs");
  service_.set_chunk_size(1 << 20);
  auto runner = start_runner();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(sync_root() / "Docs"); }, false));

  // The first chunk goes through, the second hangs until the faults are cleared: the kill always
  // finds the session half sent.
  service_.inject({"PUT", "api/v2/files/uploads/*/chunks/*", 1, ovra_fake::Fault{}});
  service_.inject({"PUT", "api/v2/files/uploads/*/chunks/*", 0, ovra_fake::Fault{.hang = true}});
  const std::string content = random_bytes(5 << 20, 11);
  write_file_atomically(sync_root() / "Docs/up.bin", content, tmp_dir());
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& u : service_.uploads()) {
          if (!u.received_chunks.empty() && u.status == "pending") return true;
        }
        return false;
      },
      false));
  runner->kill_hard();
  ASSERT_FALSE(service_.find("Docs/up.bin").has_value());

  service_.clear_faults();
  runner = start_runner();
  ASSERT_TRUE(eventually([&] { return remote_content("Docs/up.bin") == content; }, false));
  EXPECT_EQ(runner->terminate(), 0);

  EXPECT_EQ(read_file(sync_root() / "Docs/up.bin"), content);
  auto ulid = service_.find("Docs/up.bin");
  ASSERT_TRUE(ulid);
  EXPECT_EQ(service_.item(*ulid)->version_number, 1);
  // The session of the killed run was carried on, not started over.
  EXPECT_EQ(service_.uploads().size(), 1u);
}

// Killed while new versions replace files: a file moved into place whose row was not written yet
// is the server's, not an edit. After the restart nothing goes up and every file ends at the
// version the server made meanwhile.
TEST_F(E2eCrashTest, KilledWhileNewVersionsArriveSendsNothingBack) {
  auto docs = service_.create_folder("Docs");
  std::vector<std::string> items;
  for (int i = 0; i < 60; ++i) {
    items.push_back(service_.create_item(docs, "f" + std::to_string(i) + ".txt", "one"));
  }
  auto all_local = [&](const std::string& content) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (!local_is("Docs/f" + std::to_string(i) + ".txt", content)) return false;
    }
    return true;
  };
  auto runner = start_runner();
  ASSERT_TRUE(eventually([&] { return all_local("one"); }, false));

  for (const auto& item : items) service_.update_content(item, "two, from the server");
  ASSERT_TRUE(eventually(
      [&] {
        for (size_t i = 0; i < items.size(); ++i) {
          if (local_is("Docs/f" + std::to_string(i) + ".txt", "two, from the server")) return true;
        }
        return false;
      },
      false));
  runner->kill_hard();

  for (const auto& item : items) service_.update_content(item, "three, made while stopped");
  service_.clear_requests();
  runner = start_runner();
  ASSERT_TRUE(eventually([&] { return all_local("three, made while stopped"); }, false));
  EXPECT_EQ(runner->terminate(), 0);

  EXPECT_TRUE(service_.requests("POST", "api/v2/files/uploads").empty());
  EXPECT_EQ(service_.items(docs).size(), items.size());
  for (const auto& item : items) EXPECT_EQ(service_.item(item)->version_number, 3);
}

}  // namespace
}  // namespace e2e
