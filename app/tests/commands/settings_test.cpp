/*
 * Tests the commands that read and change the settings: the settings view, the sync folder and the
 * list of mappings. A change reaches memory first, then the saved file, and after that the marker
 * file or the running engine. A failed save stops it after memory, so the failure cases expect the
 * new value there and the old one further on. Some cases need only an app, others a whole runtime,
 * and the last one uses an engine without a loop so that the commands sent to it can be read
 * directly.
 */
#include "app/commands/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/base/paths.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/commands/status.h"
#include "app/settings/token_store.h"
#include "command_fixture.h"
#include "ovra_sync/engine.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_file;
using Json = nlohmann::ordered_json;

class CommandsSettingsTest : public testing::CommandTest {
 protected:
  void TearDown() override {
    // The cache is not part of the fixture, so an answer about one test's folder could otherwise
    // reach the next test.
    windows_cfapi::invalidate_status_cache();
    CommandTest::TearDown();
  }

  Json view() {
    // A failed command is recorded by the EXPECT and then becomes a null JSON, so the calling test
    // goes on to its own comparison without reading an absent value.
    auto reply = get_settings(ctx());
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(Json());
  }

  // Makes "settings.json" unwritable: a folder with content stands in its place.
  void block_settings_file() { fs::create_directories(settings::settings_file_path() / "blocker"); }

  fs::path marker() const { return app_dir() / kSyncRootMarkerName; }

  // Decodes the file afresh on each call, so it shows what was really saved and not what memory
  // holds.
  settings::Settings saved_settings() {
    auto s = settings::Settings::decode(read_file(settings::settings_file_path()));
    EXPECT_TRUE(s.has_value());
    return s.value_or(settings::Settings{});
  }
};

TEST_F(CommandsSettingsTest, TheViewHoldsTheActiveAccountsValuesInOrder) {
  make_app();
  // files_path_is_managed follows the folder's registration, so an answer remembered from earlier
  // is dropped before the view is taken.
  windows_cfapi::invalidate_status_cache();
  const std::string root_text = sync_root().string();
  // Json is the ordered variant here and keeps the order of insertion, so comparing the text
  // checks the order of the keys along with their values.
  EXPECT_EQ(view().dump(), R"({"api_base_url":")" + service_.base_url() + R"(","sync_root":")" +
                               root_text + R"(","poll_interval_secs":60,"paired":false,)" +
                               R"("files_path":")" + root_text +
                               R"(","files_path_is_managed":false})");
}

TEST_F(CommandsSettingsTest, PairedFollowsTheStoredTokenOfTheActiveAccount) {
  make_app();
  EXPECT_EQ(view()["paired"], false);
  ASSERT_TRUE(settings::store_token("work", "secret-token"));
  EXPECT_EQ(view()["paired"], true);
  settings::delete_token("work");
  EXPECT_EQ(view()["paired"], false);

  // Another account's token does not make the active one paired; no active account is unpaired.
  ASSERT_TRUE(settings::store_token("other", "secret-token"));
  EXPECT_EQ(view()["paired"], false);
  app_->settings.write([](settings::Settings& s) { s.active_account.reset(); });
  EXPECT_EQ(view()["paired"], false);
  // The token of "other" is still stored at this point. The view may say whether a token exists
  // but must not carry its text.
  EXPECT_EQ(view().dump().find("secret-token"), std::string::npos);
}

TEST_F(CommandsSettingsTest, ATokenIsReadOnceAndThenRemembered) {
  make_app();
  ASSERT_TRUE(settings::store_token("work", "t"));
  // Forgets what is known about the token, so the next view() has to ask the store and then
  // remembers that answer.
  settings::forget_token_presence();
  EXPECT_EQ(view()["paired"], true);
  // Removed behind the program's back: the remembered answer stands until the token store
  // itself changes it.
  if (auto path = settings::token_fallback_path("work")) fs::remove(*path);
  // Only the value false lets the test go on. An empty optional is unequal to it as well and skips
  // just as true does.
  if (testing::keyring_mode() != std::optional<bool>(false)) {
    GTEST_SKIP() << "a credential-store entry cannot be removed behind the cache here";
  }
  EXPECT_EQ(view()["paired"], true);
  settings::forget_token_presence();
  EXPECT_EQ(view()["paired"], false);
}

TEST_F(CommandsSettingsTest, ManagedWhenTheSyncFolderIsThisUsersRegisteredRoot) {
  make_app();
  // Registering the folder is enough for "managed"; no connection is made here.
  ASSERT_TRUE(windows_cfapi::register_sync_root(sync_root()));
  windows_cfapi::invalidate_status_cache();
  Json v = view();
  EXPECT_EQ(v["files_path_is_managed"], true);
  EXPECT_EQ(v["files_path"], v["sync_root"]);
}

TEST_F(CommandsSettingsTest, SetSyncRootStoresTheNormalisedPathAndWritesTheMarker) {
  start_runtime(std::chrono::hours(1));
  // Taken before the command, because the test later shows that the running engine's folder did
  // not move.
  const fs::path engine_root = ovra_sync::engine::settings_snapshot(runtime_->engine).sync_root;
  // The path holds a doubled separator and a trailing one. Both must go, so "data//New/Place/" is
  // stored as "data/New/Place", with its capitals kept.
  const std::string given = (root() / "data").string() + "//New/Place/";
  const std::string normalised = (root() / "data" / "New" / "Place").string();

  auto reply = set_sync_root(ctx(), given);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_TRUE(reply->is_null());

  EXPECT_EQ(view()["sync_root"], normalised);
  EXPECT_EQ(read_file(marker()), normalised);
  // The folder is kept twice, at the top level and in the account's entry, and both copies have to
  // change together.
  const settings::Settings saved = saved_settings();
  EXPECT_EQ(saved.sync_root, normalised);
  EXPECT_EQ(saved.accounts.at(0).sync_root, normalised);
  // The mapping "default" and the running engine keep the folder they had; nothing is created.
  EXPECT_EQ(saved.mappings.at(0).local_path, sync_root());
  EXPECT_EQ(ovra_sync::engine::settings_snapshot(runtime_->engine).sync_root, engine_root);
  EXPECT_FALSE(fs::exists(normalised));
}

TEST_F(CommandsSettingsTest, SetSyncRootRefusesAFolderThatIsNotAbsolute) {
  make_app();
  const settings::Settings before = app_->settings.copy();
  for (const char* given : {"", "relative/Sync", "."}) {
    auto reply = set_sync_root(ctx(), given);
    ASSERT_FALSE(reply.has_value()) << given;
    EXPECT_EQ(reply.error(), kSyncRootNotAbsolute);
  }
  // A refusal comes before anything is touched: memory compares equal and neither file appears.
  // The last check also relies on make_app not saving the settings.
  EXPECT_EQ(app_->settings.copy(), before);
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(settings::settings_file_path()));
}

TEST_F(CommandsSettingsTest, AFailedSaveAnswersItsErrorKeepsTheChangeAndSkipsTheMarker) {
  make_app();
  // A marker with a known old value tells a skipped write from one that took place: "/old" must
  // still be there at the end.
  write_sync_root_marker("/old");
  block_settings_file();
  auto reply = set_sync_root(ctx(), "/new/root");
  ASSERT_FALSE(reply.has_value());
  EXPECT_FALSE(reply.error().empty());
  EXPECT_EQ(view()["sync_root"], "/new/root");
  EXPECT_EQ(app_->settings.copy().accounts.at(0).sync_root, "/new/root");
  EXPECT_EQ(read_file(marker()), "/old");
}

TEST_F(CommandsSettingsTest, AMarkerThatCannotBeWrittenIsIgnored) {
  make_app();
  // A folder with content stands where the marker belongs, so it cannot be written as a file. The
  // settings file is not affected, and its save alone decides the answer.
  fs::create_directories(marker() / "blocker");
  auto reply = set_sync_root(ctx(), "/new/root");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(saved_settings().sync_root, "/new/root");
}

// ---- Mappings ----

settings::SyncMapping mapping(std::string id, std::string local_path,
                              std::optional<std::string> folder_id = std::nullopt) {
  // Fields not set here keep the defaults of SyncMapping. The tests count on these, for example on
  // enabled and include_subfolders being true in the reload case.
  settings::SyncMapping m;
  m.id = std::move(id);
  m.local_path = std::move(local_path);
  m.folder_id = std::move(folder_id);
  return m;
}

// Keeps order and duplicates, so comparing the result checks the position of each mapping too.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const auto& m : list) ids.push_back(m["id"].get<std::string>());
  return ids;
}

class CommandsMappingsTest : public CommandsSettingsTest {
 protected:
  // Like view(), it goes on with a null JSON after a failure; the command's error text ends up in
  // the test output.
  Json answer(const CommandResult& reply) {
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error());
    return reply.value_or(Json());
  }

  // Reads through runtime_, so it may be called only after start_runtime; make_app alone is not
  // enough.
  std::vector<ovra_sync::EngineMapping> engine_mappings() {
    return ovra_sync::engine::settings_snapshot(runtime_->engine).mappings;
  }

  // The list as the three places hold it: memory, the saved file (top level and account).
  void expect_everywhere(const std::vector<std::string>& ids) {
    EXPECT_EQ(ids_of(answer(list_mappings(ctx()))), ids);
    const settings::Settings saved = saved_settings();
    std::vector<std::string> top, account;
    for (const auto& m : saved.mappings) top.push_back(m.id);
    for (const auto& m : saved.accounts.at(0).mappings) account.push_back(m.id);
    EXPECT_EQ(top, ids);
    EXPECT_EQ(account, ids);
  }
};

TEST_F(CommandsMappingsTest, ListsTheDefaultMappingInTheWritersForm) {
  make_app();
  EXPECT_EQ(answer(list_mappings(ctx())).dump(),
            R"([{"id":"default","folder_id":null,"folder_display_path":"Alle Dateien",)"
            R"("local_path":")" +
                sync_root().string() +
                R"(","include_subfolders":true,"enabled":true,"excluded_folder_ids":[],)"
                R"("excluded_local_paths":[]}])");
}

TEST_F(CommandsMappingsTest, UpsertAppendsOrReplacesInPlaceAndTellsTheEngine) {
  start_runtime(std::chrono::hours(1));
  const std::string local = (root() / "home" / "Docs").string();

  // Counted before the command, so that a poll it triggers cannot slip by unnoticed. With an hour
  // between polls, the engine's timer does not account for a rise.
  size_t polls = requests_to(kChangesPath);
  Json list = answer(upsert_mapping(ctx(), mapping("m1", local, docs_)));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"default", "m1"}));
  expect_everywhere({"default", "m1"});
  ASSERT_EQ(engine_mappings().size(), 2u);
  EXPECT_EQ(engine_mappings()[1].folder_id, docs_);
  EXPECT_EQ(engine_mappings()[1].local_path, local);
  // The engine was asked to sync at once.
  EXPECT_TRUE(eventually([&] { return requests_to(kChangesPath) > polls; }));

  // The same id again replaces the whole mapping at its place: no field is merged.
  settings::SyncMapping off = mapping("default", "/elsewhere");
  off.enabled = false;
  list = answer(upsert_mapping(ctx(), off));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"default", "m1"}));
  EXPECT_EQ(list[0]["enabled"], false);
  // The replaced default mapping had a display path and the new one has none. Null here shows that
  // the old value was not carried over.
  EXPECT_EQ(list[0]["folder_display_path"], nullptr);
  EXPECT_EQ(list[0]["local_path"], "/elsewhere");
  // A disabled mapping stays in the engine's list with its flag off; it is not filtered out on the
  // way.
  EXPECT_FALSE(engine_mappings()[0].enabled);
  // The device's subscription stays as pairing set it: mappings decide only what is laid out.
  EXPECT_EQ(requests_to("/api/v2/sync/subscriptions"), 0u);
}

TEST_F(CommandsMappingsTest, RemoveDropsEveryMatchAndRestoresTheDefaultOnlyWhenEmpty) {
  start_runtime(std::chrono::hours(1));
  // Two mappings with one id, as a hand-edited file may hold them.
  app_->settings.write([&](settings::Settings& s) {
    // The list now reads default, twin "/a", other "/b", twin "/c".
    s.mappings.push_back(mapping("twin", "/a"));
    s.mappings.push_back(mapping("other", "/b"));
    s.mappings.push_back(mapping("twin", "/c"));
  });
  Json list = answer(upsert_mapping(ctx(), mapping("twin", "/z")));
  // An upsert replaces only the first match: index 1 becomes "/z" while the second twin at index 3
  // keeps "/c". The removal that follows takes both.
  EXPECT_EQ(list[1]["local_path"], "/z");
  EXPECT_EQ(list[3]["local_path"], "/c");

  list = answer(remove_mapping(ctx(), "twin"));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"default", "other"}));

  // "default" goes for good while others remain.
  list = answer(remove_mapping(ctx(), "default"));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"other"}));

  // An unknown id changes nothing but still saves, tells the engine and polls.
  const size_t polls = requests_to(kChangesPath);
  list = answer(remove_mapping(ctx(), "nope"));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"other"}));
  EXPECT_TRUE(eventually([&] { return requests_to(kChangesPath) > polls; }));

  // Emptied: the default mapping comes back for the current sync folder.
  ASSERT_TRUE(set_sync_root(ctx(), "/now/here").has_value());
  list = answer(remove_mapping(ctx(), "other"));
  ASSERT_EQ(ids_of(list), (std::vector<std::string>{"default"}));
  EXPECT_EQ(list[0]["local_path"], "/now/here");
  EXPECT_EQ(list[0]["folder_display_path"], "Alle Dateien");
  expect_everywhere({"default"});
  ASSERT_EQ(engine_mappings().size(), 1u);
  EXPECT_EQ(engine_mappings()[0].local_path, "/now/here");
}

TEST_F(CommandsMappingsTest, AFailedSaveAnswersItsErrorAndLeavesTheEngineAlone) {
  start_runtime(std::chrono::hours(1));
  const auto before = engine_mappings();
  // Blocked only after the runtime has started, so it is the command's own save that fails.
  block_settings_file();
  auto reply = upsert_mapping(ctx(), mapping("m1", "/x"));
  ASSERT_FALSE(reply.has_value());
  EXPECT_FALSE(reply.error().empty());
  // The change is not rolled back: memory lists "m1" although the file could not be written. The
  // engine is told only after a successful save and so keeps its old list.
  EXPECT_EQ(ids_of(answer(list_mappings(ctx()))), (std::vector<std::string>{"default", "m1"}));
  EXPECT_EQ(engine_mappings(), before);
}

TEST_F(CommandsMappingsTest, WithoutAnEngineTheChangeIsStillSaved) {
  make_app();
  // On a POSIX system this is a relative path, the kind set_sync_root refuses. A mapping's path
  // gets no such check and is stored as sent.
  Json list = answer(upsert_mapping(ctx(), mapping("m1", "C:/as/sent")));
  EXPECT_EQ(list[1]["local_path"], "C:/as/sent");
  expect_everywhere({"default", "m1"});
}

TEST_F(CommandsMappingsTest, AnEmptyLocalPathIsKeptAndNeverUsedInTheWorkingDirectory) {
  // An empty path joined with a file name gives a relative path, which would resolve against the
  // working directory. The test moves into an empty folder of its own, where a stray file would
  // show.
  const fs::path cwd = root() / "cwd";
  fs::create_directories(cwd);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd);
  // The working directory belongs to the whole process. The destructor puts it back on each way
  // out, including the early return of a failed ASSERT, so later tests do not start in this
  // folder.
  struct Restore {
    fs::path dir;
    ~Restore() { fs::current_path(dir); }
  } restore{old_cwd};

  start_runtime(std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return engine_status().running; }));
  Json list = answer(upsert_mapping(ctx(), mapping("managed", "", docs_)));
  EXPECT_EQ(list[1]["local_path"], "");
  EXPECT_EQ(engine_mappings().at(1).local_path, fs::path());

  // New remote content under the mapped folder, then polls that see it.
  service_.create_item(docs_, "b.txt", "new");
  const std::string sub = service_.create_folder("Sub", docs_);
  service_.create_item(sub, "c.txt", "deep");
  // The count rises when a request arrives, which says nothing about its answer having been worked
  // through. The wait for pending_jobs after the loop covers the work that follows.
  for (int i = 0; i < 2; ++i) {
    const size_t polls = requests_to(kChangesPath);
    ASSERT_TRUE(resume_sync(ctx()).has_value());
    ASSERT_TRUE(eventually([&] { return requests_to(kChangesPath) > polls; }));
  }
  ASSERT_TRUE(eventually([&] { return engine_status().pending_jobs == 0; }));
  EXPECT_TRUE(fs::is_empty(cwd));
}

// The active engine without a sync loop: what the reload sends lands in `commands`.
TEST_F(CommandsMappingsTest, AReloadReplacesTheActiveEnginesListAndAsksForASync) {
  make_app();
  // Without an active engine nothing happens.
  reload_engine_mappings(*app_, {mapping("m1", "/x")});

  auto store = ovra_state::store::open(root() / "reload.db");
  ASSERT_TRUE(store) << store.error().full_message();
  auto api = ovra_api::ApiClient::create(service_.base_url(), token_);
  ASSERT_TRUE(api);
  ovra_sync::EngineSettings es;
  // A value easy to recognise: finding 17 again after the reload shows that only the mappings were
  // replaced and the other engine settings stayed.
  es.poll_interval_secs = 17;
  // Yields the engine and the receiving end of its commands. No loop takes them off, so they stay
  // queued until sent() is called.
  auto [engine, commands] = ovra_sync::engine::new_engine(*api, *store, es);
  app_->active_engine.set(engine);
  // Empties the queue without waiting, so each comparison covers just the commands since the
  // previous call. Equality with a single SyncNow also rules out a request sent twice.
  auto sent = [&commands] {
    std::vector<ovra_sync::EngineCommand> out;
    while (auto c = commands.try_recv()) out.push_back(*c);
    return out;
  };
  const std::vector<ovra_sync::EngineCommand> sync_now = {ovra_sync::EngineCommand::SyncNow};

  // Each field is set to something other than its default, so one that is lost on the way to the
  // engine shows. The display path has no counterpart in the engine's list below.
  settings::SyncMapping off = mapping("off", "/off", "F1");
  off.enabled = false;
  off.include_subfolders = false;
  off.excluded_folder_ids = {"F2"};
  off.excluded_local_paths = {"/off/skip"};
  off.folder_display_path = "Shown";
  reload_engine_mappings(*app_, {mapping("a", "/a"), off});
  EXPECT_EQ(sent(), sync_now);
  const ovra_sync::EngineSettings after = ovra_sync::engine::settings_snapshot(engine);
  const std::vector<ovra_sync::EngineMapping> want = {{.id = "a",
                                                       .folder_id = std::nullopt,
                                                       .local_path = "/a",
                                                       .include_subfolders = true,
                                                       .enabled = true,
                                                       .excluded_folder_ids = {},
                                                       .excluded_local_paths = {}},
                                                      {.id = "off",
                                                       .folder_id = "F1",
                                                       .local_path = "/off",
                                                       .include_subfolders = false,
                                                       .enabled = false,
                                                       .excluded_folder_ids = {"F2"},
                                                       .excluded_local_paths = {"/off/skip"}}};
  EXPECT_EQ(after.mappings, want);
  EXPECT_EQ(after.poll_interval_secs, 17u);

  // A change of the display path alone still asks for a sync; an empty list empties the engine's.
  off.folder_display_path = "Renamed";
  reload_engine_mappings(*app_, {mapping("a", "/a"), off});
  EXPECT_EQ(sent(), sync_now);
  reload_engine_mappings(*app_, {});
  EXPECT_EQ(sent(), sync_now);
  EXPECT_TRUE(ovra_sync::engine::settings_snapshot(engine).mappings.empty());
  // The app outlives this test body, while the receiver of the commands does not. Clearing the
  // engine keeps the app from holding one whose receiver is gone.
  app_->active_engine.set(std::nullopt);
}

}  // namespace
}  // namespace app::commands
