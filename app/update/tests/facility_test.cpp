#include "update/facility.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "update_test_support.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using testing::KeyPair;
using testing::ReleaseHost;
using testing::TempDir;

// A self-updating tree with version 0.3.0 in force.
fs::path make_tree(const fs::path& root) {
  testing::write_file(root / "versions/0.3.0/bin/zelto-connect", "#!/bin/sh\n");
  fs::create_directory_symlink("versions/0.3.0", root / "current");
  return root / "versions/0.3.0/bin/zelto-connect";
}

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : host_(dir_.path()), keys_(KeyPair::make()) {}

  Config config() const {
    return Config{.endpoint = host_.url("latest.json"),
                  .public_key = keys_.public_key_config(),
                  .current_version = "0.3.0",
                  .ca_file = host_.ca_file(),
                  .program = program_,
                  .relative_program = "bin/zelto-connect"};
  }

  void publish(const std::string& version, const std::string& artefact,
               const std::string& signature) {
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Fehlerbehebungen"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64", {{"url", host_.url("zelto-connect.zip")}, {"signature", signature}}}}}};
    host_.put("latest.json", manifest.dump());
    host_.put("zelto-connect.zip", artefact);
  }

  std::string release_zip(const std::string& marker = "new") {
    return testing::make_zip(dir_.path(), {{"bin/", ""},
                                           {"bin/zelto-connect", "#!/bin/sh\n# " + marker + "\n"},
                                           {"share/applications/x.desktop", "[Desktop Entry]\n"}});
  }

  fs::path root() const { return dir_.path() / "prefix"; }

  TempDir dir_;
  ReleaseHost host_;
  KeyPair keys_;
  fs::path program_ = make_tree(dir_.path() / "prefix");
};

TEST_F(UpdaterTest, RefusesAnUnusableConfiguration) {
  auto c = config();
  c.endpoint = "";
  EXPECT_NE(Updater::create(c).error().find("no update endpoint"), std::string::npos);
  c = config();
  c.endpoint = "http://127.0.0.1/latest.json";
  EXPECT_NE(Updater::create(c).error().find("https"), std::string::npos);
  c = config();
  c.public_key = "AAAA";
  EXPECT_FALSE(Updater::create(c));
}

TEST_F(UpdaterTest, OffersOnlyANewerVersion) {
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater) << updater.error();
  for (const char* same_or_older : {"0.3.0", "0.2.9", "0.3.0-rc.1"}) {
    publish(same_or_older, "x", "s");
    auto r = updater->check();
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->has_value()) << same_or_older;
  }
  publish("0.4.0", "x", "s");
  auto r = updater->check();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->version, "0.4.0");
  EXPECT_EQ((*r)->current_version, "0.3.0");
  EXPECT_EQ((*r)->url, host_.url("zelto-connect.zip"));
}

TEST_F(UpdaterTest, CheckErrorsReachTheCaller) {
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater);
  // Nothing published yet: 404.
  EXPECT_NE(updater->check().error().find("404"), std::string::npos);
  host_.put("latest.json", R"({"version":"0.4.0","platforms":{"windows-x86_64":{}}})");
  EXPECT_NE(updater->check().error().find("no entry for platform linux-x86_64"), std::string::npos);
  host_.put("latest.json", "<html>maintenance</html>");
  EXPECT_NE(updater->check().error().find("not valid JSON"), std::string::npos);
  // A host whose certificate is not trusted.
  auto untrusted = config();
  untrusted.ca_file = "/dev/null";
  EXPECT_FALSE(Updater::create(untrusted)->check());
}

TEST_F(UpdaterTest, InstallsAVerifiedReleaseAndStartsIt) {
  std::string zip = release_zip();
  publish("0.4.0", zip, keys_.sign_config(zip));
  auto updater = Updater::create(config());
  auto offer = updater->check();
  ASSERT_TRUE(offer && offer->has_value());
  uint64_t received = 0;
  int done = 0;
  std::vector<fs::path> started;
  auto r = updater->download_and_install(
      **offer,
      [&](uint64_t chunk, std::optional<uint64_t> total) {
        received += chunk;
        EXPECT_EQ(total, zip.size());
      },
      [&] { ++done; },
      [&](const fs::path& p) -> std::expected<void, std::string> {
        started.push_back(p);
        return {};
      });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(received, zip.size());
  EXPECT_EQ(done, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], root() / "current/bin/zelto-connect");
  EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.4.0"));
  EXPECT_EQ(testing::read_file(root() / "current/bin/zelto-connect"), "#!/bin/sh\n# new\n");
  EXPECT_TRUE(fs::status(root() / "versions/0.4.0/bin/zelto-connect").permissions() ==
              (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
               fs::perms::others_read | fs::perms::others_exec));
  // The old version stays beside it; no download is left behind.
  EXPECT_TRUE(fs::exists(root() / "versions/0.3.0/bin/zelto-connect"));
  EXPECT_FALSE(fs::exists(root() / ".update-download.zip"));
}

TEST_F(UpdaterTest, NothingIsUnpackedUnlessTheSignatureVerifies) {
  std::string zip = release_zip();
  auto other = KeyPair::make();
  std::string corrupted = zip;
  corrupted[corrupted.size() / 2] ^= 0x40;
  struct Case {
    const char* name;
    std::string artefact;
    std::string signature;
    const char* error;
  };
  const Case cases[] = {
      {"bad signature", zip, keys_.sign_config(release_zip("other")), "does not match"},
      {"wrong key id", zip, other.sign_config(zip), "another key"},
      {"corrupted download", corrupted, keys_.sign_config(zip), "does not match"},
  };
  auto updater = Updater::create(config());
  for (const auto& c : cases) {
    publish("0.4.0", c.artefact, c.signature);
    auto offer = updater->check();
    ASSERT_TRUE(offer && offer->has_value()) << c.name;
    bool launched = false;
    auto r = updater->download_and_install(
        **offer, nullptr, nullptr, [&](const fs::path&) -> std::expected<void, std::string> {
          launched = true;
          return {};
        });
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_FALSE(launched);
    EXPECT_FALSE(fs::exists(root() / "versions/0.4.0")) << c.name;
    EXPECT_FALSE(fs::exists(root() / "versions/.0.4.0.partial")) << c.name;
    EXPECT_FALSE(fs::exists(root() / ".update-download.zip")) << c.name;
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.3.0")) << c.name;
  }
}

TEST_F(UpdaterTest, RefusesAPlainHttpArtefact) {
  std::string zip = release_zip();
  auto updater = Updater::create(config());
  Offer offer{
      "0.4.0", "0.3.0", "", "", "http://127.0.0.1:1/zelto-connect.zip", keys_.sign_config(zip)};
  auto r = updater->download_and_install(offer, nullptr, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("non-https"), std::string::npos) << r.error();
}

TEST_F(UpdaterTest, ANewVersionThatCannotStartIsSwitchedBack) {
  std::string zip = release_zip();
  publish("0.4.0", zip, keys_.sign_config(zip));
  auto updater = Updater::create(config());
  auto offer = updater->check();
  auto r = updater->download_and_install(
      **offer, nullptr, nullptr,
      [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected("boom"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("did not start: boom"), std::string::npos) << r.error();
  EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.3.0"));
}

TEST_F(UpdaterTest, ArchivesWithUnsafeEntriesAreRefused) {
  auto tree = find_install_tree(program_, "bin/zelto-connect");
  ASSERT_TRUE(tree) << tree.error();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    uint32_t mode;
    const char* error;
  };
  const Case cases[] = {
      {"parent escape", {{"../evil", "x"}, {"bin/zelto-connect", "x"}}, 0100755, "unsafe entry"},
      {"absolute", {{"/tmp/evil", "x"}, {"bin/zelto-connect", "x"}}, 0100755, "unsafe entry"},
      {"symlink", {{"bin/zelto-connect", "/etc/passwd"}}, 0120777, "not a plain file"},
      {"no program", {{"share/readme", "x"}}, 0100644, "does not contain bin/zelto-connect"},
  };
  for (const auto& c : cases) {
    fs::path zip = dir_.path() / "case.zip";
    testing::write_file(zip, testing::make_zip(dir_.path(), c.entries, c.mode));
    auto r = unpack_version(*tree, "0.4.0", zip, "bin/zelto-connect");
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_FALSE(fs::exists(root() / "versions/0.4.0")) << c.name;
    EXPECT_FALSE(fs::exists(dir_.path() / "evil")) << c.name;
  }
}

TEST(InstallTreeTest, AProgramOutsideATreeCannotReplaceItself) {
  TempDir dir;
  testing::write_file(dir.path() / "usr/bin/zelto-connect", "x");
  auto r = find_install_tree(dir.path() / "usr/bin/zelto-connect", "bin/zelto-connect");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot replace itself"), std::string::npos) << r.error();
}

TEST(InstallTreeTest, AReadOnlyTreeIsRefusedBeforeAnythingIsDownloaded) {
  TempDir dir;
  fs::path mnt = dir.path() / "ro";
  fs::create_directories(mnt);
  bool mounted = false;
  if (::geteuid() == 0) {
    // Root writes through permission bits: a read-only mount is the only read-only folder.
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    mounted = true;
  }
  fs::path program = make_tree(mnt);
  if (mounted) {
    ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  } else {
    fs::permissions(mnt, fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(mnt / "versions", fs::perms::owner_read | fs::perms::owner_exec);
  }
  auto r = find_install_tree(program, "bin/zelto-connect");
  if (mounted) {
    ::umount2(mnt.c_str(), MNT_DETACH);
  } else {
    fs::permissions(mnt, fs::perms::owner_all);
    fs::permissions(mnt / "versions", fs::perms::owner_all);
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("read-only"), std::string::npos) << r.error();
}

TEST(SpawnProgramTest, SucceedsOnlyWhenTheProgramRuns) {
  EXPECT_TRUE(spawn_program("/bin/true"));
  auto r = spawn_program("/nonexistent/zelto-connect");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot start"), std::string::npos);
}

}  // namespace
}  // namespace update
