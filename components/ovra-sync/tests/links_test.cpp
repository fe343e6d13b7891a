// Symbolic links the user put into the sync folder: the engine never writes, renames or removes
// through them (nor replaces them), and says so once per link.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ovra_api/chunked.h"
#include "ovra_core/log.h"
#include "ovra_state/store.h"
#include "ovra_sync/download.h"
#include "ovra_sync/jobs.h"
#include "ovra_sync/reconcile.h"
#include "transfer_fixture.h"

namespace ovra_sync::engine {
namespace {

namespace fs = std::filesystem;
using ovra_state::JobKind;

// Runs the engine against a fake service whose folders map onto a sync root holding two symbolic
// links, both leading to a folder outside it. Each test first shapes the server and the store,
// then runs jobs or a reconcile, and afterwards checks three places: the outside folder, the links
// or rows in the root, and the job's recorded error. Tests that count log messages start their
// capture before the engine meets a link, and look the message up by this text, so it has to match
// what the engine logs.
constexpr std::string_view kLinkSaid =
    "symbolic link in the synced folder left alone: nothing is written through it";

class LinksTest : public testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    outside_ = dir_.path() / "outside";
    write_file(outside_ / "victim.txt", "not the server's");
    // A link to a folder elsewhere, and one to a file elsewhere.
    fs::create_directory_symlink(outside_, root_ / "Linked");
    fs::create_symlink(outside_ / "victim.txt", root_ / "file-link.txt");

    top_ = svc_.create_folder("Top");
    linked_ = svc_.create_folder("Linked");
    // Top maps to the root itself, so its items land directly there: "plain.txt" in Top is
    // root_/plain.txt.
    ASSERT_TRUE(
        ovra_state::store::upsert_folder(store(), {top_, "Top", std::nullopt, root_.string()}));
    // The stored path is the link, not its target, so a path built from this row leads through the
    // link.
    ASSERT_TRUE(ovra_state::store::upsert_folder(
        store(), {linked_, "Linked", std::nullopt, (root_ / "Linked").string()}));
  }

  // A row that records the item's synced copy at `path`, as if it had been downloaded there.
  void record_copy(const std::string& ulid, const fs::path& path, std::string_view content) {
    // The item must already exist on the service, since its folder is read from there without a
    // check. Call this before moving the item, or the row records the new folder instead of the
    // old one.
    ovra_state::ItemRow row;
    row.ulid = ulid;
    row.name = path.filename().string();
    row.folder_ulid = svc_.item(ulid)->folder_ulid;
    row.local_path = path.string();
    row.version_number = 1;
    // Pass the bytes that are really at the path: the digest then describes an unchanged copy,
    // leaving the link as the reason to refuse.
    row.sha256 = ovra_api::chunked::sha256_hex(content);
    row.size = static_cast<int64_t>(content.size());
    row.mtime_unix = 0;
    row.updated_at = clock_.now();
    ASSERT_TRUE(ovra_state::store::upsert_item(store(), row));
  }

  // Runs the job and expects it to have failed for good, the link named in its error.
  void expect_refused(const JobKind& kind, const fs::path& link) {
    const int64_t id = enqueue(kind);
    engine::run_due_jobs(engine());
    auto row = job(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, "failed") << kind.kind_text();
    // One attempt together with "failed" shows that the refusal is final and not put off for a
    // retry.
    EXPECT_EQ(row->attempts, 1) << kind.kind_text();
    // The error has to name the link that stopped the job, which may sit several levels above the
    // item's own path.
    EXPECT_NE(row->last_error.value_or("").find(link.string()), std::string::npos)
        << row->last_error.value_or("");
  }

  // What the folder outside holds: only what the test put there.
  void expect_outside_untouched() {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) {
      names.push_back(e.path().lexically_relative(outside_).string());
    }
    // Comparing the full listing also catches stray folders or partial files. With a single
    // expected entry, the iteration order does not matter.
    EXPECT_EQ(names, std::vector<std::string>{"victim.txt"});
    EXPECT_EQ(read_file(outside_ / "victim.txt"), "not the server's");
  }

  fs::path outside_;
  std::string top_;
  std::string linked_;
};

TEST_F(LinksTest, ServerFilesAreNeverWrittenThroughALink) {
  ovra_core::log::ScopedCapture capture;
  const std::string into_folder = svc_.create_item(linked_, "new.txt", "server bytes");
  const std::string over_victim = svc_.create_item(linked_, "victim.txt", "server bytes");
  const std::string sub = svc_.create_folder("Sub", linked_);
  // The link is two levels above deep.txt here, so checking only the direct parent of the target
  // would miss it.
  ASSERT_TRUE(ovra_state::store::upsert_folder(
      store(), {sub, "Sub", linked_, (root_ / "Linked" / "Sub").string()}));
  const std::string below = svc_.create_item(sub, "deep.txt", "server bytes");
  // Here the folder is an ordinary one and the link is the last part of the path.
  const std::string onto_file_link = svc_.create_item(top_, "file-link.txt", "server bytes");

  expect_refused(JobKind{JobKind::Download{into_folder}}, root_ / "Linked");
  expect_refused(JobKind{JobKind::Download{over_victim}}, root_ / "Linked");
  expect_refused(JobKind{JobKind::Download{below}}, root_ / "Linked");
  expect_refused(JobKind{JobKind::Download{onto_file_link}}, root_ / "file-link.txt");

  expect_outside_untouched();
  // is_symlink looks at the entry itself. A download that replaced the link with a regular file
  // would leave the outside folder untouched and show only here.
  EXPECT_TRUE(fs::is_symlink(root_ / "Linked"));
  EXPECT_TRUE(fs::is_symlink(root_ / "file-link.txt"));
  // Once per link, however many jobs ran into it.
  auto said = capture.find(kLinkSaid);
  // Four jobs but two links: three ran into Linked and one into file-link.txt, listed in the order
  // they were first met.
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(*said[0].field("path"), "\"" + (root_ / "Linked").string() + "\"");
  EXPECT_EQ(*said[1].field("path"), "\"" + (root_ / "file-link.txt").string() + "\"");
}

TEST_F(LinksTest, ServerDeletesAndRenamesNeverGoThroughALink) {
  ovra_core::log::ScopedCapture capture;
  // Rows that point through the links, with the bytes found there: a delete or move would act.
  const std::string in_folder = svc_.create_item(linked_, "victim.txt", "not the server's");
  record_copy(in_folder, root_ / "Linked" / "victim.txt", "not the server's");
  const std::string at_file_link = svc_.create_item(top_, "file-link.txt", "not the server's");
  record_copy(at_file_link, root_ / "file-link.txt", "not the server's");
  const std::string plain = svc_.create_item(top_, "plain.txt", "mine");
  // Downloaded for real, so the move below has a file in the root to act on and only its
  // destination lies behind a link.
  ASSERT_TRUE(download_item(engine(), plain));

  struct Case {
    const char* what;
    std::function<void()> on_server;
    JobKind job;
    fs::path link;
  };
  const Case cases[] = {
      {"delete in the linked folder", [&] { svc_.delete_item(in_folder); },
       JobKind{JobKind::ApplyDelete{in_folder}}, root_ / "Linked"},
      {"delete of the file link", [&] { svc_.delete_item(at_file_link); },
       JobKind{JobKind::ApplyDelete{at_file_link}}, root_ / "file-link.txt"},
      {"move into the linked folder", [&] { svc_.move_item(plain, linked_); },
       JobKind{JobKind::ApplyMove{plain}}, root_ / "Linked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each server change is made just before its own job, so the earlier cases run while plain.txt
    // is still in Top on the server.
    c.on_server();
    expect_refused(c.job, c.link);
  }
  // The rows stay with the files they recorded; nothing moved or went.
  expect_outside_untouched();
  EXPECT_TRUE(fs::is_symlink(root_ / "file-link.txt"));
  EXPECT_EQ(read_file(root_ / "plain.txt"), "mine");
  // The row must keep the old path, because the file is still there after the refused move.
  EXPECT_EQ(item_row(plain)->local_path, (root_ / "plain.txt").string());
  EXPECT_TRUE(item_row(in_folder));
  EXPECT_TRUE(item_row(at_file_link));
  // Three refusals give two messages, as the delete and the move both met Linked.
  EXPECT_EQ(capture.find(kLinkSaid).size(), 2u);
}

// Covers the source side: the recorded file is behind the link or is the link itself, while the
// new place is an ordinary path in the root.
TEST_F(LinksTest, ServerRenameOfAFileBehindALinkLeavesItThere) {
  const std::string ulid = svc_.create_item(linked_, "victim.txt", "not the server's");
  record_copy(ulid, root_ / "Linked" / "victim.txt", "not the server's");
  const std::string at_file_link = svc_.create_item(top_, "file-link.txt", "not the server's");
  record_copy(at_file_link, root_ / "file-link.txt", "not the server's");

  svc_.move_item(ulid, top_);
  expect_refused(JobKind{JobKind::ApplyMove{ulid}}, root_ / "Linked");
  svc_.rename_item(at_file_link, "renamed.txt");
  expect_refused(JobKind{JobKind::ApplyMove{at_file_link}}, root_ / "file-link.txt");

  expect_outside_untouched();
  // The move to Top would have brought the file here, directly under the root.
  EXPECT_FALSE(fs::exists(root_ / "victim.txt"));
  // exists follows links, so it would also notice the link itself having been renamed, as its
  // target is still there.
  EXPECT_FALSE(fs::exists(root_ / "renamed.txt"));
  EXPECT_TRUE(fs::is_symlink(root_ / "file-link.txt"));
}

TEST_F(LinksTest, FoldersAreNeverLaidOutThroughALink) {
  ovra_core::log::ScopedCapture capture;
  const std::string sub = svc_.create_folder("Sub", linked_);
  // Two nested levels, so laying them out through the link would create Sub and Sub/Deeper in the
  // outside folder.
  svc_.create_folder("Deeper", sub);
  // Each walk lays every folder out again.
  for (int pass = 0; pass < 3; ++pass) {
    // A link in the way does not fail the reconcile; the call still succeeds.
    ASSERT_TRUE(initial_reconcile(engine()));
  }
  ASSERT_TRUE(refresh_folder(engine(), std::nullopt));
  expect_outside_untouched();
  EXPECT_TRUE(fs::is_symlink(root_ / "Linked"));
  // Three reconciles and a refresh give one message. The file link adds none, since no server item
  // has its name in this test.
  EXPECT_EQ(capture.find(kLinkSaid).size(), 1u);
}

}  // namespace
}  // namespace ovra_sync::engine
