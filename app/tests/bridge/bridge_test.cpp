// The web app bridge: its init script's template, and the bridge commands called the way a page
// calls them (by name, with JSON arguments, through the dispatcher), without a desktop shell.
#include "app/bridge/bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "app/base/domains.h"
#include "app/base/worker_pool.h"
#include "app/bridge/invoke_handler.h"
#include "app/cloud_files/windows_cfapi.h"
#include "app/tray/windows_notify.h"
#include "app/windows/bridge_script.h"
#include "app/windows/main_windows.h"
#include "command_fixture.h"

namespace app::bridge {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using Json = nlohmann::ordered_json;

// Three values are enough here: the number of holes must equal the number of values handed in,
// whatever that number is. Two holes or four for three values give an error, never a partly filled
// text.
TEST(BridgeScriptTest, FillsTheSixHolesInOrder) {
  // The empty middle value shows that a hole may be filled with nothing: "x%%y%%z%%" becomes x, A,
  // y, nothing, z, C, which is "xAyzC". In "%%%%%%" the signs pair up from the left into three
  // touching holes, giving "AC".
  const std::array<std::string_view, 3> three = {"A", "", "C"};
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view filled;
  };
  const Case cases[] = {
      {"x%%y%%z%%", true, "xAyzC"}, {"%%%%%%", true, "AC"},  {"x%%y%%", false, ""},
      {"%%%%%%%%", false, ""},      {"no holes", false, ""},
  };
  for (const Case& c : cases) {
    auto r = fill_holes(c.text, three);
    // This has to be an ASSERT: it leaves the test before the result is dereferenced below when
    // filling failed unexpectedly.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.filled);
    }
  }
}

TEST(BridgeScriptTest, TheTemplateHasSixHolesAndTheFilledScriptThisBuildsValues) {
  std::string_view t = script_template();
  std::size_t holes = 0;
  // The search resumes two characters past a match so that holes cannot overlap: "%%%%" counts as
  // two, where a step of one would count three.
  for (auto at = t.find("%%"); at != std::string_view::npos; at = t.find("%%", at + 2)) ++holes;
  EXPECT_EQ(holes, kScriptHoles);

  const std::string s = filled_script();
  EXPECT_EQ(s.find("%%"), std::string::npos);
  EXPECT_NE(s.find("platform: 'linux',"), std::string::npos);
  EXPECT_NE(s.find("version: '0.3.0',"), std::string::npos);
  EXPECT_NE(s.find("isDev: false,"), std::string::npos);
  EXPECT_NE(s.find("root.setAttribute('data-platform', 'linux');"), std::string::npos);
  EXPECT_NE(s.find("native bridge ready (linux)"), std::string::npos);
  // The text runs across the line break to the closing brace, so it also pins share as the last
  // entry of its object.
  EXPECT_NE(s.find("share: function (o) { return window.NativeZeltoDesktop.share(o); },\n  };"),
            std::string::npos);

  const std::vector<std::string> pages = {"ovra://localhost", "https://*.zeltoconnect.de",
                                          "http://127.0.0.1:8787"};
  auto scripts = web_window_init_scripts(pages);
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].source, s);
  EXPECT_EQ(scripts[0].allowlist, pages);  // the bridge's own pages, never every page
  // Without pages there is no script at all, rather than a script with an empty allowlist whose
  // meaning would be up to the web view.
  EXPECT_TRUE(web_window_init_scripts({}).empty());
}

TEST(BridgeDomainTest, OnlyTheServicesDomainsOverHttpsOrAConfiguredServersOriginAreAllowed) {
  settings::Settings s = settings::Settings::defaults();
  // The configured address carries a port and a path. Only scheme, host and port take part in the
  // comparison: "/web/" on port 8443 passes below although the path here is "/api/", while the
  // same host without the port is refused.
  s.api_base_url = "https://files.example.org:8443/api/";
  settings::AccountSettings other;
  other.id = "other";
  other.api_base_url = "https://account.example.net";
  // The second account is never made the active one, yet its server is accepted below: each
  // account's address counts, not just the one at the top level.
  s.accounts.push_back(other);
  const std::string prod(domains::kProduction);
  struct Case {
    std::string domain;
    bool allowed;
  };
  // A suffix match must begin at a dot: "app." before the production domain passes, "evil" glued
  // to it does not. A name that merely appears in a path, fragment, query or user part does not
  // count as the host.
  const Case cases[] = {
      {"", true},
      {prod, true},
      {"app." + prod, true},
      {"https://app." + prod + "//", true},
      {"https://APP." + prod + ":443/", true},
      {"http://APP." + prod + "./", false},  // the service's domains over https only
      {"app." + std::string(domains::kTest), true},
      {std::string(domains::kStaging), true},
      // The configured service: its scheme, host and port.
      {"https://FILES.example.org:8443/web/", true},
      {"files.example.org", false},
      {"https://files.example.org/", false},
      {"http://files.example.org:8443/", false},
      {"https://account.example.net/app", true},
      {"https://user@account.example.net/", false},
      {"evil.example", false},
      {"evil" + prod, false},
      {prod + ".evil.example", false},
      {"evil.example/" + prod, false},
      {"https://evil.example#" + prod, false},
      {"https://" + prod + "@evil.example", false},
      {"sub.localhost", false},
      {"localhost:8080", false},  // local hosts only as a configured server
      {"http://127.0.0.1:9000", false},
      {"http://account.example.net/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      // Parser tricks: the host is what a browser would load.
      {"https://evil.example\\." + prod, false},
      {"https://evil.example\\@" + prod, false},
      {"evil.example?." + prod, false},
      {"https://evil.example%2F." + prod, false},
      {" https://app." + prod + "/", false},  // would not open as an address either
      {"https://app." + prod + ":8443/", false},
  };
  // The empty second argument is the list of explicitly configured servers. The remote servers
  // above pass without it; the next test shows that a loopback one does not.
  for (const Case& c : cases) EXPECT_EQ(domain_allowed(s, {}, c.domain), c.allowed) << c.domain;
}

// Two conditions must both hold for a loopback address: it is the configured service, and its
// origin is in the list given as the second argument.
TEST(BridgeDomainTest, ALoopbackServerOnlyWhenConfiguredExplicitly) {
  settings::Settings s = settings::Settings::defaults();  // the built-in loopback server
  s.api_base_url = "http://127.0.0.1:8787";
  struct Case {
    std::vector<std::string> trusted;
    std::string domain;
    bool allowed;
  };
  const Case cases[] = {
      {{}, "http://127.0.0.1:8787", false},
      {{}, "127.0.0.1:8787", false},
      {{"http://127.0.0.1:8787"}, "http://127.0.0.1:8787/", true},
      {{"http://127.0.0.1:8787"}, "http://127.0.0.1:8788/", false},
      {{"http://127.0.0.1:8787"}, "https://127.0.0.1:8787/", false},
      {{"http://127.0.0.1:8787"}, "http://localhost:8787/", false},
      // Trusted, but not the configured service.
      {{"http://127.0.0.1:8787", "http://127.0.0.1:9000"}, "http://127.0.0.1:9000", false},
  };
  for (const Case& c : cases) {
    // The number of list entries is printed because the same address occurs with different lists,
    // so the address alone would not identify the failing case.
    EXPECT_EQ(domain_allowed(s, c.trusted, c.domain), c.allowed)
        << c.domain << " with " << c.trusted.size() << " trusted";
  }
}

TEST(BridgeImageTest, MimeTypesByExtension) {
  // The extension is what follows the last dot, compared without regard to case, so "a.b.Png" is a
  // PNG. A name that is only a dot and a suffix, such as ".png", has no extension. Whatever is not
  // recognised gets the generic type instead of an error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.png", "image/png"},
      {"a.JPG", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.tiff", "image/tiff"},
      {"a.svg", "image/svg+xml"},
      {"a.b.Png", "image/png"},
      {"noext", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {"a.unknownext", "application/octet-stream"},
  };
  for (auto [name, type] : cases) EXPECT_EQ(image_mime_type(name), type) << name;
}

// Commands run on this fixture's own worker pool against the application that the base fixture
// builds. Tests go through ok() or error(), which state the expected outcome as they call, and
// compare memory with disk through saved().
class BridgeCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    make_app();
    dir_ = root() / "images";
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The dialog and the package name are replaced through free functions, so a replacement would
    // outlast this fixture and reach the next test unless it is cleared here.
    set_image_dialog_for_testing({});
    windows_cfapi::set_package_full_name_for_testing(std::nullopt);
    // The pool stops before the base fixture comes down, so that no command is still running while
    // the state it uses is taken apart.
    pool_.shutdown();
    CommandTest::TearDown();
  }

  // Calls `command` from the web app's window and waits for the answer.
  commands::CommandResult call(const std::string& command, std::string args = "{}") {
    // The window label and the address are the caller's identity as the command sees it. The sixty
    // seconds only turn a hang into a failure.
    return dispatch_and_wait(pool_, command, std::move(args), "main",
                             "https://app.zeltoconnect.de/", std::chrono::seconds(60));
  }
  Json ok(const std::string& command, std::string args = "{}") {
    auto r = call(command, std::move(args));
    EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error());
    return r.value_or(Json("<error>"));
  }
  // On unexpected success this returns an empty string, so callers that compare the text or
  // require it to be non-empty fail as well.
  std::string error(const std::string& command, std::string args = "{}") {
    auto r = call(command, std::move(args));
    EXPECT_FALSE(r.has_value()) << command;
    return r ? std::string() : r.error();
  }

  // Decodes the file afresh on each call, so a test sees what reached the disk and not the copy
  // the application holds in memory.
  settings::Settings saved() {
    auto s = settings::Settings::decode(read_file(settings::settings_file_path()));
    EXPECT_TRUE(s.has_value());
    return s.value_or(settings::Settings{});
  }

  // The replacement dialog stays installed after this returns, until the next one or TearDown,
  // which is why the lambda captures the path by value.
  Json pick(const fs::path& path) {
    set_image_dialog_for_testing(
        [path]() -> std::expected<std::optional<fs::path>, std::string> { return path; });
    return ok("bridge_pick_image", R"({"source":"gallery"})");
  }

  fs::path write(const std::string& name, const std::string& bytes) {
    // Binary mode keeps bytes such as "\r\n" as given. The stream is a temporary, so it is flushed
    // and closed at the end of this statement, before anyone gets the path to read.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }

  fs::path dir_;
  WorkerPool pool_{WorkerPool::Options{.warm_threads = 1, .max_threads = 8}};
};

TEST_F(BridgeCommandsTest, EnvironmentIsConstant) {
  // The JSON type keeps insertion order, so comparing the dumped text pins the order of the keys
  // as well as their values.
  EXPECT_EQ(ok("bridge_get_env").dump(),
            R"({"is_dev":false,"platform":"linux","version":"0.3.0"})");
}

TEST_F(BridgeCommandsTest, SaveGetAndClearTheDomainRewriteTheSettingsFile) {
  // JSON null means that no domain is stored. It is distinct from a stored empty string, which
  // reads back as "" further down.
  EXPECT_EQ(ok("bridge_get_domain"), nullptr);
  // Stored unchanged, at the top level and in the active account, and written to the file.
  EXPECT_EQ(ok("bridge_save_domain", R"({"domain":"https://app.zeltoconnect.de//"})"), nullptr);
  EXPECT_EQ(ok("bridge_get_domain"), "https://app.zeltoconnect.de//");
  EXPECT_EQ(saved().web_domain, "https://app.zeltoconnect.de//");
  EXPECT_EQ(saved().accounts.at(0).web_domain, "https://app.zeltoconnect.de//");
  // Surplus slashes are dropped only when the address to open is built: the stored text ends in
  // "//", the address in a single slash.
  EXPECT_EQ(main::plain_web_app_url(app_->settings.copy()), "https://app.zeltoconnect.de/");
  // Written whole by a rename: nothing but the settings file is left beside it.
  for (const auto& e : fs::directory_iterator(settings::settings_file_path().parent_path())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }

  EXPECT_EQ(ok("bridge_save_domain", R"({"domain":""})"), nullptr);
  EXPECT_EQ(ok("bridge_get_domain"), "");
  // With an empty domain the address falls back to that of the configured service, so saving ""
  // still leaves the window something to open.
  EXPECT_EQ(main::plain_web_app_url(app_->settings.copy()), service_.base_url());

  EXPECT_EQ(ok("bridge_clear_domain"), nullptr);
  // Clearing removes the value rather than emptying it, hence null here, and no value in either
  // place in the file.
  EXPECT_EQ(ok("bridge_get_domain"), nullptr);
  EXPECT_EQ(saved().web_domain, std::nullopt);
  EXPECT_EQ(saved().accounts.at(0).web_domain, std::nullopt);
  // Clearing when nothing is stored still saves.
  fs::remove(settings::settings_file_path());
  EXPECT_EQ(ok("bridge_clear_domain"), nullptr);
  EXPECT_TRUE(fs::exists(settings::settings_file_path()));
}

TEST_F(BridgeCommandsTest, ADomainOffTheTrustedHostsIsRefusedAndChangesNothing) {
  EXPECT_EQ(ok("bridge_save_domain", R"({"domain":"app.zeltoconnect.de"})"), nullptr);
  for (const char* bad : {"evil.example", "https://evil.example/", "file:///etc/passwd"}) {
    // The nested braces build an object with one key, and dump() does the quoting, so any address
    // can be passed without escaping it by hand.
    EXPECT_EQ(error("bridge_save_domain", Json{{"domain", bad}}.dump()), kUntrustedDomain);
  }
  // Three refusals later the earlier value is still there, in memory and in the file: the check
  // comes before anything is changed.
  EXPECT_EQ(ok("bridge_get_domain"), "app.zeltoconnect.de");
  EXPECT_EQ(saved().web_domain, "app.zeltoconnect.de");
  // The configured service's own (local) host is accepted; another local port is not.
  EXPECT_EQ(ok("bridge_save_domain", Json{{"domain", service_.base_url()}}.dump()), nullptr);
  EXPECT_EQ(error("bridge_save_domain", R"({"domain":"localhost:1"})"), kUntrustedDomain);
}

TEST_F(BridgeCommandsTest, AFailedSaveAnswersItsErrorAndKeepsTheNewValueInMemory) {
  // This turns the settings path into a directory with something in it, and a file cannot be
  // renamed over a directory. Unlike removed write permission, that also makes the save fail for
  // root.
  fs::create_directories(settings::settings_file_path() / "blocker");
  EXPECT_FALSE(error("bridge_save_domain", R"({"domain":"zeltoconnect.de"})").empty());
  EXPECT_EQ(ok("bridge_get_domain"), "zeltoconnect.de");
  // The clear cannot be written either, but it too takes effect in memory, so the next read gives
  // null and not the earlier domain.
  EXPECT_FALSE(error("bridge_clear_domain").empty());
  EXPECT_EQ(ok("bridge_get_domain"), nullptr);
}

TEST_F(BridgeCommandsTest, ArgumentErrorsComeFromTheDecoder) {
  struct Case {
    std::string command;
    std::string args;
  };
  // Missing keys and wrong types are both covered. A badge count must be a whole number, and
  // passkey options must be a string holding JSON text, so an object is refused.
  const Case cases[] = {
      {"bridge_save_domain", "{}"},
      {"bridge_save_domain", R"({"domain":3})"},
      {"bridge_set_badge", R"({"count":2.5})"},
      {"bridge_set_badge", R"({"count":"7"})"},
      {"bridge_navigate_to", "{}"},
      {"bridge_show_notification", R"({"title":"t"})"},
      {"bridge_share", R"({"url":5})"},
      {"bridge_pick_image", R"({"source":{}})"},
      {"bridge_open_external", "{}"},
      {"bridge_passkey_create", "{}"},
      {"bridge_passkey_get", R"({"options":{}})"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(error(c.command, c.args).starts_with("invalid args")) << c.command << c.args;
  }
}

TEST_F(BridgeCommandsTest, WithoutAMainWindowBadgeAndNavigationDoNothing) {
  // The last count is the largest signed 64-bit integer; it must still pass the decoder. Zero and
  // negative counts are valid input as well.
  for (const char* count : {"0", "-3", "1", "9223372036854775807"}) {
    EXPECT_EQ(ok("bridge_set_badge", std::string(R"({"count":)") + count + "}"), nullptr);
  }
  EXPECT_EQ(ok("bridge_navigate_to", R"({"url":"https://app.zeltoconnect.de/"})"), nullptr);
}

TEST_F(BridgeCommandsTest, NotificationPermissionReadsGranted) {
  EXPECT_EQ(ok("bridge_notification_permission"), "granted");
  EXPECT_EQ(ok("bridge_request_notification_permission"), "granted");
  // Setting a package name must not change the answer. TearDown removes it again.
  windows_cfapi::set_package_full_name_for_testing("Zelto_1.0_x64__abc");
  EXPECT_EQ(ok("bridge_notification_permission"), "granted");
}

TEST_F(BridgeCommandsTest, ShareWithNothingToShareAnswersNoContent) {
  // Missing, null and blank fields all count as nothing to share. The "\t" sits in a raw string,
  // so it is a JSON escape that the decoder turns into a tab.
  for (const char* args :
       {"{}", R"({"url":null,"text":null,"title":null})", R"({"url":"  \t","text":""})"}) {
    EXPECT_EQ(ok("bridge_share", args).dump(), R"({"success":false,"error":"No content"})") << args;
  }
}

TEST_F(BridgeCommandsTest, ExternalLinksOnlyForHttpAndHttps) {
  struct Case {
    std::string url;
    std::string error;
  };
  // The refusal names the scheme as parsed, not as typed: "FILE:" is reported in lower case, and
  // the blank before "ovra:" is dropped first.
  const Case cases[] = {
      {"mailto:a@b.example", "refusing to open 'mailto' URL"},
      {"javascript:alert(1)", "refusing to open 'javascript' URL"},
      {"FILE:///etc/passwd", "refusing to open 'file' URL"},
      {" ovra://localhost/index.html", "refusing to open 'ovra' URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error("bridge_open_external", Json{{"url", c.url}}.dump()), c.error);
  }
  // A text without a scheme is the URL standard's error, and nothing is opened.
  for (const char* url : {"zeltoconnect.de", "", "//zeltoconnect.de/", "java\tscript:alert(1)"}) {
    EXPECT_EQ(error("bridge_open_external", Json{{"url", url}}.dump()),
              "relative URL without a base")
        << url;
  }
}

// The refusal travels as an ordinary reply with success set to false, so ok() is the right helper
// here. The content of the options makes no difference to it.
TEST_F(BridgeCommandsTest, PasskeysAreUnsupported) {
  for (const char* command : {"bridge_passkey_create", "bridge_passkey_get"}) {
    for (const char* options : {R"({"options":""})", R"({"options":"{\"challenge\":1}"})"}) {
      EXPECT_EQ(
          ok(command, options).dump(),
          R"({"success":false,"error":"unsupported","message":"Passkey bridge is only implemented on macOS"})");
    }
  }
}

TEST_F(BridgeCommandsTest, PickedImagesComeBackAsBase64WithTheirType) {
  // Six bytes encode to eight characters without padding; the two bytes of the next file need one
  // "=". The upper-case extension still gives the PNG type.
  EXPECT_EQ(pick(write("a.PNG", "\x89PNG\r\n")).dump(),
            R"({"success":true,"base64":"iVBORw0K","mimeType":"image/png"})");
  EXPECT_EQ(pick(write("b.jpg", "ab")).dump(),
            R"({"success":true,"base64":"YWI=","mimeType":"image/jpeg"})");
  EXPECT_EQ(pick(write("empty.gif", "")).dump(),
            R"({"success":true,"base64":"","mimeType":"image/gif"})");
  // Not an image type by its name: still read, with the generic type.
  EXPECT_EQ(pick(write("notes", "abc")).dump(),
            R"({"success":true,"base64":"YWJj","mimeType":"application/octet-stream"})");
}

TEST_F(BridgeCommandsTest, TheSizeLimitIsCheckedBeforeReading) {
  auto sized = [&](const std::string& name, int64_t size) {
    fs::path p = dir_ / name;
    std::ofstream(p).close();
    // Growing the file by its size alone writes no data, so files of 25 MB and more are quick to
    // make.
    fs::resize_file(p, static_cast<uintmax_t>(size));
    return p;
  };
  // Read directly: the 33 MiB reply need not go through the dispatcher here.
  Json exact = read_picked_image(sized("exact.png", kImageLimit));
  EXPECT_EQ(exact["success"], true);
  // Base64 turns each started group of three bytes into four characters. The limit of 25 * 1024 *
  // 1024 = 26,214,400 bytes makes 8,738,134 groups, and so 34,952,536 characters.
  EXPECT_EQ(exact["base64"].get<std::string>().size(), 34'952'536u);
  // One byte over the limit is refused even though the message then shows 25 for both numbers. The
  // raw string needs its own delimiter because the text itself contains a parenthesis followed by
  // a quote.
  EXPECT_EQ(pick(sized("over.png", kImageLimit + 1)).dump(),
            R"j({"success":false,"error":"file too large (25 MB, limit 25 MB)"})j");
  // Sizes are divided by 1,048,576 and rounded down: 30,000,000 bytes are 28.6, shown as 28.
  EXPECT_EQ(pick(sized("big.png", 30'000'000)).dump(),
            R"j({"success":false,"error":"file too large (28 MB, limit 25 MB)"})j");
}

TEST_F(BridgeCommandsTest, DialogOutcomesAndUnreadableEntries) {
  // An empty optional means that the user chose nothing, which the page sees as "cancelled". An
  // error from the dialog is a separate outcome, and its own text ("gone") is replaced by a fixed
  // one.
  set_image_dialog_for_testing(
      []() -> std::expected<std::optional<fs::path>, std::string> { return std::nullopt; });
  EXPECT_EQ(ok("bridge_pick_image").dump(), R"({"success":false,"error":"cancelled"})");
  set_image_dialog_for_testing([]() -> std::expected<std::optional<fs::path>, std::string> {
    return std::unexpected(std::string("gone"));
  });
  EXPECT_EQ(ok("bridge_pick_image", R"({"source":null})").dump(),
            R"({"success":false,"error":"dialog closed unexpectedly"})");

  Json missing = pick(dir_ / "missing.png");
  EXPECT_EQ(missing["success"], false);
  EXPECT_EQ(missing["error"], "cannot read file: No such file or directory");
  EXPECT_EQ(pick("relative.png")["error"], "invalid path: not an absolute local path");
  EXPECT_EQ(pick(dir_)["error"], "cannot read file: not a regular file");
  // A FIFO reports size 0 and would block a plain read for ever.
  ASSERT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(pick(dir_ / "pipe.png").dump(),
            R"({"success":false,"error":"cannot read file: not a regular file"})");
  // This device never reaches an end, so it has to be turned away by its file type; its size would
  // not give it away.
  EXPECT_EQ(pick("/dev/zero")["error"], "cannot read file: not a regular file");
}

TEST_F(BridgeCommandsTest, AFileReportingNoSizeIsReadOnlyUpToTheLimit) {
  // Kernel files report size 0 and have content; the read stops at what is there.
  Json status = pick("/proc/self/status");
  EXPECT_EQ(status["success"], true);
  EXPECT_FALSE(status["base64"].get<std::string>().empty());
}

TEST(BridgeImageTest, ReadsStopOneBytePastTheLimitWhateverTheSizeSaid) {
  // A pipe stands for a file whose reported size is wrong: the read must not run to its end.
  constexpr std::size_t kLimit = 10'000;
  // `written` is what the pipe holds, `hint` the size claimed for it, and `read` the number of
  // bytes expected back.
  struct Case {
    std::size_t written;
    std::size_t hint;
    std::size_t read;
  };
  // The extra byte is how a caller tells too much from just enough: 10,001 bytes back means over
  // the limit, 10,000 means exactly at it. The hint never changes the count, whether it is too low
  // (5) or too high (50,000).
  const Case cases[] = {
      {30'000, 0, kLimit + 1},
      {30'000, 5, kLimit + 1},
      {30'000, 50'000, kLimit + 1},
      {kLimit, 0, kLimit},
      {kLimit + 1, kLimit, kLimit + 1},
      {0, 0, 0},
      {7, 100, 7},
  };
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string data(c.written, 'x');
    // Nobody reads yet, so the data must fit in the pipe's buffer or this write would block. The
    // largest case, 30,000 bytes, is below the 65,536 that Linux gives a pipe by default.
    ASSERT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // Closing the write end gives the reader an end of file. With it open, the cases shorter than
    // the limit would wait for more data for ever.
    close(fds[1]);
    auto bytes = read_at_most(fds[0], c.hint, kLimit);
    ASSERT_TRUE(bytes.has_value()) << c.written;
    EXPECT_EQ(bytes->size(), c.read) << c.written << " " << c.hint;
    // What lies beyond stays unread.
    std::string rest(c.written + 1, '\0');
    // For 30,000 bytes written, 19,999 must be left after the 10,001 taken. Where everything was
    // taken, the result is 0, the end of file.
    EXPECT_EQ(read(fds[0], rest.data(), rest.size()), static_cast<ssize_t>(c.written - c.read));
    close(fds[0]);
  }
  // A failed read comes back as the errno value, here that of an invalid descriptor, and not as
  // empty content.
  EXPECT_EQ(read_at_most(-1, 0, kLimit).error(), EBADF);
}

TEST(ToastXmlTest, EscapesTitleAndBodyInTheFixedDocument) {
  const std::string xml = windows_notify::toast_xml("a<b", "c&d");
  EXPECT_EQ(xml,
            "<toast activationType=\"foreground\"><visual><binding template=\"ToastGeneric\">\n"
            "<text>a&lt;b</text><text>c&amp;d</text>\n</binding></visual></toast>");
  const std::string empty = windows_notify::toast_xml("", "");
  // The three numbers are the fixed text before the title, the tags between title and body, and
  // the fixed text after the body. Empty texts therefore keep both elements in place.
  EXPECT_EQ(empty.size(), 83u + 13u + 35u);
  EXPECT_EQ(empty.substr(83, 13), "</text><text>");
}

}  // namespace
}  // namespace app::bridge
