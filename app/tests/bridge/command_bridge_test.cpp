// Pages in the real shell calling through the command bridge into the permission check and the
// dispatcher: each kind of reply, the declared "settings" window, and a local-origin file served
// with its content type.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/accounts/runtimes.h"
#include "app/bridge/invoke_handler.h"
#include "app/permissions/generated_context.h"
#include "app/settings/settings.h"
#include "gui/gui_app.h"
#include "shell/app.h"
#include "shell/assets.h"

namespace app::testing {
namespace {

namespace fs = std::filesystem;

// Runs each call in turn and hands the outcomes to the test through "test_report".
// (The local origin's policy allows no inline script: the page loads it as a file.)
constexpr char kPage[] =
    R"(<!doctype html><html><body><script src="/test.js"></script></body></html>)";
constexpr char kScript[] = R"((async () => {
  const shell = window.__ovraShell;
  const call = async (cmd, args) => {
    try { return { ok: true, value: await shell.invoke(cmd, args) }; }
    catch (e) { return { ok: false, value: e }; }
  };
  const out = { visibleAtLoad: document.visibilityState };
  out.calls = [
    await call('get_status'),
    await call('dismiss_conflict', { id: '12' }),
    await call('decide_folder', { folder_ulid: '01H', decision: 'sync' }),
    await call('remove_mapping', new Uint8Array([1, 2])),
    await call('plugin:image|from_path', { path: '/etc/passwd' }),
    await call('web_session_heal'),
    await call('bridge_open_external', { url: 'https://example.org' }),
  ];
  const res = await fetch(SCRIPT_PATH);
  out.asset = { type: res.headers.get('content-type'), length: (await res.arrayBuffer()).byteLength };
  await new Promise((r) => { if (innerWidth > 0) r(); else addEventListener('resize', r); });
  out.size = [innerWidth, innerHeight];
  await shell.invoke('test_report', { report: out });
})();
)";

fs::path scratch(const std::string& name) {
  const char* tmp = std::getenv("OVRA_TEST_TMP");
  fs::path dir = fs::path(tmp != nullptr ? tmp : "/tmp") / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(CommandBridgeTest, PageGetsEachKindOfReply) {
  // The embedded files, with the test page in place of the UI's page.
  const shell::AssetTable& embedded = shell::embedded_assets();
  const shell::Asset* script = nullptr;
  for (const auto& a : embedded.assets) {
    if (a.path.ends_with(".js")) script = &a;
  }
  ASSERT_NE(script, nullptr);
  const std::string page = kPage;
  std::string test_js = kScript;
  test_js.replace(test_js.find("SCRIPT_PATH"), 11, "'" + std::string(script->path) + "'");
  std::vector<shell::Asset> assets;
  for (const auto& a : embedded.assets) {
    if (a.path != "/index.html") assets.push_back(a);
  }
  assets.push_back({"/index.html",
                    "text/html; charset=utf-8",
                    shell::AssetEncoding::kIdentity,
                    {reinterpret_cast<const std::uint8_t*>(page.data()), page.size()}});
  assets.push_back({"/test.js",
                    "text/javascript; charset=utf-8",
                    shell::AssetEncoding::kIdentity,
                    {reinterpret_cast<const std::uint8_t*>(test_js.data()), test_js.size()}});
  std::ranges::sort(assets, {}, &shell::Asset::path);
  main::GeneratedContext ctx = main::build_context(shell::AssetTable{assets, embedded.csp});

  shell::AppOptions options;
  options.app_id = ctx.config.identifier;
  options.app_name = ctx.config.product_name;
  options.data_dir = scratch("command-bridge") / "webview";
  options.assets = &ctx.assets;
  options.end_process_on_exit = false;
  auto created = shell::Application::create(options);
  ASSERT_TRUE(created.has_value()) << created.error();
  // Its command jobs hold it; it comes down here after them.
  GuiApp app(std::move(*created));
  app->manage(AppContext::create(settings::Settings::defaults()));

  // The program's hooks, plus one test command through which the page reports.
  main::install_command_hooks(*app);
  std::mutex mutex;
  std::condition_variable reported;
  std::optional<nlohmann::json> report;
  app->on_permission_check(
      [](std::string_view command, std::string_view window, std::string_view url) {
        return command == "test_report" || main::permission_check(command, window, url);
      });
  app->on_command([&](shell::Invocation& call) {
    if (call.call.command == "test_report") {
      std::lock_guard lock(mutex);
      report = nlohmann::json::parse(call.call.args_json).at("report");
      call.resolver.resolve(nullptr);
      reported.notify_all();
      return true;
    }
    return main::invoke_handler(*app, call);
  });

  std::optional<bool> visible_after_create;
  app->on_setup([&](shell::Application& a) -> std::expected<void, std::string> {
    if (auto made = main::create_declared_windows(a, ctx); !made) return made;
    auto window = a.window("settings");
    if (window == nullptr) return std::unexpected(std::string("no settings window"));
    auto visible = window->is_visible();
    if (!visible) return std::unexpected(visible.error());
    visible_after_create = *visible;
    // The tray would show it; here the test does.
    return window->show();
  });

  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    reported.wait_for(lock, std::chrono::seconds(90), [&] { return report.has_value(); });
    app->exit(report ? 0 : 1);
  });
  auto code = app->run();
  waiter.join();
  ASSERT_TRUE(code.has_value()) << code.error();
  ASSERT_TRUE(report.has_value()) << "the page never reported";
  EXPECT_EQ(visible_after_create, false);

  const auto& calls = report->at("calls");
  ASSERT_EQ(calls.size(), 7u) << report->dump();
  // A value.
  EXPECT_TRUE(calls[0].at("ok").get<bool>()) << calls[0];
  EXPECT_TRUE(calls[0].at("value").is_object()) << calls[0];
  // Argument errors, the bytes payload among them.
  using J = nlohmann::json;
  EXPECT_EQ(calls[1], (J{{"ok", false},
                         {"value",
                          "invalid args `id` for command `dismiss_conflict`: invalid type: "
                          "string \"12\", expected i64"}}));
  EXPECT_EQ(calls[2], (J{{"ok", false},
                         {"value",
                          "invalid args `folderUlid` for command `decide_folder`: command "
                          "decide_folder missing required key folderUlid"}}));
  EXPECT_EQ(calls[3], (J{{"ok", false},
                         {"value",
                          "invalid args `id` for command `remove_mapping`: command remove_mapping "
                          "expected a value for key id but the IPC call used a bytes payload"}}));
  // Admitted by the list but not a command of the program.
  EXPECT_EQ(calls[4], (J{{"ok", false}, {"value", "Command plugin:image|from_path not found"}}));
  // Refused by the list.
  EXPECT_EQ(calls[5], (J{{"ok", false}, {"value", "Command web_session_heal not allowed by ACL"}}));
  EXPECT_EQ(calls[6],
            (J{{"ok", false}, {"value", "Command bridge_open_external not allowed by ACL"}}));

  // The script as the table holds it, with a script's content type.
  const auto& asset = report->at("asset");
  EXPECT_TRUE(asset.at("type").get<std::string>().starts_with("text/javascript")) << asset;
  EXPECT_EQ(asset.at("length").get<size_t>(), shell::asset_body(*script).size());
  // Shown at the declared size.
  EXPECT_EQ(report->at("size"), (J{980, 760}));
}

}  // namespace
}  // namespace app::testing
