// The account's process, which serves its own mount, is killed again and again at a random moment
// of a run: while files are written through the mount, items change on the server and reads
// hydrate placeholders. Every killed process ends (none keeps a thread waiting on its own mount),
// the folder stays reachable, the next start serves every file with the server's bytes, and both
// sides hold the same files: none lost, none twice, none copied aside.
//
// A short seeded run by default. The long one (the seed is optional):
//   OVRA_KILL_LOOP_ROUNDS=40 OVRA_KILL_LOOP_SEED=N build/test/tests/ovra-e2e-tests
//   --gtest_filter='OnDemandKillLoopTest.*'
// Each round logs what it did; the last line gives the counts. OVRA_KILL_LOOP_KEEP_LOG=FILE keeps
// the runner's log there.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/accounts/runtimes.h"
#include "e2e_child.h"
#include "e2e_on_demand_fixture.h"
#include "ovra_api/chunked.h"
#include "platform/sync_root_connection.h"

namespace e2e {
namespace {

constexpr int kShortRounds = 3;
constexpr std::size_t kBigSize = 3 << 20;
// Guards, never timings: a killed process ends in milliseconds, two sides meet in seconds.
constexpr std::chrono::seconds kEndGuard{60};
constexpr std::chrono::seconds kMeetGuard{150};

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Aborts the FUSE connection of the mount at `root` (a server that cannot end holds it), found
// without touching the mount.
void abort_connection(const fs::path& root) {
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, base, mnt;
    fields >> id >> parent >> dev >> base >> mnt;
    if (mnt != root.string()) continue;
    const std::string minor = dev.substr(dev.find(':') + 1);
    std::ofstream(fs::path("/sys/fs/fuse/connections") / minor / "abort") << "1";
  }
}

struct Counts {
  int rounds = 0;
  int kills = 0;
  int kills_before_mount = 0;
  int hung = 0;
  int failed_writes = 0;
  int copies_aside = 0;  // names on either side that no one made
  int lost = 0;          // files missing on a side or with other bytes
};

class OnDemandKillLoopTest : public OnDemandE2eTest {
 protected:
  void TearDown() override {
    // The long run's runner log, kept where asked (it goes with the scratch folder otherwise).
    if (const char* keep = std::getenv("OVRA_KILL_LOOP_KEEP_LOG"); keep != nullptr && *keep) {
      std::error_code ec;
      fs::copy_file(log_file(), keep, fs::copy_options::overwrite_existing, ec);
    }
    if (runner_ && !runner_->wait_for(std::chrono::milliseconds(0))) {
      runner_->signal(SIGKILL);
      if (!runner_->wait_for(kEndGuard)) {
        // A process that cannot end keeps its mount hanging: detached, the folder is reachable.
        (void)run_command({"fusermount3", "-u", "-z", "--", sync_root().string()}, kEndGuard);
        (void)run_command({"umount", "-l", "--", sync_root().string()}, kEndGuard);
        (void)runner_.release();  // left behind
      }
    }
    runner_.reset();
    app::platform::clear_stale_mount(sync_root());
    // The program ran in a process of its own: no runtime or connection of this one to end.
    E2eTest::TearDown();
  }

  fs::path ready_file() const { return scratch() / "ready"; }
  fs::path log_file() const { return scratch() / "runner.log"; }
  fs::path docs() const { return sync_root() / "Docs"; }

  void start_runner(const std::vector<std::string>& more = {}) {
    fs::remove(ready_file());
    std::vector<std::string> args = {
        OVRA_E2E_RUNNER,      "--url",   service_.base_url(),   "--token",    token_, "--root",
        sync_root().string(), "--ready", ready_file().string(), "--on-demand"};
    args.insert(args.end(), more.begin(), more.end());
    runner_ = std::make_unique<Child>(args, log_file());
    ASSERT_TRUE(runner_->started());
  }

  // Waits until the runner's mount serves, or `until`; false when the runner ended first.
  bool await_ready(std::chrono::steady_clock::time_point until) {
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(ready_file())) return true;
      if (runner_->wait_for(std::chrono::milliseconds(0))) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fs::exists(ready_file());
  }

  // SIGKILL; then the process must end, and the folder answer (with an error: its mount is dead).
  void kill_runner() {
    ++counts_.kills;
    runner_->signal(SIGKILL);
    if (!runner_->wait_for(kEndGuard)) {
      ++counts_.hung;
      ADD_FAILURE() << "the killed process did not end; its threads:\n"
                    << runner_->waiting_threads();
      abort_connection(sync_root());
      ASSERT_TRUE(runner_->wait_for(kEndGuard)) << "not even once its mount was aborted";
    }
    runner_.reset();
    EXPECT_TRUE(run_command({"ls", docs().string()}, kEndGuard))
        << "the sync folder hangs after the kill";
  }

  // Writes `content` to Docs/`name` through the mount from another process, as a user's program.
  void write_through_mount(const std::string& name, const std::string& content) {
    const fs::path src = scratch() / "src.tmp";
    write_file(src, content);
    Child cp({"cp", src.string(), (docs() / name).string()}, log_file());
    const auto status = cp.wait_for(kEndGuard);
    if (status != 0) {
      ++counts_.failed_writes;
      ADD_FAILURE() << "writing " << name << " through the live mount failed";
      return;
    }
    expected_[name] = content;
    written_[name].push_back(ovra_api::chunked::sha256_hex(content).substr(0, 8) + "/" +
                             std::to_string(content.size()));
  }

  // One run killed at a random moment 0.2-3 s after its start; what it did in between.
  std::string killed_run() {
    std::uniform_int_distribution<int> delay_ms(200, 3000);
    const auto start = std::chrono::steady_clock::now();
    const auto kill_at = start + std::chrono::milliseconds(delay_ms(rng_));
    start_runner();
    std::ostringstream did;
    did << "kill at "
        << std::chrono::duration_cast<std::chrono::milliseconds>(kill_at - start).count() << " ms";
    std::vector<std::unique_ptr<Child>> readers;
    if (await_ready(kill_at)) {
      did << ", mounted after "
          << std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count()
          << " ms";
      change_on_server(did);
      // The first start makes the folder itself.
      while (!fs::is_directory(docs()) && std::chrono::steady_clock::now() < kill_at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (fs::is_directory(docs())) {
        change_locally(did);
      } else {
        did << ", no folder yet";
      }
      // Reads that hydrate: a big file the server may just have changed, and a small one.
      for (const auto* list : {&big_, &small_}) {
        const auto name = pick(*list);
        readers.push_back(
            std::make_unique<Child>(std::vector<std::string>{"cat", (docs() / name).string()}));
        did << ", read " << name;
      }
    } else {
      ++counts_.kills_before_mount;
      did << ", before the mount";
    }
    std::this_thread::sleep_until(kill_at);
    kill_runner();
    for (auto& r : readers) {
      EXPECT_TRUE(r->wait_for(kEndGuard)) << "a read stays blocked after the kill";
    }
    return did.str();
  }

  void change_on_server(std::ostringstream& did) {
    std::uniform_int_distribution<int> coin(0, 3);
    const auto s = pick(small_);
    const std::string text = "server's " + s + " at change " + std::to_string(++changes_) + "\n";
    service_.update_content(ulid_[s], text);
    expected_[s] = text;
    did << ", server changes " << s;
    if (coin(rng_) == 0) {
      const auto b = pick(big_);
      const std::string bytes = random_bytes(kBigSize, static_cast<uint32_t>(rng_()));
      service_.update_content(ulid_[b], bytes);
      expected_[b] = bytes;
      did << ", " << b;
    }
    if (coin(rng_) == 0) {
      const auto from = pick(small_);
      const std::string to = "s" + std::to_string(++names_) + ".txt";
      service_.rename_item(ulid_[from], to);
      rename_known(small_, from, to);
      did << ", renames " << from << " to " << to;
    }
    if (coin(rng_) == 0) {
      const std::string name = "s" + std::to_string(++names_) + ".txt";
      const std::string first = "new on the server: " + name + "\n";
      ulid_[name] = service_.create_item(docs_ulid_, name, first);
      small_.push_back(name);
      expected_[name] = first;
      did << ", adds " << name;
    }
  }

  void change_locally(std::ostringstream& did) {
    std::uniform_int_distribution<int> coin(0, 2);
    std::uniform_int_distribution<int> size(1, 6000);
    if (mine_.empty() || coin(rng_) == 0) {
      const std::string name = "mine" + std::to_string(++names_) + ".txt";
      mine_.push_back(name);
      write_through_mount(name, random_text(static_cast<std::size_t>(size(rng_))));
      did << ", writes " << name;
    }
    // Saves again a file of this program's that earlier runs uploaded, or were killed uploading.
    const auto name = pick(mine_);
    write_through_mount(name, random_text(static_cast<std::size_t>(size(rng_))));
    did << ", saves " << name;
  }

  // Waits until both sides hold exactly the expected files with the expected bytes (read through
  // the mount); what differs when they do not within the guard.
  std::string await_equal_sides() {
    std::string diff;
    const auto until = std::chrono::steady_clock::now() + kMeetGuard;
    while (true) {
      diff = differences();
      if (diff.empty() || std::chrono::steady_clock::now() > until) return diff;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  std::string differences() {
    std::ostringstream out;
    std::set<std::string> local;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(docs(), ec)) {
      const auto name = e.path().filename().string();
      if (!name.starts_with(".")) local.insert(name);
    }
    if (ec) out << "cannot list the sync folder: " << ec.message() << "\n";
    std::map<std::string, std::string> remote;
    for (const auto& item : service_.items(docs_ulid_)) remote[item.name] = item.ulid;
    for (const auto& [name, content] : expected_) {
      if (!local.contains(name)) {
        out << "missing locally: " << name << "\n";
      } else if (const auto got = read_all(docs() / name); !got) {
        out << "other bytes locally (unreadable): " << name << "\n";
      } else if (*got != content) {
        out << "other bytes locally (" << got->size() << " bytes, " << content.size()
            << " expected): " << name << "\n";
      }
      if (!remote.contains(name)) {
        out << "missing on the server: " << name << "\n";
      } else if (service_.content(remote[name]) != content) {
        out << "other bytes on the server: " << name << "\n";
      }
    }
    for (const auto& name : local) {
      if (!expected_.contains(name)) out << "aside locally: " << name << "\n";
    }
    for (const auto& [name, u] : remote) {
      if (!expected_.contains(name)) out << "aside on the server: " << name << "\n";
    }
    return out.str();
  }

  void count(const std::string& diff) {
    std::istringstream lines(diff);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("aside")) ++counts_.copies_aside;
      if (line.starts_with("missing") || line.starts_with("other")) ++counts_.lost;
    }
  }

  std::string pick(const std::vector<std::string>& names) {
    std::uniform_int_distribution<std::size_t> i(0, names.size() - 1);
    return names[i(rng_)];
  }

  void rename_known(std::vector<std::string>& names, const std::string& from,
                    const std::string& to) {
    for (auto& n : names) {
      if (n == from) n = to;
    }
    expected_[to] = expected_[from];
    expected_.erase(from);
    ulid_[to] = ulid_[from];
    ulid_.erase(from);
  }

  std::string random_text(std::size_t n) {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz \n";
    std::uniform_int_distribution<std::size_t> c(0, sizeof kLetters - 2);
    std::string out(n, ' ');
    for (auto& ch : out) ch = kLetters[c(rng_)];
    return out;
  }

  void report(int seed) const {
    const std::string log = read_file(log_file()).value_or("");
    int keeping_both = 0;
    for (auto at = log.find("keeping both"); at != std::string::npos;
         at = log.find("keeping both", at + 1)) {
      ++keeping_both;
    }
    std::printf(
        "kill loop (seed %d): %d rounds, %d kills (%d before the mount), %d hung, %d failed "
        "writes, %d copies aside, %d lost or different, %d 'keeping both' logged\n",
        seed, counts_.rounds, counts_.kills, counts_.kills_before_mount, counts_.hung,
        counts_.failed_writes, counts_.copies_aside, counts_.lost, keeping_both);
    std::fflush(stdout);
  }

  // The runner's log lines that name a file the differences name.
  std::string log_lines_about(const std::string& diff) const {
    std::vector<std::string> names;
    std::istringstream lines(diff);
    for (std::string line; std::getline(lines, line);) {
      names.push_back(line.substr(line.rfind(' ') + 1));
    }
    std::istringstream log(read_file(log_file()).value_or(""));
    std::string out;
    for (std::string line; std::getline(log, line);) {
      for (const auto& n : names) {
        if (line.find("/" + n) != std::string::npos || line.find(ulid_of(n)) != std::string::npos) {
          out += line + "\n";
          break;
        }
      }
    }
    return out.size() > 20000 ? out.substr(out.size() - 20000) : out;
  }

  // For each file the differences name (a copy aside: the file it stands beside): its saves
  // here, the server's versions of it and the uploads of its name, each as digest/size.
  std::string histories(const std::string& diff) {
    std::set<std::string> names;
    std::istringstream lines(diff);
    for (std::string line; std::getline(lines, line);) {
      std::string name = line.substr(line.find(": ") + 2);
      if (line.starts_with("aside")) {
        const fs::path aside = docs() / name;
        if (const auto got = read_all(aside)) {
          std::printf("%s holds %s/%zu\n", name.c_str(),
                      ovra_api::chunked::sha256_hex(*got).substr(0, 8).c_str(), got->size());
        }
        if (const auto open = name.find(" ("); open != std::string::npos) {
          name = name.substr(0, open) + fs::path(name).extension().string();
        }
      }
      names.insert(name);
    }
    std::ostringstream out;
    for (const auto& name : names) {
      out << name << ": saved here";
      for (const auto& w : written_[name]) out << " " << w;
      for (const auto& item : service_.items(docs_ulid_)) {
        if (item.name != name) continue;
        out << "; server versions";
        for (const auto& v : item.versions) {
          out << " v" << v.version_number << "=" << v.sha256.substr(0, 8) << "/" << v.size_bytes;
        }
      }
      out << "; uploads";
      for (const auto& u : service_.uploads()) {
        if (u.filename != name) continue;
        out << " [" << u.status << " parent " << u.parent_version_id.value_or(-1) << " size "
            << u.size << (u.original_item_ulid ? " conflict" : "") << "]";
      }
      out << "\n";
    }
    return out.str();
  }

  std::string ulid_of(const std::string& name) const {
    const auto it = ulid_.find(name);
    return it != ulid_.end() ? it->second : std::string("\x01");
  }

  std::string log_tail() const {
    auto text = read_file(log_file()).value_or("");
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }

  std::unique_ptr<Child> runner_;
  std::mt19937 rng_;
  Counts counts_;
  std::string docs_ulid_;
  std::map<std::string, std::string> expected_;  // name in Docs -> bytes both sides must hold
  std::map<std::string, std::string> ulid_;      // the server's files
  std::map<std::string, std::vector<std::string>> written_;  // name -> saves, digest/size
  std::vector<std::string> small_, big_, mine_;
  int names_ = 0;
  int changes_ = 0;
};

// A thread of the process waits for an answer of its own mount that the kill takes away: the
// request was read by a server thread (waiting for the content a hanging download never brings)
// that the kill ended. The kernel waits out such a request, and the process's end with it, unless
// someone answers it; the process still ends, and the next start reads the file.
TEST_F(OnDemandKillLoopTest, AKillWhileItWaitsForItsOwnMountStillEnds) {
  docs_ulid_ = service_.create_folder("Docs");
  const std::string bytes = random_bytes(200'000, 3);
  service_.create_item(docs_ulid_, "held.bin", bytes);
  service_.inject({"GET", "api/v2/files/items/*/download", 0, ovra_fake::Fault{.hang = true}});
  start_runner({"--read-own-mount", "Docs/held.bin"});
  ASSERT_TRUE(await_ready(std::chrono::steady_clock::now() + kMeetGuard)) << log_tail();
  // The download was asked for: the read's request is in a server thread, waiting for it.
  const auto until = std::chrono::steady_clock::now() + kMeetGuard;
  while (service_.requests("GET", "api/v2/files/items/*/download").empty() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(service_.requests("GET", "api/v2/files/items/*/download").empty()) << log_tail();
  kill_runner();
  ASSERT_FALSE(HasFailure()) << log_tail();
  EXPECT_EQ(counts_.hung, 0);

  service_.clear_faults();
  start_runner();
  ASSERT_TRUE(await_ready(std::chrono::steady_clock::now() + kMeetGuard)) << log_tail();
  std::optional<std::string> got;
  for (int i = 0; i < 100 && got != bytes; ++i) {
    got = read_all(docs() / "held.bin");
    if (got != bytes) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(got, bytes);
  runner_->signal(SIGTERM);
  EXPECT_EQ(runner_->wait_for(kEndGuard), 0) << log_tail();
}

TEST_F(OnDemandKillLoopTest, KilledAtRandomMomentsEndsAndKeepsBothSidesEqual) {
  const int rounds = env_int("OVRA_KILL_LOOP_ROUNDS", kShortRounds);
  const int seed = env_int("OVRA_KILL_LOOP_SEED", 1);
  rng_.seed(static_cast<uint32_t>(seed));

  docs_ulid_ = service_.create_folder("Docs");
  for (int i = 0; i < 3; ++i) {
    const std::string name = "big" + std::to_string(i) + ".bin";
    expected_[name] = random_bytes(kBigSize, static_cast<uint32_t>(rng_()));
    ulid_[name] = service_.create_item(docs_ulid_, name, expected_[name]);
    big_.push_back(name);
  }
  for (int i = 0; i < 4; ++i) {
    const std::string name = "s" + std::to_string(++names_) + ".txt";
    expected_[name] = "from the server: " + name + "\n";
    ulid_[name] = service_.create_item(docs_ulid_, name, expected_[name]);
    small_.push_back(name);
  }
  // Downloads take a second or more, so that kills find hydrations under way.
  service_.inject({"GET", "api/v2/files/items/*/download", 0,
                   ovra_fake::Fault{.slow_chunk_bytes = 64 * 1024,
                                    .slow_chunk_delay = std::chrono::milliseconds(25)}});

  std::uniform_int_distribution<int> kills(1, 2);
  for (int round = 1; round <= rounds; ++round) {
    std::ostringstream did;
    for (int k = kills(rng_); k > 0; --k) {
      did << " [" << killed_run() << "]";
      if (HasFatalFailure()) return;
    }
    // A start after the kills: it mounts, every file reads with the server's bytes, what this
    // program wrote reaches the server, and nothing else appears on either side.
    start_runner();
    ASSERT_TRUE(await_ready(std::chrono::steady_clock::now() + kMeetGuard)) << log_tail();
    const std::string diff = await_equal_sides();
    count(diff);
    ++counts_.rounds;
    std::printf("kill loop round %d of %d (seed %d):%s%s\n", round, rounds, seed, did.str().c_str(),
                diff.empty() ? ", sides equal" : ", SIDES DIFFER");
    std::fflush(stdout);
    if (!diff.empty()) report(seed);
    ASSERT_EQ(diff, "") << "round " << round << "\n" << histories(diff) << log_lines_about(diff);
    runner_->signal(SIGTERM);
    const auto status = runner_->wait_for(kEndGuard);
    ASSERT_TRUE(status) << "a stop after the kills did not end\n" << runner_->waiting_threads();
    EXPECT_EQ(status, 0) << log_tail();
    runner_.reset();
  }
  report(seed);
  EXPECT_EQ(counts_.hung, 0);
}

}  // namespace
}  // namespace e2e
