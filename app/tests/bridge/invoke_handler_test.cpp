// The dispatcher: exact name matching, inline against task commands, and replies reaching the
// call's resolver exactly once.

#include "app/bridge/invoke_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "app/permissions/acl.h"
#include "app/settings/token_store.h"
#include "test_env.h"

namespace app::main {
namespace {

using commands::CommandContext;
using commands::CommandResult;
using commands::Mode;

// A call whose answer (ok, payload text) lands in a future.
struct Answer {
  // Tells the two kinds of payload apart: a success carries JSON text, so a string arrives with
  // its quotes, while an error carries the bare message.
  bool ok = false;
  std::string payload;
  bool operator==(const Answer&) const = default;
};
// The test framework uses this to print both sides of a failed comparison as readable text.
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "ok " : "error ") << a.payload;
}

// Serves a single call, because a promise can be fulfilled only once. The resolver keeps a pointer
// to the probe, so the probe must stay alive until the answer has arrived.
struct Probe {
  std::promise<Answer> promise;
  // Initialised from the member above it, so the order of these two declarations matters.
  std::future<Answer> future = promise.get_future();
  std::atomic<int> answers{0};

  shell::Invocation call(std::string command, std::string args = "{}",
                         std::string window = "settings") {
    shell::Call c;
    // Copied and not moved, because the name is needed again for the resolver below.
    c.command = command;
    c.args_json = std::move(args);
    c.window_label = std::move(window);
    c.url = "ovra://localhost/index.html";
    return {std::move(c), shell::Resolver(command, [this](bool ok, std::string payload) {
              // Counted before the promise is set: a second answer would make set_value throw, but
              // the count would already show it. A test that has the answer also sees the count.
              ++answers;
              promise.set_value({ok, std::move(payload)});
            })};
  }
  Answer get() {
    // A guard against a hang, not a measurement.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // This empties the future, so a test calls get() once per probe.
    return future.get();
  }
};

// Atomic because a task writes it on a pool thread while the test reads it on its own.
std::atomic<std::thread::id> g_ran_on;
// Points at a latch on a test's stack. It must be set before `slow` or either release command is
// dispatched, and stay valid until they have finished.
std::latch* g_release = nullptr;

CommandResult where(const CommandContext& ctx) {
  g_ran_on = std::this_thread::get_id();
  return nlohmann::ordered_json{{"window", ctx.window_label}, {"url", ctx.url}};
}
// The text arrives through the argument decoder, so this one command serves both for a command's
// own error and for the decoder's errors when the key is missing.
CommandResult fails(const CommandContext&, std::string text) { return std::unexpected(text); }
CommandResult slow(const CommandContext&) {
  g_release->wait();
  return nullptr;
}
// Only counts down and does not wait, so it can run inline without blocking the calling thread.
CommandResult release(const CommandContext&) {
  g_release->count_down();
  return "released";
}

// The same function stands under two names with different modes, so any difference between the two
// comes from the mode alone. The trailing "text" is the JSON key for the function's parameter.
constexpr commands::Entry kTestTable[] = {
    commands::command<&where>("where_inline", Mode::kInline),
    commands::command<&where>("where_task", Mode::kTask),
    commands::command<&fails>("fails", Mode::kTask, "text"),
    commands::command<&slow>("slow", Mode::kTask),
    commands::command<&release>("release", Mode::kTask),
    commands::command<&release>("release_inline", Mode::kInline),
};

class DispatchTest : public ::testing::Test {
 protected:
  // Up to eight threads are allowed because a blocked task must not occupy the only one: `slow`
  // needs a second thread to run the task that releases it.
  WorkerPool pool_{WorkerPool::Options{.warm_threads = 1, .max_threads = 8}};
  Dispatcher dispatcher_{nullptr, nullptr, &pool_, kTestTable};
};

TEST_F(DispatchTest, InlineRunsBeforeReturningOnTheCallingThread) {
  Probe p;
  auto call = p.call("where_inline", "{}", "main");
  ASSERT_TRUE(dispatch(dispatcher_, call));
  // Checked before get(), which would wait and so hide an answer that came late.
  EXPECT_EQ(p.answers, 1);  // already answered
  EXPECT_EQ(g_ran_on.load(), std::this_thread::get_id());
  EXPECT_EQ(p.get(), (Answer{true, R"({"window":"main","url":"ovra://localhost/index.html"})"}));
}

TEST_F(DispatchTest, TaskRunsOnThePoolAndAnswersOnce) {
  Probe p;
  auto call = p.call("where_task");
  ASSERT_TRUE(dispatch(dispatcher_, call));
  EXPECT_TRUE(p.get().ok);
  EXPECT_NE(g_ran_on.load(), std::this_thread::get_id());
  // Shutting the pool down first gives a wrongly repeated answer its chance to show up in the
  // count.
  pool_.shutdown();
  EXPECT_EQ(p.answers, 1);

  // Errors: the command's text, and the argument decoder's.
  Probe e1, e2;
  // The fixture's pool has been shut down above, so the error cases need one of their own.
  WorkerPool other;
  Dispatcher d{nullptr, nullptr, &other, kTestTable};
  // The bytes-payload flag reaches the decoder.
  Probe e3;
  auto c3 = e3.call("fails", "");
  // The arguments are an empty text here, yet the message speaks of a bytes payload and not of
  // malformed JSON: the flag decides.
  c3.call.bytes_payload = true;
  ASSERT_TRUE(dispatch(d, c3));
  EXPECT_EQ(e3.get(), (Answer{false,
                              "invalid args `text` for command `fails`: command fails expected a "
                              "value for key text but the IPC call used a bytes payload"}));
  auto c1 = e1.call("fails", R"({"text":"Kein aktives Konto"})");
  auto c2 = e2.call("fails", "{}");
  ASSERT_TRUE(dispatch(d, c1));
  ASSERT_TRUE(dispatch(d, c2));
  EXPECT_EQ(e1.get(), (Answer{false, "Kein aktives Konto"}));
  EXPECT_EQ(e2.get(), (Answer{false,
                              "invalid args `text` for command `fails`: command fails missing "
                              "required key text"}));
}

TEST_F(DispatchTest, UnknownNamesAreLeftUntouched) {
  Dispatcher real{nullptr, nullptr, &pool_, commands::command_table()};
  // Names are matched whole, with no folding of case, trimming or prefix matching: "get_statu"
  // fails as surely as "get_status " with its blank.
  for (const char* name : {"GET_STATUS", "Get_status", "get_status ", " get_status", "get_statu",
                           "get", "", "plugin:window|show"}) {
    SCOPED_TRACE(name);
    Probe p;
    auto call = p.call(name);
    EXPECT_FALSE(dispatch(real, call));
    // The caller still owns the call and answers it with its not-found text.
    EXPECT_EQ(call.call.command, name);
    EXPECT_FALSE(call.resolver.answered());
    EXPECT_EQ(p.answers, 0);
  }
  Probe p;
  auto call = p.call("get_status");
  EXPECT_TRUE(dispatch(real, call));
  // The answer itself is not checked. Waiting for it keeps the probe alive until the resolver that
  // points to it has fired.
  p.get();
}

// Of the plugin commands the permission list names, only those the program's pages call exist;
// the rest (local files, tray, menus, devtools) are unknown even where the list admits them.
TEST_F(DispatchTest, OnlyPluginCommandsInUseExist) {
  Dispatcher real{nullptr, nullptr, &pool_, commands::command_table()};
  int plugin_names = 0;
  for (const auto& [name, entries] : acl::command_permission_list().allowed) {
    // The folder picker is left out because it does exist; it is tried separately below.
    if (!name.starts_with("plugin:") || name == "plugin:dialog|open") continue;
    ++plugin_names;
    Probe p;
    auto call = p.call(name, "{}", "main");
    EXPECT_FALSE(dispatch(real, call)) << name;
    EXPECT_FALSE(call.resolver.answered());
  }
  // Keeps the loop from passing on an empty list. The number has to follow whenever plugin names
  // are added to the permission list or taken from it.
  EXPECT_EQ(plugin_names, 116);
  for (const char* name : {"plugin:image|from_path", "plugin:webview|internal_toggle_devtools",
                           "plugin:tray|set_icon", "plugin:menu|popup", "plugin:fs|read_file"}) {
    Probe p;
    auto call = p.call(name, "{}", "main");
    EXPECT_FALSE(dispatch(real, call)) << name;
  }

  // The folder picker exists; it needs the application for its dialog.
  Probe ok, bad;
  auto c1 = ok.call("plugin:dialog|open", R"({"options":{"directory":true,"multiple":false}})");
  auto c2 = bad.call("plugin:dialog|open", R"({"options":{"directory":"yes"}})");
  ASSERT_TRUE(dispatch(real, c1));
  ASSERT_TRUE(dispatch(real, c2));
  // Arguments are decoded before the application is asked for: valid options get as far as the
  // missing application, while "yes" for a boolean fails earlier.
  EXPECT_EQ(ok.get(), (Answer{false, "no application"}));
  EXPECT_EQ(bad.get(), (Answer{false,
                               "invalid args `options` for command `plugin:dialog|open`: invalid "
                               "type: string \"yes\", expected a boolean"}));
}

// A task that blocks holds up neither a later task nor a later inline command: the later ones
// release the first.
TEST_F(DispatchTest, SlowTaskDelaysNothingSentAfterIt) {
  // Two counts, one for each release command: the inline one takes the latch to 1, the task to 0,
  // and only then does `slow` return.
  std::latch latch(2);
  g_release = &latch;
  Probe slow_probe, task_probe, inline_probe;
  auto s = slow_probe.call("slow");
  auto t = task_probe.call("release");
  auto i = inline_probe.call("release_inline");
  ASSERT_TRUE(dispatch(dispatcher_, s));
  ASSERT_TRUE(dispatch(dispatcher_, i));
  // The inline command has finished while `slow` is still held, since the latch stands at 1 until
  // the task is sent.
  EXPECT_EQ(inline_probe.answers, 1);
  ASSERT_TRUE(dispatch(dispatcher_, t));
  EXPECT_EQ(task_probe.get(), (Answer{true, R"("released")"}));
  EXPECT_EQ(slow_probe.get(), (Answer{true, "null"}));
  // The pool stops before the latch leaves scope, so no worker can still be inside it. After that
  // the global pointer can be reset.
  pool_.shutdown();
  g_release = nullptr;
}

TEST(CommandTable, FiftyNamesSixInline) {
  auto table = commands::command_table();
  EXPECT_EQ(table.size(), 50u);
  std::set<std::string_view> names, inline_names;
  for (const auto& e : table) {
    names.insert(e.name);
    if (e.mode == Mode::kInline) inline_names.insert(e.name);
  }
  // A set drops duplicates, so fifty names from fifty rows means that no name is entered twice.
  EXPECT_EQ(names.size(), 50u);
  EXPECT_EQ(inline_names, (std::set<std::string_view>{"bridge_get_env", "bridge_save_domain",
                                                      "bridge_get_domain", "bridge_clear_domain",
                                                      "bridge_set_badge", "bridge_navigate_to"}));
  // Exactly the application commands of the permission list: every bare name there is here.
  std::set<std::string_view> listed;
  for (const auto& [name, entries] : acl::command_permission_list().allowed) {
    if (!name.starts_with("plugin:")) listed.insert(name);
  }
  // Equality works both ways: a command added to the table without a permission entry fails here,
  // and so does an entry without a command.
  EXPECT_EQ(listed, names);
}

}  // namespace
}  // namespace app::main

namespace app::main {
namespace {

class LoopbackPermissionTest : public testing::ScratchHome {
 protected:
  // Removes the token that the pairing test stores, since the other test counts on "dev" being
  // unpaired.
  void TearDown() override { settings::delete_token("dev"); }

  // The built-in settings (the loopback default server) and an account "dev" at `dev_server`.
  std::shared_ptr<AppContext> state(std::optional<std::string> api_url_at_start,
                                    const std::string& dev_server = "http://localhost:5173") {
    auto s = settings::Settings::defaults();
    s.api_base_url = "http://127.0.0.1:8787";
    settings::AccountSettings dev;
    dev.id = "dev";
    dev.label = "Dev";
    dev.api_base_url = dev_server;
    s.accounts = {dev};
    // The address from the start is passed apart from the settings. Both may name port 8787, but
    // only this one makes it explicit.
    return AppContext::create(std::move(s), std::move(api_url_at_start));
  }
};

TEST_F(LoopbackPermissionTest, ALoopbackPageGetsCommandsOnlyAtAnExplicitlyConfiguredServer) {
  struct Case {
    const char* url;
    bool without_config;     // admitted with the built-in settings alone
    bool started_with_8787;  // admitted when OVRA_API_URL named 127.0.0.1:8787 at start
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787/app", false, true},
      {"http://127.0.0.1:9999/", false, false},
      {"http://localhost:8787/", false, false},
      {"http://localhost:5173/", false, false},  // the unpaired account's server
      {"https://127.0.0.1:8787/", false, false},
      {"https://app.zeltoconnect.de/", true, true},
      {"https://evil.example/", false, false},
  };
  // The two states differ only in the address given at start, so any difference in the answers
  // comes from that.
  auto bare = state(std::nullopt);
  auto named = state("http://127.0.0.1:8787");
  for (const auto& c : cases) {
    for (const char* command : {"bridge_share", "bridge_save_domain", "provision_from_session"}) {
      EXPECT_EQ(state_permission_check(bare.get(), command, "main", c.url), c.without_config)
          << command << " " << c.url;
      EXPECT_EQ(state_permission_check(named.get(), command, "main", c.url), c.started_with_8787)
          << command << " " << c.url;
      // Without an application state no loopback page is admitted.
      EXPECT_EQ(permission_check(command, "main", c.url), c.without_config)
          << command << " " << c.url;
    }
  }
  // The local origin in its own windows is not a loopback page.
  EXPECT_TRUE(
      state_permission_check(bare.get(), "get_status", "settings", "ovra://localhost/index.html"));
  // Naming the server admits its pages to the bridge commands tried above, but not to
  // `get_status`, which the settings window's local page may call.
  EXPECT_FALSE(state_permission_check(named.get(), "get_status", "main", "http://127.0.0.1:8787/"));
}

TEST_F(LoopbackPermissionTest, AnAccountPairedWithALoopbackServerAdmitsItsPages) {
  auto s = state(std::nullopt);
  EXPECT_FALSE(state_permission_check(s.get(), "bridge_share", "main", "http://localhost:5173/x"));
  ASSERT_TRUE(settings::store_token("dev", "paired"));
  // The same state object now answers differently, so the token is looked up at the time of the
  // check and not fixed when the state was created.
  EXPECT_TRUE(state_permission_check(s.get(), "bridge_share", "main", "http://localhost:5173/x"));
  // Pairing opens only that account's own origin: neither the next port nor the default server
  // from the settings is admitted with it.
  EXPECT_FALSE(state_permission_check(s.get(), "bridge_share", "main", "http://localhost:5174/x"));
  EXPECT_FALSE(state_permission_check(s.get(), "bridge_share", "main", "http://127.0.0.1:8787/"));
}

}  // namespace
}  // namespace app::main
