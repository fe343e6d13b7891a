/*
 * Checks the folder commands: listing the server's folder tree as a flat list, replacing the
 * device's subscriptions, and settling pending folder decisions. The fixture puts a client, a
 * store and an engine into the application state but runs no sync loop. Jobs that a command queues
 * therefore stay in the store, and wake-ups stay in the engine's channel, where the tests read
 * both. The fake service records the requests and injects faults. A test calls make_engine()
 * before it adds decisions, because the helpers reach the store through the engine.
 */
#include "app/commands/folders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/commands/args.h"
#include "app/commands/table.h"
#include "command_fixture.h"
#include "ovra_state/job_kind.h"
#include "ovra_state/store.h"
#include "ovra_sync/settings.h"

namespace app::commands {
namespace {

using Json = nlohmann::ordered_json;
using ovra_api::FolderTreeNode;

// Pattern for injected faults: the star takes the place of the folder's ULID, so one rule serves
// whichever folder is listed. It has no leading slash, unlike the paths given to requests().
constexpr std::string_view kItemsPath = "api/v2/files/folders/*/items";

TEST(RemoteFolderTree, FlattensDepthFirstWithPathsDepthsAndParents) {
  // A (B (C)), D; a node the server flags as having children but delivers without any; two
  // siblings with the same name; a top-level folder without a name.
  std::vector<FolderTreeNode> tree = {
      {"a", "A", {{"b", "B", {{"c", "C", {}, false, false}}, true, false}}, true, false},
      {"d", "D", {}, true, true},
      {"s1", "Same", {}, false, false},
      {"s2", "Same", {}, false, false},
      {"e", "", {{"f", "F", {}, false, false}}, true, false},
  };
  Json out = Json::array();
  // The starting values of the top level: no parent, an empty path and depth 0. Entries are
  // appended to `out`.
  build_remote_folder_tree(tree, std::nullopt, "", 0, out);
  // has_children follows the children actually delivered, so "d" gets false despite the server's
  // flag. The nameless "e" adds nothing to the path, and its child is "F", not "/F". The two
  // "Same" folders share a path, so only the id tells them apart.
  const Json expected = Json::parse(R"([
    {"depth":0,"has_children":true,"id":"a","name":"A","parent_id":null,"path":"A"},
    {"depth":1,"has_children":true,"id":"b","name":"B","parent_id":"a","path":"A/B"},
    {"depth":2,"has_children":false,"id":"c","name":"C","parent_id":"b","path":"A/B/C"},
    {"depth":0,"has_children":false,"id":"d","name":"D","parent_id":null,"path":"D"},
    {"depth":0,"has_children":false,"id":"s1","name":"Same","parent_id":null,"path":"Same"},
    {"depth":0,"has_children":false,"id":"s2","name":"Same","parent_id":null,"path":"Same"},
    {"depth":0,"has_children":true,"id":"e","name":"","parent_id":null,"path":""},
    {"depth":1,"has_children":false,"id":"f","name":"F","parent_id":"e","path":"F"}])");
  EXPECT_EQ(out.dump(), expected.dump());
}

// Fixture with a choice of starting point: make_app() alone leaves the account without client and
// engine, while make_engine() includes make_app() and supplies them. A test calls one of the two
// first.
class FoldersCommandTest : public testing::CommandTest {
 protected:
  // The active account without a sync loop: its engine's commands land in `commands_`.
  void make_engine() {
    make_app();
    auto store = ovra_state::store::open(root() / "state.db");
    ASSERT_TRUE(store) << store.error().full_message();
    auto api = ovra_api::ApiClient::create(service_.base_url(), token_);
    ASSERT_TRUE(api);
    auto [engine, rx] = ovra_sync::engine::new_engine(*api, *store, ovra_sync::EngineSettings{});
    engine_ = engine;
    // The test holds the receiving end in place of a sync loop, so nothing else consumes the
    // commands.
    commands_.emplace(std::move(rx));
    // The commands find the account through these slots. When they are empty, the commands answer
    // "not paired" or "Kein aktives Konto".
    app_->active_client.set(*api);
    app_->active_engine.set(engine);
    app_->active_store.set(*store);
  }

  // Engine and channel are released before the base fixture is torn down, since the engine holds
  // on to the store.
  void TearDown() override {
    engine_.reset();
    commands_.reset();
    CommandTest::TearDown();
  }

  // Valid only after make_engine(), as the engine is dereferenced without a check.
  const ovra_state::Store& store() const { return engine_->store; }

  // Writes the row straight into the store and then has the engine count again, so that its status
  // snapshot includes the new row. An ASSERT that fails here leaves only this helper; the calling
  // test goes on.
  void add_pending(const std::string& ulid, std::string_view name, int64_t size) {
    ASSERT_TRUE(ovra_state::store::add_folder_decision(store(), ulid, name, size, "pending"));
    ovra_sync::engine::refresh_pending_folder_decisions(*engine_);
  }

  // Empty when no decision is stored for the folder. A failed read is empty too, but is also
  // recorded as a failure.
  std::optional<std::string> decision_of(const std::string& ulid) const {
    auto d = ovra_state::store::get_folder_decision(store(), ulid);
    EXPECT_TRUE(d) << d.error().full_message();
    return d.value_or(std::nullopt);
  }

  // The items of the download jobs queued so far, oldest first.
  std::vector<std::string> queued_downloads() const {
    // The store lists the newest job first, hence the reverse walk below. The limit lies far above
    // the 350 jobs that the largest test queues, so nothing is cut off.
    auto rows = ovra_state::store::list_recent_jobs(store(), 100'000);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      EXPECT_EQ(it->kind, "download");
      auto job = ovra_state::JobKind::from_json(it->payload);
      EXPECT_TRUE(job);
      // std::get throws for another kind of job, so a job that is not a download cannot slip into
      // the list.
      out.push_back(std::get<ovra_state::JobKind::Download>(job->value).item_ulid);
    }
    return out;
  }

  // Empties the channel, so a second call returns only what was sent since the first. Each command
  // appears as the number of its enum value: "2" is SyncNow.
  std::vector<std::string> sent_commands() {
    std::vector<std::string> out;
    while (auto c = commands_->try_recv()) out.push_back(std::to_string(static_cast<int>(*c)));
    return out;
  }

  // One entry per listing request in the order they were made, as page/limit, for example "1/100".
  // A question mark stands for a parameter that was not sent.
  std::vector<std::string> pages_asked(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& r : service_.requests("GET", "/api/v2/files/folders/" + folder + "/items")) {
      out.push_back(r.param("page").value_or("?") + "/" + r.param("limit").value_or("?"));
    }
    return out;
  }

  Json listed_decisions() {
    auto reply = list_folder_decisions(ctx());
    EXPECT_TRUE(reply) << reply.error();
    return reply.value_or(Json());
  }

  // A folder with `n` items; their ULIDs in creation order.
  std::pair<std::string, std::vector<std::string>> big_folder(int n) {
    std::string folder = service_.create_folder("Big");
    std::vector<std::string> items;
    for (int i = 0; i < n; ++i) {
      // Zero-padded, so that the server's order by name is the creation order.
      char name[16];
      // Three digits keep the order right for up to 1000 items. A name such as "f249.bin" takes
      // nine bytes with its terminator, so the buffer is large enough.
      std::snprintf(name, sizeof name, "f%03d.bin", i);
      items.push_back(service_.create_item(folder, name, "x"));
    }
    return {folder, items};
  }

  // Both stay empty in tests that only call make_app().
  std::optional<ovra_sync::Engine> engine_;
  std::optional<ovra_core::Receiver<ovra_sync::EngineCommand>> commands_;
};

TEST_F(FoldersCommandTest, WithoutAClientBothServerCommandsAnswerNotPaired) {
  make_app();
  EXPECT_EQ(list_remote_folders(ctx()).error(), "not paired");
  EXPECT_EQ(set_subscriptions(ctx(), {}).error(), "not paired");
  // The commands give up before any request goes out.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(FoldersCommandTest, ListsTheServersTreeFlattened) {
  make_engine();
  const std::string a = service_.create_folder("A");
  const std::string b = service_.create_folder("B", a);
  const std::string c = service_.create_folder("C", b);
  auto reply = list_remote_folders(ctx());
  ASSERT_TRUE(reply) << reply.error();
  // Indexed by id, so the checks below do not depend on the order of the entries.
  std::map<std::string, Json> by_id;
  for (const Json& e : *reply) by_id[e["id"].get<std::string>()] = e;
  ASSERT_EQ(by_id.size(), 4u);  // Docs, A, B, C
  // C lies two levels down: its path joins the names of both ancestors, while parent_id names only
  // the nearest, B.
  EXPECT_EQ(by_id[c].dump(), Json({{"depth", 2},
                                   {"has_children", false},
                                   {"id", c},
                                   {"name", "C"},
                                   {"parent_id", b},
                                   {"path", "A/B/C"}})
                                 .dump());
  EXPECT_EQ(by_id[a]["has_children"], true);
  EXPECT_EQ(by_id[docs_]["path"], "Docs");
}

TEST_F(FoldersCommandTest, ReplacesSubscriptionsAndPassesTheServersAnswerOn) {
  make_engine();
  // One known folder, one entry without a folder and one id the service does not know. The first
  // two are accepted; the third comes back under "rejected" and does not fail the call.
  std::vector<ovra_api::Subscription> subs = {
      {docs_, false}, {std::nullopt, true}, {"01UNKNOWNFOLDER0000000000", true}};
  auto reply = set_subscriptions(ctx(), subs);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["data"].size(), 2u);
  EXPECT_EQ((*reply)["data"][0].dump(),
            Json({{"folder_ulid", docs_}, {"include_subfolders", false}}).dump());
  ASSERT_EQ((*reply)["rejected"].size(), 1u);
  EXPECT_EQ((*reply)["rejected"][0]["entry"]["folder_ulid"], "01UNKNOWNFOLDER0000000000");
  const auto puts = service_.requests("PUT", "/api/v2/sync/subscriptions");
  ASSERT_EQ(puts.size(), 1u);
  // An absent folder is sent as an explicit null, not left out.
  EXPECT_EQ(Json::parse(puts[0].body)["subscriptions"][1].dump(),
            R"({"folder_ulid":null,"include_subfolders":true})");
  EXPECT_EQ(service_.subscriptions(token_).size(), 2u);
}

TEST_F(FoldersCommandTest, EachCallReplacesTheWholeSetAsTheWindowSendsIt) {
  make_engine();
  const std::string a = service_.create_folder("A");
  const std::string b = service_.create_folder("B", a);
  // Through the command table, as the window calls it.
  auto call = [&](const std::string& args) {
    const Entry* entry = find_command(command_table(), "set_subscriptions");
    EXPECT_NE(entry, nullptr);
    return entry->run(*entry, ctx(), Args::from_json(args));
  };
  // Writes each subscription the service holds as its folder id, or "-" for none, followed by "+"
  // when subfolders are included.
  auto held = [&] {
    std::vector<std::string> out;
    for (const auto& sub : service_.subscriptions(token_)) {
      out.push_back(sub.folder_ulid.value_or("-") + (sub.include_subfolders ? "+" : ""));
    }
    return out;
  };

  // A missing include_subfolders counts as true, a missing or null folder as none.
  auto reply = call(R"({"subscriptions":[{"folder_ulid":")" + docs_ + R"("},{"folder_ulid":")" + a +
                    R"(","include_subfolders":false},{}]})");
  ASSERT_TRUE(reply) << reply.error();
  // The first entry got its "+" by default, the second said false, and the empty object became
  // "-+".
  EXPECT_EQ(held(), (std::vector<std::string>{docs_ + "+", a, "-+"}));
  EXPECT_EQ(Json::parse(service_.requests("PUT", "/api/v2/sync/subscriptions").back().body).dump(),
            Json({{"subscriptions",
                   {{{"folder_ulid", docs_}, {"include_subfolders", true}},
                    {{"folder_ulid", a}, {"include_subfolders", false}},
                    {{"folder_ulid", nullptr}, {"include_subfolders", true}}}}})
                .dump());
  EXPECT_EQ((*reply)["rejected"], Json::array());

  // The next call replaces them all; an empty list leaves none.
  ASSERT_TRUE(call(R"({"subscriptions":[{"folder_ulid":")" + b + R"("}]})"));
  EXPECT_EQ(held(), std::vector<std::string>{b + "+"});
  reply = call(R"({"subscriptions":[]})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"data":[],"rejected":[]})");
  EXPECT_TRUE(held().empty());

  // A value of the wrong kind fails in decoding: nothing is sent, nothing changes.
  ASSERT_TRUE(call(R"({"subscriptions":[{"folder_ulid":")" + b + R"("}]})"));
  // Counted after the last good call, so that any further request from the refused ones would
  // show.
  const size_t puts = service_.requests("PUT", "/api/v2/sync/subscriptions").size();
  // In turn: a number as the id, a string as the flag, a repeated key, an object instead of the
  // list, and no argument at all.
  for (const char* bad : {R"({"subscriptions":[{"folder_ulid":7}]})",
                          R"({"subscriptions":[{"include_subfolders":"yes"}]})",
                          R"({"subscriptions":[{"folder_ulid":null,"folder_ulid":null}]})",
                          R"({"subscriptions":{}})", R"({})"}) {
    SCOPED_TRACE(bad);
    auto refused = call(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("invalid args `subscriptions`")) << refused.error();
  }
  EXPECT_EQ(service_.requests("PUT", "/api/v2/sync/subscriptions").size(), puts);
  EXPECT_EQ(held(), std::vector<std::string>{b + "+"});
}

TEST_F(FoldersCommandTest, ARevokedTokenIsUnauthorizedForBothServerCommands) {
  make_engine();
  // The client keeps its token; only the service stops accepting it, so the refusal comes from the
  // server's answer.
  service_.revoke_token(token_);
  EXPECT_EQ(list_remote_folders(ctx()).error(), "unauthorized");
  EXPECT_EQ(set_subscriptions(ctx(), {}).error(), "unauthorized");
}

TEST_F(FoldersCommandTest, WithoutAnEngineDecisionsAreRefusedAndNothingIsListed) {
  make_app();
  EXPECT_EQ(listed_decisions(), Json::array());
  // The missing engine is noticed before the word is checked: "nonsense" gets the same error as
  // the valid words.
  for (std::string d : {"sync", "exclude", "nonsense"}) {
    EXPECT_EQ(decide_folder(ctx(), docs_, d).error(), "Kein aktives Konto") << d;
  }
}

TEST_F(FoldersCommandTest, UnknownDecisionsAreRefusedExactly) {
  make_engine();
  add_pending(docs_, "Docs", 5);
  // Words are compared exactly, without trimming or folding case. "pending" is a state the store
  // knows, but not a decision a user can send. The refused word is quoted unchanged.
  for (std::string d : {"Sync", " sync", "sync ", "EXCLUDE", "", "pending"}) {
    EXPECT_EQ(decide_folder(ctx(), docs_, d).error(), "Unbekannte Entscheidung: " + d);
  }
  EXPECT_EQ(decision_of(docs_), "pending");
  EXPECT_TRUE(queued_downloads().empty());
  EXPECT_TRUE(sent_commands().empty());
}

TEST_F(FoldersCommandTest, AcceptingQueuesEveryItemPageByPageAndWakesTheLoop) {
  make_engine();
  auto [folder, items] = big_folder(250);
  // The size is just the figure kept in the decision row; it need not match the items, which hold
  // one byte each.
  add_pending(folder, "Big", 1 << 30);
  add_pending(docs_, "Docs", 5);
  ASSERT_EQ(listed_decisions().size(), 2u);
  EXPECT_EQ(ovra_sync::engine::status_snapshot(*engine_).pending_folder_decisions, 2);

  ASSERT_TRUE(decide_folder(ctx(), folder, "sync"));
  // 250 items at 100 a page make two full pages and one of 50, hence three requests.
  EXPECT_EQ(pages_asked(folder), (std::vector<std::string>{"1/100", "2/100", "3/100"}));
  // One job per item, in the order of the listing.
  EXPECT_EQ(queued_downloads(), items);
  // A single wake-up for the whole folder, not one per page or item.
  EXPECT_EQ(sent_commands(), std::vector<std::string>{"2"});  // SyncNow
  EXPECT_EQ(decision_of(folder), "sync");
  const Json left = listed_decisions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["folder_ulid"], docs_);
  EXPECT_EQ(ovra_sync::engine::status_snapshot(*engine_).pending_folder_decisions, 1);
  // The snapshot already counts the new jobs, although no loop has run that could have looked at
  // them.
  EXPECT_EQ(ovra_sync::engine::status_snapshot(*engine_).pending_jobs, 250);
}

TEST_F(FoldersCommandTest, ExcludingStoresTheDecisionWithoutListingOrWaking) {
  make_engine();
  add_pending(docs_, "Docs", 5);
  // Excluding needs nothing from the server and queues nothing, so there is no listing and no
  // reason to wake the loop. Only the stored decision and the pending count change.
  ASSERT_TRUE(decide_folder(ctx(), docs_, "exclude"));
  EXPECT_EQ(decision_of(docs_), "exclude");
  EXPECT_EQ(pages_asked(docs_).size(), 0u);
  EXPECT_TRUE(sent_commands().empty());
  EXPECT_EQ(listed_decisions(), Json::array());
  EXPECT_EQ(ovra_sync::engine::status_snapshot(*engine_).pending_folder_decisions, 0);
}

TEST_F(FoldersCommandTest, AFailingPageLeavesEarlierJobsAndPutsTheDecisionBackToPending) {
  make_engine();
  auto [folder, items] = big_folder(250);
  add_pending(folder, "Big", 1 << 30);
  // skip = 1 lets the first page through and times = 1 spends the fault on the second, so the
  // retry further down meets a working server.
  service_.inject({.method = "GET",
                   .path = std::string(kItemsPath),
                   .times = 1,
                   .fault = {.status = 500},
                   .skip = 1});
  EXPECT_EQ(decide_folder(ctx(), folder, "sync").error(), "list items");
  // Jobs are queued page by page and not taken back: the 100 of the first page remain.
  EXPECT_EQ(queued_downloads(), std::vector<std::string>(items.begin(), items.begin() + 100));
  EXPECT_EQ(decision_of(folder), "pending");
  EXPECT_EQ(listed_decisions().size(), 1u);
  EXPECT_TRUE(sent_commands().empty());

  // The user tries again: everything is queued (the first page a second time) and it is settled.
  ASSERT_TRUE(decide_folder(ctx(), folder, "sync"));
  // 100 jobs from the failed attempt and 250 from this one. An item that already has a job is
  // queued again, not skipped.
  EXPECT_EQ(queued_downloads().size(), 350u);
  EXPECT_EQ(decision_of(folder), "sync");
  EXPECT_EQ(sent_commands(), std::vector<std::string>{"2"});
}

TEST_F(FoldersCommandTest, AnUnknownFolderFailsWithoutJobsOrWaking) {
  make_engine();
  const std::string unknown = "01ZZZZZZZZZZZZZZZZZZZZZZZZ";
  // The folder has no decision row either; the failure comes from the server's refusal to list it.
  EXPECT_EQ(decide_folder(ctx(), unknown, "sync").error(), "list items");
  EXPECT_TRUE(queued_downloads().empty());
  EXPECT_TRUE(sent_commands().empty());
}

// Servers whose page numbers never reach the end.
TEST_F(FoldersCommandTest, AListingThatNeverEndsIsCutOff) {
  make_engine();
  add_pending(docs_, "Docs", 5);
  // Each page carries this one item, so the listing cannot end by being empty.
  const Json item = {{"ulid", item_},
                     {"name", "a.txt"},
                     {"mime_type", nullptr},
                     {"size_bytes", 5},
                     {"version_number", 1}};
  struct Case {
    const char* name;
    Json meta;
    size_t pages;
  };
  // Both cases stop after the fourth request, one beyond the expected end. In the first, 250 items
  // at 100 a page make three pages; in the second, last_page is 3 and the total of 0 sets no
  // bound.
  const Case cases[] = {
      // Claims a million pages but only 250 items: the item count bounds it.
      {"totals",
       {{"current_page", 1}, {"last_page", 1'000'000}, {"per_page", 100}, {"total", 250}},
       4},
      // Always page 1 of 3.
      {"stuck", {{"current_page", 1}, {"last_page", 3}, {"per_page", 100}, {"total", 0}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and rules of the previous round are dropped, or the page counts would add up and
    // the old answer could still apply.
    service_.clear_requests();
    service_.clear_faults();
    // times = 0 puts no limit on the rule, so each request for a page gets this same answer.
    service_.inject(
        {.method = "GET",
         .path = std::string(kItemsPath),
         .times = 0,
         .fault = {.status = 200, .body = Json({{"data", {item}}, {"meta", c.meta}}).dump()}});
    EXPECT_EQ(decide_folder(ctx(), docs_, "sync").error(),
              "list items: the server's listing does not end");
    EXPECT_EQ(pages_asked(docs_).size(), c.pages);
    // The cut-off counts as a failure, so the decision is pending again and the next case starts
    // from the same state.
    EXPECT_EQ(decision_of(docs_), "pending");
    EXPECT_TRUE(sent_commands().empty());
  }
  // A page without items ends the listing whatever its numbers say.
  service_.clear_requests();
  service_.clear_faults();
  service_.inject(
      {.method = "GET",
       .path = std::string(kItemsPath),
       .times = 0,
       .fault = {.status = 200, .body = R"({"data":[],"meta":{"current_page":1,"last_page":9}})"}});
  // One request is enough although last_page says 9, and an empty folder counts as success: the
  // decision is settled.
  ASSERT_TRUE(decide_folder(ctx(), docs_, "sync"));
  EXPECT_EQ(pages_asked(docs_).size(), 1u);
  EXPECT_EQ(decision_of(docs_), "sync");
}

TEST_F(FoldersCommandTest, PendingRowsAreListedWithTheirTimeInUtc) {
  make_engine();
  add_pending(docs_, "Docs", 1234);
  // Sets the decision of the existing row once more; its name and size must survive that, as the
  // checks below show.
  auto conn = ovra_state::store::set_folder_decision(store(), docs_, "pending");
  ASSERT_TRUE(conn);
  const Json listed = listed_decisions();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["folder_ulid"], docs_);
  EXPECT_EQ(listed[0]["name"], "Docs");
  EXPECT_EQ(listed[0]["size_bytes"], 1234);
  EXPECT_EQ(listed[0]["decision"], "pending");
  const std::string at = listed[0]["created_at"];
  EXPECT_EQ(at.back(), 'Z') << at;
  std::vector<std::string> keys;
  for (auto it = listed[0].begin(); it != listed[0].end(); ++it) keys.push_back(it.key());
  // The keys are compared in the order in which the reply holds them, not as a set.
  EXPECT_EQ(keys, (std::vector<std::string>{"folder_ulid", "name", "size_bytes", "decision",
                                            "created_at"}));
}

}  // namespace
}  // namespace app::commands
