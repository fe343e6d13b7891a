/*
 * Pins down the settings file from both ends: the exact text that is written, and what decoding
 * accepts, fills in or rejects. One sample object and its expected text serve the writing tests,
 * which save into a scratch home and then look at the bytes, links, permissions and leftovers on
 * disk. The decoding tests work on strings alone and need no file. A final test covers the
 * built-in defaults and the environment variable that can replace the API address.
 */
#include <gtest/gtest.h>

#include "app/settings/settings.h"
#include "test_env.h"

namespace app::settings {
namespace {

using testing::ScopedEnv;

// Top-level values and those of the active account differ here, for example an interval of 30
// against UINT64_MAX. The expected text shows both unchanged, so writing does not copy one level
// over the other.
Settings sample() {
  Settings s;
  s.api_base_url = "https://api.example.com";
  s.sync_root = "/home/u/Zelto Connect";
  s.poll_interval_secs = 30;
  s.mappings.push_back(SyncMapping::default_for(s.sync_root));
  AccountSettings a;
  a.id = "primary";
  // Mixes a two-byte UTF-8 letter, quotes, a backslash, a tab and two control bytes, since each
  // takes its own path through string escaping.
  a.label = "Z\xc3\xbcrich \"1\" \\ \t\x01\x7f";
  a.api_base_url = s.api_base_url;
  a.sync_root = s.sync_root;
  // The largest 64-bit value must come out as 18446744073709551615; going through a double would
  // round it.
  a.poll_interval_secs = UINT64_MAX;
  SyncMapping m;
  m.id = "m1";
  m.folder_id = "01HX";
  m.folder_display_path = "Team/Docs";
  m.local_path = "/home/u/Docs";
  m.include_subfolders = false;
  m.excluded_folder_ids = {"01A", "01B"};
  a.mappings.push_back(m);
  a.web_domain = "app.example.com";
  a.paused = true;
  s.accounts.push_back(a);
  s.active_account = "primary";
  return s;
}

constexpr std::string_view kSampleText = R"({
  "api_base_url": "https://api.example.com",
  "sync_root": "/home/u/Zelto Connect",
  "poll_interval_secs": 30,
  "paused": false,
  "mappings": [
    {
      "id": "default",
      "folder_id": null,
      "folder_display_path": "Alle Dateien",
      "local_path": "/home/u/Zelto Connect",
      "include_subfolders": true,
      "enabled": true,
      "excluded_folder_ids": [],
      "excluded_local_paths": []
    }
  ],
  "web_domain": null,
  "windows_legacy_mirror_dehydrated": false,
  "accounts": [
    {
      "id": "primary",
      "label": "Zürich \"1\" \\ \t\u0001)"
                                         "\x7f"
                                         R"(",
      "api_base_url": "https://api.example.com",
      "sync_root": "/home/u/Zelto Connect",
      "poll_interval_secs": 18446744073709551615,
      "mappings": [
        {
          "id": "m1",
          "folder_id": "01HX",
          "folder_display_path": "Team/Docs",
          "local_path": "/home/u/Docs",
          "include_subfolders": false,
          "enabled": true,
          "excluded_folder_ids": [
            "01A",
            "01B"
          ],
          "excluded_local_paths": []
        }
      ],
      "web_domain": "app.example.com",
      "paused": true
    }
  ],
  "active_account": "primary"
})";

class SettingsFileTest : public testing::ScratchHome {};

TEST_F(SettingsFileTest, WrittenLayoutIsExact) {
  auto text = sample().to_file_text();
  ASSERT_TRUE(text) << text.error().full_message();
  EXPECT_EQ(*text, kSampleText);
}

// Neither the folder nor the file exists at the start, so save() has to create both. Saving the
// decoded object again must give identical bytes, which shows that a load and save cycle does not
// drift.
TEST_F(SettingsFileTest, SaveCreatesTheFolderAndReadsBackEqual) {
  const Settings s = sample();
  ASSERT_TRUE(s.save());
  const auto path = app_dir() / "settings.json";
  EXPECT_EQ(settings_file_path(), path);
  const std::string first = testing::read_file(path);
  EXPECT_EQ(first, kSampleText);
  auto decoded = Settings::decode(first);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, s);
  ASSERT_TRUE(decoded->save());
  EXPECT_EQ(testing::read_file(path), first);
  // Counting the folder's entries after two saves catches a helper file left by either of them.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(app_dir())) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file may stay behind";
}

// Replacing the name settings.json directly would turn the link into a plain file and leave the
// target with its old content. The test therefore checks both that the link survives and that the
// new text arrived at its target.
TEST_F(SettingsFileTest, SaveKeepsALinkedSettingsFileLinked) {
  const auto target = root() / "dotfiles" / "zelto.json";
  testing::write_file(target, "{}");
  std::filesystem::create_directories(app_dir());
  std::filesystem::create_symlink(target, app_dir() / "settings.json");
  ASSERT_TRUE(sample().save());
  EXPECT_TRUE(std::filesystem::is_symlink(app_dir() / "settings.json"));
  EXPECT_EQ(testing::read_file(target), kSampleText);
}

TEST_F(SettingsFileTest, SaveKeepsTheFilesPermissions) {
  const auto path = app_dir() / "settings.json";
  testing::write_file(path, "{}");
  // Owner read and write only, octal 600. If a save put a newly created file in place without
  // carrying the mode over, the settings could become readable to other users.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(sample().save());
  EXPECT_EQ(testing::read_file(path), kSampleText);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SettingsFileTest, PathWithoutUnicodeFormFailsAndLeavesTheFileAlone) {
  testing::write_file(app_dir() / "settings.json", "old");
  // The rounds put the bad bytes in three places: the top-level sync root, a mapping inside an
  // account, and a top-level mapping. The byte 0xff cannot occur in UTF-8, and 0xc3 opens a
  // two-byte sequence that is not finished. The old content must survive each round, so the
  // failure has to come before the file is replaced.
  for (int which = 0; which < 3; ++which) {
    Settings s = sample();
    if (which == 0) s.sync_root = "/home/\xff";
    if (which == 1) s.accounts[0].mappings[0].local_path = "/x/\xc3";
    if (which == 2) s.mappings[0].local_path = "/\xed\xa0\x80";  // a surrogate
    auto r = s.save();
    ASSERT_FALSE(r) << which;
    EXPECT_EQ(r.error().full_message(), "path contains invalid UTF-8 characters");
  }
  EXPECT_EQ(testing::read_file(app_dir() / "settings.json"), "old");
}

TEST_F(SettingsFileTest, SaveIntoAnUnwritableFolderReportsTheSystemError) {
  std::filesystem::create_directories(app_dir());
  // Read and execute let the folder be listed and entered, but without write permission no entry
  // can be created or renamed in it.
  std::filesystem::permissions(
      app_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  testing::OrdinaryUserRights rights;
  // A process with root rights passes over permission bits, and the save would then succeed, so
  // the test stops here unless ordinary rights apply.
  ASSERT_TRUE(rights.in_effect());
  auto r = sample().save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full_message(), "Permission denied");
}

// The compact form has the same keys in the same order as the file layout but no whitespace. It
// shares the failure for paths that are not UTF-8, so callers must check the result before using
// the text.
TEST(SyncMappingJsonTest, CompactForm) {
  EXPECT_EQ(*SyncMapping::to_json({}), "[]");
  SyncMapping m = SyncMapping::default_for("/s");
  m.excluded_local_paths = {"a/b"};
  EXPECT_EQ(*SyncMapping::to_json({m}),
            R"([{"id":"default","folder_id":null,"folder_display_path":"Alle Dateien",)"
            R"("local_path":"/s","include_subfolders":true,"enabled":true,)"
            R"("excluded_folder_ids":[],"excluded_local_paths":["a/b"]}])");
  m.local_path = "/\xff";
  auto bad = SyncMapping::to_json({m});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().full_message(), "path contains invalid UTF-8 characters");
}

// Missing keys are filled per level: paused may be left out of an account and becomes false there,
// while leaving it out of the top level is an error. A mapping without a display path gets none,
// not the name that default_for() would give it.
TEST(SettingsDecodeTest, DefaultsOfMissingKeys) {
  auto s = Settings::decode(R"({"api_base_url":"u","poll_interval_secs":5,"paused":true,
    "accounts":[{"id":"a","label":"l","api_base_url":"u","sync_root":"/r",
                 "mappings":[{"id":"m","local_path":"/p"}]}]})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->sync_root, "");
  EXPECT_TRUE(s->mappings.empty());
  EXPECT_FALSE(s->web_domain);
  EXPECT_FALSE(s->windows_legacy_mirror_dehydrated);
  EXPECT_FALSE(s->active_account);
  const AccountSettings& a = s->accounts.at(0);
  EXPECT_EQ(a.poll_interval_secs, 60u);
  EXPECT_FALSE(a.paused);
  EXPECT_FALSE(a.web_domain);
  const SyncMapping& m = a.mappings.at(0);
  EXPECT_FALSE(m.folder_id);
  EXPECT_FALSE(m.folder_display_path);
  EXPECT_TRUE(m.include_subfolders);
  EXPECT_TRUE(m.enabled);
  EXPECT_TRUE(m.excluded_folder_ids.empty());
  EXPECT_TRUE(m.excluded_local_paths.empty());
}

// The text opens with a byte order mark and mixed whitespace, and the unknown key holds a nested
// object that must be skipped as a whole. An interval of 0 is taken as written and not replaced by
// the default of 60.
TEST(SettingsDecodeTest, AcceptsNullsWhereTextIsOptionalAndSkipsUnknownKeys) {
  auto s = Settings::decode(
      "\xef\xbb\xbf \r\n\t{\"future_option\":{\"x\":[1]},\"api_base_url\":\"u\","
      "\"poll_interval_secs\":0,\"paused\":false,\"web_domain\":null,\"active_account\":null} \n");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_FALSE(s->web_domain);
  EXPECT_EQ(s->poll_interval_secs, 0u);
}

TEST(SettingsDecodeTest, RejectsTheWholeText) {
  // Holds two of the keys without braces or paused, so that each case can close the object in its
  // own way and carry a single error.
  const std::string base = R"("api_base_url":"u","poll_interval_secs":1)";
  // Null is refused for mappings, enabled and sync_root although web_domain accepts it, so null
  // does not mean "use the default". The number 18446744073709551616 is one above the 64-bit
  // maximum and must fail rather than wrap to 0. A repeated key is an error at the top level and
  // inside a mapping, so neither value wins silently.
  struct Case {
    std::string text;
    std::string error;  // expected start of the error text
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"  \n ", "EOF while parsing a value"},
      {"\xef\xbb\xbf", "EOF while parsing a value"},
      {"{" + base + "}", "missing field `paused`"},
      {"{" + base + R"(,"paused":false} {})", "trailing characters"},
      {"{" + base + R"(,"paused":false,"paused":true})", "duplicate field `paused`"},
      {"{" + base + R"(,"paused":1})", "invalid type"},
      {"{" + base + R"(,"paused":false,"mappings":null})", "invalid type"},
      {R"({"api_base_url":"u","poll_interval_secs":-1,"paused":false})", "invalid"},
      {R"({"api_base_url":"u","poll_interval_secs":1.5,"paused":false})", "invalid type"},
      {R"({"api_base_url":"u","poll_interval_secs":"1","paused":false})", "invalid type"},
      {R"({"api_base_url":null,"poll_interval_secs":1,"paused":false})", "invalid type"},
      {R"(["u","/s",1,false])", "invalid type"},
      {"{" + base +
           R"(,"paused":false,"accounts":[{"id":"a","api_base_url":"u","sync_root":"/"}]})",
       "missing field `label`"},
      {"{" + base + R"(,"paused":false,"mappings":[{"id":"m"}]})", "missing field `local_path`"},
      {"{" + base + R"(,"paused":false,"mappings":[{"id":"m","local_path":"/","enabled":null}]})",
       "invalid type"},
      {"{" + base + R"(,"paused":false,"sync_root":null})", "invalid type"},
      {R"({"api_base_url":"u","poll_interval_secs":18446744073709551616,"paused":false})",
       "number out of range"},
      {"{" + base + R"(,"paused":false,"mappings":[{"id":"m","local_path":"/","id":"n"}]})",
       "duplicate field `id`"},
  };
  for (const Case& c : cases) {
    auto s = Settings::decode(c.text);
    ASSERT_FALSE(s) << c.text;
    // Matching the start leaves the rest of the wording open. The case with -1 expects just
    // "invalid", so it does not fix which kind of invalid error is reported.
    EXPECT_TRUE(s.error().to_string().starts_with(c.error))
        << c.text << " -> " << s.error().to_string();
    EXPECT_NE(s.error().to_string().find(" at line "), std::string::npos);
  }
}

TEST_F(SettingsFileTest, DefaultsTakeTheApiBaseFromTheEnvironment) {
  {
    // The blocks end each ScopedEnv before the next begins, so the values do not nest.
    ScopedEnv api("OVRA_API_URL", nullptr);
    Settings s = Settings::defaults();
    EXPECT_EQ(s.api_base_url, "http://127.0.0.1:8787");
    EXPECT_EQ(s.sync_root, root() / "home" / "Zelto Connect");
    EXPECT_EQ(s.poll_interval_secs, 60u);
    EXPECT_FALSE(s.paused);
    ASSERT_EQ(s.mappings.size(), 1u);
    EXPECT_EQ(s.mappings[0], SyncMapping::default_for(s.sync_root));
    EXPECT_EQ(s.mappings[0].id, "default");
    EXPECT_EQ(s.mappings[0].folder_display_path, "Alle Dateien");
    EXPECT_TRUE(s.accounts.empty());
    EXPECT_FALSE(s.active_account);
    // Computing defaults must not touch the disk; the folder is first made by a save.
    EXPECT_FALSE(std::filesystem::exists(app_dir()));
  }
  {
    // The trailing slash stays, as the variable's value is used without being normalized.
    ScopedEnv api("OVRA_API_URL", "https://x.test/");
    EXPECT_EQ(Settings::defaults().api_base_url, "https://x.test/");
  }
  {
    ScopedEnv api("OVRA_API_URL", "");
    EXPECT_EQ(Settings::defaults().api_base_url, "");
  }
  ScopedEnv api("OVRA_API_URL", "http://\xff.test");  // not text: the built-in default
  EXPECT_EQ(Settings::defaults().api_base_url, "http://127.0.0.1:8787");
}

}  // namespace
}  // namespace app::settings
