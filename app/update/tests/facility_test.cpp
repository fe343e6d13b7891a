/*
 * Runs the updater end to end against a local HTTPS host, with real keys, archives and an install
 * tree in a temporary folder. Most tests publish a manifest and an artefact, let the updater check
 * and install, and then look at the error text and at what is on disk. Starting the new version is
 * replaced by a callback, so no installed program runs. Further tests call the install functions
 * and spawn_program directly.
 */
#include "update/facility.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>

#include <atomic>
#include <cstdio>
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
  // The smallest tree find_install_tree accepts: a program two levels below its version folder,
  // and a "current" link in the root.
  testing::write_file(root / "versions/0.3.0/bin/zelto-connect", "#!/bin/sh\n");
  fs::create_directory_symlink("versions/0.3.0", root / "current");
  return root / "versions/0.3.0/bin/zelto-connect";
}

// Each test gets its own folder, host, key pair and tree, so nothing carries over from one test to
// the next.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : host_(dir_.path()), keys_(KeyPair::make()) {}

  // A working configuration; tests change one field of it to see that field's effect. The version
  // matches the tree from make_tree.
  Config config() const {
    return Config{.endpoint = host_.url("latest.json"),
                  .public_key = keys_.public_key_config(),
                  .current_version = "0.3.0",
                  .ca_file = host_.ca_file(),
                  .program = program_,
                  .relative_program = "bin/zelto-connect"};
  }

  // Puts both files on the host, replacing earlier ones, so a test can publish several times. The
  // manifest has an entry for linux-x86_64 alone. Signature, size and address are taken as given,
  // which lets a test publish ones that do not fit the artefact.
  void publish(const std::string& version, const std::string& artefact,
               const std::string& signature, std::optional<uint64_t> size = std::nullopt,
               std::optional<std::string> url = std::nullopt) {
    nlohmann::json entry = {{"url", url.value_or(host_.url("zelto-connect.zip"))},
                            {"signature", signature}};
    if (size) entry["size"] = *size;
    nlohmann::json manifest = {{"version", version},
                               {"notes", "Fehlerbehebungen"},
                               {"pub_date", "2026-12-01T00:00:00Z"},
                               {"platforms", {{"linux-x86_64", entry}}}};
    host_.put("latest.json", manifest.dump());
    host_.put("zelto-connect.zip", artefact);
  }

  // Installs what the manifest offers; the error, or "" when it was installed and started.
  std::string install_offer(uint64_t* received = nullptr, bool* launched = nullptr, Config c = {}) {
    // An empty endpoint means that the caller passed no configuration.
    if (c.endpoint.empty()) c = config();
    auto updater = Updater::create(c);
    // The prefix shows which step failed; errors of the installation itself come back without one.
    if (!updater) return "create: " + updater.error();
    auto offer = updater->check();
    if (!offer) return "check: " + offer.error();
    if (!offer->has_value()) return "no offer";
    return install(*updater, **offer, received, launched);
  }

  // Adds up the progress chunks and notes whether the launch callback ran. That callback reports
  // success without starting anything.
  std::string install(const Updater& updater, const Offer& offer, uint64_t* received = nullptr,
                      bool* launched = nullptr) {
    auto r = updater.download_and_install(
        offer,
        [&](uint64_t chunk, std::optional<uint64_t>) {
          if (received) *received += chunk;
        },
        nullptr,
        [&](const fs::path&) -> std::expected<void, std::string> {
          if (launched) *launched = true;
          return {};
        });
    return r ? "" : r.error();
  }

  // Nothing of a refused release is left, and the running version stays in force.
  void expect_untouched(const std::string& what) {
    // Both numbers are checked because the refused cases offer either 0.4.0 or 9.9.9.
    EXPECT_FALSE(fs::exists(root() / "versions/0.4.0")) << what;
    EXPECT_FALSE(fs::exists(root() / "versions/9.9.9")) << what;
    EXPECT_FALSE(fs::exists(root() / ".update-download.zip")) << what;
    // Compares the link's own text, which is relative, not the folder it leads to.
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.3.0")) << what;
  }

  // The marker changes the program's contents, so archives with different markers need different
  // signatures. The "bin/" entry covers explicit folders; "share/applications" has none and must
  // be created on the way.
  std::string release_zip(const std::string& marker = "new") {
    return testing::make_zip(dir_.path(), {{"bin/", ""},
                                           {"bin/zelto-connect", "#!/bin/sh\n# " + marker + "\n"},
                                           {"share/applications/x.desktop", "[Desktop Entry]\n"}});
  }

  fs::path root() const { return dir_.path() / "prefix"; }

  // The order of these members matters: the host is built from the folder's path and program_
  // creates the tree inside it, so dir_ has to come first. It is also destroyed last.
  TempDir dir_;
  ReleaseHost host_;
  KeyPair keys_;
  fs::path program_ = make_tree(dir_.path() / "prefix");
};

// Each case breaks one field of a working configuration, and create must refuse it before any
// request is made.
TEST_F(UpdaterTest, RefusesAnUnusableConfiguration) {
  auto c = config();
  c.endpoint = "";
  EXPECT_NE(Updater::create(c).error().find("no update endpoint"), std::string::npos);
  c = config();
  c.endpoint = "http://127.0.0.1/latest.json";
  EXPECT_NE(Updater::create(c).error().find("https"), std::string::npos);
  c = config();
  // Four base64 characters hold 3 bytes, far short of the 42 of a public key.
  c.public_key = "AAAA";
  EXPECT_FALSE(Updater::create(c));
}

TEST_F(UpdaterTest, OffersOnlyANewerVersion) {
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater) << updater.error();
  // 0.3.0-rc.1 ranks below 0.3.0 although its three numbers are equal.
  for (const char* same_or_older : {"0.3.0", "0.2.9", "0.3.0-rc.1"}) {
    // "x" and "s" are no real artefact and signature: check offers a version without verifying
    // either.
    publish(same_or_older, "x", "s");
    auto r = updater->check();
    // Having nothing newer is a success with an empty value, not an error.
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

// The same updater is asked again after each change on the host, so this also shows that check
// fetches the manifest anew.
TEST_F(UpdaterTest, CheckErrorsReachTheCaller) {
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater);
  // Nothing published yet: 404.
  EXPECT_NE(updater->check().error().find("404"), std::string::npos);
  // Valid JSON with an entry for another platform only, so the failure comes from the platform
  // lookup.
  host_.put("latest.json", R"({"version":"0.4.0","platforms":{"windows-x86_64":{}}})");
  EXPECT_NE(updater->check().error().find("no entry for platform linux-x86_64"), std::string::npos);
  host_.put("latest.json", "<html>maintenance</html>");
  EXPECT_NE(updater->check().error().find("not valid JSON"), std::string::npos);
  // A host whose certificate is not trusted.
  auto untrusted = config();
  // An empty file gives no trust anchors, so the test host's certificate cannot be verified.
  untrusted.ca_file = "/dev/null";
  EXPECT_FALSE(Updater::create(untrusted)->check());
}

// The whole successful path: check, download, verification, unpacking, switch and start.
TEST_F(UpdaterTest, InstallsAVerifiedReleaseAndStartsIt) {
  std::string zip = release_zip();
  publish("0.4.0", zip, keys_.sign_config(zip, "0.4.0"));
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
        // The announced size must be passed along with each piece, not just the first.
        EXPECT_EQ(total, zip.size());
      },
      [&] { ++done; },
      [&](const fs::path& p) -> std::expected<void, std::string> {
        started.push_back(p);
        return {};
      });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(received, zip.size());
  // Completion is reported once, however many pieces the download had.
  EXPECT_EQ(done, 1);
  ASSERT_EQ(started.size(), 1u);
  // The program is started through "current", so its path does not name the version.
  EXPECT_EQ(started[0], root() / "current/bin/zelto-connect");
  EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.4.0"));
  EXPECT_EQ(testing::read_file(root() / "current/bin/zelto-connect"), "#!/bin/sh\n# new\n");
  // Exactly 0755; this expects a umask that leaves the read and execute bits of group and others
  // alone.
  EXPECT_TRUE(fs::status(root() / "versions/0.4.0/bin/zelto-connect").permissions() ==
              (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
               fs::perms::others_read | fs::perms::others_exec));
  // The old version stays beside it; no download is left behind.
  EXPECT_TRUE(fs::exists(root() / "versions/0.3.0/bin/zelto-connect"));
  EXPECT_FALSE(fs::exists(root() / ".update-download.zip"));
}

// Runs three downloads that fail verification and expects the disk to look as it did before.
TEST_F(UpdaterTest, NothingIsUnpackedUnlessTheSignatureVerifies) {
  std::string zip = release_zip();
  auto other = KeyPair::make();
  std::string corrupted = zip;
  // Flips one bit in the middle and keeps the length, so a size check alone would not notice.
  corrupted[corrupted.size() / 2] ^= 0x40;
  struct Case {
    const char* name;
    std::string artefact;
    std::string signature;
    const char* error;
  };
  // In the first case the key is right but another archive was signed. In the second the file is
  // intact but the key ids differ. In the third the signature is right and the bytes are not.
  const Case cases[] = {
      {"bad signature", zip, keys_.sign_config(release_zip("other"), "0.4.0"), "does not match"},
      {"wrong key id", zip, other.sign_config(zip, "0.4.0"), "another key"},
      {"corrupted download", corrupted, keys_.sign_config(zip, "0.4.0"), "does not match"},
  };
  auto updater = Updater::create(config());
  for (const auto& c : cases) {
    publish("0.4.0", c.artefact, c.signature);
    auto offer = updater->check();
    ASSERT_TRUE(offer && offer->has_value()) << c.name;
    bool launched = false;
    // The progress and completion callbacks may be empty.
    auto r = updater->download_and_install(
        **offer, nullptr, nullptr, [&](const fs::path&) -> std::expected<void, std::string> {
          launched = true;
          return {};
        });
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    EXPECT_FALSE(launched);
    EXPECT_FALSE(fs::exists(root() / "versions/0.4.0")) << c.name;
    // The hidden folder must be gone as well, not just the final one.
    EXPECT_FALSE(fs::exists(root() / "versions/.0.4.0.partial")) << c.name;
    EXPECT_FALSE(fs::exists(root() / ".update-download.zip")) << c.name;
    EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.3.0")) << c.name;
  }
}

TEST_F(UpdaterTest, RefusesAPlainHttpArtefact) {
  std::string zip = release_zip();
  auto updater = Updater::create(config());
  // Built by hand, because check refuses such an address when it reads the manifest. This shows
  // that download_and_install has its own check.
  Offer offer{"0.4.0",
              "0.3.0",
              "",
              "",
              "http://127.0.0.1:1/zelto-connect.zip",
              keys_.sign_config(zip, "0.4.0"),
              std::nullopt};
  auto r = updater->download_and_install(offer, nullptr, nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("non-https"), std::string::npos) << r.error();
}

// A good file signature is not enough: its trusted comment must name the offered version and this
// platform.
TEST_F(UpdaterTest, TheSignatureMustNameTheOfferedVersionAndThisTarget) {
  std::string zip = release_zip();
  auto tampered = [&] {
    // A trusted comment changed after signing: its own signature no longer matches.
    std::string file = keys_.sign_file(zip, "version:0.2.0\ttarget:linux-x86_64");
    // "version:0.2.0" is 13 characters long and so is its replacement, so the rest of the file
    // stays in place. The file's own signature still fits the archive; only the one over the
    // comment fails.
    auto at = file.find("version:0.2.0");
    file.replace(at, 13, "version:9.9.9");
    return testing::b64(file.data(), file.size());
  };
  struct Case {
    const char* name;
    const char* manifest_version;
    std::string signature;
    const char* error;
  };
  // The first two sign older builds that the manifest calls 9.9.9. The third has the right version
  // but another target. The fourth has a comment of another form. In the fifth the extra field
  // becomes part of the target, whose tab is refused.
  const Case cases[] = {
      {"an old build under a new number", "9.9.9", keys_.sign_config(zip, "0.2.0"),
       "signed update is version 0.2.0, not the offered 9.9.9"},
      {"the running build under a new number", "9.9.9", keys_.sign_config(zip, "0.3.0"),
       "signed update is version 0.3.0, not the offered 9.9.9"},
      {"another target's build", "0.4.0", keys_.sign_config(zip, "0.4.0", "windows-x86_64"),
       "signed update is for windows-x86_64"},
      {"no version signed", "0.4.0", keys_.sign_config_with_comment(zip, "timestamp:1"),
       "does not name a release version"},
      {"a version with more after it", "0.4.0",
       keys_.sign_config_with_comment(zip, "version:0.4.0\ttarget:linux-x86_64\tfile:x"),
       "does not name a release version"},
      {"a changed trusted comment", "9.9.9", tampered(), "trusted comment does not match"},
  };
  for (const auto& c : cases) {
    // The artefact is the same intact archive each time; only the offered number and the signature
    // change.
    publish(c.manifest_version, zip, c.signature);
    uint64_t received = 0;
    bool launched = false;
    std::string error = install_offer(&received, &launched);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    // Refused before a byte was fetched.
    EXPECT_EQ(received, 0u) << c.name;
    EXPECT_FALSE(launched) << c.name;
    expect_untouched(c.name);
  }

  // An offer for a version that is not newer than the running one, signed as such.
  auto updater = Updater::create(config());
  ASSERT_TRUE(updater);
  // check would not offer these versions, so the offers are built by hand. Each signature
  // truthfully names the offered version, which leaves the comparison with the running version as
  // the reason to refuse.
  for (const char* old_version : {"0.3.0", "0.2.0"}) {
    host_.put("zelto-connect.zip", zip);
    Offer offer{old_version,
                "0.3.0",
                "",
                "",
                host_.url("zelto-connect.zip"),
                keys_.sign_config(zip, old_version),
                std::nullopt};
    std::string error = install(*updater, offer);
    EXPECT_NE(error.find("is not newer than the running version 0.3.0"), std::string::npos)
        << old_version << ": " << error;
    expect_untouched(old_version);
  }
}

// The limit is the smallest of the manifest's size, the configured limit and kMaxDownloadBytes; a
// download beyond it is aborted.
TEST_F(UpdaterTest, TheDownloadStopsAtItsLimit) {
  // Bytes that do not compress make the artefact a few pieces long.
  std::string blob(60'000, '\0');
  // A fixed start value gives the same bytes on each run.
  uint32_t x = 12345;
  for (char& ch : blob) {
    x = x * 1664525u + 1013904223u;
    // Takes the top byte, since the low bits of such a generator repeat after a short period.
    ch = static_cast<char>(x >> 24);
  }
  std::string zip =
      testing::make_zip(dir_.path(), {{"bin/zelto-connect", "#!/bin/sh\n"}, {"share/blob", blob}});
  const std::string signature = keys_.sign_config(zip, "0.4.0");
  struct Case {
    const char* name;
    std::optional<uint64_t> manifest_size;
    uint64_t config_limit;
    uint64_t limit;  // what the download may hold
  };
  // One byte below the archive's size is already too little. In the second case the manifest
  // claims 2^40 bytes, but the configured 4096 holds, and the archive is larger than that because
  // its 60,000 byte blob does not compress. The third asks for one byte more than the fixed
  // maximum and is cut back to it.
  const Case cases[] = {
      {"the manifest lowers the limit", zip.size() - 1, kMaxDownloadBytes, zip.size() - 1},
      {"the manifest cannot raise it", uint64_t{1} << 40, 4096, 4096},
      {"nor can the configuration", std::nullopt, kMaxDownloadBytes + 1, kMaxDownloadBytes},
  };
  for (const auto& c : cases) {
    publish("0.4.0", zip, signature, c.manifest_size);
    Config conf = config();
    conf.download_limit = c.config_limit;
    auto updater = Updater::create(conf);
    ASSERT_TRUE(updater) << c.name;
    // create lowers the limit itself, so the configuration it reports already holds the value in
    // force.
    EXPECT_EQ(updater->config().download_limit, std::min(c.config_limit, kMaxDownloadBytes));
    if (c.config_limit > kMaxDownloadBytes) continue;  // nothing that large is served here
    uint64_t received = 0;
    bool launched = false;
    std::string error = install_offer(&received, &launched, conf);
    EXPECT_NE(error.find("larger than its limit of " + std::to_string(c.limit) + " bytes"),
              std::string::npos)
        << c.name << ": " << error;
    // Progress must not count bytes past the limit, even when the piece that crosses it has
    // arrived.
    EXPECT_LE(received, c.limit) << c.name;
    EXPECT_FALSE(launched) << c.name;
    expect_untouched(c.name);
  }
  // Exactly at the limit the release installs.
  publish("0.4.0", zip, signature, zip.size());
  bool launched = false;
  // An archive of N bytes passes with a limit of N, so the comparison must not be off by one.
  EXPECT_EQ(install_offer(nullptr, &launched), "");
  EXPECT_TRUE(launched);
  EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.4.0"));
}

// The manifest is refused as a whole when its address is not https, so no offer reaches the user.
TEST_F(UpdaterTest, AManifestWithAPlainHttpArtefactIsRefusedWhenRead) {
  std::string zip = release_zip();
  // An upper-case scheme gets no special treatment, and addresses without a scheme are refused
  // instead of being completed from the endpoint.
  for (const char* url : {"http://127.0.0.1:1/zelto-connect.zip", "HTTP://h/a.zip", "ftp://h/a.zip",
                          "//h/a.zip", "zelto-connect.zip"}) {
    publish("0.4.0", zip, keys_.sign_config(zip, "0.4.0"), std::nullopt, url);
    auto updater = Updater::create(config());
    ASSERT_TRUE(updater);
    auto offer = updater->check();
    ASSERT_FALSE(offer) << url << " was offered";
    EXPECT_NE(offer.error().find("not an https address"), std::string::npos)
        << url << ": " << offer.error();
  }
}

// Runs `command` through the shell; its standard output, or none when it failed.
std::optional<std::string> run_tool(const std::string& command) {
  // popen reads standard output only; what the tool writes to standard error is not captured.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // pclose waits for the command and gives its exit status, so output from a failed command is
  // dropped.
  if (::pclose(p) != 0) return std::nullopt;
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

// Uses the command-line tools for the keys and the signature, so a change of format on one side
// alone makes this test fail.
TEST_F(UpdaterTest, TheReleaseToolsMakeWhatTheUpdaterInstalls) {
  const fs::path keys = dir_.path() / "release";
  // The tool gets a path without an ending and prints the public key; the signing tool below reads
  // the secret key from the same path with ".key" added.
  auto public_key = run_tool(std::string(OVRA_KEYGEN_TOOL) + " '" + keys.string() + "'");
  ASSERT_TRUE(public_key);
  const fs::path artefact = dir_.path() / "zelto-connect-0.4.0.zip";
  std::string zip = release_zip();
  testing::write_file(artefact, zip);
  // Ends in a blank so that the version, and optionally the target, can be appended.
  const std::string sign =
      std::string(OVRA_SIGN_TOOL) + " '" + keys.string() + ".key' '" + artefact.string() + "' ";
  EXPECT_FALSE(run_tool(sign + "latest"));  // not a version
  auto signature = run_tool(sign + "0.4.0");
  ASSERT_TRUE(signature);
  std::string file = testing::read_file(artefact.string() + ".minisig");
  // The tool prints the base64 form for the manifest and leaves the plain file beside the
  // artefact; both must hold the same signature.
  EXPECT_EQ(*signature, testing::b64(file.data(), file.size()));
  // No target was passed, so linux-x86_64 is the tool's default.
  EXPECT_NE(file.find("\ntrusted comment: version:0.4.0\ttarget:linux-x86_64\n"), std::string::npos)
      << file;

  Config c = config();
  // The printed key goes into the configuration unchanged, just as a user would paste it.
  c.public_key = *public_key;
  publish("0.4.0", zip, *signature, zip.size());
  bool launched = false;
  EXPECT_EQ(install_offer(nullptr, &launched, c), "");
  EXPECT_TRUE(launched);
  // The same signature under another version number is refused.
  auto signed_for_other = run_tool(sign + "0.5.0 windows-x86_64");
  ASSERT_TRUE(signed_for_other);
  publish("0.5.0", zip, *signed_for_other);
  EXPECT_NE(install_offer(nullptr, nullptr, c).find("signed update is for windows-x86_64"),
            std::string::npos);
}

// The launch callback runs after the switch, so when it fails the link has to be set back to the
// old version.
TEST_F(UpdaterTest, ANewVersionThatCannotStartIsSwitchedBack) {
  std::string zip = release_zip();
  publish("0.4.0", zip, keys_.sign_config(zip, "0.4.0"));
  auto updater = Updater::create(config());
  auto offer = updater->check();
  auto r = updater->download_and_install(
      **offer, nullptr, nullptr,
      [](const fs::path&) -> std::expected<void, std::string> { return std::unexpected("boom"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("did not start: boom"), std::string::npos) << r.error();
  EXPECT_EQ(fs::read_symlink(root() / "current"), fs::path("versions/0.3.0"));
}

// Calls unpack_version directly, so these archives need no signature and its own checks are what
// refuses them.
TEST_F(UpdaterTest, ArchivesWithUnsafeEntriesAreRefused) {
  auto tree = find_install_tree(program_, "bin/zelto-connect");
  ASSERT_TRUE(tree) << tree.error();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    uint32_t mode;
    const char* error;
  };
  // The mode applies to the entries of its case: 0100755 and 0100644 are plain files, 0120777 is a
  // symlink whose contents would be its target. The last archive is well formed and fails after
  // the loop, when the program was not among its entries.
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
    // The last case has already written a file by the time it fails, so it also covers the removal
    // of the hidden folder.
    EXPECT_FALSE(fs::exists(root() / "versions/0.4.0")) << c.name;
    EXPECT_FALSE(fs::exists(dir_.path() / "evil")) << c.name;
  }
}

TEST(InstallTreeTest, AProgramOutsideATreeCannotReplaceItself) {
  TempDir dir;
  testing::write_file(dir.path() / "usr/bin/zelto-connect", "x");
  // Two steps up from usr/bin/zelto-connect is "usr", and the folder above it is not called
  // "versions".
  auto r = find_install_tree(dir.path() / "usr/bin/zelto-connect", "bin/zelto-connect");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot replace itself"), std::string::npos) << r.error();
}

TEST(InstallTreeTest, AReadOnlyTreeIsRefusedBeforeAnythingIsDownloaded) {
  TempDir dir;
  fs::path mnt = dir.path() / "ro";
  fs::create_directories(mnt);
  bool mounted = false;
  // The mount needs root; other users get the same effect from permission bits.
  if (::geteuid() == 0) {
    // Root writes through permission bits: a read-only mount is the only read-only folder.
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    mounted = true;
  }
  // The tree has to exist before the folder becomes read-only.
  fs::path program = make_tree(mnt);
  if (mounted) {
    ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
  } else {
    // The execute bit stays, so the "current" link can still be looked up and the refusal comes
    // from the write test and not from a missing link.
    fs::permissions(mnt, fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(mnt / "versions", fs::perms::owner_read | fs::perms::owner_exec);
  }
  // The result is kept and checked after the clean-up, because a failed assertion leaves the test
  // at once and the folder could then not be removed.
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

// A program that cannot be executed must come back to the caller as an error; the updater relies
// on that to know when to switch back.
TEST(SpawnProgramTest, SucceedsOnlyWhenTheProgramRuns) {
  EXPECT_TRUE(spawn_program("/bin/true"));
  auto r = spawn_program("/nonexistent/zelto-connect");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("cannot start"), std::string::npos);
}

}  // namespace
}  // namespace update
