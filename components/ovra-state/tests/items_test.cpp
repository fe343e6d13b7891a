/*
 * Tests the item, folder, cursor and path-rename operations of the store, and how strictly rows
 * are decoded. Most tests write through the store and read back through it, comparing whole
 * records or comparing a narrow lookup with the full list. Where the stored text matters, or a
 * value the store would not write is needed, a second raw connection works on the same database
 * file. The fixture's settable clock makes stamped times predictable.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "ovra_state/job_kind.h"
#include "ovra_state/store.h"
#include "test_support.h"

namespace ovra_state {
namespace {

using testing::at;
using testing::RawDb;
using testing::StoreTest;

// Fills every optional column, so a test that wants NULL has to reset it itself. The name is the
// last part of the path: "/sync/a.txt" gives "a.txt". The folder F1 need not exist, since the
// schema has no foreign keys. The time has nine fraction digits, so a loss of precision would
// break the equality checks.
ItemRow item(std::string ulid, std::string local_path) {
  ItemRow r;
  r.ulid = std::move(ulid);
  r.name = std::filesystem::path(local_path).filename().string();
  r.folder_ulid = "F1";
  r.local_path = std::move(local_path);
  r.version_number = 3;
  r.sha256 = "abc123";
  r.size = 1024;
  r.mtime_unix = 1714560000;
  r.locked_by_user_id = 17;
  r.updated_at = at("2024-05-01T12:34:56.123456700+00:00");
  return r;
}

// Sorted, so tests can compare sets of paths without depending on storage order.
std::vector<std::string> paths_of(std::vector<ItemRow> rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.local_path);
  std::sort(out.begin(), out.end());
  return out;
}

class StoreCursor : public StoreTest {};

// An unreadable cursor is a success with no value, the same answer as an absent one. set_cursor
// takes only a number, so the bad text is written through kv_set under the key that get_cursor
// reads.
TEST_F(StoreCursor, AbsentThenStoredThenUnreadable) {
  EXPECT_EQ(store::get_cursor(store()).value(), std::nullopt);
  OVRA_ASSERT_OK(store::set_cursor(store(), 1234));
  EXPECT_EQ(store::get_cursor(store()).value(), 1234);
  OVRA_ASSERT_OK(store::kv_set(store(), "cursor", "abc"));
  auto c = store::get_cursor(store());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c, std::nullopt);
}

TEST_F(StoreCursor, ParsesOnlyPlainDecimalSigned64BitText) {
  // The limits are tested on both sides: 9223372036854775807 is INT64_MAX and parses, while one
  // more has no value. A sign needs a digit after it, leading zeros are allowed, and spaces are
  // not trimmed.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"0", 0},
      {"+17", 17},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"１２", std::nullopt},  // full-width digits
  };
  for (const auto& [text, want] : cases) {
    OVRA_ASSERT_OK(store::kv_set(store(), "cursor", text));
    EXPECT_EQ(store::get_cursor(store()).value(), want) << '"' << text << '"';
  }
}

TEST_F(StoreCursor, WrittenTextAlwaysParsesAgain) {
  // The two extremes matter most: INT64_MIN has no positive counterpart in 64 bits, so a parser
  // that negates at the end would fail on it.
  for (int64_t v : {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{42}, INT64_MAX}) {
    OVRA_ASSERT_OK(store::set_cursor(store(), v));
    EXPECT_EQ(store::kv_get(store(), "cursor").value(), std::to_string(v));
    EXPECT_EQ(store::get_cursor(store()).value(), v);
  }
}

class StoreFolders : public StoreTest {};

TEST_F(StoreFolders, UpsertLookupsListAndDelete) {
  FolderRow a{"F1", "Docs", std::nullopt, "/sync/Docs"};
  FolderRow b{"F2", "Sub", "F1", "/sync/Docs/Sub"};
  OVRA_ASSERT_OK(store::upsert_folder(store(), a));
  OVRA_ASSERT_OK(store::upsert_folder(store(), b));
  EXPECT_EQ(store::get_folder(store(), "F2").value(), b);
  EXPECT_EQ(store::get_folder(store(), "nope").value(), std::nullopt);
  EXPECT_EQ(store::get_folder_by_path(store(), "/sync/Docs").value(), a);
  // Only the case of one letter differs from the stored "/sync/Docs", so this pins the folder
  // lookup to an exact match.
  EXPECT_EQ(store::get_folder_by_path(store(), "/sync/docs").value(), std::nullopt);

  // Changes every column except the key and clears the parent, so the second upsert must also
  // write NULL over the old "F1".
  b.name = "Renamed";
  b.parent_ulid = std::nullopt;
  b.local_path = "/sync/Renamed";
  OVRA_ASSERT_OK(store::upsert_folder(store(), b));
  EXPECT_EQ(store::get_folder(store(), "F2").value(), b);
  EXPECT_EQ(store::list_folders(store()).value().size(), 2u);

  // item() puts this row in folder F1, which is deleted next. The item must outlive its folder row
  // until delete_items_in_folder removes it by folder_ulid.
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/Docs/a.txt")));
  OVRA_ASSERT_OK(store::delete_folder(store(), "F1"));
  EXPECT_EQ(store::list_folders(store()).value().size(), 1u);
  EXPECT_EQ(store::list_items(store()).value().size(), 1u) << "items stay until removed";
  OVRA_ASSERT_OK(store::delete_items_in_folder(store(), "F1"));
  EXPECT_TRUE(store::list_items(store()).value().empty());
  OVRA_ASSERT_OK(store::delete_folder(store(), "never-there"));
}

class StoreItems : public StoreTest {};

TEST_F(StoreItems, UpsertTwiceKeepsOneRowWithTheSecondValuesIncludingNulls) {
  ItemRow first = item("I1", "/sync/a.txt");
  OVRA_ASSERT_OK(store::upsert_item(store(), first));
  EXPECT_EQ(store::get_item(store(), "I1").value(), first);

  // The second version drops three optional values. An upsert that kept old values where the new
  // one is NULL would leave "F1", "abc123" or 17 behind.
  ItemRow second = first;
  second.name = "b.txt";
  second.local_path = "/sync/b.txt";
  second.folder_ulid = std::nullopt;
  second.sha256 = std::nullopt;
  second.locked_by_user_id = std::nullopt;
  second.version_number = 4;
  second.updated_at = at("2024-05-02T00:00:00+00:00");
  OVRA_ASSERT_OK(store::upsert_item(store(), second));
  auto rows = store::list_items(store()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], second);
  // Reads the file without the store's decoders, so it checks the text as stored: a time without a
  // fraction is written without one. The count proves real NULLs, not empty texts.
  RawDb raw(db_path());
  EXPECT_EQ(raw.scalar("SELECT updated_at FROM items"), "2024-05-02T00:00:00+00:00");
  EXPECT_EQ(raw.count("SELECT count(*) FROM items WHERE sha256 IS NULL AND folder_ulid IS NULL "
                      "AND locked_by_user_id IS NULL"),
            1);
}

// The same path differs only in letter case between the exact and the nocase lookup, so each shows
// what the other must not do.
TEST_F(StoreItems, ExactAndAsciiCaseInsensitivePathLookups) {
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/report.txt")));
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I2", "/sync/Ärger.txt")));
  EXPECT_EQ(store::get_item_by_path(store(), "/sync/report.txt").value()->ulid, "I1");
  EXPECT_EQ(store::get_item_by_path(store(), "/sync/Report.txt").value(), std::nullopt);
  EXPECT_EQ(store::get_item_by_path_nocase(store(), "/SYNC/Report.TXT").value()->ulid, "I1");
  // lower() folds ASCII only: Ä and ä stay different.
  EXPECT_EQ(store::get_item_by_path_nocase(store(), "/sync/ärger.txt").value(), std::nullopt);
  // The ASCII letters around the Ä still fold, so the row is found as long as the Ä itself is
  // written the same way.
  EXPECT_EQ(store::get_item_by_path_nocase(store(), "/SYNC/Ärger.TXT").value()->ulid, "I2");
}

// Many lookups at once give what one lookup each gives, at each asked place, across the statement's
// batches of 32 (so 31, 32, 33 and 70 ulids), absent ones and repeats among them.
TEST_F(StoreItems, LookupOfManyGivesEachRowAtItsPlace) {
  std::vector<std::string> stored;
  for (int i = 0; i < 80; ++i) {
    stored.push_back(fmt::format("I{:02}", i));
    // Each row gets its own version number, and the digest is NULL on odd rows, so a row returned
    // at the wrong place cannot equal the expected one.
    ItemRow row = item(stored.back(), fmt::format("/sync/{}.txt", i));
    row.version_number = i;
    row.sha256 = i % 2 == 0 ? std::optional<std::string>("d" + std::to_string(i)) : std::nullopt;
    OVRA_ASSERT_OK(store::upsert_item(store(), row));
  }
  struct Case {
    const char* name;
    std::vector<std::string> ask;
  };
  // Gives exactly n ulids, and numbers from 80 up become absent ones. range(30, 70) asks for 50
  // stored and 20 absent rows; range(50, 40, 2) runs from 50 to 128, with 15 stored and 25 absent.
  auto range = [&](int from, int n, int step = 1) {
    std::vector<std::string> out;
    for (int i = from; out.size() < static_cast<size_t>(n); i += step) {
      out.push_back(i < 80 ? stored[i] : fmt::format("absent-{}", i));
    }
    return out;
  };
  std::vector<std::string> repeats = {"I05", "absent", "I05", "I07", "I05", "I07"};
  // Positions 0 to 31 fill the first batch and 32 to 39 start the second. I03 is then repeated
  // across the batch border, and I39 within the second batch.
  std::vector<std::string> across = range(0, 40);
  across.push_back("I03");  // the same ulid in a later batch
  across.push_back("I39");
  const Case cases[] = {
      {"none", {}},
      {"one absent", {"nope"}},
      {"31 reversed order",
       [&] {
         auto v = range(0, 31);
         std::reverse(v.begin(), v.end());
         return v;
       }()},
      {"32", range(10, 32)},
      {"33", range(40, 33)},
      {"70 with absent ones", range(30, 70)},
      {"repeats", repeats},
      {"repeats across batches", across},
      {"every other, some absent", range(50, 40, 2)},
      {"quote and percent are text", {"I'1", "I%", "I01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The views borrow from c.ask, which outlives them in this loop.
    std::vector<std::string_view> ask(c.ask.begin(), c.ask.end());
    auto got = store::get_items(store(), ask);
    ASSERT_TRUE(got) << got.error().full_message();
    ASSERT_EQ(got->size(), ask.size());
    for (size_t i = 0; i < ask.size(); ++i) {
      // The single lookup serves as the reference, so absent ulids must give an empty optional at
      // their own place and repeats must each get the row.
      EXPECT_EQ((*got)[i], store::get_item(store(), ask[i]).value()) << i << " " << ask[i];
    }
  }
}

// Inside a group of writes the lookup sees the group's own rows, as every other store operation.
TEST_F(StoreItems, LookupOfManySeesTheWritesOfItsOwnGroup) {
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/a.txt")));
  const std::vector<std::string_view> ask = {"I1", "I2"};
  // The lookup runs before the commit, so I2 is visible and I1 is gone only if get_items uses the
  // group's own connection.
  OVRA_ASSERT_OK(store::write_together(store(), [&]() -> Result<void> {
    if (auto r = store::upsert_item(store(), item("I2", "/sync/b.txt")); !r) return r;
    if (auto r = store::delete_item(store(), "I1"); !r) return r;
    auto got = store::get_items(store(), ask);
    // EXPECT instead of ASSERT, because ASSERT leaves with a plain return and this lambda must
    // return a Result. The check below then guards the access when the lookup failed.
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ((*got)[0], std::nullopt);
      EXPECT_EQ((*got)[1], item("I2", "/sync/b.txt"));
    }
    return {};
  }));
}

TEST_F(StoreItems, DeleteOfAMissingRowSucceedsAndEmptyListIsEmpty) {
  EXPECT_TRUE(store::list_items(store()).value().empty());
  // Deleting a ulid that was never stored is no error, so callers may delete without looking
  // first.
  OVRA_ASSERT_OK(store::delete_item(store(), "nope"));
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/a.txt")));
  OVRA_ASSERT_OK(store::delete_item(store(), "I1"));
  EXPECT_EQ(store::get_item(store(), "I1").value(), std::nullopt);
}

TEST_F(StoreItems, CountFollowsInsertsOverwritesAndDeletes) {
  EXPECT_EQ(store::count_items(store()).value(), 0);
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/a.txt")));
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I2", "/sync/b.txt")));
  // I1 again under a new path: the upsert replaces the row, so the count stays at 2.
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/c.txt")));
  EXPECT_EQ(store::count_items(store()).value(), 2) << "an overwrite adds no row";
  EXPECT_EQ(store::count_items(store()).value(),
            static_cast<int64_t>(store::list_items(store()).value().size()));
  OVRA_ASSERT_OK(store::delete_item(store(), "I2"));
  EXPECT_EQ(store::count_items(store()).value(), 1);
}

// The tally the job runner reads after every job, against a real count after every kind of write.
TEST_F(StoreItems, TrackedCountFollowsEveryWriteAndARecountTakesInOtherWriters) {
  // A separate connection that counts the rows in the file, so the expected number does not come
  // from the tally under test.
  RawDb raw(db_path());
  // Sets the folder as well as the path, because delete_items_in_folder selects by folder_ulid.
  auto in_folder = [](std::string ulid, std::string folder) {
    ItemRow r = item(ulid, "/sync/" + folder + "/" + ulid);
    r.folder_ulid = folder;
    return r;
  };
  struct Step {
    const char* what;
    std::function<Result<void>()> write;
  };
  // The steps build on each other and must keep their order. The row count goes 1, 2, 2, 3, 3, 2,
  // 2, 2, 1, 1, 2: the overwrite moves I1 to F2, so deleting F2's items takes I1 only, as I3 has
  // moved to F1 by then.
  const std::vector<Step> steps = {
      {"insert", [&] { return store::upsert_item(store(), in_folder("I1", "F1")); }},
      {"insert another", [&] { return store::upsert_item(store(), in_folder("I2", "F1")); }},
      {"overwrite", [&] { return store::upsert_item(store(), in_folder("I1", "F2")); }},
      {"insert third", [&] { return store::upsert_item(store(), in_folder("I3", "F2")); }},
      {"delete missing", [&] { return store::delete_item(store(), "nope"); }},
      {"delete", [&] { return store::delete_item(store(), "I2"); }},
      {"move", [&] { return store::move_item(store(), "I3", "/sync/F1/x", "x", "F1"); }},
      {"rename prefix", [&] { return store::rename_path_prefix(store(), "/sync/F1", "/sync/G"); }},
      {"delete a folder's items", [&] { return store::delete_items_in_folder(store(), "F2"); }},
      {"delete an empty folder's items",
       [&] { return store::delete_items_in_folder(store(), "F9"); }},
      {"insert after all", [&] { return store::upsert_item(store(), in_folder("I4", "F3")); }},
  };
  for (const Step& step : steps) {
    OVRA_ASSERT_OK(step.write());
    EXPECT_EQ(store::tracked_item_count(store()).value(),
              std::stoll(raw.scalar("SELECT count(*) FROM items")))
        << step.what;
  }
  // Doubles the two remaining rows, I3 and I4, behind the store's back. The tally cannot know of
  // RI3 and RI4 until count_items counts the table.
  raw.exec(
      "INSERT INTO items SELECT 'R' || ulid, name, folder_ulid, local_path, version_number, "
      "sha256, size, mtime_unix, locked_by_user_id, updated_at FROM items");
  EXPECT_EQ(store::count_items(store()).value(), 4);
  EXPECT_EQ(store::tracked_item_count(store()).value(), 4) << "a recount replaces the tally";
  // The tally must go on from the recounted 4, not from the 2 it held before.
  OVRA_ASSERT_OK(store::delete_item(store(), "RI4"));
  EXPECT_EQ(store::tracked_item_count(store()).value(), 3);
}

// The rows a folder refresh places: those with an empty path, in the order the full list gives.
TEST_F(StoreItems, RowsWithoutALocalPathComeInStorageOrder) {
  // I7 has a single space as its path, which is not empty, so it must not be listed.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"I9", ""}, {"I1", "/sync/z"}, {"I5", ""}, {"I3", "/sync/a"}, {"I0", ""}, {"I7", " "}};
  for (const auto& [ulid, path] : rows)
    OVRA_ASSERT_OK(store::upsert_item(store(), item(ulid, path)));
  // Both writes change rows in place: I3 loses its path and joins the list between I5 and I0,
  // where it was first stored, and I9 gets a path and leaves it.
  OVRA_ASSERT_OK(store::move_item(store(), "I3", "", "x", std::nullopt));  // unplaced again
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I9", "/sync/placed")));
  std::vector<std::string> want;
  const auto all = store::list_items(store()).value();
  for (const ItemRow& r : all) {
    if (r.local_path.empty()) want.push_back(r.ulid);
  }
  std::vector<std::string> got;
  const auto unplaced = store::list_items_without_local_path(store()).value();
  for (const ItemRow& r : unplaced) {
    got.push_back(r.ulid);
  }
  // The literal list pins the result; the comparison with the full list after it pins the order to
  // the one list_items gives.
  EXPECT_EQ(got, (std::vector<std::string>{"I5", "I3", "I0"}));
  EXPECT_EQ(got, want);
}

// A directory's rows are those the full list has with that parent, in the list's order: none
// from below it, from a sibling sharing its name's start, or from the directory's own row.
TEST_F(StoreItems, ADirectorysRowsAreItsDirectChildrenInTheListsOrder) {
  // Rows are named I1 to I14 in this order. "/sync/A0" is there because '0' is the character right
  // after '/', so a range over the prefix that ends one step too late would take it in. "A%" does
  // the same for a pattern match.
  const std::vector<std::string> paths = {
      "/sync/A/z.txt",
      "/sync/A",
      "/sync/A/sub/y.txt",
      "/sync/AB/x.txt",
      "/sync/A0/w.txt",
      "/sync/A/a.txt",
      "/sync/A.txt",
      "/sync/\xc3\xa9/\xc3\xa9t\xc3\xa9.txt",
      "/sync/\xc3\xa9/sub/v.txt",
      "/sync/A%/u.txt",
      "/top.txt",
      "/sync/A/\xc3\xa9.txt",
      "",
      "relative/A/t.txt",
  };
  int n = 0;
  for (const auto& p : paths)
    OVRA_ASSERT_OK(store::upsert_item(store(), item("I" + std::to_string(++n), p)));
  // Deleting and inserting again moves I1 to the end of the storage order, so order by insertion
  // and order by ulid give different lists.
  OVRA_ASSERT_OK(store::delete_item(store(), "I1"));
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/A/z.txt")));  // last in storage

  const auto all = store::list_items(store()).value();
  for (const std::string dir :
       {"/sync/A", "/sync/A/", "/sync", "/", "/sync/\xc3\xa9", "/sync/A%", "/none", "relative/A"}) {
    std::filesystem::path parent(dir);
    // A trailing slash leaves an empty last part, so the expected parent is taken without it:
    // "/sync/A/" becomes "/sync/A". The root "/" has length 1 and is kept.
    if (dir.size() > 1 && dir.ends_with('/')) parent = parent.parent_path();
    std::vector<std::string> want;
    for (const ItemRow& r : all) {
      const std::filesystem::path p(r.local_path);
      // Works out the expected children with std::filesystem. has_filename drops the empty path,
      // which has no parent directory to belong to.
      if (p.has_filename() && p.parent_path() == parent) want.push_back(r.ulid);
    }
    std::vector<std::string> got;
    OVRA_ASSERT_OK(store::for_each_item_in_directory(
        store(), dir, [&](const ItemRow& r) { got.push_back(r.ulid); }));
    EXPECT_EQ(got, want) << dir;
  }
  std::vector<std::string> in_a;
  OVRA_ASSERT_OK(store::for_each_item_in_directory(
      store(), "/sync/A", [&](const ItemRow& r) { in_a.push_back(r.ulid); }));
  // Fixed ulids, so the test does not rest only on the computed expectation: a.txt is I6, é.txt is
  // I12, and z.txt is I1, which was stored last.
  EXPECT_EQ(in_a, (std::vector<std::string>{"I6", "I12", "I1"}));

  RawDb raw(db_path());
  // SQLite keeps 'big' as TEXT in the INTEGER column because it does not look like a number.
  // Decoding the size then fails, and the walk must report it.
  raw.exec("UPDATE items SET size = 'big' WHERE ulid = 'I6'");
  EXPECT_FALSE(store::for_each_item_in_directory(store(), "/sync/A", [](const ItemRow&) {}));
}

TEST_F(StoreItems, EachRowIsVisitedInTheListsOrder) {
  for (const char* id : {"I3", "I1", "I2"}) {
    OVRA_ASSERT_OK(store::upsert_item(store(), item(id, std::string("/sync/") + id)));
    OVRA_ASSERT_OK(store::upsert_folder(
        store(), FolderRow{std::string("F") + id, "f", std::nullopt, std::string("/d/") + id}));
  }
  // After this the items lie in the order I3, I2, I1, which is neither the first insertion order
  // nor the order of the ulids.
  OVRA_ASSERT_OK(store::delete_item(store(), "I1"));
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/again")));
  std::vector<ItemRow> items;
  OVRA_ASSERT_OK(store::for_each_item(store(), [&](const ItemRow& r) { items.push_back(r); }));
  EXPECT_EQ(items, store::list_items(store()).value());
  std::vector<FolderRow> folders;
  OVRA_ASSERT_OK(
      store::for_each_folder(store(), [&](const FolderRow& r) { folders.push_back(r); }));
  EXPECT_EQ(folders, store::list_folders(store()).value());
  EXPECT_EQ(folders.size(), 3u);

  // A row that does not decode ends the walk with its error, as it fails the list.
  RawDb raw(db_path());
  // I2 sits in the middle of the walk, so the error has to come through after a row that decodes
  // well.
  raw.exec("UPDATE items SET size = 'big' WHERE ulid = 'I2'");
  int seen = 0;
  auto walked = store::for_each_item(store(), [&](const ItemRow&) { ++seen; });
  EXPECT_FALSE(walked);
  EXPECT_FALSE(store::list_items(store()));
}

TEST_F(StoreItems, MoveSetsPathNameFolderAndStampsTheCurrentTime) {
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/a.txt")));
  // Moves the clock away from the time in the row, so the check on updated_at shows that the move
  // stamps the store's current time.
  clock_.set(at("2024-06-01T08:00:00.5+00:00"));
  OVRA_ASSERT_OK(store::move_item(store(), "I1", "/sync/x/b.txt", "b.txt", std::nullopt));
  auto row = store::get_item(store(), "I1").value().value();
  EXPECT_EQ(row.local_path, "/sync/x/b.txt");
  EXPECT_EQ(row.name, "b.txt");
  EXPECT_EQ(row.folder_ulid, std::nullopt);
  EXPECT_EQ(row.updated_at, at("2024-06-01T08:00:00.500+00:00"));
  // A move must not touch the version; item() set it to 3.
  EXPECT_EQ(row.version_number, 3);
  OVRA_ASSERT_OK(store::move_item(store(), "I1", "/sync/c.txt", "c.txt", "F9"));
  EXPECT_EQ(store::get_item(store(), "I1").value()->folder_ulid, "F9");
  // A move of an unknown item succeeds without a row to change.
  OVRA_ASSERT_OK(store::move_item(store(), "missing", "/x", "x", std::nullopt));
}

// A newer server version moves the row's number, size and time on and keeps its local side, name
// and folder; an older or equal one leaves the row as it is.
TEST_F(StoreItems, AdvanceMovesOnlyToANewerVersion) {
  const ItemRow stored = item("I1", "/sync/a.txt");
  OVRA_ASSERT_OK(store::upsert_item(store(), stored));
  clock_.set(at("2024-06-01T08:00:00+00:00"));
  OVRA_ASSERT_OK(store::advance_item_version(store(), "I1", 5, 77, 1717228800));
  // Starts from the stored row and changes four fields only. Comparing the whole record then
  // proves that path, name, folder, digest and lock stayed.
  ItemRow want = stored;
  want.version_number = 5;
  want.size = 77;
  want.mtime_unix = 1717228800;
  want.updated_at = at("2024-06-01T08:00:00+00:00");
  EXPECT_EQ(store::get_item(store(), "I1").value(), want);
  // 5 equals the stored version and 4 is older. The size 1 and time 2 passed along would show up
  // in the row if either were accepted.
  for (const int64_t version : {5, 4}) {
    OVRA_ASSERT_OK(store::advance_item_version(store(), "I1", version, 1, 2));
    EXPECT_EQ(store::get_item(store(), "I1").value(), want) << version;
  }
  // Advancing an unknown item succeeds but must not create a row.
  OVRA_ASSERT_OK(store::advance_item_version(store(), "missing", 9, 1, 2));
  EXPECT_FALSE(store::get_item(store(), "missing").value());
}

class StoreRenamePrefix : public StoreTest {};

TEST_F(StoreRenamePrefix, RewritesThePathAndEverythingBelowOnly) {
  // Only the first three paths may change. The others are near misses: a longer name, the pattern
  // characters '_' and '%', another letter case, and the old path in the middle instead of at the
  // start.
  const std::vector<std::string> before = {
      "/sync/A",        "/sync/A/x.txt",  "/sync/A/sub/y.txt", "/sync/AB/z.txt",
      "/sync/A_/w.txt", "/sync/A%/v.txt", "/sync/a/u.txt",     "/other/sync/A/t.txt",
  };
  int n = 0;
  for (const auto& p : before) {
    const std::string id = "I" + std::to_string(++n);
    OVRA_ASSERT_OK(store::upsert_item(store(), item(id, p)));
    OVRA_ASSERT_OK(store::upsert_folder(store(), FolderRow{"F" + id, "f", std::nullopt, p}));
    // Each conflict gets its own item ulid, because add_conflict silently drops a second row for
    // the same one.
    OVRA_ASSERT_OK(store::add_conflict(store(), "C" + id, "c", std::nullopt, p));
  }
  OVRA_ASSERT_OK(store::rename_path_prefix(store(), "/sync/A", "/sync/B"));
  // Written in byte order, since the results are compared after sorting: '%' comes before letters
  // and '_' after the capitals.
  const std::vector<std::string> want = {
      "/other/sync/A/t.txt", "/sync/A%/v.txt", "/sync/AB/z.txt", "/sync/A_/w.txt", "/sync/B",
      "/sync/B/sub/y.txt",   "/sync/B/x.txt",  "/sync/a/u.txt",
  };
  EXPECT_EQ(paths_of(store::list_items(store()).value()), want);
  std::vector<std::string> folders;
  auto folder_rows = store::list_folders(store()).value();
  for (auto& f : folder_rows) folders.push_back(f.local_path);
  std::sort(folders.begin(), folders.end());
  EXPECT_EQ(folders, want);
  // A conflict copy's record too: it alone names where the copy lies.
  std::vector<std::string> copies;
  auto conflict_rows = store::list_open_conflicts(store()).value();
  for (auto& c : conflict_rows) copies.push_back(c.local_path);
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, want);
  // Other columns stay as they were.
  EXPECT_EQ(store::get_item(store(), "I2").value()->updated_at,
            at("2024-05-01T12:34:56.123456700+00:00"));
}

// A job still waiting names its file by path: an upload's file and both ends of a put-off rename
// follow the folder, or the job acts on a place where nothing is any more.
TEST_F(StoreRenamePrefix, PendingJobsPathsFollow) {
  using ovra_state::JobKind;
  struct Case {
    JobKind before;
    JobKind after;
  };
  // Covers an upload, a move with both ends inside the folder and one that ends outside it, two
  // look-alike folders that must stay, and a download, which holds no path at all.
  const std::vector<Case> cases = {
      {JobKind{JobKind::Upload{"/sync/A/x.txt", "I1", "F1"}},
       JobKind{JobKind::Upload{"/sync/B/x.txt", "I1", "F1"}}},
      {JobKind{JobKind::LocalMove{"I2", "/sync/A/v.txt", "/sync/A/sub/w.txt"}},
       JobKind{JobKind::LocalMove{"I2", "/sync/B/v.txt", "/sync/B/sub/w.txt"}}},
      {JobKind{JobKind::LocalMove{"I3", "/sync/A/v.txt", "/sync/C/w.txt"}},
       JobKind{JobKind::LocalMove{"I3", "/sync/B/v.txt", "/sync/C/w.txt"}}},
      {JobKind{JobKind::Upload{"/sync/AB/z.txt", std::nullopt, std::nullopt}},
       JobKind{JobKind::Upload{"/sync/AB/z.txt", std::nullopt, std::nullopt}}},
      {JobKind{JobKind::Upload{"/sync/A_/z.txt", std::nullopt, std::nullopt}},
       JobKind{JobKind::Upload{"/sync/A_/z.txt", std::nullopt, std::nullopt}}},
      {JobKind{JobKind::Download{"I4"}}, JobKind{JobKind::Download{"I4"}}},
  };
  std::vector<int64_t> ids;
  for (const Case& c : cases) {
    ids.push_back(
        store::enqueue_job(store(), c.before.kind_text(), c.before.to_json().value()).value());
  }
  // A job that ended keeps its record as it was.
  const JobKind ended{JobKind::Upload{"/sync/A/done.txt", std::nullopt, std::nullopt}};
  const int64_t done =
      store::enqueue_job(store(), ended.kind_text(), ended.to_json().value()).value();
  OVRA_ASSERT_OK(store::mark_job_done(store(), done));
  const int64_t failing = ids[0];
  // The failed job is the first upload, which the rename also rewrites. It must still be listed as
  // pending afterwards, with its one attempt counted.
  OVRA_ASSERT_OK(store::mark_job_failed(store(), failing, "init upload", 60));

  OVRA_ASSERT_OK(store::rename_path_prefix(store(), "/sync/A", "/sync/B"));
  // Keyed by id, so the comparison does not depend on the order in which pending jobs are listed.
  std::map<int64_t, ovra_state::JobRow> pending;
  const auto rows = store::list_pending_jobs(store()).value();
  for (const auto& row : rows) pending[row.id] = row;
  // All six cases, the failed one included, and not the finished job.
  ASSERT_EQ(pending.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(pending[ids[i]].payload, cases[i].after.to_json().value());
  }
  EXPECT_EQ(pending[failing].attempts, 1) << "a rewritten job keeps its attempts";
  const auto recent = store::list_recent_jobs(store(), 20).value();
  for (const auto& row : recent) {
    // The finished job is looked up in the recent list, because the pending list no longer has it.
    if (row.id == done) {
      EXPECT_EQ(row.payload, ended.to_json().value());
    }
  }
}

// An upload's session is found by its file's path: left at the old one, the next try would start
// a second upload of a file whose first one the server may have made an item of already.
TEST_F(StoreRenamePrefix, UploadSessionsFollow) {
  // The last two paths share only the start of the folder's name, or would match it as a pattern,
  // so their sessions must stay where they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/sync/A/x.iso", "/sync/B/x.iso"},
      {"/sync/A/sub/y.iso", "/sync/B/sub/y.iso"},
      {"/sync/AB/z.iso", "/sync/AB/z.iso"},
      {"/sync/A_/w.iso", "/sync/A_/w.iso"},
  };
  int n = 0;
  for (const auto& [before, after] : cases) {
    OVRA_ASSERT_OK(store::upsert_upload_session(
        store(),
        UploadSessionRow{before, "U" + std::to_string(++n), "aa", at("2024-05-01T12:00:00Z")}));
  }
  OVRA_ASSERT_OK(store::rename_path_prefix(store(), "/sync/A", "/sync/B"));
  n = 0;
  for (const auto& [before, after] : cases) {
    const std::string id = "U" + std::to_string(++n);
    auto row = store::get_upload_session(store(), after).value();
    ASSERT_TRUE(row) << after;
    // The upload id shows that this is the same session under its new path, not a fresh one.
    EXPECT_EQ(row->upload_id, id);
    EXPECT_EQ(row->created_at, at("2024-05-01T12:00:00Z"));
    if (before != after) {
      EXPECT_EQ(store::get_upload_session(store(), before).value(), std::nullopt) << before;
    }
  }
}

TEST_F(StoreRenamePrefix, WildcardCharactersInTheOldPathAreLiteral) {
  // As LIKE patterns, "a_b" would also match "axb", and "50%" would match "50abc". Each pair has
  // one path that must move and one that must not.
  for (const auto& [id, p] :
       std::vector<std::pair<std::string, std::string>>{{"I1", "/sync/a_b/x"},
                                                        {"I2", "/sync/axb/x"},
                                                        {"I3", "/sync/50%/y"},
                                                        {"I4", "/sync/50abc/y"}}) {
    OVRA_ASSERT_OK(store::upsert_item(store(), item(id, p)));
  }
  OVRA_ASSERT_OK(store::rename_path_prefix(store(), "/sync/a_b", "/sync/c"));
  OVRA_ASSERT_OK(store::rename_path_prefix(store(), "/sync/50%", "/sync/half"));
  EXPECT_EQ(
      paths_of(store::list_items(store()).value()),
      (std::vector<std::string>{"/sync/50abc/y", "/sync/axb/x", "/sync/c/x", "/sync/half/y"}));
}

// "/sync/Übersicht" has 15 characters but 16 bytes in UTF-8. Cutting 16 characters off the stored
// path would also take the slash and give "/sync/Berichtex.txt". The second rename puts such
// letters into the new path.
TEST_F(StoreRenamePrefix, CutsAfterCharactersNotBytes) {
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/Übersicht/x.txt")));
  OVRA_ASSERT_OK(store::rename_path_prefix(store(), "/sync/Übersicht", "/sync/Berichte"));
  EXPECT_EQ(store::get_item(store(), "I1").value()->local_path, "/sync/Berichte/x.txt");
  OVRA_ASSERT_OK(store::rename_path_prefix(store(), "/sync/Berichte", "/sync/Größe"));
  EXPECT_EQ(store::get_item(store(), "I1").value()->local_path, "/sync/Größe/x.txt");
}

// With an empty old path, "everything below" would mean every path that starts with '/'. The item
// must therefore stay, and only the folder whose path is exactly empty is rewritten.
TEST_F(StoreRenamePrefix, EmptyOldPathTouchesOnlyEmptyPaths) {
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/a.txt")));
  OVRA_ASSERT_OK(store::upsert_folder(store(), FolderRow{"F1", "root", std::nullopt, ""}));
  OVRA_ASSERT_OK(store::rename_path_prefix(store(), "", "/elsewhere"));
  EXPECT_EQ(store::get_item(store(), "I1").value()->local_path, "/sync/a.txt");
  EXPECT_EQ(store::get_folder(store(), "F1").value()->local_path, "/elsewhere");
}

TEST_F(StoreRenamePrefix, FolderFailureStopsBeforeItems) {
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/A/x")));
  {
    RawDb raw(db_path());
    // The trigger blocks updates only, so the folder can still be inserted below; the rename is
    // the first statement to hit it.
    raw.exec(
        "CREATE TRIGGER no_folder_renames BEFORE UPDATE ON folders "
        "BEGIN SELECT RAISE(ABORT, 'folders are frozen'); END");
  }
  OVRA_ASSERT_OK(store::upsert_folder(store(), FolderRow{"F1", "A", std::nullopt, "/sync/A"}));
  auto r = store::rename_path_prefix(store(), "/sync/A", "/sync/B");
  ASSERT_FALSE(r.has_value());
  // The text given to RAISE has to arrive as the innermost cause, which shows that the failure
  // came from the folders table.
  EXPECT_EQ(r.error().cause_message(), "folders are frozen");
  // The item's path keeps its old prefix, so a failed rename does not leave items pointing to a
  // folder that did not move.
  EXPECT_EQ(store::get_item(store(), "I1").value()->local_path, "/sync/A/x");
}

// ---- Row decoding ----

class StoreRowDecoding : public StoreTest {};

TEST_F(StoreRowDecoding, OptionalColumnsReadNullAsAbsent) {
  ItemRow r = item("I1", "/sync/a");
  // Clears all three optional columns of an item, so each must come back as absent and not as an
  // empty text or 0.
  r.folder_ulid.reset();
  r.sha256.reset();
  r.locked_by_user_id.reset();
  OVRA_ASSERT_OK(store::upsert_item(store(), r));
  EXPECT_EQ(store::get_item(store(), "I1").value(), r);
}

TEST_F(StoreRowDecoding, WrongStorageClassInARequiredColumnFailsTheWholeList) {
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/a")));
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I2", "/sync/b")));
  {
    RawDb raw(db_path());
    // SQLite stores 'three' as TEXT in the INTEGER column, since it cannot be turned into a
    // number.
    raw.exec("UPDATE items SET version_number = 'three' WHERE ulid = 'I2'");
  }
  auto list = store::list_items(store());
  ASSERT_FALSE(list.has_value());
  // The typed cause is searched for within the error, so callers can learn the column without
  // parsing the message.
  const auto* cause = list.error().find<RowDecodeError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->column, "version_number");
  EXPECT_NE(list.error().full_message().find("expected INTEGER, found TEXT"), std::string::npos);
  // Reading I1 alone still works: a bad row fails only the queries that decode it.
  EXPECT_TRUE(store::get_item(store(), "I1").has_value());
  EXPECT_FALSE(store::get_item(store(), "I2").has_value());
}

// Optional means that NULL is allowed, not that a wrong type reads as absent. Text in
// locked_by_user_id must fail instead of looking like an unlocked item.
TEST_F(StoreRowDecoding, WrongStorageClassInAnOptionalColumnFails) {
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/a")));
  {
    RawDb raw(db_path());
    raw.exec("UPDATE items SET locked_by_user_id = 'someone' WHERE ulid = 'I1'");
  }
  auto r = store::get_item(store(), "I1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find<RowDecodeError>()->column, "locked_by_user_id");
}

// Stands outside the fixture because the table has to exist before the store opens the file.
TEST(StoreRowDecodingNulls, NullInARequiredColumnFails) {
  testing::TempDir dir;
  const auto path = dir / "state.db";
  {
    // An older table without NOT NULL keeps its shape: the script leaves it alone.
    RawDb raw(path);
    raw.exec(
        "CREATE TABLE folders (ulid TEXT PRIMARY KEY, name TEXT, parent_ulid TEXT, "
        "local_path TEXT)");
    // Only F1 has a NULL name, so the list fails on it while F2 can still be read by itself at the
    // end.
    raw.exec("INSERT INTO folders VALUES('F1', NULL, NULL, '/sync/x')");
    raw.exec("INSERT INTO folders VALUES('F2', 'ok', NULL, '/sync/y')");
  }
  StoreOptions o;
  o.pool.background_reaper = false;
  OVRA_ASSERT_OK_AND_ASSIGN(s, store::open(path, o));
  auto list = store::list_folders(s);
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().find<RowDecodeError>()->column, "name");
  EXPECT_EQ(list.error().find<RowDecodeError>()->message, "unexpected NULL");
  EXPECT_TRUE(store::get_folder(s, "F2").value().has_value());
}

TEST_F(StoreRowDecoding, TimestampsReadBackInUtcAndUnreadableTextReadsAsNow) {
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I1", "/sync/a")));
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I2", "/sync/b")));
  OVRA_ASSERT_OK(store::upsert_item(store(), item("I3", "/sync/c")));
  {
    RawDb raw(db_path());
    // 14:34:56 at +02:00 is 12:34:56 in UTC, the same moment as the text ending in Z in the next
    // row.
    raw.exec("UPDATE items SET updated_at = '2024-05-01T14:34:56+02:00' WHERE ulid = 'I1'");
    raw.exec("UPDATE items SET updated_at = '2024-05-01T12:34:56Z' WHERE ulid = 'I2'");
    raw.exec("UPDATE items SET updated_at = 'not a date' WHERE ulid = 'I3'");
  }
  EXPECT_EQ(store::get_item(store(), "I1").value()->updated_at, at("2024-05-01T12:34:56Z"));
  EXPECT_EQ(store::get_item(store(), "I2").value()->updated_at, at("2024-05-01T12:34:56Z"));
  // Brackets the read between two times of the real clock, as the current time put in for
  // unreadable text cannot be known exactly.
  const auto before = ovra_core::timestamp::now();
  const auto read = store::get_item(store(), "I3").value()->updated_at;
  EXPECT_GE(read, before);
  EXPECT_LE(read, ovra_core::timestamp::now());
}

TEST_F(StoreRowDecoding, TimestampsAreWrittenWithTheShortestExactFraction) {
  // The fraction takes 0, 3, 6 or 9 digits, whichever is the first that loses nothing: .12 is
  // filled up to .120, and the seven digits .1234567 need nine and become .123456700.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-05-01T12:34:56Z", "2024-05-01T12:34:56+00:00"},
      {"2024-05-01T12:34:56.12Z", "2024-05-01T12:34:56.120+00:00"},
      {"2024-05-01T12:34:56.123456Z", "2024-05-01T12:34:56.123456+00:00"},
      {"2024-05-01T12:34:56.1234567Z", "2024-05-01T12:34:56.123456700+00:00"},
  };
  RawDb raw(db_path());
  for (const auto& [in, stored] : cases) {
    // The same ulid every time, so the table keeps one row and the raw query has one answer.
    ItemRow r = item("I1", "/sync/a");
    r.updated_at = at(in);
    OVRA_ASSERT_OK(store::upsert_item(store(), r));
    EXPECT_EQ(raw.scalar("SELECT updated_at FROM items"), stored);
  }
}

}  // namespace
}  // namespace ovra_state
