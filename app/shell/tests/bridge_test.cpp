// The command bridge end to end: pages in real webviews call native commands.
#include <atomic>

#include "gui_fixture.h"
#include "shell/events.h"

namespace shell::testing {
namespace {

const std::vector<std::string> kLocalOnly = {"ovra://localhost"};

WindowOptions local_window(const std::string& label, const std::string& path = "index.html") {
  WindowOptions o;
  o.label = label;
  o.url = path;
  o.title = "Test " + label;
  o.bridge_allowlist = kLocalOnly;
  return o;
}

// Runs an invoke in the page and reports {ok, value} as JSON text.
std::string call_script(const std::string& command, const std::string& args_js) {
  // Both arguments are pasted in as script source: command must contain no single quote, and
  // args_js must be a JavaScript expression. A rejected invoke is caught and returned as data, so
  // run_script still succeeds and a refusal shows up as ok being false.
  return "try { const v = await window.__ovraShell.invoke('" + command + "', " + args_js +
         "); return {ok: true, value: v}; } catch (e) { return {ok: false, value: e}; }";
}

class BridgeTest : public GuiTest {};

TEST_F(BridgeTest, LocalPageGetsRepliesAndErrors) {
  auto w = open(local_window("settings"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, "ovra://localhost/index.html"));

  struct Case {
    std::string command;
    std::string args;
    nlohmann::json expected;
  };
  // Undefined arguments arrive as an empty object while null stays null, and "Echo" shows that
  // command names are case-sensitive. In the first row the page gets U+2028 as an escape, and the
  // expected value holds the character itself.
  const Case cases[] = {
      {"echo",
       "{a: 1, b: ['x', null], c: 'ü\\u2028'}",
       {{"ok", true}, {"value", {{"a", 1}, {"b", {"x", nullptr}}, {"c", "ü\u2028"}}}}},
      {"echo", "undefined", {{"ok", true}, {"value", nlohmann::json::object()}}},
      {"echo", "null", {{"ok", true}, {"value", nullptr}}},
      {"echo", "new Uint8Array([1, 2])", {{"ok", false}, {"value", "bytes"}}},
      {"fail", "{}", {{"ok", false}, {"value", "it failed: <b>\"quoted\"</b>"}}},
      {"later", "{}", {{"ok", true}, {"value", {{"from", "worker"}}}}},
      {"silent", "{}", {{"ok", false}, {"value", "Command silent did not answer"}}},
      {"nope", "{}", {{"ok", false}, {"value", "Command nope not found"}}},
      {"Echo", "{}", {{"ok", false}, {"value", "Command Echo not found"}}},
      {"forbidden", "{}", {{"ok", false}, {"value", "Command forbidden not allowed by ACL"}}},
  };
  // run_script waits for the awaited result, so each call has settled before the next row starts,
  // all in the same window.
  for (const auto& c : cases) {
    auto result = w->run_script(call_script(c.command, c.args));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(nlohmann::json::parse(*result), c.expected) << c.command << " " << c.args;
  }
  // The native side names the caller; the refused command never reached the handler.
  auto echoes = calls("echo");
  // Stops here when nothing was recorded, because the checks below index the first element.
  ASSERT_FALSE(echoes.empty());
  EXPECT_EQ(echoes[0].window_label, "settings");
  EXPECT_EQ(echoes[0].url, "ovra://localhost/index.html");
  EXPECT_TRUE(calls("forbidden").empty());
}

TEST_F(BridgeTest, PageCannotClaimAnotherWindowOrUrl) {
  auto w = open(local_window("settings"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, "ovra://localhost/index.html"));
  // A hand-made request naming another window and URL: the native side ignores both.
  auto result = w->run_script(R"JS(
    return await new Promise((resolve) => {
      document.addEventListener('ovra-shell-reply', (e) => resolve(e.detail));
      document.dispatchEvent(new CustomEvent('ovra-shell-request', {detail: JSON.stringify(
        {id: 999, cmd: 'echo', args: '{}', window: 'main', url: 'https://evil.example/'})}));
    });)JS");
  // The script listens for the reply before it dispatches the request and finishes only when the
  // reply comes, so the call has been handled by this point.
  ASSERT_TRUE(result.has_value()) << result.error();
  auto seen = calls("echo");
  // Exactly one recorded call proves that the forged request did get through, so the label and URL
  // checks below test a real call.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].window_label, "settings");
  EXPECT_EQ(seen[0].url, "ovra://localhost/index.html");
}

TEST_F(BridgeTest, CrossOriginFrameGetsNoBridge) {
  PageServer server;
  // The frame's origin is itself on the allowlist: only the top-frame rule keeps it out.
  server.page("/top.html", "<!doctype html><html><body><iframe src='" +
                               server.url("/frame.html", "localhost") +
                               "'></iframe></body></html>");
  // The frame looks for the bridge object, dispatches a request on its own document, tries the top
  // document, then posts straight to the native handler. The dispatch on its own document adds
  // nothing to the report whether or not it throws, so its effect shows only in the recorded
  // calls.
  server.page("/frame.html", R"HTML(<!doctype html><html><body><script>
    const tries = [];
    try { tries.push(typeof window.__ovraShell); } catch (e) { tries.push('error'); }
    try {
      document.dispatchEvent(new CustomEvent('ovra-shell-request', {detail: JSON.stringify(
        {id: 1, cmd: 'from_frame', args: '{}'})}));
    } catch (e) {}
    try {
      top.document.dispatchEvent(new CustomEvent('ovra-shell-request', {detail: JSON.stringify(
        {id: 2, cmd: 'from_frame', args: '{}'})}));
    } catch (e) { tries.push('top blocked'); }
    try {
      window.webkit.messageHandlers.ovraBridge.postMessage({request: '{"id":3,"cmd":"from_frame"}',
                                                           url: 'ovra://localhost/'});
    } catch (e) { tries.push('no handler'); }
    parent.postMessage(tries.join(','), '*');
  </script></body></html>)HTML");

  WindowOptions o;
  o.label = "main";
  o.url = server.url("/top.html");
  o.bridge_allowlist = {"http://127.0.0.1:*", "http://localhost:*"};
  // Listen for the frame's report before the page loads.
  o.init_scripts = {
      {"window.addEventListener('message', (e) => window.__frameReport = e.data);", {}}};
  auto w = open(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, server.url("/top.html")));
  std::string report;
  // Until the message arrives the script yields the JSON text null, which leaves report empty and
  // keeps the wait going.
  ASSERT_TRUE(pump_until([&] {
    auto r = w->run_script("return window.__frameReport || null;");
    if (r && *r != "null") report = *r;
    return !report.empty();
  }));
  // run_script returns JSON text, so the string arrives with its own quotes around it.
  EXPECT_EQ(report, "\"undefined,top blocked,no handler\"");
  // The top frame itself may call; nothing from the frame arrived.
  auto top = w->run_script(call_script("echo", "{}"));
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(nlohmann::json::parse(*top)["ok"], true);
  EXPECT_TRUE(calls("from_frame").empty());
}

TEST_F(BridgeTest, PagesOffTheAllowlistAreRefused) {
  PageServer server;
  server.page("/page.html", "<!doctype html><html><body>remote</body></html>");
  struct Case {
    std::vector<std::string> allowlist;
    bool bridge_present;  // whether the page scripts were injected at all
  };
  const std::string port = server.url("").substr(std::string("http://127.0.0.1:").size());
  // WebKit injects by host alone: the scripts themselves check the port too (and the native
  // check would refuse a call regardless).
  const Case cases[] = {
      {kLocalOnly, false},
      {{"ovra://localhost", "http://127.0.0.1:1"}, false},
      {{"ovra://localhost", "https://127.0.0.1"}, false},
      {{"ovra://localhost", "http://localhost:" + port}, false},
      {{"ovra://localhost", "http://127.0.0.1:" + port}, true},
  };
  int n = 0;
  // The first list lacks the server altogether. The next three come close but miss by the port, by
  // the scheme and missing port, and by the host name; only the last matches the origin exactly.
  for (const auto& c : cases) {
    auto o = local_window("w" + std::to_string(n++));
    o.bridge_allowlist = c.allowlist;
    auto w = open(o);
    ASSERT_TRUE(w);
    // Every list admits the local page, so each window first shows a permitted page and then moves
    // to the server's page. A bridge granted to the first must not carry over to the second.
    ASSERT_TRUE(wait_loaded(w, "ovra://localhost/index.html"));
    ASSERT_TRUE(w->navigate(server.url("/page.html")).has_value());
    ASSERT_TRUE(wait_loaded(w, server.url("/page.html")));
    auto present = w->run_script("return typeof window.__ovraShell;");
    ASSERT_TRUE(present.has_value());
    EXPECT_EQ(*present, c.bridge_present ? "\"object\"" : "\"undefined\"");
    if (c.bridge_present) {
      auto r = w->run_script(call_script("echo", "{}"));
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(nlohmann::json::parse(*r)["ok"], true);
    }
    ASSERT_TRUE(w->destroy().has_value());
  }
  // Only the page at the allowed origin, port included, reached the handler.
  auto echoes = calls("echo");
  // Calls accumulate over all five windows, and only the last row issues an echo.
  ASSERT_EQ(echoes.size(), 1u);
  EXPECT_EQ(echoes[0].url, server.url("/page.html"));
}

TEST_F(BridgeTest, PopupsNeverOpenAndNeverGetABridge) {
  PageServer server;
  server.page("/popup.html", "<!doctype html><html><body>popup</body></html>");
  auto w = open(local_window("settings"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, "ovra://localhost/index.html"));
  auto web = server.url("/popup.html");
  auto r =
      w->run_script("const a = window.open('" + web +
                    "');"
                    "const b = window.open('ovra://localhost/index.html');"
                    "const c = window.open('javascript:window.__ovraShell.invoke(\"from_popup\")');"
                    "const link = document.createElement('a'); link.href = '" +
                    web +
                    "?link';"
                    "link.target = '_blank'; document.body.appendChild(link); link.click();"
                    "return [a, b, c].map((x) => x === null);");
  ASSERT_TRUE(r.has_value()) << r.error();
  // One entry for each window.open call: all three returned null to the page. The link click has
  // no return value and is judged by the request list below.
  EXPECT_EQ(*r, "[true,true,true]");
  // Waiting for at least two lets a surplus request end the wait as well, and the exact comparison
  // that follows then fails on it.
  ASSERT_TRUE(pump_until([&] { return new_window_requests_.size() >= 2; }));
  // Only the http(s) URLs went to the browser hook; no window was made.
  EXPECT_EQ(new_window_requests_, (std::vector<std::string>{web, web + "?link"}));
  EXPECT_EQ(app_->windows().size(), 1u);
  EXPECT_TRUE(calls("from_popup").empty());
}

TEST_F(BridgeTest, OldPageCannotCallDuringAnAppNavigation) {
  PageServer server;
  // Atomic because the server's handler polls it on another thread while the test pumps the main
  // loop.
  std::atomic<bool> release{false};
  // The new page answers only once released, so the old page keeps running meanwhile.
  server.server().Get("/slow.html", [&](const httplib::Request&, httplib::Response& res) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    res.set_content("<!doctype html><html><body>slow</body></html>", "text/html");
  });
  auto w = open(local_window("main"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, "ovra://localhost/index.html"));

  std::atomic<int> admitted{0};
  std::atomic<bool> wrong{false};
  // Installed before the page starts calling, so the first tick already finds its handler.
  extra_["tick"] = [&](Invocation& inv) {
    // Every admitted call comes from the local page while the window still shows it.
    if (inv.call.url != "ovra://localhost/index.html" || !is_local_url(w->url())) wrong = true;
    admitted.fetch_add(1);
    // Settling the call is what makes the page's loop issue the next one.
    inv.resolver.resolve(nullptr);
  };
  // Many calls in flight at all times.
  ASSERT_TRUE(w->run_script(R"JS(
    const loop = () => window.__ovraShell.invoke('tick').then(loop, loop);
    for (let i = 0; i < 8; ++i) loop();
    return true;)JS")
                  .has_value());
  // Each of the eight chains calls again once its last call settles, on refusal as much as on
  // success, so traffic continues after the navigation starts. Passing 50 shows that calls are
  // flowing before the refusals are sampled.
  ASSERT_TRUE(pump_until([&] { return admitted.load() > 50; }));
  // The wait below is relative to this count, as some calls may already have been refused: from 3,
  // it would end at 24.
  int refused_before = impl().refused_calls.load();
  ASSERT_TRUE(w->navigate(server.url("/slow.html")).has_value());
  // The old page keeps calling; its calls are now refused.
  EXPECT_TRUE(pump_until([&] { return impl().refused_calls.load() > refused_before + 20; }));
  // Also reached when the wait above fails, since that is an EXPECT; the server's handler loops
  // until this is set.
  release = true;
  ASSERT_TRUE(wait_loaded(w, server.url("/slow.html")));
  // Read after the new page has loaded, so it covers the ticks admitted throughout the navigation.
  EXPECT_FALSE(wrong.load());
}

TEST_F(BridgeTest, EventsReachListenersUntilUnlisten) {
  auto w = open(local_window("settings"));
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, "ovra://localhost/index.html"));
  auto r = w->run_script(R"JS(
    window.__off = await window.__ovraShell.listen('ping', (p) =>
        window.__ovraShell.invoke('got', {p}));
    await window.__ovraShell.listen('barrier', (p) => window.__ovraShell.invoke('got_barrier', {p}));
    return true;)JS");
  // Both listen calls are awaited in the script, so the subscriptions are in place before the
  // first emit.
  ASSERT_TRUE(r.has_value()) << r.error();
  // Registering these after the script is early enough, because the page invokes them only in
  // response to an event.
  extra_["got"] = [](Invocation& inv) { inv.resolver.resolve(nullptr); };
  extra_["got_barrier"] = [](Invocation& inv) { inv.resolver.resolve(nullptr); };

  // The payload mixes markup and a line separator that could upset text placed inside a script; it
  // has to come back unchanged.
  ASSERT_TRUE(w->emit("ping", {{"n", 1}, {"text", "</script>\u2028"}}).has_value());
  ASSERT_TRUE(pump_until([&] { return calls("got").size() == 1; }));
  EXPECT_EQ(nlohmann::json::parse(calls("got")[0].args_json),
            (nlohmann::json{{"p", {{"n", 1}, {"text", "</script>\u2028"}}}}));

  // The unlisten function was kept on window because every run_script body is a separate function
  // whose locals are gone when it returns.
  ASSERT_TRUE(w->run_script("window.__off(); return true;").has_value());
  ASSERT_TRUE(w->emit("ping", {{"n", 2}}).has_value());
  // A missing event cannot be waited for. This later event marks the point by which the second
  // ping would have shown up, so the count of got calls below can be trusted to be final.
  emit(*app_, "barrier", 7);  // to every window, after the second ping
  ASSERT_TRUE(pump_until([&] { return calls("got_barrier").size() == 1; }));
  EXPECT_EQ(calls("got").size(), 1u);
  // The listener wraps the payload as {p}, so the bare number 7 is recorded as an object with that
  // one key.
  EXPECT_EQ(nlohmann::json::parse(calls("got_barrier")[0].args_json), (nlohmann::json{{"p", 7}}));
  // Naming a label that no window has is reported as an error rather than silently ignored.
  EXPECT_FALSE(emit_to(*app_, "nobody", "ping", nullptr).has_value());
}

}  // namespace
}  // namespace shell::testing
