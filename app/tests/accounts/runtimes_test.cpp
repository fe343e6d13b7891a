/*
 * Tests how account runtimes are started, torn down, stopped and mounted again, against a fake
 * service and a scratch home. The fixture builds the settings, the AppContext and the start
 * options; tokens_for stands in for the credential store, so a test chooses which accounts have a
 * token. Sync work goes on in other threads, so tests wait with eventually for its effects and
 * read the captured log for decisions. The last two tests mount a real sync root and skip
 * themselves where that is not possible.
 */
#include "app/accounts/runtimes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "app/base/paths.h"
#include "app/base/tasks.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/commands/accounts.h"
#include "app/commands/pairing.h"
#include "app/settings/token_store.h"
#include "ovra_core/log.h"
#include "ovra_fake/fake_service.h"
#include "ovra_state/store.h"
#include "platform/placeholder.h"
#include "platform/sync_root_connection.h"
#include "test_env.h"

namespace app::main {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;
using testing::write_file;

class RuntimesTest : public testing::ScratchHome {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start());
    token_ = service_.issue_token();
    docs_ = service_.create_folder("Docs");
  }

  void TearDown() override {
    // A test may skip before it calls make_app, so there may be nothing to stop.
    if (app_) {
      auto runtimes = app_->runtimes.copy();
      for (auto& [id, rt] : runtimes) stop_account_runtime(rt);
      app_->runtimes.set({});
      app_->active_engine.set(std::nullopt);
      app_->active_store.set(std::nullopt);
    }
    // Joins the background tasks first, so that none of them still works with the state reset
    // below.
    tasks::stop_all();
    windows_cfapi::reset_connection_for_testing();
    // The counts outlive a test: if the next one had as many folders and items, sync_placeholders
    // would return at once and create nothing.
    windows_cfapi::forget_last_pass_counts();
    windows_cfapi::set_session_options({});
  }

  // Settings for an account on the fake service. The folder name comes from the id, so accounts
  // with different ids do not share a sync root.
  settings::AccountSettings account(const std::string& id) {
    settings::AccountSettings a;
    a.id = id;
    a.label = "Label " + id;
    a.api_base_url = service_.base_url();
    a.sync_root = root() / "home" / ("Sync-" + id);
    a.mappings = {settings::SyncMapping::default_for(a.sync_root)};
    return a;
  }

  void make_app(std::vector<settings::AccountSettings> accounts,
                std::optional<std::string> active) {
    auto s = settings::Settings::defaults();
    s.api_base_url = service_.base_url();
    s.accounts = std::move(accounts);
    s.active_account = std::move(active);
    app_ = AppContext::create(std::move(s));
  }

  StartOptions options(std::function<TokenRead(std::string_view)> read) {
    StartOptions o;
    o.runtime.debounce = 50ms;
    o.runtime.watcher_tick = 10ms;
    o.connect_sync_roots = false;
    o.read_token = std::move(read);
    o.store_close_timeout = 20s;
    return o;
  }

  // Builds the token reader for a start: ids in paired get the service's token, ids in unknown a
  // failed read, and others count as having none. The lambda reads token_ through this, so it must
  // not outlive the fixture.
  std::function<TokenRead(std::string_view)> tokens_for(std::vector<std::string> paired,
                                                        std::vector<std::string> unknown = {}) {
    return [this, paired, unknown](std::string_view id) {
      if (std::find(paired.begin(), paired.end(), id) != paired.end()) {
        return TokenRead{TokenRead::State::kPresent, token_, {}};
      }
      if (std::find(unknown.begin(), unknown.end(), id) != unknown.end()) {
        return TokenRead{TokenRead::State::kUnknown, std::nullopt,
                         "the credential store did not answer"};
      }
      return TokenRead{TokenRead::State::kAbsent, std::nullopt, {}};
    };
  }

  // Writes one-byte files under SQLite's names for a database and its companions. They are no
  // valid database, so use this for accounts the test does not start.
  void make_db_files(const std::string& id) {
    const auto db = *settings::state_db_path(id);
    for (const char* suffix : {"", "-wal", "-shm"}) write_file(db.string() + suffix, "x");
  }

  // True if even one of the three is left, so a false result shows that all are gone.
  bool db_files_exist(const std::string& id) {
    const auto db = *settings::state_db_path(id);
    return fs::exists(db) || fs::exists(db.string() + "-wal") || fs::exists(db.string() + "-shm");
  }

  ovra_fake::FakeService service_;
  std::string token_;
  std::string docs_;
  std::shared_ptr<AppContext> app_;
  ovra_core::log::ScopedCapture logs_;
};

// Three cases in one start: "one" and "two" have tokens, "two" is the active account, and "three"
// has index files but no token, so it is skipped and its files go.
TEST_F(RuntimesTest, StartsEveryPairedAccountAndTearsDownTheUnpaired) {
  make_db_files("three");
  make_app({account("one"), account("two"), account("three")}, "two");
  start_account_runtime(app_, options(tokens_for({"one", "two"})));

  auto runtimes = app_->runtimes.copy();
  ASSERT_EQ(runtimes.size(), 2u);
  EXPECT_EQ(logs_.find("account engine started", "ZeltoConnect").size(), 2u);
  // Nothing connects the sync roots in this start: each started account says so, once.
  EXPECT_EQ(
      logs_.find("no placeholder provider on this build; sync root not connected", "ZeltoConnect")
          .size(),
      2u);
  auto active = app_->active_store.copy();
  ASSERT_TRUE(active);
  // Compares addresses: the active store must share the pool of "two", not have a second one
  // opened on the same file.
  EXPECT_EQ(&active->pool(), &runtimes.at("two").store.pool());
  ASSERT_TRUE(app_->active_client.copy());
  EXPECT_EQ(app_->active_client.copy()->token(), token_);
  // The upload side asks the placeholder layer before it reads a file.
  const auto& check = runtimes.at("one").engine.has_local_content;
  ASSERT_TRUE(check);
  const auto plain = root() / "plain.txt";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // check.
  std::ofstream(plain) << "bytes";
  EXPECT_TRUE(check(plain));
  const auto gone = root() / "gone.txt";
  std::ofstream(gone) << "bytes";
  // Dehydrating drops the local bytes, so the check must say no for gone.txt although the file
  // still exists.
  ASSERT_TRUE(
      platform::convert_to_placeholder(gone, "01G", {.mark_in_sync = true, .dehydrate = true}));
  EXPECT_FALSE(check(gone));

  auto skipped = logs_.find("account not paired, skipping", "ZeltoConnect");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(*skipped[0].field("account"), "\"three\"");
  EXPECT_FALSE(db_files_exist("three"));
}

// The counterpart of the skipped account above: the token read fails instead of finding nothing,
// so the account gets no runtime but keeps its index files.
TEST_F(RuntimesTest, ATokenThatCouldNotBeReadKeepsTheAccountsState) {
  make_db_files("one");
  make_app({account("one")}, "one");
  start_account_runtime(app_, options(tokens_for({}, {"one"})));
  EXPECT_TRUE(db_files_exist("one"));
  EXPECT_FALSE(logs_.contains("account not paired, skipping"));
  EXPECT_TRUE(app_->runtimes.copy().empty());
  // No runtime became active: a token-less client for the top-level server.
  auto client = app_->active_client.copy();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->token());
  EXPECT_FALSE(app_->active_engine.copy());
}

// Only a read that found nothing stored counts as "not paired"; a read that failed keeps the state.
TEST_F(RuntimesTest, ATokenReadTellsAFailureFromNothingStored) {
  EXPECT_EQ(read_account_token("nobody").state, TokenRead::State::kAbsent);
  // A directory where the token file belongs passes the lstat in read_token and then fails in
  // read_small_file with EISDIR, which makes this a failed read, not an absent token.
  fs::create_directories(*settings::token_fallback_path("broken"));
  const TokenRead broken = read_account_token("broken");
  EXPECT_EQ(broken.state, TokenRead::State::kUnknown);
  EXPECT_FALSE(broken.error.empty());
  ASSERT_TRUE(settings::store_token("stored", "secret-token"));
  const TokenRead stored = read_account_token("stored");
  EXPECT_EQ(stored.state, TokenRead::State::kPresent);
  EXPECT_EQ(stored.token, "secret-token");
  settings::delete_token("stored");
}

// With no account to start, the start falls back to a client without a token for the top-level
// server. That server's address is unusable here, so the failure is logged and no client is set.
TEST_F(RuntimesTest, AnUnbuildableTokenlessClientEndsTheStart) {
  make_app({}, std::nullopt);
  app_->settings.write([](auto& s) { s.api_base_url = "not a url"; });
  start_account_runtime(app_, options(tokens_for({})));
  EXPECT_TRUE(logs_.contains("bootstrap failed", "ZeltoConnect"));
  EXPECT_FALSE(app_->active_client.copy());
}

// The start and a pairing open runtimes through the same filler: each runtime judges the sync
// folder's files by the placeholder layer, and connects its root only when asked to.
TEST_F(RuntimesTest, ThePlaceholderProviderFillsOnlyWhatIsMissing) {
  make_app({account("one")}, "one");
  AccountRuntimeOptions connected;
  add_placeholder_provider(app_, connected, true);
  EXPECT_TRUE(connected.has_local_content);
  EXPECT_TRUE(connected.local_change);
  EXPECT_TRUE(connected.placeholder_item);
  EXPECT_TRUE(connected.local_version);
  EXPECT_TRUE(connected.connect_sync_root);

  AccountRuntimeOptions unconnected;
  add_placeholder_provider(app_, unconnected, false);
  EXPECT_TRUE(unconnected.has_local_content);
  EXPECT_TRUE(unconnected.local_change);
  EXPECT_FALSE(unconnected.connect_sync_root);

  // What a caller set stays.
  AccountRuntimeOptions own;
  auto own_connect = [](const AccountRuntime&, const settings::AccountSettings&) {};
  own.has_local_content = [](const std::filesystem::path&) { return false; };
  own.connect_sync_root = own_connect;
  add_placeholder_provider(app_, own, true);
  EXPECT_FALSE(own.has_local_content("/any"));
  // target returns null unless the function holds exactly this lambda type, so a replaced callback
  // would show.
  EXPECT_NE(own.connect_sync_root.target<decltype(own_connect)>(), nullptr);
}

TEST_F(RuntimesTest, TeardownStopsTheRuntimeAndClosesItsStoreFirst) {
  make_app({account("one")}, "one");
  start_account_runtime(app_, options(tokens_for({"one"})));
  // A weak pointer, because a strong one would itself keep the pool open and defeat the check
  // below.
  std::weak_ptr<const ovra_state::Pool> pool;
  std::shared_ptr<SyncLoopThread> loop;
  {
    // This copy holds the store too; the end of the block releases it before the teardown.
    auto rt = app_->runtimes.copy().at("one");
    pool = rt.store.pool().weak_from_this();
    loop = rt.loop;
    // Waits until the engine runs, so the teardown has to stop a live loop and not one that never
    // began.
    ASSERT_TRUE(eventually([&] { return ovra_sync::engine::status_snapshot(rt.engine).running; }));
  }
  ASSERT_TRUE(db_files_exist("one"));

  teardown_account(*app_, "one", 20s);
  // Expired means that no runtime, active slot or thread still holds the pool; the log check at
  // the end confirms that the index was not found open when it was deleted.
  EXPECT_TRUE(pool.expired());
  ASSERT_TRUE(loop);
  EXPECT_TRUE(loop->finished());
  EXPECT_TRUE(app_->runtimes.copy().empty());
  EXPECT_FALSE(app_->active_store.copy());
  EXPECT_FALSE(app_->active_engine.copy());
  EXPECT_FALSE(db_files_exist("one"));
  EXPECT_FALSE(logs_.contains("could not delete index: the state database is still open"));
}

TEST_F(RuntimesTest, StoppingAllTakesEveryRuntimeDownAndClosesTheirStores) {
  make_app({account("one"), account("two")}, "two");
  start_account_runtime(app_, options(tokens_for({"one", "two"})));
  // Signals and loop threads are kept instead of runtimes, since a kept runtime would hold its
  // store open.
  std::vector<std::shared_ptr<const ovra_core::DoneSignal>> closed;
  std::vector<std::shared_ptr<SyncLoopThread>> loops;
  for (const auto& [id, rt] : app_->runtimes.copy()) {
    closed.push_back(rt.store.closed_signal());
    loops.push_back(rt.loop);
  }
  ASSERT_EQ(closed.size(), 2u);

  EXPECT_TRUE(stop_all_runtimes(*app_, 20s));
  EXPECT_TRUE(app_->runtimes.copy().empty());
  EXPECT_FALSE(app_->active_store.copy());
  EXPECT_FALSE(app_->active_engine.copy());
  // Nothing else held the stores: they closed with the runtimes.
  for (const auto& c : closed) EXPECT_TRUE(c->wait_for(20s));
  for (const auto& l : loops) {
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->finished());
  }
}

// ---- Files on demand, end to end: the fake service and a mounted sync root ----

// True when this process may mount the hydrating file system: root, /dev/fuse, and a mount that
// works (a container may have the device without the right to mount).
bool fuse_available(const fs::path& probe) {
  if (::geteuid() != 0 || !fs::exists("/dev/fuse")) return false;
  fs::create_directories(probe);
  // Only a trial mount shows whether mounting is allowed; it is undone at once so the probe leaves
  // no connection behind.
  auto key = platform::connect_sync_root(probe, {});
  if (!key) return false;
  (void)platform::disconnect_sync_root(*key);
  return true;
}

// Fills n bytes with letters that depend on the position, which helps to expose a read from the
// wrong offset. i * 31 repeats every 26 bytes, and i / 4096 shifts the letters by one per
// 4096-byte block. Byte 0 is A; byte 1 gives 31 % 26 = 5, so F; byte 4096 gives (126976 + 1) % 26
// = 19, so T.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('A' + (i * 31 + i / 4096) % 26);
  return out;
}

// Follows one account through the life of its files: layout as placeholders, conversion of a
// mirrored file, a ranged read, an edit and a new remote file. The stages run on the same mount,
// so their order matters.
TEST_F(RuntimesTest, FilesOnDemandEndToEnd) {
  if (!fuse_available(root() / "probe")) {
    GTEST_SKIP() << "files on demand need root and /dev/fuse to mount the sync root";
  }
  windows_cfapi::set_session_options({.watch_interval = 50ms});
  const std::string big = pattern(2'621'440);
  const std::string big_ulid = service_.create_item(docs_, "big.bin", big);
  const std::string edit_ulid = service_.create_item(docs_, "edit.txt", "edit me please");
  const std::string legacy = "mirrored by an older version";
  const std::string legacy_ulid = service_.create_item(docs_, "legacy.txt", legacy);

  auto acc = account("work");
  const fs::path docs = acc.sync_root / "Docs";
  // A file mirrored by an older version, with its row and digest.
  write_file(docs / "legacy.txt", legacy);
  {
    // Opened only inside this block, so the row is written and this handle gone before the start
    // opens the same database.
    auto store = ovra_state::store::open(*settings::state_db_path("work"));
    ASSERT_TRUE(store);
    ovra_state::ItemRow row;
    row.ulid = legacy_ulid;
    row.name = "legacy.txt";
    row.folder_ulid = docs_;
    row.local_path = (docs / "legacy.txt").string();
    row.version_number = 1;
    // Taken from the service, whose item has the same bytes as the file, so digest and file agree.
    row.sha256 = service_.item(legacy_ulid)->sha256;
    row.size = static_cast<int64_t>(legacy.size());
    ASSERT_TRUE(ovra_state::store::upsert_item(*store, row));
  }

  make_app({acc}, "work");
  auto opts = options(tokens_for({"work"}));
  opts.connect_sync_roots = true;
  start_account_runtime(app_, opts);
  ASSERT_TRUE(eventually([] { return windows_cfapi::current_connection().has_value(); }));
  EXPECT_TRUE(logs_.contains("cfapi sync root connected", "ZeltoConnect::windows_cfapi"));
  // A start that connects the sync root never claims that nothing connects it.
  EXPECT_FALSE(logs_.contains("no placeholder provider on this build; sync root not connected",
                              "ZeltoConnect"));

  auto state = [](const fs::path& p) -> std::optional<platform::PlaceholderState> {
    // A failed lookup and a file that is no placeholder both come back as nullopt, so the waits
    // below just try again.
    auto s = platform::get_placeholder_state(p);
    return s ? *s : std::nullopt;
  };
  // The remote tree appears as placeholders; the mirrored file becomes a dehydrated one.
  ASSERT_TRUE(eventually([&] {
    auto b = state(docs / "big.bin");
    auto e = state(docs / "edit.txt");
    auto l = state(docs / "legacy.txt");
    return b && b->dehydrated() && e && e->dehydrated() && l && l->dehydrated();
  }));
  EXPECT_EQ(state(docs / "big.bin")->identity, big_ulid);
  EXPECT_EQ(state(docs / "legacy.txt")->identity, legacy_ulid);
  // A dehydrated file still reports its full size, here 2,621,440 bytes.
  EXPECT_EQ(fs::file_size(docs / "big.bin"), big.size());
  ASSERT_TRUE(eventually([&] { return app_->settings.copy().windows_legacy_mirror_dehydrated; }));

  // Reading a range hydrates it with a ranged download and leaves the file in sync.
  {
    const int fd = ::open((docs / "big.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string got(1000, '\0');
    // The offset is 1 MiB plus 100, so the range starts inside a block and not on its edge; bytes
    // 1,048,676 to 1,049,675 are read.
    ASSERT_EQ(::pread(fd, got.data(), got.size(), 1'048'676), 1000);
    ::close(fd);
    EXPECT_EQ(got, big.substr(1'048'676, 1000));
  }
  bool ranged = false;
  for (const auto& r : service_.requests("GET", "api/v2/files/items/" + big_ulid + "/download")) {
    ranged = ranged || r.header("Range").has_value();
  }
  EXPECT_TRUE(ranged);
  ASSERT_TRUE(eventually([&] {
    auto b = state(docs / "big.bin");
    return b && b->in_sync && !b->present.empty();
  }));
  // The local bytes were dropped above, so this text has come back from the service.
  EXPECT_EQ(read_file(docs / "legacy.txt"), legacy);

  // An edited placeholder is uploaded, once.
  {
    const int fd = ::open((docs / "edit.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // Overwrites the first 4 of 14 bytes without truncating. The upload must hold "EDIT me
    // please", so the other 10 bytes, which this test never read, have to come from the service.
    ASSERT_EQ(::pwrite(fd, "EDIT", 4, 0), 4);
    ::close(fd);
  }
  ASSERT_TRUE(eventually([&] { return service_.content(edit_ulid) == "EDIT me please"; }))
      << service_.content(edit_ulid).value_or("-");
  auto engine = *app_->active_engine.copy();
  engine.control.send(ovra_sync::EngineCommand::SyncNow);

  // A remote change reaches the store and then the placeholders. Without mirroring, the engine
  // lays out the local path of a new remote file only in a reconcile, here the one that follows a
  // lost cursor.
  const std::string fresh_ulid = service_.create_item(docs_, "fresh.txt", "fresh");
  service_.lose_cursors();
  engine.control.send(ovra_sync::EngineCommand::SyncNow);
  ASSERT_TRUE(eventually([&] {
    auto f = state(docs / "fresh.txt");
    return f && f->identity == fresh_ulid;
  }));
  EXPECT_EQ(read_file(docs / "fresh.txt"), "fresh");

  // Counted at the very end, after two more sync requests, so a second upload of the same edit
  // would be seen.
  std::size_t uploads = 0;
  for (const auto& u : service_.uploads()) uploads += u.target_item_ulid == edit_ulid ? 1 : 0;
  EXPECT_EQ(uploads, 1u);
  // Version 1 from create_item plus the one upload; the files that were read but not edited stay
  // at 1.
  EXPECT_EQ(service_.item(edit_ulid)->version_number, 2);
  EXPECT_EQ(service_.item(big_ulid)->version_number, 1);
  EXPECT_EQ(service_.item(legacy_ulid)->version_number, 1);
}

// Signing out (or removing the account) and signing in again in one run: the new runtime gets the
// sync root's connection again, so what was not yet fetched reads as the server's bytes and a new
// server file arrives as a placeholder that does too.
TEST_F(RuntimesTest, SigningInAgainInOneRunMountsTheSyncRootAgain) {
  if (!fuse_available(root() / "probe")) {
    GTEST_SKIP() << "files on demand need root and /dev/fuse to mount the sync root";
  }
  windows_cfapi::set_session_options({.watch_interval = 50ms});
  const std::string sheet = pattern(40 * 1024);
  service_.create_item(docs_, "sheet.bin", sheet);
  struct Case {
    std::string how;  // also the account's id
    std::function<commands::CommandResult(const commands::CommandContext&, const std::string&)>
        sign_out;
    bool new_account;  // what the sign-in page asks for afterwards
  };
  const std::vector<Case> cases = {
      {"logout", [](const auto& ctx, const auto&) { return commands::logout(ctx); }, false},
      {"remove", [](const auto& ctx, const auto& id) { return commands::remove_account(ctx, id); },
       true},
  };
  // A dead mount fails every look; that reads as absent here.
  const auto present = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    auto acc = account(c.how);
    make_app({acc}, c.how);
    auto opts = options(tokens_for({c.how}));
    opts.connect_sync_roots = true;
    start_account_runtime(app_, opts);
    const fs::path first_sheet = acc.sync_root / "Docs" / "sheet.bin";
    ASSERT_TRUE(eventually([&] { return present(first_sheet); }));
    ASSERT_EQ(read_file(first_sheet), sheet);

    const commands::CommandContext ctx{app_, nullptr, "settings", "ovra://localhost/index.html"};
    ASSERT_TRUE(c.sign_out(ctx, c.how));
    EXPECT_FALSE(windows_cfapi::current_connection());

    commands::PairingOptions pairing;
    pairing.runtime = opts.runtime;
    commands::set_pairing_options(pairing);
    auto paired = commands::finish_pairing(nullptr, app_,
                                           {.api_base_url = service_.base_url(),
                                            .token = token_,
                                            .device_id = "device-2",
                                            .new_account = c.new_account});
    // Reset before the assertion, which leaves the test on failure and would keep these options
    // for the next one.
    commands::set_pairing_options({});
    ASSERT_TRUE(paired) << paired.error();
    const auto now = app_->settings.copy();
    ASSERT_TRUE(now.active_account);
    // Looked up through active_account, because after a removal the new account need not have the
    // old id or folder.
    const auto again = std::find_if(now.accounts.begin(), now.accounts.end(),
                                    [&](const auto& a) { return a.id == *now.active_account; });
    ASSERT_NE(again, now.accounts.end());
    ASSERT_TRUE(eventually([&] {
      auto record = windows_cfapi::current_connection();
      return record && record->account_id == again->id;
    })) << "no connection after signing in again";

    const fs::path docs = again->sync_root / "Docs";
    ASSERT_TRUE(eventually([&] { return present(docs / "sheet.bin"); }));
    EXPECT_EQ(read_file(docs / "sheet.bin"), sheet);
    auto engine = *app_->active_engine.copy();
    ASSERT_TRUE(eventually([&] { return ovra_sync::engine::status_snapshot(engine).running; }));
    // Starts 1000 bytes into the pattern, so its 4000 bytes begin with I (31000 % 26 = 8) and not
    // with A like the sheet; the sheet's bytes under this name would fail the comparison.
    const std::string fresh = pattern(5000).substr(1000);
    const std::string fresh_name = "fresh-" + c.how + ".bin";
    service_.create_item(docs_, fresh_name, fresh);
    ASSERT_TRUE(eventually([&] {
      // Sent on every try, so a round that began before the item was created is followed by
      // another.
      engine.control.send(ovra_sync::EngineCommand::SyncNow);
      return present(docs / fresh_name);
    }));
    EXPECT_EQ(read_file(docs / fresh_name), fresh);

    // Called by hand to stop the runtime and clear the pass counts before the next case; without
    // that, equal counts could end its pass early. The regular call after the test then has no
    // runtime left to stop.
    TearDown();
    settings::delete_token(again->id);
    settings::delete_token(c.how);
  }
}

}  // namespace
}  // namespace app::main
