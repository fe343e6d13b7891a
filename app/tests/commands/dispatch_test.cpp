// The status, sync-control, settings, mapping and activity commands called the way a page calls
// them: by name, with JSON arguments, through the dispatcher and its worker pool.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/base/worker_pool.h"
#include "app/bridge/invoke_handler.h"
#include "app/commands/settings.h"
#include "command_fixture.h"
#include "ovra_state/store.h"

namespace app::commands {
namespace {

using testing::eventually;
using testing::read_file;
using Json = nlohmann::ordered_json;

// Fixture whose commands run on a worker pool of its own. A test uses ok() where the command must
// succeed and call() where it examines the refusal. Both go through dispatch_and_wait, so the
// decoding of the JSON arguments and the hand-over to a worker are tested along with the command.
class CommandsDispatchTest : public testing::CommandTest {
 protected:
  // The pool is shut down first, since its workers run commands on the state that the base fixture
  // tears down next.
  void TearDown() override {
    pool_.shutdown();
    CommandTest::TearDown();
  }

  // Calls `command` from the settings window and waits for its answer.
  CommandResult call(std::string command, std::string args = "{}") {
    return dispatch_and_wait(pool_, command, std::move(args), "settings",
                             "ovra://localhost/index.html", std::chrono::seconds(60));
  }

  // On failure this records the command with its error text and returns the JSON string "<error>",
  // so a comparison with null, an array or an object fails as well.
  Json ok(std::string command, std::string args = "{}") {
    CommandResult r = call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error());
    return r.value_or(Json("<error>"));
  }

  // googletest constructs the fixture anew for each test, so each test gets a fresh pool and
  // TearDown can shut it down for good.
  WorkerPool pool_{WorkerPool::Options{.warm_threads = 1, .max_threads = 8}};
};

TEST_F(CommandsDispatchTest, StatusSettingsAndActivityWithoutARunningAccount) {
  make_app();
  Json status = ok("get_status");
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["auth_ok"], false);
  // Pins the number of status fields, so adding or dropping one has to be matched here.
  EXPECT_EQ(status.size(), 15u);
  EXPECT_EQ(ok("get_activity_log"), Json::array());
  // An argument the command does not know is ignored, not refused.
  Json view = ok("get_settings", R"({"ignored":1})");
  EXPECT_EQ(view["paired"], false);
  EXPECT_EQ(view["sync_root"], sync_root().string());
  // With no account running there is nothing to pause, yet both commands succeed and answer null.
  EXPECT_EQ(ok("pause_sync"), nullptr);
  EXPECT_EQ(ok("resume_sync"), nullptr);
}

TEST_F(CommandsDispatchTest, PauseResumeAndActivityOfARunningAccount) {
  start_runtime(std::chrono::hours(1));
  // The runtime comes up in the background, so the status is polled until it reports running.
  ASSERT_TRUE(eventually([&] { return ok("get_status")["running"] == true; }));
  EXPECT_EQ(ok("pause_sync"), nullptr);
  EXPECT_EQ(ok("get_status")["paused"], true);
  EXPECT_EQ(ok("resume_sync"), nullptr);
  EXPECT_EQ(ok("get_status")["paused"], false);

  // The initial reconcile downloaded a.txt: its job is the newest entry.
  ASSERT_TRUE(eventually([&] { return engine_status().pending_jobs == 0; }));
  Json log = ok("get_activity_log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0]["kind"], "download");
  EXPECT_EQ(log[0]["state"], "done");
  // The store names its newest job independently of the command, so this checks the order of the
  // log and not only its content.
  auto newest = ovra_state::store::list_recent_jobs(runtime_->store, 1);
  ASSERT_TRUE(newest && !newest->empty());
  EXPECT_EQ(log[0]["id"], newest->front().id);
}

TEST_F(CommandsDispatchTest, SetSyncRootTakesAStringPath) {
  make_app();
  const std::string target = (root() / "data" / "Elsewhere").string();
  // The path goes in with a trailing slash and is kept without it, in the marker file as well as
  // in the settings.
  EXPECT_EQ(ok("set_sync_root", Json{{"path", target + "/"}}.dump()), nullptr);
  EXPECT_EQ(read_file(app_dir() / kSyncRootMarkerName), target);
  EXPECT_EQ(ok("get_settings")["files_path"], target);

  struct Case {
    const char* args;
    std::string error;
  };
  const std::string prefix = "invalid args `path` for command `set_sync_root`: ";
  // The first four cases fail in decoding and carry the prefix. The empty string is a valid
  // string, so it gets past decoding and is refused with the command's own text. Keys are matched
  // with their case: "Path" counts as a missing "path".
  const std::vector<Case> cases = {
      {"{}", prefix + "command set_sync_root missing required key path"},
      {R"({"Path":"/x"})", prefix + "command set_sync_root missing required key path"},
      {R"({"path":null})", prefix + "invalid type: null, expected a string"},
      {R"({"path":5})", prefix + "invalid type: integer `5`, expected a string"},
      {R"({"path":""})", std::string(kSyncRootNotAbsolute)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult r = call("set_sync_root", c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // The path set at the start is still in force after all the refusals.
  EXPECT_EQ(ok("get_settings")["files_path"], target);
}

TEST_F(CommandsDispatchTest, UpsertMappingTakesTheObjectAndTheArrayForm) {
  make_app();
  struct Case {
    const char* mapping;
    const char* stored;  // the mapping as list_mappings then shows it
  };
  // The array form lists the fields in a fixed order: id, folder_id, folder_display_path,
  // local_path, include_subfolders, enabled, excluded_folder_ids, excluded_local_paths. The array
  // for "c" stops after the fourth, so the other four take their defaults: true, true and two
  // empty lists. In the object form an unknown key, such as the nested one of "b", is dropped.
  const std::vector<Case> cases = {
      {R"({"local_path":"/l/a","id":"a"})",
       R"({"id":"a","folder_id":null,"folder_display_path":null,"local_path":"/l/a",)"
       R"("include_subfolders":true,"enabled":true,"excluded_folder_ids":[],)"
       R"("excluded_local_paths":[]})"},
      {R"({"id":"b","folder_id":"F1","folder_display_path":"Docs","local_path":"/l/b",)"
       R"("include_subfolders":false,"enabled":false,"excluded_folder_ids":["F2"],)"
       R"("excluded_local_paths":["x/y"],"unknown":{"deep":[1]}})",
       R"({"id":"b","folder_id":"F1","folder_display_path":"Docs","local_path":"/l/b",)"
       R"("include_subfolders":false,"enabled":false,"excluded_folder_ids":["F2"],)"
       R"("excluded_local_paths":["x/y"]})"},
      {R"(["c",null,null,"/l/c"])",
       R"({"id":"c","folder_id":null,"folder_display_path":null,"local_path":"/l/c",)"
       R"("include_subfolders":true,"enabled":true,"excluded_folder_ids":[],)"
       R"("excluded_local_paths":[]})"},
      {R"(["d","F1","Docs","",false,true,["F3"],[]])",
       R"({"id":"d","folder_id":"F1","folder_display_path":"Docs","local_path":"",)"
       R"("include_subfolders":false,"enabled":true,"excluded_folder_ids":["F3"],)"
       R"("excluded_local_paths":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mapping);
    Json list = ok("upsert_mapping", std::string(R"({"mapping":)") + c.mapping + "}");
    // The command answers with the whole list, the new mapping last. Comparing the dumped text
    // checks the order of the keys too, which ordered_json keeps.
    EXPECT_EQ(list.back().dump(), c.stored);
  }
  std::vector<std::string> ids;
  for (const auto& m : ok("list_mappings")) ids.push_back(m["id"]);
  // New ids are appended behind the default mapping in the order of the calls.
  EXPECT_EQ(ids, (std::vector<std::string>{"default", "a", "b", "c", "d"}));
}

TEST_F(CommandsDispatchTest, InvalidMappingsAreRefusedWithTheDecodersText) {
  make_app();
  const Json before = ok("list_mappings");
  const std::string prefix = "invalid args `mapping` for command `upsert_mapping`: ";
  struct Case {
    const char* args;
    std::string starts_with;
  };
  // A repeated key is refused, although JSON itself would let it through. Three array elements are
  // too few, because local_path is the fourth and has no default; nine are more than the eight
  // fields.
  const std::vector<Case> cases = {
      {"{}", prefix + "command upsert_mapping missing required key mapping"},
      {R"({"mapping":{"local_path":"/x"}})", prefix + "missing field `id`"},
      {R"({"mapping":{"id":"x"}})", prefix + "missing field `local_path`"},
      {R"({"mapping":{"id":"x","id":"y","local_path":"/x"}})", prefix + "duplicate field `id`"},
      {R"({"mapping":{"id":"x","local_path":"/x","enabled":"yes"}})",
       prefix + "invalid type: string \"yes\", expected a boolean"},
      {R"({"mapping":{"id":7,"local_path":"/x"}})", prefix + "invalid type: integer `7`"},
      {R"({"mapping":["x",null,null]})", prefix + "invalid length 3"},
      {R"({"mapping":["x",null,null,"/x",true,true,[],[],"extra"]})",
       prefix + "invalid length: more than 8 elements"},
      {R"({"mapping":"x"})", prefix + "invalid type: string \"x\", expected struct SyncMapping"},
      {R"({"mapping":null})", prefix + "invalid type: null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CommandResult r = call("upsert_mapping", c.args);
    ASSERT_FALSE(r.has_value());
    // Only the beginning of the text is fixed, so the decoder may add details behind it.
    EXPECT_TRUE(r.error().starts_with(c.starts_with)) << r.error();
  }
  EXPECT_EQ(ok("list_mappings"), before);
  // make_app() writes no settings file, so its absence shows that no refused call got as far as
  // saving.
  EXPECT_FALSE(std::filesystem::exists(settings::settings_file_path()));
}

TEST_F(CommandsDispatchTest, RemoveMappingNeedsAnIdAndRestoresTheDefault) {
  make_app();
  CommandResult r = call("remove_mapping");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `id` for command `remove_mapping`: command remove_mapping missing "
            "required key id");
  r = call("remove_mapping", R"({"id":1})");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("invalid args `id` for command `remove_mapping`: invalid type"))
      << r.error();

  // Removing the only mapping does not leave an empty list: the default comes back, pointing at
  // the sync root again.
  Json list = ok("remove_mapping", R"({"id":"default"})");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "default");
  EXPECT_EQ(list[0]["local_path"], sync_root().string());
  EXPECT_TRUE(std::filesystem::exists(settings::settings_file_path()));
}

}  // namespace
}  // namespace app::commands
