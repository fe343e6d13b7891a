// The model kept in a folder across runs: a second service on the same folder continues the
// first one's world, and a folder it cannot read is an error, never a new world.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "ovra_fake/fake_service.h"

namespace ovra_fake::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Runs a fake service on a folder of its own, ends it, then opens the folder with another service
// and compares what both report, through direct calls and over HTTP. The fixture supplies the
// folder path, an authorized GET and a sample world; the tests add spoiled files, foreign files
// and a copy taken mid-run. The order matters throughout: keep_state_in() comes before the
// changes, and the first service must be gone before the next one opens the folder, hence the
// inner scopes. Its result has three outcomes the tests tell apart: an error, true for a world
// read back, false for a new one.
class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate folders.
    dir = fs::temp_directory_path() /
          ("ovra-fake-persist-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an ended process with the same id may have left. The folder itself is not
    // created here, so keep_state_in() starts from a path that does not exist.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Status 0 with a null value means no answer came. A body that is not JSON gives a discarded
  // value instead of an exception, so callers check the status before they look inside.
  static std::pair<int, Json> get(const FakeService& svc, const std::string& path,
                                  const std::string& token) {
    httplib::Client cli("127.0.0.1", svc.port());
    cli.set_read_timeout(std::chrono::seconds(10));
    auto res = cli.Get(path, {{"Authorization", "Bearer " + token}});
    if (!res) return {0, nullptr};
    return {res->status, Json::parse(res->body, nullptr, false)};
  }

  // A world with a bit of everything: folders, an item with two versions, a locked item, a
  // deleted item, a pending upload session and a device.
  struct World {
    std::string token;
    std::string docs, sub, notes, plan;
    int64_t cursor = 0;
  };
  // Works on a service that was not started too, as the unreadable-state test uses it. What it
  // leaves is two folders and two items; gone.txt remains only as events in the feed.
  static World make_world(FakeService& svc) {
    World w;
    w.token = svc.issue_token();
    w.docs = svc.create_folder("Docs");
    w.sub = svc.create_folder("Sub", w.docs);
    w.notes = svc.create_item(w.docs, "notes.md", "first");
    // Gives notes.md a version 2 by another user and with a comment, so that a reload has a
    // version history to lose.
    svc.update_content(w.notes, "second, longer", kOtherUser, "reworded");
    w.plan = svc.create_item(w.sub, "plan.bin", std::string(70000, '\x7f'));
    // An hour outlasts the test, so the lock is still held when the second run is compared.
    svc.lock_item(w.plan, kOtherUser, std::chrono::hours(1));
    auto gone = svc.create_item(w.docs, "gone.txt", "bye");
    svc.delete_item(gone);
    // Read after the last change, so the next event of any later run must have the id w.cursor +
    // 1.
    w.cursor = svc.cursor();
    return w;
  }

  fs::path dir;
};

// Takes whichever file the directory yields first, as the order is unspecified; callers may not
// rely on which content it is. An empty blobs folder gives an empty path.
fs::path first_blob(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir / "blobs")) return e.path();
  return {};
}

TEST_F(PersistTest, ASecondRunContinuesTheFirstOnesWorld) {
  World w;
  std::vector<ItemInfo> items;
  std::vector<FolderInfo> folders;
  std::vector<ChangeInfo> feed;
  {
    // The scope ends this service before the second one opens the folder, which would otherwise be
    // refused as in use.
    FakeService first;
    auto kept = first.keep_state_in(dir.string());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(*kept) << "an empty folder is a new world";
    ASSERT_TRUE(first.start());
    w = make_world(first);
    // The expected values are copies taken from the running first service, so the comparison below
    // is between two runs and not against constants.
    items = first.items();
    folders = first.folders();
    feed = first.changes(0);
    first.stop();
  }

  FakeService second;
  auto kept = second.keep_state_in(dir.string());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_TRUE(*kept);
  ASSERT_TRUE(second.start());

  // Equal counts plus a lookup of each ulid show the same set of folders without depending on the
  // order of the list.
  ASSERT_EQ(second.folders().size(), folders.size());
  for (const auto& f : folders) {
    auto again = second.folder(f.ulid);
    ASSERT_TRUE(again) << f.name;
    EXPECT_EQ(again->name, f.name);
    EXPECT_EQ(again->parent_ulid, f.parent_ulid);
    EXPECT_EQ(again->items_count, f.items_count);
  }
  ASSERT_EQ(second.items().size(), items.size());
  for (const auto& it : items) {
    SCOPED_TRACE(it.name);
    auto again = second.item(it.ulid);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name, it.name);
    EXPECT_EQ(again->folder_ulid, it.folder_ulid);
    EXPECT_EQ(again->version_number, it.version_number);
    EXPECT_EQ(again->sha256, it.sha256);
    EXPECT_EQ(again->created_at, it.created_at);
    EXPECT_EQ(again->updated_at, it.updated_at);
    // Fatal on purpose: the loop below indexes both lists by the same i.
    ASSERT_EQ(again->versions.size(), it.versions.size());
    for (std::size_t i = 0; i < it.versions.size(); ++i) {
      EXPECT_EQ(again->versions[i].version_number, it.versions[i].version_number);
      EXPECT_EQ(again->versions[i].sha256, it.versions[i].sha256);
      EXPECT_EQ(again->versions[i].comment, it.versions[i].comment);
      EXPECT_EQ(again->versions[i].created_by, it.versions[i].created_by);
      EXPECT_EQ(again->versions[i].created_at, it.versions[i].created_at);
    }
    // Once both sides agree on having a lock, testing it.lock alone is enough before both are
    // dereferenced.
    ASSERT_EQ(again->lock.has_value(), it.lock.has_value());
    if (it.lock) {
      EXPECT_EQ(again->lock->expires_at, it.lock->expires_at);
    }
  }
  // The superseded version has to keep its own bytes too, not only its entry in the version list.
  EXPECT_EQ(second.content(w.notes, 1), "first");
  EXPECT_EQ(second.content(w.notes, 2), "second, longer");
  EXPECT_EQ(second.content(w.plan), std::string(70000, '\x7f'));

  // The feed as it was: same events, same head, and the device's token still valid.
  EXPECT_EQ(second.cursor(), w.cursor);
  // Compared by position, unlike folders and items, because the order of the feed is part of what
  // clients see.
  auto again = second.changes(0);
  ASSERT_EQ(again.size(), feed.size());
  for (std::size_t i = 0; i < feed.size(); ++i) {
    EXPECT_EQ(again[i].id, feed[i].id);
    EXPECT_EQ(again[i].type, feed[i].type);
    EXPECT_EQ(again[i].item_ulid, feed[i].item_ulid);
    EXPECT_EQ(again[i].actor, feed[i].actor);
    EXPECT_EQ(again[i].payload, feed[i].payload);
    EXPECT_EQ(again[i].occurred_at, feed[i].occurred_at);
  }
  // The second service issued no token itself, so a 200 here can only rest on the one saved by the
  // first run.
  auto [status, head] = get(second, "/api/v2/sync/cursor", w.token);
  ASSERT_EQ(status, 200) << "the device paired in the first run is known";
  EXPECT_EQ(head["data"]["cursor"], w.cursor);

  // A cursor of the first run gives exactly the changes made after it, in the second.
  auto [none_status, none] =
      get(second, "/api/v2/sync/changes?since=" + std::to_string(w.cursor), w.token);
  // At the head there is nothing newer: the answer is an empty array, not null and not an error.
  ASSERT_EQ(none_status, 200);
  EXPECT_EQ(none["data"], Json::array());
  auto added = second.create_item(w.docs, "later.txt", "later");
  auto [later_status, later] =
      get(second, "/api/v2/sync/changes?since=" + std::to_string(w.cursor), w.token);
  ASSERT_EQ(later_status, 200);
  // Exactly one event, numbered directly after the saved cursor: ids go on counting across runs,
  // with no restart and no gap.
  ASSERT_EQ(later["data"].size(), 1u) << later.dump();
  EXPECT_EQ(later["data"][0]["id"], w.cursor + 1);
  EXPECT_EQ(later["data"][0]["type"], "item_created");
  EXPECT_EQ(later["data"][0]["item_ulid"], added);
  EXPECT_EQ(later["next_cursor"], w.cursor + 1);
}

TEST_F(PersistTest, ASecondRunListsEachFolderAsTheFirstDid) {
  World w;
  std::vector<FolderInfo> folders;
  std::map<std::string, std::string> pages;  // folder ulid: its listing's body
  // Any failure becomes an empty string, which is why the comparison below first requires the
  // first run's page to be non-empty; two failed requests would otherwise count as equal.
  auto page = [](const FakeService& svc, const std::string& folder, const std::string& token) {
    httplib::Client cli("127.0.0.1", svc.port());
    cli.set_read_timeout(std::chrono::seconds(10));
    auto res = cli.Get("/api/v2/files/folders/" + folder + "/items",
                       {{"Authorization", "Bearer " + token}});
    return res && res->status == 200 ? res->body : std::string();
  };
  {
    FakeService first;
    ASSERT_TRUE(first.keep_state_in(dir.string()));
    ASSERT_TRUE(first.start());
    w = make_world(first);
    // Created in the order b, a, C with mixed case, so creation order, byte order and case-blind
    // order all differ and a listing that changes its order after a reload shows up.
    for (const char* name : {"b.txt", "a.txt", "C.txt"}) first.create_item(w.sub, name, name);
    folders = first.folders();
    for (const auto& f : folders) pages[f.ulid] = page(first, f.ulid, w.token);
    first.stop();
  }
  FakeService second;
  ASSERT_TRUE(second.keep_state_in(dir.string()));
  ASSERT_TRUE(second.start());
  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    ASSERT_FALSE(pages[f.ulid].empty());
    // Whole bodies are compared, so a changed order, member or number format in the listing fails
    // as well as a lost item.
    EXPECT_EQ(page(second, f.ulid, w.token), pages[f.ulid]);
  }
}

TEST_F(PersistTest, UploadSessionsAndSubscriptionsCarryOver) {
  std::string token, upload_id, docs;
  {
    FakeService first;
    ASSERT_TRUE(first.keep_state_in(dir.string()));
    ASSERT_TRUE(first.start());
    token = first.issue_token();
    docs = first.create_folder("Docs");
    // Lets an upload of 8 bytes need two chunks. The second service is not given this setting, so
    // its half of the upload depends on the chunk size kept with the session.
    first.set_chunk_size(4);
    httplib::Client cli("127.0.0.1", first.port());
    httplib::Headers auth{{"Authorization", "Bearer " + token}};
    Json sub{{"subscriptions", Json::array({Json{{"folder_ulid", docs}}})}};
    ASSERT_EQ(cli.Put("/api/v2/sync/subscriptions", auth, sub.dump(), "application/json")->status,
              200);
    // "abcdefgh" in two chunks of 4; only the first arrives in this run.
    Json create{{"filename", "up.txt"},
                {"size", 8},
                {"sha256", "9c56cc51b374c3ba189210d5b6d4bf57790d351c96c47c02190ecf1e430635ab"},
                {"chunk_size", 4},
                {"folder_ulid", docs}};
    auto made = cli.Post("/api/v2/files/uploads", auth, create.dump(), "application/json");
    ASSERT_EQ(made->status, 201) << made->body;
    upload_id = Json::parse(made->body)["data"]["upload_id"];
    auto chunk_headers = auth;
    chunk_headers.emplace("Content-SHA256",
                          "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
    auto put = cli.Put("/api/v2/files/uploads/" + upload_id + "/chunks/0", chunk_headers, "abcd",
                       "application/octet-stream");
    // The scope ends here without stop(): the session and its first chunk have to be in the folder
    // once the service is destroyed.
    ASSERT_EQ(put->status, 200) << put->body;
  }

  FakeService second;
  auto kept = second.keep_state_in(dir.string());
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(*kept);
  ASSERT_TRUE(second.start());
  ASSERT_EQ(second.subscriptions(token).size(), 1u);
  EXPECT_EQ(second.subscriptions(token)[0].folder_ulid, docs);
  ASSERT_EQ(second.uploads().size(), 1u);
  // Chunk indexes count from 0, so the list {0} says that bytes 0 to 3 have arrived and chunk 1 is
  // still due.
  EXPECT_EQ(second.uploads()[0].received_chunks, std::vector<int64_t>{0});
  httplib::Client cli("127.0.0.1", second.port());
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  auto chunk_headers = auth;
  chunk_headers.emplace("Content-SHA256",
                        "e5e088a0b66163a0a26a5e053d2a4496dc16ab6e0e3dd1adf2d16aa84a078c9d");
  // Chunk 1 covers bytes 4 to 7. The upload id and the token both come from the first run.
  ASSERT_EQ(cli.Put("/api/v2/files/uploads/" + upload_id + "/chunks/1", chunk_headers, "efgh",
                    "application/octet-stream")
                ->status,
            200);
  auto done =
      cli.Post("/api/v2/files/uploads/" + upload_id + "/complete", auth, "", "application/json");
  ASSERT_EQ(done->status, 200) << done->body;
  // Looked up by path, which also shows that the finished file landed in the folder named when the
  // session was created.
  auto item = second.find("Docs/up.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(second.content(*item), "abcdefgh") << "the chunk of the first run is part of the file";
}

// A service that ends without stopping (killed) leaves a state written shortly after its last
// change, not only the one of its start.
TEST_F(PersistTest, ChangesAreWrittenWhileTheServiceRuns) {
  // Lies beside dir and not in it, so the recursive copy does not include itself. TearDown does
  // not cover it, so the test removes it at its end.
  auto copy = dir.string() + "-copy";
  FakeService running;
  // start() is not called: saving in the background depends only on keep_state_in(), not on the
  // HTTP side.
  ASSERT_TRUE(running.keep_state_in(dir.string()));
  auto docs = running.create_folder("Docs");
  auto item = running.create_item(docs, "a.txt", "kept without a stop");
  bool seen = false;
  // Polls for up to 60 seconds and ends at the first success. The pause sits in the loop's step,
  // so an attempt left by continue also waits 20 ms before the next.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !seen && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    // What a killed service would leave: the folder as it is now, without a final write.
    fs::remove_all(copy);
    std::error_code ec;
    // A file the service renames into place while the copy runs is gone under its old name:
    // look again.
    fs::copy(dir, copy, fs::copy_options::recursive, ec);
    if (ec) continue;
    // The copy stands for a folder whose service is gone, so it must not carry over the lock file
    // of the one still running.
    fs::remove(fs::path(copy) / "lock");
    FakeService after;
    auto kept = after.keep_state_in(copy);
    // A copy caught between two writes may be an error, and one taken before the first save a new
    // world; neither is a failure yet, so look again.
    if (!kept || !*kept) continue;
    // May still be false for a state that was read well but saved before the item was created.
    seen = after.item(item).has_value();
    if (seen) {
      EXPECT_EQ(after.content(item), "kept without a stop");
    }
  }
  fs::remove_all(copy);
  EXPECT_TRUE(seen) << "the change never reached the folder while the service ran";
}

// The first service stays alive for the whole test; holding the folder needs neither a start nor a
// saved change.
TEST_F(PersistTest, AFolderInUseByAnotherServiceIsRefused) {
  FakeService first;
  ASSERT_TRUE(first.keep_state_in(dir.string()));
  FakeService second;
  auto kept = second.keep_state_in(dir.string());
  ASSERT_FALSE(kept);
  EXPECT_THAT(kept.error(), HasSubstr("in use"));
}

// Whatever makes the saved state unreadable is an error that names the file; the service does not
// start over, and the folder is left as it was.
TEST_F(PersistTest, AnUnreadableStateIsAnErrorNeverANewWorld) {
  // spoil is a plain function pointer, so the lambdas below can capture nothing and get the folder
  // as an argument. error is a part of the message that must appear, which ties each refusal to
  // its cause.
  struct Case {
    const char* name;
    void (*spoil)(const fs::path& dir);
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", [](const fs::path& d) { std::ofstream(d / "state.json") << "{\"format\":"; },
       "state.json"},
      {"cut short",
       [](const fs::path& d) {
         // Half of the file ends somewhere inside the JSON text, as after an interrupted write.
         fs::resize_file(d / "state.json", fs::file_size(d / "state.json") / 2);
       },
       "state.json"},
      {"another format",
       [](const fs::path& d) {
         std::ifstream in(d / "state.json");
         // The whole file is in j before the ofstream below truncates the same path; writing first
         // would leave nothing to parse.
         auto j = Json::parse(in);
         j["version"] = 99;
         std::ofstream(d / "state.json") << j.dump();
       },
       "version"},
      {"a missing member",
       [](const fs::path& d) {
         std::ifstream in(d / "state.json");
         auto j = Json::parse(in);
         j["items"][0].erase("folder");
         std::ofstream(d / "state.json") << j.dump();
       },
       "folder"},
      {"an item in no folder",
       [](const fs::path& d) {
         std::ifstream in(d / "state.json");
         auto j = Json::parse(in);
         // The file stays valid JSON with every member present; only the reference leads nowhere,
         // so the check has to compare items with folders.
         j["items"][0]["folder"] = "01NOSUCHFOLDER";
         std::ofstream(d / "state.json") << j.dump();
       },
       "01NOSUCHFOLDER"},
      {"a missing content", [](const fs::path& d) { fs::remove(first_blob(d)); }, "blobs"},
      {"a changed content",
       [](const fs::path& d) { std::ofstream(first_blob(d), std::ios::app) << "x"; }, "blobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case spoils a newly made world, so that damage from the case before cannot cause the
    // refusal.
    fs::remove_all(dir);
    {
      // No stop() here either. The service is destroyed before spoil runs, so it cannot write over
      // the damage afterwards.
      FakeService first;
      ASSERT_TRUE(first.keep_state_in(dir.string()));
      make_world(first);
    }
    c.spoil(dir);
    // Measured after the spoiling: the refused folder must keep its damaged state, neither
    // repaired nor replaced.
    auto before = fs::file_size(dir / "state.json");
    auto blobs_before = std::distance(fs::directory_iterator(dir / "blobs"), {});
    {
      FakeService again;
      auto kept = again.keep_state_in(dir.string());
      // The message dereferences kept only when the assertion fails, which is just when it holds a
      // value.
      ASSERT_FALSE(kept) << "an unreadable state was taken as " << (*kept ? "read" : "new");
      EXPECT_THAT(kept.error(), HasSubstr(c.error));
      // A refusal leaves no half-read world behind, even when the folders in the file were
      // readable.
      EXPECT_TRUE(again.folders().empty());
    }
    // Checked after the refused service is destroyed, so a write at its end would be noticed too.
    EXPECT_EQ(fs::file_size(dir / "state.json"), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "blobs"), {}), blobs_before);
  }
}

// Every file below `root` with its content ("" for a folder), to see a folder left as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      // The trailing slash keeps an empty folder apart from an empty file, as both have "" for
      // content.
      out[rel + "/"] = "";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// A folder holding files that are not the service's is refused and left exactly as it was: the
// service would otherwise take it as a new world and clear its blobs/ at the first save.
TEST_F(PersistTest, AFolderThatIsNotTheServicesOwnIsRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // "x/" is a folder
  };
  const Case cases[] = {
      {"a blobs folder of someone's own",
       {{"blobs/notes.txt", "my notes"}, {"blobs/thesis.tex", "\\section{One}"}}},
      {"someone's file", {{"readme.txt", "hello"}}},
      {"an empty sub-folder", {{"blobs/", ""}}},
      {"a state.json without blobs", {{"state.json", "{}"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& [rel, content] : c.files) {
      // Only names ending in a slash become folders of their own; for a file such as
      // blobs/notes.txt the parent is created first, since an ofstream makes no folders.
      if (rel.ends_with('/')) {
        fs::create_directories(dir / rel);
        continue;
      }
      fs::create_directories((dir / rel).parent_path());
      std::ofstream(dir / rel, std::ios::binary) << content;
    }
    auto before = snapshot(dir);
    {
      FakeService svc;
      auto kept = svc.keep_state_in(dir.string());
      ASSERT_FALSE(kept) << "taken as " << (*kept ? "a world" : "a new world");
      EXPECT_THAT(kept.error(), HasSubstr(dir.string()));
      EXPECT_THAT(kept.error(), HasSubstr("no fake service's state folder"));
      // A change after the refusal still works in memory, and neither it nor the service's end may
      // write to the folder. The comparison below follows the scope for that reason.
      svc.create_folder("Docs");
    }
    EXPECT_EQ(snapshot(dir), before);
  }
}

// In a folder that is the service's own, files it did not write survive every save, while the
// contents it wrote and no longer names are removed.
TEST_F(PersistTest, FilesTheServiceDidNotWriteSurviveItsSaves) {
  std::string docs, gone;
  {
    FakeService first;
    ASSERT_TRUE(first.keep_state_in(dir.string()));
    docs = first.create_folder("Docs");
    gone = first.create_item(docs, "gone.txt", "removed later");
  }
  // Foreign entries of three kinds go in while no service runs: a file, a folder with a file and
  // an empty folder.
  std::ofstream(dir / "blobs" / "notes.txt") << "my notes";
  fs::create_directories(dir / "blobs" / "mine");
  std::ofstream(dir / "blobs" / "mine" / "a.txt") << "a";
  fs::create_directories(dir / "blobs" / "empty");
  const std::string stale(64, 'a');  // a name of the service's own: a content no state names
  std::ofstream(dir / "blobs" / stale) << "stale";
  std::ofstream(dir / "blobs" / (stale + ".tmp")) << "left over";

  FakeService again;
  auto kept = again.keep_state_in(dir.string());
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(*kept);
  again.delete_item(gone);
  again.create_item(docs, "new.txt", "new content");
  // Saves at once instead of waiting for the background write, so the folder can be looked at
  // while the service is still open.
  auto saved = again.save_state();
  ASSERT_TRUE(saved) << saved.error();

  // Indexing the map gives "" for a missing path. That fails the two content checks, but for the
  // empty folder it would look like a match, hence contains().
  auto after = snapshot(dir);
  EXPECT_EQ(after["blobs/notes.txt"], "my notes");
  EXPECT_EQ(after["blobs/mine/a.txt"], "a");
  EXPECT_TRUE(after.contains("blobs/empty/"));
  EXPECT_FALSE(after.contains("blobs/" + stale));
  EXPECT_FALSE(after.contains("blobs/" + stale + ".tmp"));
}

// A folder made before the service marked its folders (state.json beside blobs/) is still its
// world, and is marked from then on; a folder holding only the marker is a new world.
TEST_F(PersistTest, AnEarlierUnmarkedStateFolderIsStillTheWorld) {
  std::string docs;
  {
    FakeService first;
    auto kept = first.keep_state_in(dir.string());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(*kept);
    EXPECT_TRUE(fs::is_regular_file(dir / "ovra-fake-state")) << "the marker comes with the folder";
    docs = first.create_folder("Docs");
    first.create_item(docs, "a.txt", "kept");
  }
  // Without marker and lock, the folder has just state.json and blobs/, the form that is to be
  // recognised.
  fs::remove(dir / "ovra-fake-state");
  fs::remove(dir / "lock");
  // A foreign file in blobs/ does not count against the folder when its state.json is valid, and
  // has to outlast the save below.
  std::ofstream(dir / "blobs" / "notes.txt") << "my notes";
  {
    FakeService again;
    auto kept = again.keep_state_in(dir.string());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_TRUE(*kept);
    auto item = again.find("Docs/a.txt");
    ASSERT_TRUE(item);
    EXPECT_EQ(again.content(*item), "kept");
    ASSERT_TRUE(again.save_state());
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "ovra-fake-state"));
  EXPECT_TRUE(fs::is_regular_file(dir / "blobs" / "notes.txt"));

  fs::remove_all(dir);
  fs::create_directories(dir);
  // The marker alone makes the folder the service's own but holds no world, so the result is false
  // and not an error.
  std::ofstream(dir / "ovra-fake-state") << "state folder of the ovra fake service\n";
  FakeService fresh;
  auto kept = fresh.keep_state_in(dir.string());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_FALSE(*kept);
}

}  // namespace
}  // namespace ovra_fake::testing
