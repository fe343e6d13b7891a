// Windows: close handling, browsing data, snapshots and the local origin.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "gui_fixture.h"

namespace shell::testing {
namespace {

class WindowTest : public GuiTest {};

// One handler serves both windows: it hides "main" and cancels its closing, and lets "login" go.
// Only "login" may then report its destruction.
TEST_F(WindowTest, CloseHidesOnlyTheWindowsTheHandlerKeeps) {
  std::vector<std::string> destroyed;
  app_->on_window_event([&](Window& window, WindowEvent& event) {
    if (event.kind == WindowEventKind::kCloseRequested && window.label() == "main") {
      (void)window.hide();
      // Hiding alone would not keep the window; without this flag the close goes on, as it does
      // for "login".
      event.prevent_close = true;
    }
    if (event.kind == WindowEventKind::kDestroyed) destroyed.push_back(window.label());
  });
  WindowOptions keep;
  keep.label = "main";
  keep.url = "index.html";
  WindowOptions go = keep;
  go.label = "login";
  auto main_window = open(keep);
  auto login = open(go);
  ASSERT_TRUE(main_window && login);
  EXPECT_EQ(*main_window->is_visible(), true);
  // Calls create_window directly, because open() records a test failure when no window comes back.
  EXPECT_FALSE(app_->create_window(keep).has_value());  // the label is taken

  ASSERT_TRUE(main_window->close().has_value());
  ASSERT_TRUE(login->close().has_value());
  ASSERT_TRUE(pump_until([&] { return app_->window("login") == nullptr; }));
  EXPECT_EQ(app_->window("main"), main_window);
  EXPECT_EQ(*main_window->is_visible(), false);
  EXPECT_EQ(destroyed, std::vector<std::string>{"login"});
  // The test still holds the pointer, so the object outlives its window and has to answer with an
  // error.
  auto gone = login->show();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "window login is closed");
  // Shown again: the same window.
  ASSERT_TRUE(main_window->show().has_value());
  EXPECT_EQ(*main_window->is_visible(), true);
}

TEST_F(WindowTest, RequestsFromAnotherThreadWaitForTheMainThread) {
  WindowOptions o;
  o.label = "settings";
  o.url = "index.html";
  o.visible = false;
  auto w = open(o);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w->is_visible(), false);
  std::atomic<bool> done{false};
  // Plain variables are enough for these two: the worker writes them, and the main thread reads
  // them only after the join.
  std::string url_seen;
  bool visible = false;
  std::thread worker([&] {
    (void)w->show();
    visible = w->is_visible().value_or(false);
    (void)w->navigate("other.html");
    // Read straight after navigate, so it must already name the new page, loaded or not. Loading
    // is waited for separately below.
    url_seen = w->url();
    done = true;
  });
  // The loop has to run while the worker waits for its requests to be carried out. Joining first
  // would leave both threads waiting for each other.
  ASSERT_TRUE(pump_until([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(visible);
  EXPECT_EQ(url_seen, "ovra://localhost/other.html");
  ASSERT_TRUE(wait_loaded(w, "ovra://localhost/other.html"));
  // Both schemes are refused by navigate itself with an error, so there is no load to wait for.
  EXPECT_FALSE(w->navigate("javascript:alert(1)").has_value());
  EXPECT_FALSE(w->navigate("file:///etc/passwd").has_value());
}

// /set stores a cookie and /check records what the browser sends back. The first /check must bring
// "session=abc", and the one after clearing must bring nothing.
TEST_F(WindowTest, ClearingDataEmptiesTheCookieStore) {
  PageServer server;
  std::mutex m;
  std::vector<std::string> cookies;
  server.server().Get("/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=abc; Path=/; Max-Age=3600");
    res.set_content("<html><body>set</body></html>", "text/html");
  });
  server.server().Get("/check", [&](const httplib::Request& req, httplib::Response& res) {
    // The server answers on its own threads, while the test body reads the list on the main
    // thread.
    std::lock_guard lock(m);
    // Gives an empty string when the header is absent, so each visit adds one entry, with or
    // without a cookie.
    cookies.push_back(req.get_header_value("Cookie"));
    res.set_content("<html><body>check</body></html>", "text/html");
  });
  WindowOptions o;
  o.label = "login";
  o.url = server.url("/set");
  // Sixteen bytes that also name the store's folder, two hex digits each: 'o' becomes 6f, and the
  // final 1 becomes 01.
  o.data_store_id =
      std::vector<std::uint8_t>{'o', 'v', 'r', 'a', 'l', 'o', 'g', 'i', 'n', 0, 0, 0, 0, 0, 0, 1};
  auto w = open(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, server.url("/set")));
  ASSERT_TRUE(w->navigate(server.url("/check")).has_value());
  ASSERT_TRUE(wait_loaded(w, server.url("/check")));
  ASSERT_TRUE(w->clear_browsing_data().has_value());
  // The query makes the address differ from the page already shown. With the same address,
  // wait_loaded could succeed on the old page before the new request was made.
  ASSERT_TRUE(w->navigate(server.url("/check?again")).has_value());
  ASSERT_TRUE(wait_loaded(w, server.url("/check?again")));
  std::lock_guard lock(m);
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], "session=abc");
  EXPECT_EQ(cookies[1], "");
  // The separate store lives in its own folder.
  EXPECT_TRUE(std::filesystem::exists(app_->options().data_dir / "webview" /
                                      "store-6f7672616c6f67696e00000000000001"));
}

// Whether another user can open `path` for reading: as root, an ordinary user tries in a child
// process; otherwise judged from the file's bits.
bool another_user_can_read(const std::filesystem::path& path) {
  // Without root the process cannot become another user, so the read bit for others decides.
  if (::geteuid() != 0) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
  }
  const pid_t pid = ::fork();
  // When the attempt cannot be made, the file counts as readable, so the test fails rather than
  // passes unproven.
  if (pid < 0) return true;
  if (pid == 0) {
    // The group goes first, since after setuid the process has no right left to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // copied from the test program. The codes are 0 for opened, 1 for not opened and 2 for a
    // failed change of user.
    _exit(::open(path.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return true;
  // Only a normal exit with 1 means no. A child that was killed, or that ended with 2, has proved
  // nothing and counts as yes.
  return !WIFEXITED(status) || WEXITSTATUS(status) != 1;
}

// The store exists with loose modes before the window opens, so the test covers tightening old
// files as well as creating new ones.
TEST_F(WindowTest, TheWebDataIsTheUsersAlone) {
  const auto data_dir = app_->options().data_dir;
  const auto store = data_dir / "webview" / "store-6f7672616c6f67696e00000000000002";
  // As an earlier version left it: open to everyone.
  std::filesystem::create_directories(store / "data");
  // The temporary stream creates an empty file and closes it at the end of the statement.
  std::ofstream(store / "cookies.sqlite").flush();
  // Setting the modes outright makes the starting point the same whatever the umask is.
  for (const auto& p : {data_dir, data_dir / "webview", store, store / "data"}) {
    ::chmod(p.c_str(), 0755);
  }
  ::chmod((store / "cookies.sqlite").c_str(), 0644);

  PageServer server;
  server.server().Get("/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=abc; Path=/; Max-Age=3600");
    res.set_content("<html><body>set</body></html>", "text/html");
  });
  WindowOptions o;
  o.label = "login";
  o.url = server.url("/set");
  o.data_store_id =
      std::vector<std::uint8_t>{'o', 'v', 'r', 'a', 'l', 'o', 'g', 'i', 'n', 0, 0, 0, 0, 0, 0, 2};
  auto w = open(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, server.url("/set")));
  // A second visit, with the cookie already stored; the modes must still hold after it.
  ASSERT_TRUE(w->navigate(server.url("/set?again")).has_value());
  ASSERT_TRUE(wait_loaded(w, server.url("/set?again")));

  // "cache" was not prepared above, so it must have been created since, with the same mode.
  for (const auto& dir : {data_dir, data_dir / "webview", store, store / "data", store / "cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // The mask removes the file type: a folder's 040700 becomes 0700.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  for (const auto& entry : std::filesystem::directory_iterator(store)) {
    // The prefix also catches files that SQLite may put beside the database, such as
    // cookies.sqlite-wal.
    if (!entry.is_regular_file() || !entry.path().filename().string().starts_with("cookies")) {
      continue;
    }
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    EXPECT_FALSE(another_user_can_read(entry.path())) << entry.path();
  }
}

TEST_F(WindowTest, SnapshotShowsThePage) {
  WindowOptions o;
  o.label = "settings";
  o.url = "index.html";
  o.width = 400;
  o.height = 300;
  auto w = open(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, "ovra://localhost/index.html"));
  // The folder is emptied first, so a picture from an earlier run cannot pass for this one.
  auto png = scratch_dir("shell-snapshot") / "window.png";
  auto saved = w->save_snapshot(png);
  ASSERT_TRUE(saved.has_value()) << saved.error();

  GError* error = nullptr;
  GdkPixbuf* picture = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(picture, nullptr) << (error ? error->message : "");
  int width = gdk_pixbuf_get_width(picture);
  int height = gdk_pixbuf_get_height(picture);
  // Rows may be padded, so the stride can exceed width times channels: 401 pixels of 3 bytes make
  // 1203, which padding to a multiple of 4 raises to 1204.
  int stride = gdk_pixbuf_get_rowstride(picture);
  int channels = gdk_pixbuf_get_n_channels(picture);
  const guchar* pixels = gdk_pixbuf_read_pixels(picture);
  // Only a lower bound, so the picture need not match the requested 400 by 300 exactly.
  EXPECT_GE(width, 100);
  EXPECT_GE(height, 100);
  // Not blank: the page's green background and its white heading both show.
  bool green = false;
  bool other = false;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      // The stylesheet's #2a6 is short for 22 aa 66. The match is exact, and one such pixel is
      // enough, which also shows that the stylesheet was applied.
      bool is_green = p[0] == 0x22 && p[1] == 0xaa && p[2] == 0x66;
      green = green || is_green;
      other = other || !is_green;
    }
  }
  EXPECT_TRUE(green);
  EXPECT_TRUE(other);
  g_object_unref(picture);
}

TEST_F(WindowTest, LocalOriginServesTheTableWithTypesAndPolicy) {
  WindowOptions o;
  o.label = "settings";
  o.url = "csp.html";
  auto w = open(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, "ovra://localhost/csp.html"));
  // The page's own script file ran; its inline script was blocked by the policy.
  auto r = w->run_script("return [document.title, window.okLoaded === true];");
  ASSERT_TRUE(r.has_value()) << r.error();
  // run_script returns JSON text. The empty title means the inline script did not run, and true
  // means the file did.
  EXPECT_EQ(*r, "[\"\",true]");

  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  // "/" has no entry of its own in the table and still has to arrive as a page. The 404 answer
  // must carry the policy as well.
  const Case cases[] = {
      {"/assets/app.css", 200, "text/css; charset=utf-8"},
      {"/assets/ok.js", 200, "text/javascript; charset=utf-8"},
      {"/", 200, "text/html; charset=utf-8"},
      {"/missing.js", 404, "text/plain"},
      {"/assets/../index.html", 200, "text/html; charset=utf-8"},  // normalised by the URL parser
  };
  for (const auto& c : cases) {
    auto got = w->run_script("const r = await fetch('" + c.path +
                             "'); return [r.status, r.headers.get('content-type'),"
                             " r.headers.get('content-security-policy')];");
    ASSERT_TRUE(got.has_value()) << got.error();
    // Compared as parsed values, so spacing does not matter. The braces build an array here,
    // because the elements are not all key and value pairs.
    EXPECT_EQ(nlohmann::json::parse(*got),
              (nlohmann::json{c.status, c.type, std::string(kDefaultCsp)}))
        << c.path;
  }
}

TEST_F(WindowTest, RemotePagesCannotLoadOrFrameTheLocalOrigin) {
  PageServer server;
  // The local origin's script and page, as subresources of a remote page.
  server.page("/page.html", R"HTML(<!doctype html><html><body>
    <iframe src="ovra://localhost/csp.html"></iframe>
    <script>
      window.scriptResult = new Promise((resolve) => {
        const s = document.createElement('script');
        s.src = 'ovra://localhost/assets/ok.js';
        s.onload = () => resolve('loaded:' + (window.okLoaded === true));
        s.onerror = () => resolve('refused');
        document.body.appendChild(s);
      });
    </script></body></html>)HTML");
  WindowOptions o;
  o.label = "main";
  o.url = server.url("/page.html");
  auto w = open(o);
  ASSERT_TRUE(w);
  ASSERT_TRUE(wait_loaded(w, server.url("/page.html")));
  // The promise keeps its outcome, so it does not matter whether the script was refused before or
  // after this call.
  auto r = w->run_script("return await window.scriptResult;");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "\"refused\"");
  // The frame got nothing either; its document is not the local page.
  auto framed = w->run_script(
      "const f = document.querySelector('iframe'); "
      "try { return f.contentDocument ? f.contentDocument.body.textContent : 'opaque'; } "
      "catch (e) { return 'opaque'; }");
  ASSERT_TRUE(framed.has_value()) << framed.error();
  // "csp" is the local page's body text. An empty document or one the page may not read passes;
  // only the local text fails.
  EXPECT_NE(*framed, "\"csp\"");

  // The local page itself still loads its files.
  ASSERT_TRUE(w->navigate("ovra://localhost/csp.html").has_value());
  ASSERT_TRUE(wait_loaded(w, "ovra://localhost/csp.html"));
  // The same window now runs the same script, so the refusal depended on the page that asked and
  // not on the window.
  auto local = w->run_script("return window.okLoaded === true;");
  ASSERT_TRUE(local.has_value()) << local.error();
  EXPECT_EQ(*local, "true");
}

TEST_F(WindowTest, InitScriptsRunOnlyOnTheirPagesPortIncluded) {
  PageServer server;
  server.page("/page.html", "<!doctype html><html><body>remote</body></html>");
  // url("") ends with the port, and the prefix is 17 characters long, so only the port's digits
  // remain.
  const std::string port = server.url("").substr(std::string("http://127.0.0.1:").size());
  struct Case {
    std::vector<std::string> allowlist;
    bool runs;
  };
  const Case cases[] = {
      {{}, true},
      {{"http://127.0.0.1:" + port}, true},
      {{"http://127.0.0.1:*"}, true},
      {{"ovra://localhost", "http://127.0.0.1:1"}, false},  // same host, another port
      {{"http://localhost:" + port}, false},
      {{"https://127.0.0.1:" + port}, false},
  };
  int n = 0;
  // The scripts are given when a window is created, so each case needs its own, labelled w0 to w5.
  // A label in a failure message therefore tells which row it was.
  for (const auto& c : cases) {
    WindowOptions o;
    o.label = "w" + std::to_string(n++);
    o.url = server.url("/page.html");
    o.init_scripts = {{"window.__configured = 'yes';", c.allowlist}};
    auto w = open(o);
    ASSERT_TRUE(w);
    ASSERT_TRUE(wait_loaded(w, server.url("/page.html")));
    // typeof yields "undefined" for a name that was never set instead of throwing, so both
    // outcomes come back as a normal result.
    auto r = w->run_script("return typeof window.__configured;");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.runs ? "\"string\"" : "\"undefined\"") << o.label;
    ASSERT_TRUE(w->destroy().has_value());
  }
}

}  // namespace
}  // namespace shell::testing
