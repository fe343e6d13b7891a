/*
 * Checks what one pass over the server's change feed does to item rows, queued jobs, the stored
 * cursor and the status, and which delay a poll tick derives from the outcome. A typical test
 * builds folders and items on the fake service svc_, moves the stored cursor to the head of the
 * feed, makes further changes and then polls, so just the later changes arrive as events. Item
 * creations and updates are settled inside the poll by fetching the item, while renames, moves,
 * deletes and folder events become jobs that stay queued until a job run. The cursor moves after a
 * whole page has been handled, so the tests on failures look at what a repeated page does.
 * Injected faults replace one answer of the service, and the request after it is served normally
 * again.
 */
#include "ovra_sync/internal/poll.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ovra_core/log.h"
#include "ovra_core/naming.h"
#include "ovra_state/store.h"
#include "ovra_sync/internal/upload.h"
#include "ovra_sync/item_revalidation.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/local_fs.h"
#include "ovra_sync/policy.h"
#include "ovra_sync/reconcile.h"
#include "poll_fixture.h"

namespace ovra_sync::testing {
namespace {

using ovra_api::ApiError;
using ovra_state::JobKind;
using std::chrono::seconds;

// Differs from the backoff delays expected below (5, 10, 42, 120, 160, 180 and 300 seconds), so a
// tick returning it cannot be mistaken for one that backed off.
constexpr seconds kInterval{30};

// Leaves catch_up() to the single test, because the moment it runs decides which changes the poll
// still sees.
class ChangePollTest : public PollFixture {};

// One page with one change of each common kind. The poll fetches the created and the updated item
// itself and queues a job for each of the others.
TEST_F(ChangePollTest, RemoteChangesBecomeRowRefreshesAndJobs) {
  const auto docs = svc_.create_folder("Docs");
  const auto other = svc_.create_folder("Other");
  const auto updated = svc_.create_item(docs, "u.txt", "one");
  const auto renamed = svc_.create_item(docs, "r.txt", "r");
  const auto moved = svc_.create_item(docs, "m.txt", "m");
  const auto deleted = svc_.create_item(docs, "d.txt", "d");
  add_synced_copy(updated, "u.txt", docs, "one");
  // Puts a marker into a column that describes the local file. No server answer contains "abc", so
  // finding it after the poll proves that the refresh merged into the row instead of replacing it.
  ASSERT_TRUE(ovra_state::store::upsert_item(store(), [&] {
    auto row = *item_row(updated);
    row.sha256 = "abc";
    return row;
  }()));
  // The creations so far lie behind the cursor now; without this the page would also hold them,
  // and the Docs and Other folders would add refresh jobs.
  catch_up();

  const auto created = svc_.create_item(docs, "new.txt", "hello");
  svc_.update_content(updated, "two!");
  svc_.rename_item(renamed, "r2.txt");
  svc_.move_item(moved, other);
  svc_.delete_item(deleted);
  const auto added_folder = svc_.create_folder("Fresh");

  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));

  auto created_row = item_row(created);
  ASSERT_TRUE(created_row);
  EXPECT_EQ(created_row->name, "new.txt");
  EXPECT_EQ(created_row->folder_ulid, docs);
  EXPECT_EQ(created_row->size, 5);
  // Docs was not given a local place in the store, so there is nothing to build a path from.
  EXPECT_EQ(created_row->local_path, "");

  auto updated_row = item_row(updated);
  ASSERT_TRUE(updated_row);
  // Creation made version 1 and the one content update made version 2; "two!" is 4 bytes where
  // "one" was 3.
  EXPECT_EQ(updated_row->version_number, 2);
  EXPECT_EQ(updated_row->size, 4);
  EXPECT_EQ(updated_row->local_path, engine::path_text(root_ / "u.txt"));  // local side kept
  EXPECT_EQ(updated_row->sha256, "abc");

  // Jobs come in the order of the events. The created and the updated item are missing here
  // because their rows were already settled in the poll.
  const std::vector<JobKind> expected = {
      {JobKind::ApplyMove{renamed}},
      {JobKind::ApplyMove{moved}},
      {JobKind::ApplyDelete{deleted}},
      {JobKind::RefreshFolder{added_folder}},
  };
  EXPECT_EQ(jobs(), expected);
  EXPECT_EQ(status().pending_jobs, 4);

  // The stored cursor decides where the next poll starts; the one in the status is a copy for
  // display and must agree after a page with events.
  EXPECT_EQ(stored_cursor(), svc_.cursor());
  const auto st = status();
  EXPECT_EQ(st.cursor, svc_.cursor());
  EXPECT_EQ(st.last_poll_at, clock_.now());
  // Counts rows of the store: created and updated. The renamed, moved and deleted items were not
  // added to the store, and their jobs have not run.
  EXPECT_EQ(st.items_synced, 2);
  EXPECT_TRUE(st.auth_ok);
}

// A service's "zero time" and far-future dates are ordinary dates: the page is applied and the
// cursor moves past it.
TEST_F(ChangePollTest, DatesAtTheEndsOfTheCalendarDoNotHoldThePollBack) {
  const auto docs = svc_.create_folder("Docs");
  const auto ulid = svc_.create_item(docs, "old.txt", "o");
  catch_up();
  // Written by hand to control the dates: the item event carries year 1, the folder event the last
  // moment of year 9999 with nine fractional digits.
  const std::string page = R"({"data":[{"id":901,"type":"item_updated","item_ulid":")" + ulid +
                           R"(","folder_ulid":")" + docs +
                           R"(","occurred_at":"0001-01-01T00:00:00Z"},
      {"id":902,"type":"folder_renamed","folder_ulid":")" +
                           docs + R"(","occurred_at":"9999-12-31T23:59:59.999999999Z"}],
      "next_cursor":902,"has_more":false})";
  svc_.inject({"GET", "api/v2/sync/changes", 1, {.status = 200, .body = page}});
  const std::string item =
      R"({"data":{"ulid":")" + ulid + R"(","name":"old.txt","folder_ulid":")" + docs +
      R"(","size_bytes":1,"version_number":1,)" +
      R"("created_at":"0001-01-01T00:00:00Z","updated_at":"9999-12-31T23:59:59Z"}})";
  // The item event makes the poll fetch the item, so the extreme dates have to pass through the
  // decoding of this answer as well as that of the page.
  svc_.inject({"GET", "api/v2/files/items/" + ulid, 1, {.status = 200, .body = item}});

  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));

  // Taken from the page's own next_cursor; the service's real head is a different, unrelated
  // number here.
  EXPECT_EQ(stored_cursor(), 902);
  auto row = item_row(ulid);
  ASSERT_TRUE(row);
  // The last second of year 9999, counted from 1970. It needs more than 32 bits, and created_at in
  // year 1 would have given a negative value instead.
  EXPECT_EQ(row->mtime_unix, 253'402'300'799);  // from updated_at
  // The folder event alone leaves a job; the item event was settled by the fetch.
  EXPECT_EQ(jobs(), (std::vector<JobKind>{{JobKind::RefreshFolder{docs}}}));
}

// A feed page holding one name that is not UTF-8 (bytes ff 2e 6d 64) is applied as a whole: the
// item takes the name with U+FFFD in place of the bad byte, the other changes of the page arrive,
// the cursor moves past it, and a later change of the account comes with the next poll.
TEST_F(ChangePollTest, ANameThatIsNotUtf8HoldsBackNoOtherChange) {
  const auto docs = svc_.create_folder("Leer");
  catch_up();
  const auto bad = svc_.create_item(docs, "bad.md", "b");
  const auto good = svc_.create_item(docs, "good.txt", "g");
  // The two creations were the last events, so the head is the id of good's event and head - 1
  // that of bad's. Reusing the real ids lets the later poll go on from here with the service's own
  // feed.
  const int64_t head = svc_.cursor();
  // Builds the JSON by plain concatenation, so a raw byte in the payload reaches the decoder
  // unchanged.
  auto event = [&](int64_t id, const std::string& ulid, const std::string& payload) {
    return "{\"id\":" + std::to_string(id) + ",\"type\":\"item_created\",\"item_ulid\":\"" + ulid +
           "\",\"folder_ulid\":\"" + docs + "\",\"payload\":" + payload +
           ",\"occurred_at\":\"2026-01-01T00:00:00Z\"}";
  };
  // The escape \xff ends at the dot, which is no hex digit, so the string holds the single byte ff
  // followed by ".md".
  const std::string page = "{\"data\":[" + event(head - 1, bad, "{\"name\":\"\xff.md\"}") + "," +
                           event(head, good, "{\"name\":\"good.txt\"}") +
                           "],\"next_cursor\":" + std::to_string(head) + ",\"has_more\":false}";
  svc_.inject({"GET", "api/v2/sync/changes", 1, {.status = 200, .body = page}});
  const std::string item = "{\"data\":{\"ulid\":\"" + bad +
                           "\",\"name\":\"\xff.md\",\"folder_ulid\":\"" + docs +
                           "\",\"size_bytes\":1,\"version_number\":1}}";
  // The row takes its name from this answer, so the bad byte has to be here too and not just in
  // the event. The good item is answered by the service itself.
  svc_.inject({"GET", "api/v2/files/items/" + bad, 1, {.status = 200, .body = item}});

  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  EXPECT_EQ(stored_cursor(), head);
  auto bad_row = item_row(bad);
  ASSERT_TRUE(bad_row);
  // EF BF BD is U+FFFD in UTF-8: one replacement character for the one bad byte, with the rest of
  // the name kept.
  EXPECT_EQ(bad_row->name, "\xEF\xBF\xBD.md");
  auto good_row = item_row(good);
  ASSERT_TRUE(good_row);
  EXPECT_EQ(good_row->name, "good.txt");

  // A further change shows that the cursor left by the injected page is one the feed continues
  // from.
  const auto after = svc_.create_item(docs, "after.txt", "later");
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  EXPECT_EQ(stored_cursor(), svc_.cursor());
  auto after_row = item_row(after);
  ASSERT_TRUE(after_row);
  EXPECT_EQ(after_row->name, "after.txt");
}

// Shows that the folder decides between download and hold: both texts are longer than 10 bytes (18
// and 19), yet the one in the folder the store already knows is downloaded.
TEST_F(ChangePollTest, MirrorModeQueuesDownloadsForAllowedFolders) {
  const auto docs = svc_.create_folder("Docs");
  // This row is what makes Docs a known folder with a local place; Big gets none.
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {docs, "Docs", std::nullopt, engine::path_text(root_ / "Docs")}));
  // Created before catch_up(), so the poll gets no folder event for it and meets Big first through
  // its item.
  const auto big = svc_.create_folder("Big");
  catch_up();
  set_mirror(true, 10);

  const auto small_item = svc_.create_item(docs, "a.txt", "a fairly long text");
  const auto held_item = svc_.create_item(big, "b.txt", "more than ten bytes");

  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  // The known folder downloads; the new big folder is held and its item only refreshed.
  EXPECT_EQ(jobs(), std::vector<JobKind>{{JobKind::Download{small_item}}});
  // A queued download leaves the row to its job. The held item gets its row at once, so it is
  // known even though its content is not fetched.
  EXPECT_FALSE(item_row(small_item));
  EXPECT_TRUE(item_row(held_item));
  auto decision = ovra_state::store::get_folder_decision(store(), big);
  ASSERT_TRUE(decision);
  // The new folder waits for a choice, and the status counts it so that the choice can be asked
  // for.
  EXPECT_EQ(*decision, "pending");
  EXPECT_EQ(status().pending_folder_decisions, 1);
}

// Another user's lock held back a save of the item: its upload was refused until it gave up, or
// waits for its next try. The lock going lets the save go at once. An unlock that held nothing
// back sends nothing: a file holding only what the server has, or the engine's own lock around
// an upload that went (the file may still differ, kept as a conflict).
TEST_F(ChangePollTest, AnUnlockSendsTheSaveTheLockHeldBack) {
  const auto docs = svc_.create_folder("Docs");
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {docs, "Docs", std::nullopt, engine::path_text(root_ / "Docs")}));
  std::filesystem::create_directories(root_ / "Docs");
  set_mirror(true);
  // State of the item's upload job at the moment the lock goes.
  enum class Upload { kGivenUp, kWaits, kWent };
  struct Case {
    const char* name;
    bool saved;  // the file holds bytes the server never had
    Upload upload;
    // Whether the unlock must leave a job that is due at once.
    bool sends;
  };
  // The saved bytes alone do not decide: the first and the last case both have them, but in the
  // last the upload was done, so no refused save is left to send.
  const Case cases[] = {
      {"its upload given up", true, Upload::kGivenUp, true},
      {"its upload waits", true, Upload::kWaits, true},
      {"nothing saved", false, Upload::kGivenUp, false},
      {"the engine's own lock, its upload went", true, Upload::kWent, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, "Docs/f1.txt" and so on; substr(5) below cuts off "Docs/" for
    // the name on the server.
    const std::string name = "Docs/f" + std::to_string(++n) + ".txt";
    const auto ulid = svc_.create_item(docs, name.substr(5), "server bytes");
    const auto path = add_synced_copy(ulid, name, docs, "server bytes");
    auto row = *item_row(ulid);
    // Hashed while the file still holds the server's bytes. The write below then makes file and
    // stored hash differ, which is how a save the server lacks can be told from an untouched file.
    row.sha256 = *engine::hash_local_content(engine(), path);
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
    svc_.lock_item(ulid);
    // Runs after the lock, so the coming page holds the unlock and nothing else.
    catch_up();
    if (c.saved) write_file(path, "the user's save");
    const JobKind upload{JobKind::Upload{engine::path_text(path), ulid, docs}};
    // Queued directly in the store, with the payload a real upload would have, so that each case
    // can put the job into the state it needs.
    auto id = ovra_state::store::enqueue_job(store(), "upload", *upload.to_json());
    ASSERT_TRUE(id);
    // The error text stored with the job is the one for a lock held by someone else, which ties
    // the failure to the lock.
    const std::string refused(engine::kLockedByOtherText);
    switch (c.upload) {
      case Upload::kGivenUp:
        ASSERT_TRUE(ovra_state::store::mark_job_given_up(store(), *id, refused));
        break;
      case Upload::kWaits:
        // An hour's wait keeps the job from becoming due by itself, so a due job after the poll
        // can only come from the unlock.
        ASSERT_TRUE(ovra_state::store::mark_job_failed(store(), *id, refused, 3'600));
        break;
      case Upload::kWent:
        ASSERT_TRUE(ovra_state::store::mark_job_done(store(), *id));
        break;
    }
    // jobs() also lists finished and given-up jobs, so the jobs of earlier cases are counted and
    // only the difference says anything.
    const size_t before = jobs().size();
    svc_.unlock_item(ulid);
    ASSERT_TRUE(engine::poll_changes(engine(), hooks_));

    auto due = ovra_state::store::next_due_job(store());
    ASSERT_TRUE(due);
    // Jobs of earlier cases are done or given up by now, so whatever is due belongs to this case.
    EXPECT_EQ(due->has_value(), c.sends);
    if (!c.sends) {
      EXPECT_EQ(jobs().size(), before);
      continue;
    }
    // A waiting job is brought forward instead of doubled: same id, same number of jobs. A second
    // upload of the same file would otherwise run later.
    if (c.upload == Upload::kWaits) {
      EXPECT_EQ(jobs().size(), before);
      EXPECT_EQ((*due)->id, *id);
    } else {
      // A job that was given up does not come back to life; a new one with the same path, item and
      // folder is appended.
      ASSERT_EQ(jobs().size(), before + 1);
      EXPECT_EQ(jobs().back(), upload);
    }
    // Closes the job so that the next case's look at the due jobs does not find it.
    ASSERT_TRUE(ovra_state::store::mark_job_done(store(), (*due)->id));
  }
}

// Without mirror mode a creation and an update in one page refresh the row and queue nothing;
// version 2 shows that the row ends at the server's present state.
TEST_F(ChangePollTest, MirrorModeOffNeverQueuesDownloads) {
  const auto docs = svc_.create_folder("Docs");
  catch_up();
  const auto item = svc_.create_item(docs, "a.txt", "a");
  svc_.update_content(item, "b");
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(item_row(item)->version_number, 2);
}

// The cursor is stored as text. Text that is not entirely a 64-bit number starts the feed from 0
// instead of failing the poll.
TEST_F(ChangePollTest, StoredCursorTextDecidesSince) {
  struct Case {
    std::optional<std::string> stored;
    std::string since;
  };
  // The case without stored text has to stay first, since nothing here removes the key again.
  // Spaces at either end spoil the number, twenty nines overflow 64 bits, and "-3" is a valid
  // number and goes out unchanged.
  const std::vector<Case> cases = {
      {std::nullopt, "0"},           {"abc", "0"}, {"-", "0"}, {" 5", "0"}, {"5 ", "0"},
      {"99999999999999999999", "0"}, {"-3", "-3"}, {"0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>"));
    if (c.stored) {
      ASSERT_TRUE(ovra_state::store::kv_set(store(), "cursor", *c.stored));
    }
    // Requests of the previous case would otherwise come first and be the ones compared.
    svc_.clear_requests();
    ovra_core::log::ScopedCapture capture;
    (void)engine::poll_changes(engine(), hooks_);
    auto requests = svc_.requests("GET", "api/v2/sync/changes");
    ASSERT_FALSE(requests.empty());
    // Just the first request matters; how the service answers such a cursor, and so the result of
    // the poll, is left open.
    EXPECT_EQ(requests.front().param("since"), c.since);
  }
}

TEST_F(ChangePollTest, EmptyPageKeepsCursorButRecordsThePoll) {
  svc_.create_folder("Docs");
  ASSERT_TRUE(ovra_state::store::set_cursor(store(), svc_.cursor()));
  // One row gives the count something to show: items_synced is brought up to date although the
  // page is empty.
  add_row(unknown_ulid(1));

  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  EXPECT_EQ(stored_cursor(), svc_.cursor());
  const auto st = status();
  EXPECT_EQ(st.cursor, 0);  // not written by an empty page
  EXPECT_EQ(st.last_poll_at, clock_.now());
  EXPECT_EQ(st.items_synced, 1);
}

// A page that does not decode is the poll's error, and nothing is written: not even `auth_ok`.
TEST_F(ChangePollTest, UndecodablePageFailsAndWritesNothing) {
  const auto docs = svc_.create_folder("Docs");
  catch_up();
  const int64_t before = svc_.cursor();
  svc_.create_item(docs, "a.txt", "a");
  // A page that was handled sets this flag to true, so starting from false makes a write by the
  // failed poll visible.
  engine_->status->write([](EngineStatus& s) { s.auth_ok = false; });
  // Valid JSON with status 200, but its one event has no fields, so it is the decoding that fails
  // and not the request.
  svc_.inject({"GET", "api/v2/sync/changes", 1, {.status = 200, .body = R"({"data":[{}]})"}});

  auto polled = engine::poll_changes(engine(), hooks_);
  ASSERT_FALSE(polled);
  const ApiError* api = engine::find_api_error(polled.error());
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->is(ApiError::Kind::kJson));
  // With the cursor unmoved, the next poll asks for the same changes again.
  EXPECT_EQ(stored_cursor(), before);
  const auto st = status();
  EXPECT_FALSE(st.auth_ok);
  EXPECT_FALSE(st.last_poll_at);
  EXPECT_EQ(st.cursor, 0);
  EXPECT_EQ(item_count(), 0u);
}

TEST_F(ChangePollTest, UnknownEventTypesAreLoggedAndPassed) {
  const auto docs = svc_.create_folder("Docs");
  const auto item = svc_.create_item(docs, "a.txt", "a");
  catch_up();
  // Two events on one item: the lock is of a kind the poll does not act on, the unlock is one it
  // knows.
  svc_.lock_item(item);
  svc_.unlock_item(item);

  ovra_core::log::ScopedCapture capture;
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  // An unlock is looked at (AnUnlockSendsTheSaveTheLockHeldBack); for an item without a local
  // copy it does nothing.
  auto ignored = capture.find("event ignored", "ovra_sync::engine");
  // One entry for two events, so the unlock did not count as unknown.
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].level, ovra_core::log::Level::kDebug);
  // Captured fields hold their value as JSON text, hence the quotes inside the string.
  EXPECT_EQ(*ignored[0].field("kind"), "\"item_locked\"");
  EXPECT_TRUE(jobs().empty());
  // An event the engine does not know must not hold the cursor, or the same page would come back
  // on each poll.
  EXPECT_EQ(stored_cursor(), svc_.cursor());
}

TEST_F(ChangePollTest, HasMoreStillHandlesOnePagePerPoll) {
  const auto docs = svc_.create_folder("Docs");
  catch_up();
  const int64_t start = svc_.cursor();
  // Each round raises two events, a create and a delete. The items are gone when the poll looks,
  // so the fetch for each create finds nothing and is passed over.
  for (int i = 0; i < 150; ++i) svc_.delete_item(svc_.create_item(docs, std::to_string(i), "x"));
  // 300 events, 100 to a page.
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  EXPECT_EQ(stored_cursor(), start + 100);
  // One request, although the answer said there was more: the rest waits for later polls, which
  // gives the tick a chance to run jobs in between.
  EXPECT_EQ(svc_.requests("GET", "api/v2/sync/changes").size(), 1u);
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  // The second poll took events 101 to 200; the last hundred are still ahead.
  EXPECT_EQ(stored_cursor(), start + 200);
}

// A failure in the middle of a page leaves the cursor; the next poll handles the whole page again,
// and the jobs queued twice change nothing twice.
TEST_F(ChangePollTest, FailureMidPageRequeuesEarlierEventsWithoutDoubleEffects) {
  const auto docs = svc_.create_folder("Docs");
  // Docs is placed at the root itself, so the move job can work out the new path r2.txt directly
  // below it.
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {docs, "Docs", std::nullopt, engine::path_text(root_)}));
  const auto renamed = svc_.create_item(docs, "r.txt", "rr");
  const auto deleted = svc_.create_item(docs, "d.txt", "dd");
  add_synced_copy(renamed, "r.txt", docs, "rr");
  add_synced_copy(deleted, "d.txt", docs, "dd");
  catch_up();
  const int64_t before = svc_.cursor();

  // The order of these four changes is the test: a refresh, a rename job, the fetch that fails,
  // and a delete the first poll does not reach.
  const auto first = svc_.create_item(docs, "first.txt", "1");
  svc_.rename_item(renamed, "r2.txt");
  const auto failing = svc_.create_item(docs, "third.txt", "3");
  svc_.delete_item(deleted);
  // Hits the third event once; the repeated poll gets a normal answer for the same item.
  svc_.inject({"GET", "api/v2/files/items/" + failing, 1, {.status = 500}});

  auto failed = engine::poll_changes(engine(), hooks_);
  ASSERT_FALSE(failed);
  const ApiError* api = engine::find_api_error(failed.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->status(), 500);
  // What was done before the failure stays: the first row and the rename job are not rolled back.
  EXPECT_TRUE(item_row(first));
  EXPECT_EQ(jobs(), std::vector<JobKind>{{JobKind::ApplyMove{renamed}}});
  // The unmoved cursor is what brings the delete back; had it moved, the delete would be lost.
  EXPECT_EQ(stored_cursor(), before);
  EXPECT_FALSE(status().last_poll_at);

  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  // The rename is queued a second time by the repeated page. The delete appears once because the
  // first poll stopped before it.
  const std::vector<JobKind> expected = {
      {JobKind::ApplyMove{renamed}},
      {JobKind::ApplyMove{renamed}},
      {JobKind::ApplyDelete{deleted}},
  };
  EXPECT_EQ(jobs(), expected);
  EXPECT_EQ(stored_cursor(), svc_.cursor());
  EXPECT_EQ(item_count(), 4u);  // first, renamed, third, deleted (until its job runs)

  JobHandlers handlers;
  handlers.apply_remote_delete = [](const Engine& e, std::string_view ulid) {
    return engine::apply_remote_delete(e, ulid);
  };
  engine::run_due_jobs(engine(), handlers);
  // The second move job finds the file already at its new name and still has to end as done, not
  // as failed.
  for (const auto& row : job_rows()) EXPECT_EQ(row.state, "done") << row.payload;
  EXPECT_FALSE(std::filesystem::exists(root_ / "r.txt"));
  EXPECT_TRUE(std::filesystem::exists(root_ / "r2.txt"));
  EXPECT_EQ(item_row(renamed)->local_path, engine::path_text(root_ / "r2.txt"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "d.txt"));
  EXPECT_FALSE(item_row(deleted));
  // The four rows from before the jobs less the deleted one.
  EXPECT_EQ(item_count(), 3u);
}

// The item of a created or updated event was deleted on the server before the poll: its refresh
// answers NotFound, and the page must still complete.
TEST_F(ChangePollTest, ItemDeletedSinceItsEventDoesNotPinTheCursor) {
  const auto docs = svc_.create_folder("Docs");
  const auto kept = svc_.create_item(docs, "kept.txt", "k");
  add_synced_copy(kept, "kept.txt", docs, "k");
  catch_up();

  // Created after the cursor and without a row, while kept has both a row and a file. Together
  // they cover a fetch that finds nothing with and without local state.
  const auto gone = svc_.create_item(docs, "gone.txt", "g");
  svc_.update_content(kept, "kk");
  svc_.update_content(gone, "gg");
  svc_.delete_item(gone);
  svc_.delete_item(kept);

  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  EXPECT_EQ(stored_cursor(), svc_.cursor());
  // Its two fetches found nothing, so no row was made.
  EXPECT_FALSE(item_row(gone));
  EXPECT_TRUE(item_row(kept));  // settled by its delete job, not by the refresh
  // Order of the deletes on the server. The delete job is queued for gone as well, although there
  // is no row for it.
  const std::vector<JobKind> expected = {{JobKind::ApplyDelete{gone}},
                                         {JobKind::ApplyDelete{kept}}};
  EXPECT_EQ(jobs(), expected);
}

// One delete on the server is one delete job, however often it is seen before the job runs: the
// feed's event, the same page fetched again, a read of the file the server refused; once that job
// has run, a later sighting queues one again.
TEST_F(ChangePollTest, OneServerDeleteQueuesOneDeleteJob) {
  const auto docs = svc_.create_folder("Docs");
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {docs, "Docs", std::nullopt, engine::path_text(root_)}));
  const auto gone = svc_.create_item(docs, "gone.txt", "g");
  const auto other = svc_.create_item(docs, "other.txt", "o");
  add_synced_copy(gone, "gone.txt", docs, "g");
  add_synced_copy(other, "other.txt", docs, "o");
  // Remembered before the delete, so that setting it again below makes the feed repeat the event.
  const int64_t before = svc_.cursor();
  ASSERT_TRUE(ovra_state::store::set_cursor(store(), before));
  svc_.delete_item(gone);

  // The service no longer has the item, so this queues the first delete job. The sightings that
  // follow meet it still pending and add nothing.
  ASSERT_TRUE(engine::revalidate_item(engine(), gone, 1));  // a read refused before the poll
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  ASSERT_TRUE(ovra_state::store::set_cursor(store(), before));  // the page comes again
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  ASSERT_TRUE(engine::revalidate_item(engine(), gone, 1));
  // Deleting another item in between shows that the check goes by item and does not suppress
  // deletes in general.
  svc_.delete_item(other);
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));

  const std::vector<JobKind> expected = {{JobKind::ApplyDelete{gone}},
                                         {JobKind::ApplyDelete{other}}};
  EXPECT_EQ(jobs(), expected);
  EXPECT_EQ(status().pending_jobs, 2);

  // The first job is the one for gone. Once done it no longer stands for a later sighting.
  ASSERT_TRUE(ovra_state::store::mark_job_done(store(), job_rows().front().id));
  ASSERT_TRUE(engine::revalidate_item(engine(), gone, 1));
  // Finished jobs stay in the list: two for gone, one for other.
  EXPECT_EQ(jobs().size(), 3u);
  EXPECT_EQ(jobs().back(), JobKind{JobKind::ApplyDelete{gone}});
}

// A file created on the server after the initial reconcile gets the local path the reconcile gives
// its siblings, so that its placeholder appears; a name another item holds, ignoring case, gets the
// conflict name.
TEST_F(ChangePollTest, NewRemoteItemGetsItsLocalPathUnderItsFolder) {
  const auto docs = svc_.create_folder("Docs");
  const auto sub = svc_.create_folder("Sub", docs);
  const auto existing = svc_.create_item(docs, "Report.txt", "r");
  // Lays out the folders with their local places and leaves the cursor at the head of the feed.
  // Otherwise the folder creations would be polled and jobs() would not be empty below.
  ASSERT_TRUE(engine::initial_reconcile(engine()));
  const auto existing_path = item_row(existing)->local_path;
  ASSERT_EQ(existing_path, engine::path_text(root_ / "Docs" / "Report.txt"));

  const std::string odd_name = "plan: v2?.txt";
  const std::string sanitised = ovra_core::naming::sanitize_name(odd_name, true);
  // Guards the test itself: if the name passed unchanged, the path check below would say nothing
  // about sanitising.
  ASSERT_NE(sanitised, odd_name);
  const auto created = svc_.create_item(sub, odd_name, "new");
  // Differs from Report.txt in case alone, which would be the same file on a file system that
  // ignores case.
  const auto clash = svc_.create_item(docs, "REPORT.txt", "other");
  // An update of the item that already holds the name must not count as a clash with itself; its
  // path stays and its version rises to 2.
  svc_.update_content(existing, "r2");

  ovra_core::log::ScopedCapture capture;
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  EXPECT_EQ(item_row(created)->local_path, engine::path_text(root_ / "Docs" / "Sub" / sanitised));
  // The conflict name is built from the item's own name and ulid, so the expected path can be
  // computed here.
  const std::string renamed = ovra_core::naming::conflict_name("REPORT.txt", clash);
  EXPECT_EQ(item_row(clash)->local_path, engine::path_text(root_ / "Docs" / renamed));
  EXPECT_TRUE(capture.contains(
      "case clash with an already-mirrored item — using \"" + renamed + "\"", "ovra_sync::engine"));
  EXPECT_EQ(item_row(existing)->local_path, existing_path);
  EXPECT_EQ(item_row(existing)->version_number, 2);
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(stored_cursor(), svc_.cursor());

  // A later full resync puts the new file where the poll did.
  ASSERT_TRUE(engine::initial_reconcile(engine()));
  EXPECT_EQ(item_row(created)->local_path, engine::path_text(root_ / "Docs" / "Sub" / sanitised));
}

// No local path for a new file whose folder a mapping excludes (or a folder above it), whose folder
// has no local place, or whose folder has no row at all.
TEST_F(ChangePollTest, NewRemoteItemOutsideTheLaidOutTreeGetsNoLocalPath) {
  const auto docs = svc_.create_folder("Docs");
  const auto sub = svc_.create_folder("Sub", docs);
  const auto other = svc_.create_folder("Other");
  const auto skipped = svc_.create_folder("Skipped");
  // No folder_id is set, so this mapping stands for the whole account with the root as its place.
  EngineMapping whole;
  whole.id = "m";
  whole.local_path = root_;
  whole.excluded_folder_ids = {skipped};
  // Has to be in the settings before the reconcile, which then leaves Skipped without a local
  // place.
  engine_->settings->write([&](EngineSettings& s) { s.mappings = {whole}; });
  ASSERT_TRUE(engine::initial_reconcile(engine()));
  auto skipped_row = ovra_state::store::get_folder(store(), skipped);
  ASSERT_TRUE(skipped_row && *skipped_row);
  ASSERT_EQ((*skipped_row)->local_path, "");

  // Besides exclusions, what the walk does not enter: the folders below a folder that is not
  // descended into, because no enabled mapping reaches it while another one is enabled, or because
  // its mapping leaves out subfolders. A folder mapping here has no local folder of its own, as the
  // folder screen saves it for a managed sync folder.
  struct Case {
    const char* name;
    // Excluded in addition to Skipped, which the loop adds in each case.
    std::vector<std::string> excluded;
    bool enabled;
    // Whether a new file directly in that folder is expected to get a local path.
    bool docs_placed, sub_placed, other_placed;
    bool subfolders = true;
    // Folders that get an enabled mapping of their own next to the whole-account one.
    std::vector<std::string> chosen = {};
  };
  // Excluding Docs also takes Sub, which lies below it, while a disabled mapping excludes nothing.
  // With Sub and Other chosen, Sub still gets no place, because the walk has no reason to go down
  // from Docs; choosing Docs opens the way to Sub.
  const std::vector<Case> cases = {
      {"folder and the one below it", {docs}, true, false, false, true},
      {"subfolder only", {sub}, true, true, false, true},
      {"disabled mapping", {docs, sub, other}, false, true, true, true},
      {"whole account without subfolders", {}, true, true, false, true, false},
      {"only another folder chosen", {}, false, true, false, true, true, {other}},
      {"a folder chosen below one that is not", {}, false, true, false, true, true, {sub, other}},
      {"the folder above chosen", {}, false, true, true, true, true, {docs}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineMapping m = whole;
    m.excluded_folder_ids = c.excluded;
    m.excluded_folder_ids.push_back(skipped);
    m.enabled = c.enabled;
    m.include_subfolders = c.subfolders;
    std::vector<EngineMapping> mappings{m};
    for (const std::string& folder : c.chosen) {
      EngineMapping one;
      one.id = "chosen-" + folder;
      one.folder_id = folder;
      mappings.push_back(one);
    }
    // The folder rows from the reconcile stay as they are; only the settings change between cases.
    // The differing results therefore come from the mappings the poll reads at that moment.
    engine_->settings->write([&](EngineSettings& s) { s.mappings = mappings; });
    // New names for each case, such as d0.txt, s0.txt and o0.txt, so that no name clash gives a
    // path of its own.
    const auto suffix = std::to_string(n++) + ".txt";
    const auto in_docs = svc_.create_item(docs, "d" + suffix, "x");
    const auto in_sub = svc_.create_item(sub, "s" + suffix, "x");
    const auto in_other = svc_.create_item(other, "o" + suffix, "x");
    ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
    EXPECT_EQ(item_row(in_docs)->local_path,
              c.docs_placed ? engine::path_text(root_ / "Docs" / ("d" + suffix)) : "");
    EXPECT_EQ(item_row(in_sub)->local_path,
              c.sub_placed ? engine::path_text(root_ / "Docs" / "Sub" / ("s" + suffix)) : "");
    EXPECT_EQ(item_row(in_other)->local_path,
              c.other_placed ? engine::path_text(root_ / "Other" / ("o" + suffix)) : "");
  }

  // Excluded when the tree was laid out: the folder's row has no local place.
  engine_->settings->write([&](EngineSettings& s) { s.mappings = {}; });
  const auto in_skipped = svc_.create_item(skipped, "k.txt", "x");
  // A folder made after the reconcile has no row until a folder refresh.
  const auto fresh = svc_.create_folder("Fresh");
  const auto in_fresh = svc_.create_item(fresh, "f.txt", "x");
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  EXPECT_EQ(item_row(in_skipped)->local_path, "");
  EXPECT_EQ(item_row(in_fresh)->local_path, "");
  EXPECT_EQ(stored_cursor(), svc_.cursor());
}

// A folder made on the server after the reconcile, with a file in it: the item event is handled in
// the poll, before the folder's refresh job runs, so the file gets its place when its folder does.
TEST_F(ChangePollTest, FileInANewFolderGetsItsPlaceOnceTheFolderRefreshRuns) {
  const auto docs = svc_.create_folder("Docs");
  const auto secret = svc_.create_folder("Secret", docs);
  EngineMapping whole;
  whole.id = "m";
  whole.local_path = root_;
  whole.excluded_folder_ids = {secret};
  engine_->settings->write([&](EngineSettings& s) { s.mappings = {whole}; });
  ASSERT_TRUE(engine::initial_reconcile(engine()));

  const auto fresh = svc_.create_folder("Fresh", docs);
  const auto nested = svc_.create_folder("Nested", fresh);
  const auto hidden = svc_.create_folder("Hidden", secret);
  const auto in_fresh = svc_.create_item(fresh, "f.txt", "f");
  const auto in_nested = svc_.create_item(nested, "n.txt", "n");
  // Hidden itself is not on the exclusion list; it lies below Secret, which is.
  const auto in_hidden = svc_.create_item(hidden, "h.txt", "h");

  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  // The folder has no row yet at this point, so the poll stores the item without a place.
  EXPECT_EQ(item_row(in_fresh)->local_path, "");
  EXPECT_EQ(jobs().size(), 3u);  // one folder refresh per folder event

  // Each refresh places the new folder and then the items that were waiting in it.
  engine::run_due_jobs(engine());
  for (const auto& row : job_rows()) EXPECT_EQ(row.state, "done") << row.payload;
  EXPECT_EQ(item_row(in_fresh)->local_path, engine::path_text(root_ / "Docs" / "Fresh" / "f.txt"));
  EXPECT_EQ(item_row(in_nested)->local_path,
            engine::path_text(root_ / "Docs" / "Fresh" / "Nested" / "n.txt"));
  // The refresh also makes the directories on disk, not just the rows.
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "Docs" / "Fresh" / "Nested"));
  // Inside an excluded folder: neither the folder nor its file gets a place.
  EXPECT_EQ(item_row(in_hidden)->local_path, "");
  EXPECT_FALSE(std::filesystem::exists(root_ / "Docs" / "Secret"));

  // A file made in the folder once it has its place is placed by the poll itself.
  const auto later = svc_.create_item(nested, "later.txt", "l");
  // Now the folder's row has a place, so the poll can derive the path without a further job.
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  EXPECT_EQ(item_row(later)->local_path,
            engine::path_text(root_ / "Docs" / "Fresh" / "Nested" / "later.txt"));

  // A full resync keeps every place the refresh and the poll gave.
  const auto before = ovra_state::store::list_folders(store());
  ASSERT_TRUE(before);
  ASSERT_TRUE(engine::initial_reconcile(engine()));
  EXPECT_EQ(item_row(in_fresh)->local_path, engine::path_text(root_ / "Docs" / "Fresh" / "f.txt"));
  EXPECT_EQ(item_row(later)->local_path,
            engine::path_text(root_ / "Docs" / "Fresh" / "Nested" / "later.txt"));
  auto after = ovra_state::store::list_folders(store());
  ASSERT_TRUE(after);
  // Takes the rows by value and sorts the copy, because the order of the listing is not what is
  // compared.
  auto by_ulid = [](auto rows) {
    std::sort(rows.begin(), rows.end(), [](auto& x, auto& y) { return x.ulid < y.ulid; });
    return rows;
  };
  // Compares whole rows, so a resync that changed another column than the path would show too.
  EXPECT_EQ(by_ulid(*after), by_ulid(*before));
}

// Hands events straight to apply_change_event with just a type set. An item event without its ulid
// has nothing to act on and is passed over; a folder event can still be answered by reading the
// tree.
TEST_F(ChangePollTest, EventsWithoutTheirUlidAreSkippedOrRefreshTheWholeTree) {
  auto event = [](std::string type) {
    ovra_api::ChangeEvent e;
    e.type = std::move(type);
    return e;
  };
  ovra_core::log::ScopedCapture capture;
  for (const char* type : {"item_created", "item_updated", "item_moved", "item_renamed",
                           "item_deleted", "Item_Deleted"}) {
    EXPECT_TRUE(engine::apply_change_event(engine(), event(type))) << type;
  }
  // Each event was accepted without an error, which matters because an error here would hold back
  // the page.
  EXPECT_TRUE(jobs().empty());
  EXPECT_EQ(capture.find("event ignored").size(), 1u);  // only the differently cased type
  for (const char* type : {"folder_created", "folder_renamed", "folder_deleted", "folder_moved"}) {
    EXPECT_TRUE(engine::apply_change_event(engine(), event(type))) << type;
  }
  // No folder id means the whole tree. Four events leave four equal jobs, so they are not merged
  // the way delete jobs are.
  EXPECT_EQ(jobs(), std::vector<JobKind>(4, JobKind{JobKind::RefreshFolder{std::nullopt}}));
}

TEST_F(ChangePollTest, LostCursorRevalidatesThenReconcilesAndRestartsTheCursor) {
  const auto docs = svc_.create_folder("Docs");
  const auto kept = svc_.create_item(docs, "kept.txt", "k");
  const auto gone = svc_.create_item(docs, "gone.txt", "g");
  add_synced_copy(kept, "kept.txt", docs, "k");
  const auto gone_path = add_synced_copy(gone, "gone.txt", docs, "g");
  catch_up();
  svc_.delete_item(gone);
  svc_.lose_cursors();

  // Notes the stored cursor at the moment a file is evicted, to prove the order of steps inside
  // the resync.
  std::vector<std::optional<int64_t>> cursor_at_eviction;
  PollHooks hooks = hooks_;
  // Wraps the real delete instead of replacing it, so the row and the file are really gone
  // afterwards.
  hooks.apply_remote_delete = [&](const Engine& e, std::string_view ulid) {
    cursor_at_eviction.push_back(stored_cursor());
    return engine::apply_remote_delete(e, ulid);
  };

  ovra_core::log::ScopedCapture capture;
  ASSERT_TRUE(engine::poll_changes(engine(), hooks));
  EXPECT_TRUE(capture.contains("cursor gone, full resync", "ovra_sync::engine"));
  EXPECT_TRUE(capture.contains("starting initial reconcile"));
  ASSERT_EQ(cursor_at_eviction.size(), 1u);
  // The cursor was reset before anything was removed. If the resync stopped here, the next poll
  // would start from 0 and not from the cursor the server has lost.
  EXPECT_EQ(cursor_at_eviction[0], 0);
  EXPECT_FALSE(item_row(gone));
  EXPECT_FALSE(std::filesystem::exists(gone_path));
  EXPECT_TRUE(item_row(kept));
  // The reconcile set the cursor to the present head, so the changes it already covers are not
  // polled again.
  EXPECT_EQ(stored_cursor(), svc_.cursor());
  EXPECT_FALSE(status().last_poll_at);  // the resync path does not record a poll

  // The restarted cursor is one the server knows.
  const auto later = svc_.create_item(docs, "later.txt", "l");
  ASSERT_TRUE(engine::poll_changes(engine(), hooks_));
  EXPECT_TRUE(item_row(later));
  EXPECT_EQ(stored_cursor(), svc_.cursor());
}

// A file the eviction cannot remove keeps its row, and a delete job removes it once it can.
TEST_F(ChangePollTest, EvictionThatCannotRemoveItsFileIsRetriedByAJob) {
  const auto docs = svc_.create_folder("Docs");
  const auto stuck = svc_.create_item(docs, "stuck.txt", "s");
  // On POSIX systems the right to remove a file belongs to its directory, so the file gets one of
  // its own.
  std::filesystem::create_directory(root_ / "locked");
  const auto stuck_path = add_synced_copy(stuck, "locked/stuck.txt", docs, "s");
  catch_up();
  svc_.delete_item(stuck);
  svc_.lose_cursors();
  if (!set_removal_denied(stuck_path, true)) GTEST_SKIP() << "cannot make a file undeletable here";

  ovra_core::log::ScopedCapture capture;
  auto polled = engine::poll_changes(engine(), hooks_);
  // Lifted before the result is looked at, so a failed check does not leave behind a file the
  // cleanup cannot remove.
  ASSERT_TRUE(set_removal_denied(stuck_path, false));
  ASSERT_TRUE(polled) << polled.error().full_message();
  // The failed removal is logged and does not fail the poll; the reconcile still goes on.
  EXPECT_TRUE(capture.contains("batch revalidation skipped", "ovra_sync::engine"));
  EXPECT_TRUE(item_row(stuck));
  EXPECT_TRUE(std::filesystem::exists(stuck_path));
  // The row and the file stay together, so the job finds what it needs to finish the eviction.
  EXPECT_EQ(jobs(), std::vector<JobKind>{JobKind{JobKind::ApplyDelete{stuck}}});

  engine::run_due_jobs(engine());
  EXPECT_FALSE(item_row(stuck));
  EXPECT_FALSE(std::filesystem::exists(stuck_path));
}

TEST_F(ChangePollTest, LostCursorResultIsTheReconcileResult) {
  // Any cursor other than 0 would do; it makes the reset visible at the end.
  ASSERT_TRUE(ovra_state::store::set_cursor(store(), 7));
  svc_.inject({"GET", "api/v2/sync/changes", 1, {.lost_cursor = true}});
  int reconciles = 0;
  PollHooks hooks = hooks_;
  hooks.initial_reconcile = [&](const Engine&, int64_t) -> ovra_core::Result<void> {
    ++reconciles;
    return ovra_core::fail("tree unavailable");
  };
  auto polled = engine::poll_changes(engine(), hooks);
  ASSERT_FALSE(polled);
  // The reconcile's error comes back as it is, without a context of the poll around it.
  EXPECT_EQ(polled.error().outermost_message(), "tree unavailable");
  EXPECT_EQ(reconciles, 1);
  // Stays at the reset value, because the reconcile that would have set a new one failed.
  EXPECT_EQ(stored_cursor(), 0);
}

TEST_F(ChangePollTest, IncompleteBatchAnswerDoesNotEvict) {
  const auto docs = svc_.create_folder("Docs");
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    files.push_back(add_synced_copy(svc_.create_item(docs, name, "x"), name, docs, "x"));
  }
  catch_up();
  svc_.inject({"GET", "api/v2/sync/changes", 1, {.lost_cursor = true}});
  // An answer with status 200 and an empty list makes all twelve items look deleted at once.
  // Acting on it would remove the user's local files.
  svc_.inject({"POST", "api/v2/files/items/batch", 1, {.status = 200, .body = R"({"data":[]})"}});

  int reconciles = 0;
  PollHooks hooks = hooks_;
  // Counts its calls and does nothing else, so the rows checked below cannot have been rebuilt by
  // a reconcile.
  hooks.initial_reconcile = [&](const Engine&, int64_t) -> ovra_core::Result<void> {
    ++reconciles;
    return {};
  };
  ovra_core::log::ScopedCapture capture;
  ASSERT_TRUE(engine::poll_changes(engine(), hooks));
  auto skipped = capture.find("batch revalidation skipped", "ovra_sync::engine");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, ovra_core::log::Level::kWarn);
  EXPECT_EQ(*skipped[0].field("error"),
            "\"refusing to evict 12/12 items — batch response looks incomplete\"");
  // Skipping the eviction does not stop the resync; the reconcile still runs, once.
  EXPECT_EQ(reconciles, 1);
  EXPECT_EQ(item_count(), 12u);
  for (const auto& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
}

TEST_F(ChangePollTest, RejectedLoginPausesWithTheAlert) {
  catch_up();
  const int64_t before = svc_.cursor();
  // The service now refuses the token, while the folder made next leaves an event waiting, so an
  // unmoved cursor means something.
  svc_.revoke_token(token_);
  svc_.create_folder("Docs");

  // Starts above zero to show that the count is reset: a refused login is not a connection that
  // needs backing off.
  uint32_t failures = 3;
  ovra_core::log::ScopedCapture capture;
  // Returns the normal interval and not a backoff, since waiting longer cannot repair a refused
  // login.
  EXPECT_EQ(engine::poll_tick(engine(), kInterval, failures, hooks_), kInterval);
  EXPECT_TRUE(
      capture.contains("auth invalid — pausing engine and surfacing alert", "ovra_sync::engine"));
  EXPECT_EQ(failures, 0u);
  auto st = status();
  EXPECT_TRUE(st.paused);
  EXPECT_FALSE(st.auth_ok);
  EXPECT_EQ(st.last_error,
            "Anmeldung abgelaufen — bitte erneut verbinden (Einstellungen → Abmelden, dann neu "
            "pairen).");
  // The server did answer, so the engine is paused but not offline.
  EXPECT_FALSE(st.offline);
  EXPECT_FALSE(st.last_poll_at);
  EXPECT_EQ(stored_cursor(), before);
  EXPECT_TRUE(jobs().empty());
  EXPECT_FALSE(rx_->try_recv());  // no command: the loop reads the flag

  // After a new pairing and a resume, the next page clears the alert.
  auto api = ovra_api::ApiClient::create(svc_.base_url(), svc_.issue_token());
  ASSERT_TRUE(api);
  // The copy gets a new client but still works on the same store and status, which is why status()
  // below sees its changes.
  Engine repaired = engine();
  repaired.api = std::move(*api);
  engine::resume(repaired);
  // The waiting folder event is polled now; handling that page is what clears the login flag and
  // the error.
  EXPECT_EQ(engine::poll_tick(repaired, kInterval, failures, hooks_), kInterval);
  st = status();
  EXPECT_TRUE(st.auth_ok);
  EXPECT_FALSE(st.paused);
  EXPECT_FALSE(st.last_error);
  EXPECT_EQ(stored_cursor(), svc_.cursor());
}

// ---- poll tick ----

class PollTickTest : public PollFixture {
 protected:
  // Sub-second nanoseconds 500 give the jitter 0.5.
  void SetUp() override {
    PollFixture::SetUp();
    // A fixed clock makes the jitter the same on each run, so the tests can compare delays
    // exactly.
    clock_.set(UtcTime(seconds(1'700'000'000)) + std::chrono::nanoseconds(500));
    catch_up();
  }
  // Affects just the next request to the change feed; the tick after it succeeds unless a new
  // fault is set.
  void fail_next_poll(ovra_fake::Fault fault) {
    svc_.inject({"GET", "api/v2/sync/changes", 1, std::move(fault)});
  }
};

TEST_F(PollTickTest, BackoffFollowsTheErrorOfTheFailedPoll) {
  struct Case {
    const char* name;
    ovra_fake::Fault fault;
    uint32_t failures_before;
    seconds delay;
  };
  // With 429 the server's own wait counts, whatever the number of failures, and 502, 503 and 504
  // give a fixed 180. Other errors double from 5: after 5 earlier failures 5 * 2^5 = 160, after 6
  // it would be 320 and is capped at 300.
  const std::vector<Case> cases = {
      {"429", {.status = 429, .retry_after = "120"}, 0, seconds(120)},
      {"429 after many", {.status = 429, .retry_after = "120"}, 9, seconds(120)},
      {"503", {.status = 503}, 0, seconds(180)},
      {"502 after many", {.status = 502}, 12, seconds(180)},
      {"504", {.status = 504}, 3, seconds(180)},
      {"500 first", {.status = 500}, 0, seconds(5)},
      {"network first", {.cut_body_after = 0}, 0, seconds(5)},
      {"network second", {.cut_body_after = 0}, 1, seconds(10)},
      {"sixth", {.status = 500}, 5, seconds(160)},
      {"seventh and on: capped", {.status = 500}, 6, seconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fail_next_poll(c.fault);
    uint32_t failures = c.failures_before;
    ovra_core::log::ScopedCapture capture;
    EXPECT_EQ(engine::poll_tick(engine(), kInterval, failures, hooks_), c.delay);
    EXPECT_EQ(failures, c.failures_before + 1);
    const auto st = status();
    // Offline from the second failure in a row. The flag follows the count and does not stick: the
    // second case leaves it set, and the third, with a single failure, clears it.
    EXPECT_EQ(st.offline, failures >= 2);
    ASSERT_TRUE(st.last_error);
    EXPECT_TRUE(st.last_error->starts_with("poll: ")) << *st.last_error;
    auto warned = capture.find("poll_changes failed", "ovra_sync::engine");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].field("error"), nullptr);
    auto backing_off = capture.find("poll failed, backing off", "ovra_sync::engine");
    ASSERT_EQ(backing_off.size(), 1u);
    // The logged delay is the one returned, so the log can be trusted to tell when the next try
    // comes.
    EXPECT_EQ(*backing_off[0].field("retry_in_secs"), std::to_string(c.delay.count()));
  }
}

TEST_F(PollTickTest, TwoFailedTicksGoOfflineAndASuccessResetsEverything) {
  uint32_t failures = 0;
  fail_next_poll({.status = 500});
  EXPECT_EQ(engine::poll_tick(engine(), kInterval, failures, hooks_), seconds(5));
  EXPECT_FALSE(status().offline);
  EXPECT_EQ(status().last_error, "poll: api error: 500 injected fault");

  fail_next_poll({.cut_body_after = 0});  // the connection drops: a network error
  EXPECT_EQ(engine::poll_tick(engine(), kInterval, failures, hooks_), seconds(10));
  EXPECT_EQ(failures, 2u);
  EXPECT_TRUE(status().offline);
  EXPECT_TRUE(status().last_error->starts_with("poll: network: ")) << *status().last_error;

  // No fault is left, so this tick gets a real answer.
  EXPECT_EQ(engine::poll_tick(engine(), kInterval, failures, hooks_), kInterval);
  EXPECT_EQ(failures, 0u);
  const auto st = status();
  EXPECT_FALSE(st.offline);
  EXPECT_FALSE(st.last_error);
  // One job run for each of the three ticks, the failed ones included.
  EXPECT_EQ(job_runs_, 3);
}

TEST_F(PollTickTest, SuccessClearsAnErrorLeftByAnotherStep) {
  // Set by hand, without a failed poll before it, so failures is 0 and the tick still has an error
  // to clear.
  engine::set_last_error(engine(), "init reconcile: folder tree");
  uint32_t failures = 0;
  EXPECT_EQ(engine::poll_tick(engine(), kInterval, failures, hooks_), kInterval);
  EXPECT_FALSE(status().last_error);
}

TEST_F(PollTickTest, JobsRunAfterAFailedPollBeforeTheBackoff) {
  uint32_t failures = 4;
  // A value the tick cannot produce, so the check below also proves that the hook ran.
  uint32_t failures_seen_by_jobs = 99;
  PollHooks hooks = hooks_;
  // Reads the caller's counter while the tick is still running. Seeing 4 and not 5 shows that the
  // jobs run before the failure is counted.
  hooks.run_due_jobs = [&](const Engine&) { failures_seen_by_jobs = failures; };
  fail_next_poll({.status = 500});
  (void)engine::poll_tick(engine(), kInterval, failures, hooks);
  EXPECT_EQ(failures_seen_by_jobs, 4u);
  EXPECT_EQ(failures, 5u);
}

// An API error below the engine's own contexts (the refresh's "get item") still decides the delay.
TEST_F(PollTickTest, ApiErrorInsideTheChainIsFound) {
  const auto docs = svc_.create_folder("Docs");
  // SetUp already caught up, but Docs was created after that; without this its event would be in
  // the page too.
  catch_up();
  const auto item = svc_.create_item(docs, "a.txt", "a");
  svc_.inject({"GET", "api/v2/files/items/" + item, 1, {.status = 429, .retry_after = "42"}});
  uint32_t failures = 0;
  EXPECT_EQ(engine::poll_tick(engine(), kInterval, failures, hooks_), seconds(42));
  // The text shows the outermost context alone, while the delay of 42 came from the API error
  // wrapped inside it.
  EXPECT_EQ(status().last_error, "poll: get item");
}

TEST_F(PollTickTest, DefaultHooksRunTheQueuedJobs) {
  const auto docs = svc_.create_folder("Docs");
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {docs, "Docs", std::nullopt, engine::path_text(root_)}));
  const auto renamed = svc_.create_item(docs, "a.txt", "a");
  const auto deleted = svc_.create_item(docs, "d.txt", "d");
  add_synced_copy(renamed, "a.txt", docs, "a");
  add_synced_copy(deleted, "d.txt", docs, "d");
  catch_up();
  svc_.rename_item(renamed, "b.txt");
  svc_.delete_item(deleted);

  uint32_t failures = 0;
  // Without a hooks argument the tick uses the real job runner, so the rename and the delete reach
  // the disk within this call.
  EXPECT_EQ(engine::poll_tick(engine(), kInterval, failures), kInterval);
  EXPECT_TRUE(std::filesystem::exists(root_ / "b.txt"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "d.txt"));
  EXPECT_FALSE(item_row(deleted));
  for (const auto& row : job_rows()) EXPECT_EQ(row.state, "done") << row.payload;
  EXPECT_EQ(status().pending_jobs, 0);
}

// Mirror mode end to end: the change poll queues the download and the same tick brings the file.
TEST_F(PollTickTest, MirrorModeDownloadsInTheSameTick) {
  const auto docs = svc_.create_folder("Docs");
  // Makes Docs a known folder, so the new item is downloaded and not held for a decision.
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {docs, "Docs", std::nullopt, engine::path_text(root_)}));
  catch_up();
  set_mirror(true);
  const auto item = svc_.create_item(docs, "new.txt", "fresh content");

  uint32_t failures = 0;
  EXPECT_EQ(engine::poll_tick(engine(), kInterval, failures), kInterval);
  // Binary mode keeps the bytes as they are on disk, without any newline translation.
  std::ifstream in(root_ / "new.txt", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "fresh content");
  ASSERT_TRUE(item_row(item));
  // The row was written by the download job; the poll itself only queued that job.
  EXPECT_EQ(item_row(item)->local_path, engine::path_text(root_ / "new.txt"));
  EXPECT_EQ(job_rows().at(0).state, "done");
}

// The same through the poll tick with the real job runner.
TEST_F(PollTickTest, NewFolderAndItsFileArePlacedInOneTick) {
  const auto docs = svc_.create_folder("Docs");
  ASSERT_TRUE(engine::initial_reconcile(engine()));
  const auto fresh = svc_.create_folder("Fresh", docs);
  const auto item = svc_.create_item(fresh, "f.txt", "f");
  uint32_t failures = 0;
  // The order inside the tick makes this work: the poll stores the item without a place and queues
  // the folder refresh, and the job run that follows places both.
  EXPECT_EQ(engine::poll_tick(engine(), kInterval, failures), kInterval);
  EXPECT_EQ(item_row(item)->local_path, engine::path_text(root_ / "Docs" / "Fresh" / "f.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "Docs" / "Fresh"));
}

}  // namespace
}  // namespace ovra_sync::testing
