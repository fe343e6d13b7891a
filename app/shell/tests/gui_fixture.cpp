/*
 * Builds a fresh application around a small static asset table before each test and takes it down
 * afterwards. Every command that reaches the handler is first recorded under the mutex, then
 * offered to the commands a test added, then to the built-in ones, and is declined with false if
 * none knows it. Teardown joins the threads that answer late before it lets go of the application.
 */
#include "gui_fixture.h"

#include <cstdint>
#include <string>

namespace shell::testing {
namespace {

// Takes a char array, not a pointer, because sizeof must see the whole text. The -1 drops the
// closing NUL: kOkJs occupies 24 bytes and is served as 23.
#define PAGE(x) reinterpret_cast<const std::uint8_t*>(x), sizeof(x) - 1

constexpr char kIndex[] =
    "<!doctype html><html><head><link rel=stylesheet href=/assets/app.css></head>"
    "<body><h1>Shell test</h1></body></html>";
constexpr char kCss[] = "body { background: #2a6; color: #fff; font-size: 40px; }";
// The page has no title element, so document.title stays empty unless the inline script runs.
constexpr char kCspPage[] =
    "<!doctype html><html><head><script>document.title = 'inline ran';</script>"
    "<script src=/assets/ok.js></script></head><body>csp</body></html>";
constexpr char kOkJs[] = "window.okLoaded = true;";
constexpr char kOther[] = "<!doctype html><html><body>other</body></html>";

const Asset kAssets[] = {
    {"/assets/app.css", "text/css; charset=utf-8", AssetEncoding::kIdentity, {PAGE(kCss)}},
    {"/assets/ok.js", "text/javascript; charset=utf-8", AssetEncoding::kIdentity, {PAGE(kOkJs)}},
    {"/csp.html", "text/html; charset=utf-8", AssetEncoding::kIdentity, {PAGE(kCspPage)}},
    {"/index.html", "text/html; charset=utf-8", AssetEncoding::kIdentity, {PAGE(kIndex)}},
    {"/other.html", "text/html; charset=utf-8", AssetEncoding::kIdentity, {PAGE(kOther)}},
};
const AssetTable kTable{kAssets, kDefaultCsp};

}  // namespace

void GuiTest::SetUp() {
  AppOptions options;
  options.app_id = "de.example.shelltest";
  options.app_name = "Shell Test";
  // A folder of its own for each test: the web processes of the one before may still be at work
  // in theirs.
  static int tests = 0;
  options.data_dir = scratch_dir("shell-gui-" + std::to_string(++tests));
  options.assets = &kTable;
  options.end_process_on_exit = false;
  auto app = Application::create(options);
  ASSERT_TRUE(app.has_value()) << app.error();
  app_ = *app;
  app_->on_permission_check([](std::string_view command, std::string_view, std::string_view) {
    return command != "forbidden";
  });
  app_->on_new_window_request(
      [this](std::string_view url) { new_window_requests_.emplace_back(url); });
  app_->on_command([this](Invocation& inv) {
    {
      // Held only while recording, so a handler run below may call calls(), which takes the same
      // mutex.
      std::lock_guard lock(mutex_);
      calls_.push_back(inv.call);
    }
    const std::string& name = inv.call.command;
    // Looked up first, so a test can replace a built-in command such as "echo".
    if (auto it = extra_.find(name); it != extra_.end()) {
      it->second(inv);
      return true;
    }
    if (name == "echo") {
      if (inv.call.bytes_payload) {
        inv.resolver.reject("bytes");
      } else {
        inv.resolver.resolve_json(inv.call.args_json);
      }
      return true;
    }
    if (name == "fail") {
      inv.resolver.reject("it failed: <b>\"quoted\"</b>");
      return true;
    }
    if (name == "later") {
      // Answered from another thread, after the handler returned.
      workers_.emplace_back([inv = std::move(inv)] {
        inv.resolver.resolve(nlohmann::json{{"from", "worker"}});
      });
      return true;
    }
    if (name == "silent") return true;  // takes the call and drops it
    // The permission check refuses this name, so this answer would show that a call got past it.
    if (name == "forbidden") {
      inv.resolver.resolve("must not run");
      return true;
    }
    return false;
  });
}

void GuiTest::TearDown() {
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  // The weak pointer shows whether anyone still holds the application: a forgotten shared pointer
  // fails the test here.
  std::weak_ptr<Application> weak = app_;
  app_.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace shell::testing
