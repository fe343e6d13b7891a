/*
 * Checks the plain-text diagnostics report and the ZIP archive that bundles it with the log files.
 * The report tests build settings, tokens and an engine status by hand and compare the text line
 * by line. The archive tests write log files, run write_debug_archive and read the resulting ZIP
 * back, partly from its raw bytes, because dates, flags and file modes matter as well as contents.
 * Tests with paired accounts also make sure that neither account token shows up in the report or
 * in an archive entry.
 */
#include "app/commands/diagnostics.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/base/logging.h"
#include "app/base/paths.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/settings/token_store.h"
#include "command_fixture.h"
#include "ovra_core/timestamp.h"
#include "ovra_state/store.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;

// getline drops the '\n', so a final line break adds no empty element, while blank lines inside
// the text remain as "".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// value() throws on text that doesn't parse, so a mistyped time fails the test instead of giving a
// wrong one.
ovra_core::timestamp::UtcTime at(std::string_view text) {
  return ovra_core::timestamp::parse(text).value();
}

class DiagnosticsTest : public testing::CommandTest {
 protected:
  // The package name is set by one test only and has to be cleared again, because
  // AnUnpairedInstall expects "unpackaged" whatever order the tests run in.
  void TearDown() override {
    engine_.reset();
    commands_.reset();
    windows_cfapi::set_package_full_name_for_testing(std::nullopt);
    CommandTest::TearDown();
  }

  // Three accounts: "work" (active, running, its token where the token store puts it), "home"
  // (paused, its token only in the fallback file), "old" (no token).
  void make_paired() {
    make_app();
    app_->settings.write([&](settings::Settings& s) {
      auto home = account();
      home.id = "home";
      home.label = "Zuhause";
      home.api_base_url = "https://home.example.org/";
      home.sync_root = "/data/Zuhause";
      home.paused = true;
      // Copied after home has been filled in, so "old" has the same server and folder. The
      // expected report therefore repeats those two lines for both accounts.
      auto old = home;
      old.id = "old";
      old.label = "Alt";
      old.paused = false;
      s.accounts.push_back(home);
      s.accounts.push_back(old);
    });
    ASSERT_TRUE(settings::store_token("work", token_));
    auto fallback = settings::token_fallback_path("home");
    ASSERT_TRUE(fallback);
    testing::write_file(*fallback, kHomeToken);

    auto store = ovra_state::store::open(root() / "state.db");
    ASSERT_TRUE(store);
    auto api = ovra_api::ApiClient::create(service_.base_url(), token_);
    ASSERT_TRUE(api);
    // The fixture keeps the engine and the receiving end of its command channel, and takes no
    // commands from it. The status therefore holds what a test writes into it.
    auto [engine, rx] = ovra_sync::engine::new_engine(*api, *store, ovra_sync::EngineSettings{});
    engine_ = engine;
    commands_.emplace(std::move(rx));
    // Only "work" gets a runtime, so it is the one account the report may show as running.
    app_->runtimes.write([&](auto& map) {
      map.emplace("work", AccountRuntime{*api, engine, *store, nullptr});
    });
    // Being in the map and being the active runtime are separate states; the sync section of the
    // report is about the active account.
    main::set_active_runtime(*app_, AccountRuntime{*api, engine, *store, nullptr});
  }

  std::string text() { return build_diagnostics_text(*app_); }

  // Line 4 carries the time of the call; every other line is compared as it is.
  void expect_report(const std::string& report, std::vector<std::string> expected) {
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), '\n');
    EXPECT_EQ(report.find('\r'), std::string::npos);
    auto lines = lines_of(report);
    // Guards lines[3] below, which would be out of range in a shorter report.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(
        std::regex_match(lines[3], std::regex(R"(Zeitpunkt: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << lines[3];
    // Once its format has been checked, the time is replaced by a fixed placeholder so that the
    // rest can be compared as a whole. Expected lists must therefore have "Zeitpunkt: *" as their
    // fourth element.
    lines[3] = "Zeitpunkt: *";
    EXPECT_EQ(lines, expected);
  }

  // Distinct from token_, so a search can tell which of the two has leaked.
  static constexpr const char* kHomeToken = "fallback-token-5b9c1e";
  std::optional<ovra_sync::Engine> engine_;
  std::optional<ovra_core::Receiver<ovra_sync::EngineCommand>> commands_;
};

TEST_F(DiagnosticsTest, AnUnpairedInstall) {
  app_ = AppContext::create(settings::Settings::defaults());
  expect_report(text(), {"Zelto Connect — Diagnose", "Version:   0.3.0", "System:    linux x86_64",
                         "Zeitpunkt: *", "Identity:  unpackaged", "", "Konten (0):", "",
                         "Sync: keine Engine aktiv (kein gekoppeltes Konto?)"});
  auto reply = diagnostics_text(ctx());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->is_string());
  // The text can be had in this context, but copying it needs an application and answers with an
  // error.
  EXPECT_EQ(copy_diagnostics(ctx()).error(), "application not available");
}

TEST_F(DiagnosticsTest, APairedInstallWithItsEngineNeverShowsATokenValue) {
  make_paired();
  windows_cfapi::set_package_full_name_for_testing("Quorvane.ZeltoConnect_0.3.0.0_x64__abc");
  // Shared by all cases, since these lines come from settings, tokens and the runtime map and
  // don't change with the engine status. "Zuhause" and "Alt" are both not running, but only the
  // paused one gets the "(pausiert)" suffix.
  const std::vector<std::string> head = {
      "Zelto Connect — Diagnose",
      "Version:   0.3.0",
      "System:    linux x86_64",
      "Zeitpunkt: *",
      "Identity:  Quorvane.ZeltoConnect_0.3.0.0_x64__abc",
      "",
      "Konten (3):",
      "  - Work [aktiv]",
      "    Server:  " + service_.base_url(),
      "    Ordner:  " + sync_root().string(),
      "    Token:   vorhanden",
      "    Läuft:   true",
      "  - Zuhause [inaktiv]",
      "    Server:  https://home.example.org/",
      "    Ordner:  /data/Zuhause",
      "    Token:   vorhanden",
      "    Läuft:   false (pausiert)",
      "  - Alt [inaktiv]",
      "    Server:  https://home.example.org/",
      "    Ordner:  /data/Zuhause",
      "    Token:   FEHLT",
      "    Läuft:   false",
      "",
      "Sync (aktives Konto):",
  };
  struct Case {
    const char* name;
    std::function<void(ovra_sync::EngineStatus&)> set;
    std::vector<std::string> engine_lines;
  };
  // Order matters: the cases write into the same engine status and nothing resets it in between.
  // "fresh" has to come first, while the status still has its defaults.
  const Case cases[] = {
      {"fresh",
       [](ovra_sync::EngineStatus&) {},
       {"  Zustand:      läuft", "  Angemeldet:   true", "  Offene Jobs:  0", "  Elemente:     0",
        "  Cursor:       0", "  Letzter Sync: nie", "  Letzter Poll: nie",
        "  Letzter Fehler: keiner"}},
      {"busy",
       [](ovra_sync::EngineStatus& s) {
         s.paused = true;
         s.auth_ok = false;
         s.pending_jobs = 12;
         s.items_synced = 3400;
         s.cursor = -7;
         // This time has milliseconds and the next one doesn't; the report prints .123 for the
         // first and no fraction for the second.
         s.last_sync_at = at("2026-05-04T09:30:00.123Z");
         s.last_poll_at = at("2026-05-04T09:31:05Z");
         s.last_error = "unauthorized";
         // A tripped alert adds a ninth line to the section; "fresh" has eight and no line about
         // it.
         s.safety.tripped_alert = "Viele Löschungen angehalten";
       },
       {"  Zustand:      pausiert", "  Angemeldet:   false", "  Offene Jobs:  12",
        "  Elemente:     3400", "  Cursor:       -7",
        "  Letzter Sync: 2026-05-04T09:30:00.123+00:00",
        "  Letzter Poll: 2026-05-04T09:31:05+00:00", "  Letzter Fehler: unauthorized",
        "  Schutz ausgelöst: Viele Löschungen angehalten"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->status->write([&](ovra_sync::EngineStatus& s) { c.set(s); });
    auto expected = head;
    expected.insert(expected.end(), c.engine_lines.begin(), c.engine_lines.end());
    const std::string report = text();
    expect_report(report, expected);
    EXPECT_EQ(report.find(token_), std::string::npos);
    EXPECT_EQ(report.find(kHomeToken), std::string::npos);
  }

  // A token that turns up in a value is cut out.
  app_->settings.write([&](settings::Settings& s) { s.accounts[0].label = "Work " + token_; });
  const std::string report = text();
  EXPECT_EQ(report.find(token_), std::string::npos);
  // Only the token is replaced: "Work " before it and the "[aktiv]" marker after it stay as they
  // are.
  EXPECT_NE(report.find("  - Work [entfernt] [aktiv]\n"), std::string::npos) << report;
}

// ---- The archive ----

// One entry of a ZIP file's central directory, read from its bytes.
struct RawEntry {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t dos_time = 0;
  uint16_t dos_date = 0;
  uint8_t made_by_os = 0;
  // The upper 16 bits hold the Unix file mode when the entry was made on Unix.
  uint32_t external = 0;
  uint16_t extra_length = 0;
  std::string content;
};

// Reads a little-endian value, so the bytes 0x34 0x12 give 0x1234. The cast to uint8_t is needed
// because char may be signed, and a byte such as 0x80 would otherwise spread its sign bit over the
// result.
uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
// The upper half is widened to uint32_t before the shift. As a uint16_t it would be promoted to
// int, where a value from 0x8000 up doesn't fit after shifting by 16.
uint32_t u32(const std::string& b, size_t at) {
  return u16(b, at) | uint32_t{u16(b, at + 2)} << 16;
}

// The central directory as stored, and each entry's content through libzip.
std::vector<RawEntry> read_archive(const fs::path& path) {
  const std::string bytes = testing::read_file(path);
  std::vector<RawEntry> out;
  // The end record is 22 bytes long when no comment follows it, so it starts exactly that far from
  // the end of the file.
  const size_t end = bytes.size() - 22;  // no archive comment
  EXPECT_EQ(u32(bytes, end), 0x06054b50u);
  // Within the end record, offset 16 holds the position of the central directory and offset 10 the
  // number of entries.
  size_t at = u32(bytes, end + 16);
  for (uint16_t n = u16(bytes, end + 10); n > 0; --n) {
    EXPECT_EQ(u32(bytes, at), 0x02014b50u);
    RawEntry e;
    // The "version made by" field is two bytes at offset 4; its high byte, at offset 5, names the
    // host system.
    e.made_by_os = static_cast<uint8_t>(bytes[at + 5]);
    e.flags = u16(bytes, at + 8);
    e.method = u16(bytes, at + 10);
    e.dos_time = u16(bytes, at + 12);
    e.dos_date = u16(bytes, at + 14);
    const uint16_t name_len = u16(bytes, at + 28);
    e.extra_length = u16(bytes, at + 30);
    const uint16_t comment_len = u16(bytes, at + 32);
    e.external = u32(bytes, at + 38);
    e.name = bytes.substr(at + 46, name_len);
    // Each header has 46 fixed bytes followed by the name, the extra field and the comment. With
    // "diagnostics.txt" (15 bytes) and nothing else, the next header starts 61 bytes further on.
    at += 46u + name_len + e.extra_length + comment_len;
    out.push_back(std::move(e));
  }
  int code = 0;
  // ZIP_CHECKCONS asks libzip for stricter consistency checks, so an archive whose headers
  // disagree fails to open here.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  EXPECT_NE(z, nullptr) << code;
  if (z == nullptr) return out;
  for (RawEntry& e : out) {
    zip_stat_t st;
    EXPECT_EQ(zip_stat(z, e.name.c_str(), 0, &st), 0) << e.name;
    zip_file_t* f = zip_fopen(z, e.name.c_str(), 0);
    EXPECT_NE(f, nullptr) << e.name;
    if (f == nullptr) continue;
    // The buffer must have its full size before reading, since zip_fread writes into existing
    // memory and returns the number of bytes it delivered.
    e.content.resize(st.size);
    EXPECT_EQ(zip_fread(f, e.content.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
  }
  zip_close(z);
  return out;
}

class DebugArchiveTest : public DiagnosticsTest {
 protected:
  // Only names the folder. Each test that needs it creates it, and the download folder test
  // depends on it being absent at first.
  fs::path downloads() const { return root() / "home" / "Downloads"; }

  // The reveal callback only records its path, so a test can check whether the archive was
  // revealed and which file was shown.
  std::expected<fs::path, std::string> write(const fs::path& folder) {
    return write_debug_archive(*app_, folder, [&](const fs::path& p) { revealed_.push_back(p); });
  }

  std::vector<fs::path> revealed_;
};

TEST_F(DebugArchiveTest, PacksTheReportAndTheLogFilesWithFixedDatesAndModes) {
  make_paired();
  const fs::path logs = logging::log_dir();
  // Several MiB that do not compress away, streamed from the file.
  std::string big;
  // A fixed seed gives the same text on every run, and the unsigned arithmetic wraps at 32 bits.
  // The first step gives x = 3554416254; its upper 16 bits are 54236, which is 26 * 2086, so the
  // first letter is 'a'.
  uint32_t x = 12345;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) {
    x = x * 1103515245u + 12345u;
    big.push_back(static_cast<char>('a' + (x >> 16) % 26));
  }
  testing::write_file(logs / "zeltoconnect.log.2026-05-03", big);
  testing::write_file(logs / "zeltoconnect.log", "plain\n");
  testing::write_file(logs / "zeltoconnect.log.ü", "umlaut\n");
  // Neither this file, whose name doesn't start like a log, nor the directory created next may be
  // packed. That leaves four entries: the report and three logs.
  testing::write_file(logs / "stray.txt", "not a log\n");
  fs::create_directories(logs / "zeltoconnect.log.d");
  fs::create_directories(downloads());

  auto path = write(downloads());
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(path->parent_path(), downloads());
  EXPECT_TRUE(std::regex_match(path->filename().string(),
                               std::regex(R"(zeltoconnect-debug-\d{8}-\d{6}\.zip)")))
      << *path;
  EXPECT_EQ(revealed_, std::vector<fs::path>{*path});

  auto entries = read_archive(*path);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].name, "diagnostics.txt");
  EXPECT_TRUE(entries[0].content.starts_with("Zelto Connect — Diagnose\n"));
  // The report has to come first, but the logs are compared by name so that the test doesn't
  // depend on their order.
  std::map<std::string, std::string> logs_packed;
  for (size_t i = 1; i < entries.size(); ++i) logs_packed[entries[i].name] = entries[i].content;
  EXPECT_EQ(logs_packed,
            (std::map<std::string, std::string>{{"logs/zeltoconnect.log", "plain\n"},
                                                {"logs/zeltoconnect.log.2026-05-03", big},
                                                {"logs/zeltoconnect.log.ü", "umlaut\n"}}));
  for (const RawEntry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, 8);               // Deflate
    EXPECT_EQ(e.flags & 0x6, 0);          // normal compression (level 6)
    EXPECT_EQ(e.flags & 0x1, 0);          // not encrypted
    // A DOS date packs the years since 1980 from bit 9, the month from bit 5 and the day below, so
    // 1980-01-01 is 0 + 32 + 1 = 33.
    EXPECT_EQ(e.dos_date, (1 << 5) | 1);  // 1980-01-01
    EXPECT_EQ(e.dos_time, 0);             // 00:00:00
    EXPECT_EQ(e.made_by_os, 3);           // Unix
    // Octal 0100644 is a regular file that its owner can write and everyone can read.
    EXPECT_EQ(e.external >> 16, 0100644u);
    EXPECT_EQ(e.extra_length, 0);  // no other timestamps
    const bool ascii = std::ranges::all_of(e.name, [](char c) { return (c & 0x80) == 0; });
    // Bit 11 marks the name as UTF-8. It must be set exactly when the name has a byte outside
    // ASCII, which here is only the log ending in "ü".
    EXPECT_EQ((e.flags & 0x800) != 0, !ascii);
    // No token in any entry.
    EXPECT_EQ(e.content.find(token_), std::string::npos);
    EXPECT_EQ(e.content.find(kHomeToken), std::string::npos);
  }
}

TEST_F(DebugArchiveTest, TokensInALogFileAreMaskedWhereverTheyFall) {
  make_paired();
  // Tokens at the start, across the 64 KiB boundaries the file is read in, mid-file and at the
  // very end; both the keyring's (or fallback file's) token and one only in a fallback file.
  std::string log(200 * 1024, '.');
  // Each boundary position splits a token between two blocks. The 21-character kHomeToken at 128
  // KiB - 3 has 3 bytes in the second block and 18 in the third, so searching each block
  // separately would miss it.
  const std::vector<std::pair<size_t, std::string>> placed = {{0, token_},
                                                              {64 * 1024 - 5, token_},
                                                              {128 * 1024 - 3, kHomeToken},
                                                              {150'000, kHomeToken},
                                                              {log.size() - token_.size(), token_}};
  std::string expected = log;
  for (const auto& [at, secret] : placed) {
    log.replace(at, secret.size(), secret);
    // The mask is as long as the token, so the file keeps its size and the text after a token
    // keeps its position.
    expected.replace(at, secret.size(), std::string(secret.size(), '*'));
  }
  testing::write_file(logging::log_dir() / "zeltoconnect.log.2026-05-04", log);
  fs::create_directories(downloads());

  auto path = write(downloads());
  ASSERT_TRUE(path) << path.error();
  auto entries = read_archive(*path);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].name, "logs/zeltoconnect.log.2026-05-04");
  EXPECT_EQ(entries[1].content.size(), log.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of 200 KiB.
  EXPECT_TRUE(entries[1].content == expected);
  EXPECT_EQ(entries[1].content.find(token_), std::string::npos);
  EXPECT_EQ(entries[1].content.find(kHomeToken), std::string::npos);
}

TEST_F(DebugArchiveTest, WithoutALogFolderOnlyTheReportIsPacked) {
  // Default settings without accounts, and no log file written: a missing log folder must not make
  // the archive fail.
  app_ = AppContext::create(settings::Settings::defaults());
  fs::create_directories(downloads());
  auto path = write(downloads());
  ASSERT_TRUE(path) << path.error();
  auto entries = read_archive(*path);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "diagnostics.txt");
}

TEST_F(DebugArchiveTest, AFolderThatCannotTakeTheArchiveIsAnErrorWithoutReveal) {
  app_ = AppContext::create(settings::Settings::defaults());
  // The missing parent folders are not created, so opening the archive for writing fails.
  auto path = write(root() / "no" / "such" / "folder");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("Archiv konnte nicht erstellt werden: ")) << path.error();
  // Something has to follow the fixed prefix, so the message also carries a reason.
  EXPECT_GT(path.error().size(), std::strlen("Archiv konnte nicht erstellt werden: "));
  EXPECT_TRUE(revealed_.empty());
}

TEST_F(DebugArchiveTest, TheDownloadFolderComesFromTheUserDirsThenHomeThenTheDataFolder) {
  const fs::path config = root() / "config";
  testing::ScopedEnv env("XDG_CONFIG_HOME", config.c_str());
  // The checks build on each other, each adding one folder or setting to the last. Here neither a
  // user-dirs file nor a Downloads folder exists, which leaves the data folder as the last resort.
  EXPECT_EQ(download_dir(), paths::app_data_dir());
  fs::create_directories(downloads());
  EXPECT_EQ(download_dir(), downloads());
  testing::write_file(
      config / "user-dirs.dirs",
      "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Herunterladen\"\n");
  EXPECT_EQ(download_dir(), downloads());  // configured, but not there
  fs::create_directories(root() / "home" / "Herunterladen");
  // $HOME in the file is expanded, and the configured folder now wins over Downloads although both
  // exist.
  EXPECT_EQ(download_dir(), root() / "home" / "Herunterladen");
}

}  // namespace
}  // namespace app::commands
