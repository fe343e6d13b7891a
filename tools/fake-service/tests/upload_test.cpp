// Chunked upload sessions: geometry, chunk checks, merge, conflicts and cancel.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fixture.h"

namespace ovra_fake::testing {
namespace {

// Returns the digest as 64 lower-case hex characters, the high half of each byte first, so the
// byte 0xaf becomes "af". Empty input has a digest too, which the empty-file test sends.
std::string sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

class UploadTest : public FakeServiceTest {
 protected:
  // The small chunk size keeps test files to a few chunks: the 11 bytes of "hello world" split
  // into 4, 4 and 3. `upload_all` has the same 4 written into its loop, so the two must change
  // together.
  void SetUp() override {
    FakeServiceTest::SetUp();
    folder = svc.create_folder("Up");
    svc.set_chunk_size(4);
  }

  // Opens a session whose size and digest are worked out from `data`. Entries in `extra` are laid
  // over the defaults and may replace them, except for `chunk_size`, which is set last.
  Answer create(const std::string& name, const std::string& data, Json extra = Json::object()) {
    Json body{{"filename", name}, {"size", data.size()}, {"sha256", sha256(data)}};
    // A new version is addressed by its target item alone, so the folder is left out when `extra`
    // names a target.
    if (!extra.contains("target_item_ulid")) body["folder_ulid"] = folder;
    for (auto& [k, v] : extra.items()) body[k] = v;
    body["chunk_size"] = 8388608;
    return send_json("POST", "/api/v2/files/uploads", body);
  }
  // Without `digest` the header carries the true digest of `bytes`. An empty string is not the
  // same as leaving it out: it is sent as an empty header value.
  Answer chunk(const std::string& id, int index, const std::string& bytes,
               std::optional<std::string> digest = {}) {
    return call("PUT", "/api/v2/files/uploads/" + id + "/chunks/" + std::to_string(index), bytes,
                {{"Content-SHA256", digest.value_or(sha256(bytes))}}, true,
                "application/octet-stream");
  }
  Answer complete(const std::string& id) {
    return call("POST", "/api/v2/files/uploads/" + id + "/complete");
  }
  // Sends every chunk of `data` and completes; returns the completion answer.
  Answer upload_all(const std::string& id, const std::string& data) {
    // For 11 bytes the indexes run 0, 1, 2, and `substr` cuts the last piece to the 3 bytes that
    // remain. Empty data sends nothing. The check is an EXPECT because gtest's ASSERT macros need
    // a function that returns void.
    for (std::size_t i = 0; i * 4 < data.size(); ++i) {
      EXPECT_EQ(chunk(id, static_cast<int>(i), data.substr(i * 4, 4)).status, 200);
    }
    return complete(id);
  }

  std::string folder;
};

// Sends `request` as it stands over a new connection and returns everything answered until the
// server closes it.
std::string raw_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Failures come back as an empty answer, which then fails the caller's check on the status line.
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // A partial send counts as a failure, so no answer is read for half a request. MSG_NOSIGNAL
  // turns a connection closed by the peer into an error return instead of a SIGPIPE that would end
  // the test program.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Zero means the server closed the connection and a negative value means an error; both end
    // the loop with whatever has arrived. The request has to ask for `Connection: close`, or a
    // connection kept open would leave `recv` waiting.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// A request without a body needs no Content-Length; the completion is sent that way.
TEST_F(UploadTest, CompletionWithoutBodyOrContentLengthIsAccepted) {
  // Seven bytes make one full chunk and a last one of three.
  auto c = create("bare.txt", "abcdefg");
  ASSERT_EQ(c.status, 201);
  const std::string id = c.json()["data"]["upload_id"];
  ASSERT_EQ(chunk(id, 0, "abcd").status, 200);
  ASSERT_EQ(chunk(id, 1, "efg").status, 200);

  // Written out by hand so that the request holds exactly these headers and ends at the blank
  // line, with nothing added by an HTTP client.
  const std::string answer =
      raw_exchange(svc.port(), "POST /api/v2/files/uploads/" + id +
                                   "/complete HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                   "Authorization: Bearer " +
                                   token + "\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("status":"completed")"));
}

TEST_F(UploadTest, NewFileArrivesAsAnItem) {
  auto c = create("new.txt", "hello world");
  ASSERT_EQ(c.status, 201);
  auto s = c.json()["data"];
  std::string id = s["upload_id"];
  EXPECT_EQ(s["status"], "pending");
  EXPECT_EQ(s["chunk_size_bytes"], 4);
  EXPECT_EQ(s["total_chunks"], 3);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(s["missing_chunks"], (Json{0, 1, 2}));
  EXPECT_EQ(s["received_chunks"], Json::array());
  EXPECT_EQ(s["item"], nullptr);

  // Chunks may arrive in any order: index 1 covers bytes 4 to 7, "o wo", and leaves 0 and 2
  // missing.
  ASSERT_EQ(chunk(id, 1, "o wo").status, 200);
  auto state = get("/api/v2/files/uploads/" + id).json()["data"];
  EXPECT_EQ(state["missing_chunks"], (Json{0, 2}));
  EXPECT_EQ(state["received_chunks"], (Json{1}));

  // Sends all three chunks, so index 1 goes up a second time and must be accepted again.
  auto done = upload_all(id, "hello world");
  ASSERT_EQ(done.status, 200);
  auto fin = done.json()["data"];
  EXPECT_EQ(fin["status"], "completed");
  EXPECT_EQ(fin["was_conflict"], false);
  EXPECT_EQ(fin["original_item_ulid"], nullptr);
  EXPECT_EQ(fin["version_number"], 1);
  EXPECT_EQ(fin["item"]["name"], "new.txt");
  EXPECT_EQ(fin["item"]["created_by"]["id"], kAccountUser);
  EXPECT_EQ(svc.content(fin["item"]["ulid"]), "hello world");
  // Reading from one step before the current cursor leaves the newest change as the first entry,
  // here the one made by the merge.
  EXPECT_EQ(svc.changes(svc.cursor() - 1).at(0).type, "item_created");
  // Completing again changes nothing.
  EXPECT_EQ(complete(id).json()["data"]["item"]["ulid"], fin["item"]["ulid"]);
}

TEST_F(UploadTest, ChunkSizeIsTheServersChoice) {
  // Lifts the fixed size of 4 from `SetUp`, so that the client's proposal has an effect.
  svc.set_chunk_size(0);
  // A proposal within limits is kept, and 20000000 bytes at 8388608 each round up to 3 chunks.
  // 1000 is raised to 1048576, and 2^40 is lowered to 64 MiB. A size of 0 gives no chunks at all.
  struct Case {
    int64_t proposed;
    int64_t size;
    int64_t chunk;
    int64_t chunks;
  } cases[] = {{8388608, 20000000, 8388608, 3},
               {1000, 5, 1048576, 1},
               {int64_t{1} << 40, 10, int64_t{64} << 20, 1},
               {8388608, 0, 8388608, 0}};
  for (const auto& c : cases) {
    Json body{{"filename", "f" + std::to_string(c.proposed)},
              {"size", c.size},
              {"sha256", std::string(64, 'a')},
              {"folder_ulid", folder},
              {"chunk_size", c.proposed}};
    auto s = send_json("POST", "/api/v2/files/uploads", body).json()["data"];
    EXPECT_EQ(s["chunk_size_bytes"], c.chunk) << c.proposed;
    EXPECT_EQ(s["total_chunks"], c.chunks) << c.proposed;
  }
}

TEST_F(UploadTest, EmptyFileNeedsNoChunks) {
  auto id = create("empty.txt", "").json()["data"]["upload_id"].get<std::string>();
  auto fin = complete(id).json()["data"];
  EXPECT_EQ(fin["status"], "completed");
  EXPECT_EQ(fin["item"]["size_bytes"], 0);
}

TEST_F(UploadTest, CreateRefusals) {
  // The base body is valid, as the first row proves with its 201. Each further row changes one
  // field of a copy, so a refusal can be put down to that field.
  auto ok = Json{{"filename", "a"},
                 {"size", 1},
                 {"sha256", std::string(64, 'a')},
                 {"folder_ulid", folder},
                 {"chunk_size", 4}};
  auto without = [&](const char* key) {
    Json b = ok;
    b.erase(key);
    return b;
  };
  auto with = [&](const char* key, Json v) {
    Json b = ok;
    b[key] = std::move(v);
    return b;
  };
  struct Case {
    Json body;
    int status;
  } cases[] = {{ok, 201},
               {without("filename"), 422},
               {with("filename", "a/b"), 422},
               {without("size"), 422},
               {with("size", -1), 422},
               {with("size", "1"), 422},
               {with("sha256", "abc"), 422},
               {without("chunk_size"), 422},
               {with("chunk_size", 0), 422},
               {without("folder_ulid"), 422},
               {with("folder_ulid", "nope"), 404},
               {with("target_item_ulid", "nope"), 404},
               {with("parent_version_id", "1"), 422},
               {with("size", int64_t{9} << 30), 413}};
  for (const auto& c : cases) {
    EXPECT_EQ(send_json("POST", "/api/v2/files/uploads", c.body).status, c.status) << c.body;
  }
}

TEST_F(UploadTest, ChunksAreChecked) {
  // Ten bytes make chunks of 4, 4 and 2, so the valid indexes are 0 to 2.
  auto id = create("c.txt", "abcdefghij").json()["data"]["upload_id"].get<std::string>();
  auto bad_digest = chunk(id, 0, "abcd", sha256("abce"));
  EXPECT_EQ(bad_digest.status, 422);
  EXPECT_EQ(bad_digest.json()["error"], "sha256_mismatch");
  EXPECT_EQ(chunk(id, 0, "abcd", "").status, 422);
  EXPECT_EQ(chunk(id, 0, "abc").status, 422);  // short of the chunk size
  EXPECT_EQ(chunk(id, 2, "ijk").status, 422);  // the last chunk is exactly the rest
  EXPECT_EQ(chunk(id, 3, "x").status, 422);
  EXPECT_EQ(chunk(id, -1, "abcd").status, 422);
  EXPECT_EQ(chunk("unknown", 0, "abcd").status, 404);
  // Upper-case digests are digests all the same.
  std::string upper = sha256("abcd");
  // `std::toupper` is undefined for negative values, hence the cast through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(chunk(id, 0, "abcd", upper).status, 200);
  // A chunk sent again (a resumed upload) replaces the first copy; it is counted once.
  EXPECT_EQ(chunk(id, 0, "abcd").status, 200);
  EXPECT_EQ(get("/api/v2/files/uploads/" + id).json()["data"]["received_chunks"], (Json{0}));

  // Only chunk 0 is held by now: the refused attempts at index 2 left nothing behind.
  auto incomplete = complete(id);
  EXPECT_EQ(incomplete.status, 422);
  EXPECT_EQ(incomplete.json()["missing_chunks"], (Json{1, 2}));
}

TEST_F(UploadTest, WholeFileDigestMismatchFailsTheMerge) {
  // Built by hand because `create` would derive a matching digest. Each chunk still carries its
  // own correct digest, so the mismatch shows only once the whole file is checked.
  Json body{{"filename", "w.txt"},
            {"size", 4},
            {"sha256", sha256("zzzz")},
            {"folder_ulid", folder},
            {"chunk_size", 4}};
  auto id = send_json("POST", "/api/v2/files/uploads", body).json()["data"]["upload_id"];
  auto fin = upload_all(id, "abcd").json()["data"];
  EXPECT_EQ(fin["status"], "failed");
  EXPECT_EQ(fin["error_code"], "sha256_mismatch");
  EXPECT_FALSE(svc.find("Up/w.txt"));
  EXPECT_EQ(chunk(id, 0, "abcd").status, 409);  // no more chunks
}

TEST_F(UploadTest, NewVersionOnTheCurrentParent) {
  auto item = svc.create_item(folder, "doc.txt", "old");
  // Parent 1 is the version the fresh item has, so the upload follows directly on it and becomes
  // version 2.
  auto id = create("doc.txt", "newer", Json{{"target_item_ulid", item}, {"parent_version_id", 1}})
                .json()["data"]["upload_id"]
                .get<std::string>();
  auto fin = upload_all(id, "newer").json()["data"];
  EXPECT_EQ(fin["status"], "completed");
  EXPECT_EQ(fin["was_conflict"], false);
  EXPECT_EQ(fin["item"]["ulid"], item);
  EXPECT_EQ(fin["version_number"], 2);
  EXPECT_EQ(svc.content(item), "newer");
  EXPECT_EQ(svc.changes(svc.cursor() - 1).at(0).type, "item_updated");
}

TEST_F(UploadTest, StaleParentBecomesAConflictCopy) {
  auto item = svc.create_item(folder, "doc.txt", "old");
  auto id = create("doc.txt", "mine", Json{{"target_item_ulid", item}, {"parent_version_id", 1}})
                .json()["data"]["upload_id"]
                .get<std::string>();
  // This moves the item past version 1 after the session was opened, so the parent is stale only
  // by the time of completion.
  svc.update_content(item, "theirs");  // someone else saves first
  auto fin = upload_all(id, "mine").json()["data"];
  EXPECT_EQ(fin["status"], "completed");
  EXPECT_EQ(fin["was_conflict"], true);
  EXPECT_EQ(fin["original_item_ulid"], item);
  EXPECT_NE(fin["item"]["ulid"], item);
  // The copy keeps its extension: the marker and a run of digits and hyphens go between "doc" and
  // ".txt".
  EXPECT_THAT(fin["item"]["name"].get<std::string>(),
              ::testing::MatchesRegex("doc \\(conflict copy [0-9-]+\\)\\.txt"));
  EXPECT_EQ(fin["item"]["folder_ulid"], folder);
  EXPECT_EQ(svc.content(item), "theirs");
  EXPECT_EQ(svc.content(fin["item"]["ulid"]), "mine");
  EXPECT_EQ(svc.uploads().at(0).original_item_ulid, item);
}

TEST_F(UploadTest, NewFileWhoseNameIsTakenBecomesAConflictCopy) {
  auto existing = svc.create_item(folder, "same.txt", "theirs");
  // No target is named, so the clash is found through the file name alone, and the existing item
  // must keep its content.
  auto id = create("same.txt", "mine").json()["data"]["upload_id"].get<std::string>();
  auto fin = upload_all(id, "mine").json()["data"];
  EXPECT_EQ(fin["was_conflict"], true);
  EXPECT_EQ(fin["original_item_ulid"], existing);
  EXPECT_EQ(svc.content(existing), "theirs");
}

TEST_F(UploadTest, LockedTargetRefusesTheUpload) {
  auto item = svc.create_item(folder, "l.txt", "old");
  svc.lock_item(item, kOtherUser);
  auto refused = create("l.txt", "new", Json{{"target_item_ulid", item}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.json()["error"], "locked");

  svc.unlock_item(item);
  auto id = create("l.txt", "new", Json{{"target_item_ulid", item}})
                .json()["data"]["upload_id"]
                .get<std::string>();
  // The lock is enforced on creation and again on completion, but not on chunks. A completion
  // refused for it leaves the session usable, so the same id succeeds after the unlock.
  svc.lock_item(item, kOtherUser);  // taken while the chunks were on their way
  EXPECT_EQ(chunk(id, 0, "new").status, 200);
  EXPECT_EQ(complete(id).status, 409);
  svc.unlock_item(item);
  EXPECT_EQ(complete(id).json()["data"]["status"], "completed");
}

TEST_F(UploadTest, AsynchronousMergeFinishesAfterPolls) {
  // With 2 polls, the completion answers 202, the first GET still says "processing" and the second
  // says "completed". The DELETE between them is refused and does not count as a poll.
  svc.set_merge_polls(2);
  auto id = create("slow.txt", "abc").json()["data"]["upload_id"].get<std::string>();
  auto first = upload_all(id, "abc");
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.json()["data"]["status"], "processing");
  EXPECT_EQ(first.json()["data"]["item"], nullptr);
  EXPECT_EQ(get("/api/v2/files/uploads/" + id).json()["data"]["status"], "processing");
  EXPECT_EQ(call("DELETE", "/api/v2/files/uploads/" + id).status, 409);
  auto fin = get("/api/v2/files/uploads/" + id).json()["data"];
  EXPECT_EQ(fin["status"], "completed");
  EXPECT_EQ(fin["item"]["name"], "slow.txt");
}

TEST_F(UploadTest, InjectedMergeFailure) {
  // Armed before the session exists; it takes effect at the merge, so creation and chunks still
  // succeed.
  svc.fail_next_merge("quota_exceeded");
  auto id = create("q.txt", "abc").json()["data"]["upload_id"].get<std::string>();
  auto fin = upload_all(id, "abc").json()["data"];
  EXPECT_EQ(fin["status"], "failed");
  EXPECT_EQ(fin["error_code"], "quota_exceeded");
  EXPECT_EQ(fin["item"], nullptr);
}

TEST_F(UploadTest, CancelAndForeignSessions) {
  auto id = create("x.txt", "abc").json()["data"]["upload_id"].get<std::string>();
  // Requests are sent with the fixture's `token`, so swapping it changes the caller. The owner's
  // token is kept to be put back for the real cancel.
  std::string mine = token;
  token = svc.issue_token(kOtherUser);
  // Another user's session gets the same 404 as an unknown id, so the answer does not reveal that
  // it exists.
  EXPECT_EQ(get("/api/v2/files/uploads/" + id).status, 404);  // not theirs
  EXPECT_EQ(call("DELETE", "/api/v2/files/uploads/" + id).status, 404);
  token = mine;
  EXPECT_EQ(call("DELETE", "/api/v2/files/uploads/" + id).status, 204);
  EXPECT_EQ(get("/api/v2/files/uploads/" + id).status, 404);
  EXPECT_TRUE(svc.uploads().empty());

  auto expiring = create("e.txt", "abc").json()["data"]["upload_id"].get<std::string>();
  // Moves the service's clock instead of waiting; a session left untouched for 25 hours must be
  // gone.
  svc.advance_clock(std::chrono::hours(25));
  EXPECT_EQ(get("/api/v2/files/uploads/" + expiring).status, 404);
}

}  // namespace
}  // namespace ovra_fake::testing
