/*
 * Follows load() from the file on disk to the settings a program starts with. Content that cannot
 * be used gives defaults, but the original is kept under a second name and one event is logged, so
 * a later save cannot destroy it. Usable content is brought into the account form: an old file
 * becomes one account, paths are normalized, and the active account's values are copied to the top
 * level. The tests share a scratch home, and log captures are opened before load() so that its
 * events are seen.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/settings/settings.h"
#include "ovra_core/log.h"
#include "test_env.h"

namespace app::settings {
namespace {

namespace log = ovra_core::log;
using testing::ScopedEnv;

class SettingsLoadTest : public testing::ScratchHome {
 protected:
  std::filesystem::path file() const { return app_dir() / "settings.json"; }

  // The folder must exist, because the directory iterator throws otherwise. The order of entries
  // is unspecified, so callers check that there is exactly one before they take the first.
  std::vector<std::filesystem::path> copies() const {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(app_dir())) {
      if (e.path().filename().string().starts_with("settings.json.unreadable-")) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  // Keeps a value from the surrounding environment out of the expected addresses. A test that
  // needs one sets a second ScopedEnv over it.
  ScopedEnv api_{"OVRA_API_URL", nullptr};
};

TEST_F(SettingsLoadTest, NoFileGivesOnePrimaryAccountAndCreatesNothing) {
  log::ScopedCapture capture;
  Settings s = load();
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(std::filesystem::exists(app_dir()));
  const auto sync = root() / "home" / "Zelto Connect";
  ASSERT_EQ(s.accounts.size(), 1u);
  const AccountSettings& a = s.accounts[0];
  EXPECT_EQ(a.id, "primary");
  EXPECT_EQ(a.label, "127.0.0.1");
  EXPECT_EQ(a.api_base_url, "http://127.0.0.1:8787");
  EXPECT_EQ(a.sync_root, sync);
  EXPECT_EQ(a.poll_interval_secs, 60u);
  EXPECT_EQ(a.mappings, std::vector{SyncMapping::default_for(sync)});
  EXPECT_EQ(s.active_account, "primary");
  EXPECT_EQ(s.mappings, a.mappings);
  EXPECT_EQ(s.sync_root, sync);
}

TEST_F(SettingsLoadTest, UnreadableFileGivesDefaultsSilently) {
  // Opening the path as text fails although the name exists. As there is no file content to
  // preserve, neither a copy nor a log event is expected.
  std::filesystem::create_directories(file());  // a folder where the file belongs
  log::ScopedCapture capture;
  Settings s = load();
  EXPECT_EQ(s.active_account, "primary");
  EXPECT_TRUE(capture.events().empty());
  EXPECT_TRUE(copies().empty());
}

TEST_F(SettingsLoadTest, FileWithoutReadPermissionIsKeptAsideByALink) {
  const std::string text = R"({"api_base_url":"http://mine.test","poll_interval_secs":1,)"
                           R"("paused":false})";
  testing::write_file(file(), text);
  // With no read permission the bytes cannot be copied, but a hard link needs just the name and
  // the file behind it. That is how the content can be kept without being read.
  std::filesystem::permissions(file(), std::filesystem::perms::none);
  testing::OrdinaryUserRights rights;
  ASSERT_TRUE(rights.in_effect());
  log::ScopedCapture capture;
  Settings s = load();
  EXPECT_EQ(s.api_base_url, "http://127.0.0.1:8787");
  ASSERT_EQ(copies().size(), 1u);
  const auto copy = copies()[0];
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::kWarn);
  ASSERT_NE(events[0].field("copy"), nullptr);
  EXPECT_EQ(*events[0].field("copy"), log::quoted(copy.string()));

  load();  // a second start reuses the link
  EXPECT_EQ(copies().size(), 1u);
  // Saving puts a new file under settings.json, while the kept name still refers to the old one.
  // Writing into the existing file instead would change the kept content too, because both names
  // share it.
  ASSERT_TRUE(s.save());  // replaces the name, not the kept file
  // A hard link shares its file's mode, which is still none, so read permission is restored before
  // the content can be compared.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read);
  EXPECT_EQ(testing::read_file(copy), text);
}

TEST_F(SettingsLoadTest, EnvironmentApiBaseOnlyWithoutAFile) {
  // The label is taken from the host alone, in lower case: Sync.Example.org:9000/api becomes
  // sync.example.org. Once a file exists its address wins, even though the variable is still set.
  ScopedEnv api("OVRA_API_URL", "https://Sync.Example.org:9000/api");
  Settings s = load();
  EXPECT_EQ(s.api_base_url, "https://Sync.Example.org:9000/api");
  EXPECT_EQ(s.accounts.at(0).label, "sync.example.org");
  testing::write_file(
      file(), R"({"api_base_url":"http://file.test","poll_interval_secs":9,"paused":false})");
  EXPECT_EQ(load().api_base_url, "http://file.test");
}

TEST_F(SettingsLoadTest, BrokenFileGivesDefaultsIsKeptAsideAndLogged) {
  const std::string broken =
      "{\n  \"api_base_url\": \"http://mine.test\",\n  \"poll_interval_secs\": 60,\n"
      "  \"accounts\": [{\"id\": \"a1\", \"label\": \"Work\", \"api_base_url\": \"x\", "
      "\"sync_root\": \"/w\"}]\n}";
  testing::write_file(file(), broken);
  log::ScopedCapture capture;
  Settings s = load();
  EXPECT_EQ(s.api_base_url, "http://127.0.0.1:8787");
  EXPECT_EQ(s.accounts.at(0).id, "primary");
  EXPECT_EQ(testing::read_file(file()), broken) << "the file must stay as it was";

  ASSERT_EQ(copies().size(), 1u);
  const auto copy = copies()[0];
  EXPECT_EQ(testing::read_file(copy), broken);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, log::Level::kError);
  EXPECT_EQ(e.target, "ZeltoConnect::settings");
  EXPECT_EQ(e.message,
            "settings.json could not be parsed (missing field `paused` at line 5 column 1) — "
            "starting with DEFAULTS. The existing file is left untouched; fix it rather than "
            "re-pairing.");
  ASSERT_NE(e.field("path"), nullptr);
  EXPECT_EQ(*e.field("path"), log::quoted(file().string()));
  ASSERT_NE(e.field("copy"), nullptr);
  EXPECT_EQ(*e.field("copy"), log::quoted(copy.string()));

  // A second start reuses the copy; the first save then cannot lose the user's accounts.
  load();
  EXPECT_EQ(copies().size(), 1u);
  // Here s holds the defaults from the first load, so this save does overwrite the user's file.
  // The account a1 then survives in the kept copy alone.
  ASSERT_TRUE(s.save());
  EXPECT_NE(testing::read_file(file()), broken);
  EXPECT_EQ(testing::read_file(copy), broken);
}

TEST_F(SettingsLoadTest, EmptyOrBomOnlyFilesAreDecodingErrors) {
  for (const char* text : {"", " \n\t", "\xef\xbb\xbf"}) {
    testing::write_file(file(), text);
    // A fresh capture in each round makes the count one event per text. The folder is not cleared
    // between rounds, so a copy kept from an earlier round must not silence the next report.
    log::ScopedCapture capture;
    Settings s = load();
    EXPECT_EQ(s.active_account, "primary");
    auto errors = capture.events();
    ASSERT_EQ(errors.size(), 1u) << text;
    EXPECT_NE(errors[0].message.find("EOF while parsing a value"), std::string::npos);
    EXPECT_EQ(testing::read_file(file()), text);
  }
}

// Bytes that are not UTF-8 are kept aside like broken JSON but logged as a warning, where a parse
// failure is logged as an error.
TEST_F(SettingsLoadTest, FileThatIsNotUtf8GivesDefaultsAndIsKeptAside) {
  const std::string text = "{\"api_base_url\":\"\xff\"}";
  testing::write_file(file(), text);
  log::ScopedCapture capture;
  Settings s = load();
  EXPECT_EQ(s.api_base_url, "http://127.0.0.1:8787");
  ASSERT_EQ(copies().size(), 1u);
  EXPECT_EQ(testing::read_file(copies()[0]), text);
  EXPECT_EQ(testing::read_file(file()), text);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].level, log::Level::kWarn);
}

TEST_F(SettingsLoadTest, ByteOrderMarkIsSkipped) {
  testing::write_file(file(),
                      "\xef\xbb\xbf{\"api_base_url\":\"http://bom.test\","
                      "\"poll_interval_secs\":7,\"paused\":false}");
  log::ScopedCapture capture;
  EXPECT_EQ(load().api_base_url, "http://bom.test");
  EXPECT_TRUE(capture.events().empty());
}

// A file without accounts is turned into one account named primary that takes over the top-level
// values, including paused. The path /home/u//Sync/ is normalized to /home/u/Sync before the
// default mapping is built from it, so both agree. An address without a recognizable host serves
// as the label in full.
TEST_F(SettingsLoadTest, OldSingleAccountFileBecomesPrimary) {
  testing::write_file(file(), R"({
    "api_base_url": "not a url",
    "sync_root": "/home/u//Sync/",
    "poll_interval_secs": 30,
    "paused": true,
    "web_domain": "app.test",
    "extra": 1
  })");
  Settings s = load();
  ASSERT_EQ(s.accounts.size(), 1u);
  const AccountSettings& a = s.accounts[0];
  EXPECT_EQ(a.id, "primary");
  EXPECT_EQ(a.label, "not a url");
  EXPECT_EQ(a.api_base_url, "not a url");
  EXPECT_EQ(a.sync_root, "/home/u/Sync");
  EXPECT_EQ(a.poll_interval_secs, 30u);
  EXPECT_TRUE(a.paused);
  EXPECT_EQ(a.web_domain, "app.test");
  ASSERT_EQ(a.mappings.size(), 1u);
  EXPECT_EQ(a.mappings[0].id, "default");
  EXPECT_EQ(a.mappings[0].local_path, "/home/u/Sync");
  EXPECT_EQ(s.active_account, "primary");
  EXPECT_EQ(s.sync_root, "/home/u/Sync");
  EXPECT_EQ(s.mappings, a.mappings);
}

TEST_F(SettingsLoadTest, ActiveAccountThatNamesNobodyFallsBackToTheFirst) {
  const std::string accounts = R"("accounts": [
      {"id": "primary", "label": "One", "api_base_url": "http://one", "sync_root": "/one//",
       "poll_interval_secs": 11, "web_domain": "w1", "paused": false,
       "mappings": [{"id": "m", "local_path": "/one/m/"}]},
      {"id": "a2", "label": "Two", "api_base_url": "http://two", "sync_root": "/two",
       "mappings": []}
    ])";
  // The argument is inserted as raw JSON, so it carries its own quotes and null can be passed too.
  // The top-level values differ from those of both accounts, which shows where each loaded value
  // came from: an interval of 99 is the top level, 11 the first account.
  auto file_with = [&](const std::string& active) {
    return R"({"api_base_url": "http://top", "sync_root": "/top", "poll_interval_secs": 99,
      "paused": true, "mappings": [{"id": "top", "local_path": "/top"}], )" +
           accounts + R"(, "active_account": )" + active + "}";
  };
  // An unknown id, an id in the wrong case and null end the same way, with the first account
  // active and its values at the top level. Ids are compared case-sensitively.
  for (const std::string active : {R"("gone")", R"("Primary")", "null"}) {
    testing::write_file(file(), file_with(active));
    Settings s = load();
    EXPECT_EQ(s.active_account, "primary") << active;
    EXPECT_EQ(s.api_base_url, "http://one");
    EXPECT_EQ(s.sync_root, "/one");
    EXPECT_EQ(s.poll_interval_secs, 11u);
    EXPECT_EQ(s.web_domain, "w1");
    ASSERT_EQ(s.mappings.size(), 1u);
    EXPECT_EQ(s.mappings[0].local_path, "/one/m");
    // The first account has paused set to false, so true can have come from the top level alone.
    EXPECT_TRUE(s.paused) << "the top-level pause flag is not mirrored";
    EXPECT_EQ(s.accounts.size(), 2u);
  }
  // An active account in second place stays active; its empty mapping list empties the top.
  testing::write_file(file(), file_with(R"("a2")"));
  Settings s = load();
  EXPECT_EQ(s.active_account, "a2");
  EXPECT_EQ(s.api_base_url, "http://two");
  // The second account names no interval and gets 60 by default; neither 99 from the top level nor
  // 11 from its neighbour leaks in.
  EXPECT_EQ(s.poll_interval_secs, 60u);
  // An empty list that is present in the file is respected, and no default mapping is added to it.
  EXPECT_TRUE(s.mappings.empty());
  EXPECT_TRUE(s.accounts[1].mappings.empty());
  EXPECT_FALSE(s.web_domain);
  // Paths of the account that is not active are normalized as well.
  EXPECT_EQ(s.accounts[0].sync_root, "/one");
  EXPECT_EQ(s.accounts[0].mappings[0].local_path, "/one/m");
  EXPECT_EQ(testing::read_file(file()), file_with(R"("a2")")) << "loading writes nothing";
}

}  // namespace
}  // namespace app::settings
