// The application loop, notifications, the tray and the clipboard.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "gui_fixture.h"
#include "indicator_bus_race.h"
#include "shell/clipboard.h"
#include "shell/notifications.h"
#include "tray_impl.h"

// Last: the macros of Xlib clash with names in the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace shell::testing {
namespace {

// Drives the loop, notifications, tray and clipboard through the GTK main context, and checks many
// effects from outside: with a bus monitor, a tray program in its own process, or a watcher on a
// second bus connection. Test bodies run on the main thread, so a typical test starts something,
// calls `pump_until` to let queued work and replies arrive, and then checks the result. What
// helper threads touch is guarded by a mutex or handed over through promises and joins. The
// helpers between the tests make icon data, find the embedded icon and query a tray item as a host
// would.
class DesktopTest : public GuiTest {};

// Encodes a 32 by 32 picture of a single colour. The colour is packed as red, green, blue, alpha
// from the top byte down, so 0x3355ccff is red 0x33, green 0x55, blue 0xcc, fully opaque.
std::vector<std::uint8_t> png_bytes(guint32 rgba) {
  GdkPixbuf* picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  gdk_pixbuf_fill(picture, rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  // The first null drops error details, the second ends the variable list of encoder options. If
  // encoding fails, the size stays 0 and the result is an empty vector.
  gdk_pixbuf_save_to_buffer(picture, &buffer, &size, "png", nullptr, nullptr);
  std::vector<std::uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(picture);
  return out;
}

// Collects the standard output of a shell command up to its end. An empty result can mean no
// output or that the pipe could not be opened; the exit status is dropped.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Pins the whole life of a run: setup first, then work from another thread, then the exit hooks in
// reverse order of registration. Every push to `order` happens on the main thread, so the vector
// needs no lock.
TEST_F(DesktopTest, RunCallsSetupAndExitHooksAndReturnsTheCode) {
  std::vector<std::string> order;
  std::thread worker;
  app_->on_exit([&] { order.push_back("first hook"); });
  app_->on_exit([&] { order.push_back("second hook"); });
  app_->on_setup([&](Application& app) -> std::expected<void, std::string> {
    order.push_back("setup");
    EXPECT_TRUE(app.is_main_thread());
    // `call_on_main` waits for its answer from the main thread, which is still busy inside setup
    // here. The request therefore has to come from another thread and is served once setup has
    // returned.
    worker = std::thread([&app, &order] {
      auto answer = app.call_on_main([&] {
        order.push_back("on main");
        return 41;
      });
      EXPECT_EQ(answer.value_or(0), 41);
      // Captures only objects that outlive the worker's own function, because this job may run
      // after that function has returned.
      app.run_on_main([&app, &order] {
        order.push_back("posted");
        app.exit(3);
      });
    });
    return {};
  });
  auto code = app_->run();
  // The thread must be joined before its destructor runs, since destroying a joinable
  // `std::thread` ends the program.
  worker.join();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(order,
            (std::vector<std::string>{"setup", "on main", "posted", "second hook", "first hook"}));
}

// An exit asked for before the loop runs: the start never runs, not even later, when something
// else runs the main context (the start's state lived in `run`'s frame).
TEST_F(DesktopTest, AnExitBeforeTheLoopRunsLeavesNoStartBehind) {
  int setups = 0;
  app_->on_setup([&](Application&) -> std::expected<void, std::string> {
    ++setups;
    return {};
  });
  app_->exit(4);
  auto code = app_->run();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 4);
  // Never blocks, and stops as soon as nothing is dispatched; the limit of 100 keeps a source that
  // stays ready from looping for ever. A start left in the context would run here and raise
  // `setups` to 1.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  EXPECT_EQ(setups, 0);
}

TEST_F(DesktopTest, WorkForTheMainThreadFailsOnceTheLoopHasEnded) {
  // An exit hook waits for threads (the worker pool, the tray refresh) that may be asking the
  // main thread for something. Nothing runs the loop any more: such a request has to fail, not
  // block the exit for ever.
  std::promise<void> loop_ended;
  std::promise<std::expected<int, std::string>> late_answer;
  std::thread worker;
  // The only strong reference moves into the posted job, so the weak pointer expires when that job
  // is destroyed. This shows whether a job that never ran was really discarded.
  auto queued_job = std::make_shared<int>(0);
  std::weak_ptr<int> queued_alive = queued_job;
  bool queued_ran = false;
  app_->on_setup([&](Application& app) -> std::expected<void, std::string> {
    worker = std::thread([&app, &loop_ended, &late_answer] {
      // Holds the worker back until the exit hook runs, so that its request is made after the loop
      // has ended.
      loop_ended.get_future().wait();
      late_answer.set_value(app.call_on_main([] { return 1; }));
    });
    // Posted just before the end: it may not run, and then it must not stay queued either.
    app.run_on_main([job = std::move(queued_job), &queued_ran] { queued_ran = true; });
    app.exit(0);
    return {};
  });
  bool worker_answered = false;
  app_->on_exit([&] {
    // Two outcomes are allowed: the job ran, or it was dropped and its captures freed. Still being
    // queued at this point is the failure.
    EXPECT_TRUE(queued_ran || queued_alive.expired());
    loop_ended.set_value();
    auto answer = late_answer.get_future();
    // A guard against a hang, not a measurement.
    worker_answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (worker_answered) {
      auto r = answer.get();
      // A failed ASSERT inside a lambda leaves only the lambda; the test body goes on, which is
      // why `worker_answered` is kept outside it.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "application loop ended");
    }
  });
  auto code = app_->run();
  ASSERT_TRUE(code.has_value());
  EXPECT_TRUE(worker_answered);
  // Joining a worker that is still blocked would hang the test, so in that case it is detached and
  // the failed expectation above reports the problem.
  if (worker_answered) {
    worker.join();
  } else {
    worker.detach();
  }
  // Later posts are dropped as well, never run.
  bool late_ran = false;
  app_->run_on_main([&] { late_ran = true; });
  // Runs everything still pending without blocking, so a late job that had been queued after all
  // would show up in `late_ran`.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(late_ran);
}

// An error returned by setup becomes the result of `run`, text unchanged, in place of an exit
// code.
TEST_F(DesktopTest, FailingSetupEndsTheRun) {
  app_->on_setup([](Application&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no tray"));
  });
  auto code = app_->run();
  ASSERT_FALSE(code.has_value());
  EXPECT_EQ(code.error(), "no tray");
}

TEST_F(DesktopTest, NotificationReachesTheServerWithEscapedMarkup) {
  // Watch the session bus for the Notify call; the monitor says it is ready with NameLost.
  FILE* monitor = popen(
      "echo $$; exec dbus-monitor --session "
      "\"type='method_call',interface='org.freedesktop.Notifications',member='Notify'\" 2>&1",
      "r");
  ASSERT_NE(monitor, nullptr);
  std::mutex m;
  std::string seen;
  char first[64] = {};
  // The shell prints its own process id first, and `exec` then replaces it with dbus-monitor under
  // the same id. The first line is thus the process to signal at the end.
  ASSERT_NE(fgets(first, sizeof first, monitor), nullptr);
  pid_t monitor_pid = static_cast<pid_t>(std::atoi(first));
  ASSERT_GT(monitor_pid, 0);
  // `fgets` blocks, so reading has a thread of its own while the main thread pumps. The loop ends
  // when the monitor closes its end of the pipe.
  std::thread reader([&] {
    char line[4096];
    while (fgets(line, sizeof line, monitor) != nullptr) {
      std::lock_guard lock(m);
      seen += line;
    }
  });
  // The monitor has to be listening before the notification is sent, because the bus does not
  // repeat earlier messages to it.
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(m);
    return seen.find("NameLost") != std::string::npos;
  }));

  int clicks = 0;
  auto shown =
      notifications::show(*app_, {"Title <i>", "<b>bold</b> & \"more\"", [&] { ++clicks; }});
  ASSERT_TRUE(shown.has_value()) << shown.error();
  // One message is printed over several lines, so the header can be in `seen` before the body is.
  // Waiting for both keeps the checks below from reading half a message.
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(m);
    return seen.find("member=Notify") != std::string::npos &&
           seen.find("&lt;b&gt;bold") != std::string::npos;
  }));
  {
    std::lock_guard lock(m);
    EXPECT_NE(seen.find("string \"&lt;b&gt;bold&lt;/b&gt; &amp; &quot;more&quot;\""),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("string \"Title &lt;i&gt;\""), std::string::npos) << seen;
    EXPECT_EQ(seen.find("<b>bold"), std::string::npos);
    EXPECT_EQ(seen.find("<i>"), std::string::npos);
  }
  // The server shows it.
  EXPECT_NE(run_command("dunstctl count displayed"), "0\n");
  kill(monitor_pid, SIGTERM);
  pclose(monitor);
  reader.join();
  // Nobody clicks the notification, so merely showing it must not call the click handler.
  EXPECT_EQ(clicks, 0);
}

// The literal with the control character is split in two because a hex escape takes in every hex
// digit after it: written in one piece, the letter b would become part of the escape.
TEST(EscapeMarkupTest, EscapesEveryMarkupCharacter) {
  EXPECT_EQ(notifications::escape_markup("a<b>&\"c'd"), "a&lt;b&gt;&amp;&quot;c&apos;d");
  // Text that already looks escaped is escaped again, so the user sees the characters exactly as
  // they were passed in.
  EXPECT_EQ(notifications::escape_markup("&lt;"), "&amp;lt;");
  EXPECT_EQ(notifications::escape_markup(""), "");
  // Control characters become references; invalid UTF-8 the replacement character.
  EXPECT_EQ(notifications::escape_markup("a\x01"
                                         "b"),
            "a&#x1;b");
  // The byte 0xff cannot occur in UTF-8. It becomes U+FFFD (ef bf bd in UTF-8), and the markup
  // character right after it is still escaped.
  EXPECT_EQ(notifications::escape_markup("x\xff<"), "x\xef\xbf\xbd&lt;");
  EXPECT_EQ(notifications::escape_markup("Grüße"), "Grüße");
}

// Covers the tray with no StatusNotifier host on the bus: creation still succeeds, and icon,
// tooltip and menu can be changed afterwards.
TEST_F(DesktopTest, TrayStartsWithoutAWatcherAndDeliversMenuChoices) {
  std::vector<std::string> chosen;
  TrayOptions o;
  o.id = "main-tray";
  o.tooltip = "Tray";
  o.icon_png = png_bytes(0x3355ccff);
  o.menu = {{MenuItem::Kind::kCheck, "account:a1", "Arbeit", true, true},
            {MenuItem::Kind::kSeparator, "", "", true, false},
            {MenuItem::Kind::kNormal, "quit", "Beenden", true, false}};
  o.on_menu = [&](std::string_view id) { chosen.emplace_back(id); };
  auto tray = app_->create_tray(o);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_EQ(app_->tray("main-tray"), *tray);
  EXPECT_EQ(app_->tray("other"), nullptr);
  EXPECT_FALSE(app_->create_tray(o).has_value());  // id taken
  EXPECT_FALSE((*tray)->host_present());

  // An XEmbed tray on the display is a host as well.
  {
    // Owning an X selection takes a window, so the invisible widget is realized before it claims
    // the tray selection of screen 0.
    GtkWidget* manager = gtk_invisible_new();
    gtk_widget_realize(manager);
    ASSERT_TRUE(gtk_selection_owner_set_for_display(gdk_display_get_default(), manager,
                                                    gdk_atom_intern("_NET_SYSTEM_TRAY_S0", FALSE),
                                                    GDK_CURRENT_TIME));
    EXPECT_TRUE((*tray)->host_present());
    // Destroying the window gives up the selection, so `host_present` has to follow the current
    // owner and not remember an earlier answer.
    gtk_widget_destroy(manager);
    EXPECT_FALSE((*tray)->host_present());
  }

  EXPECT_TRUE((*tray)->set_icon(png_bytes(0xcc3333ff)).has_value());
  // Bytes that are no picture are reported as an error; the calls that follow show the tray
  // remains usable.
  EXPECT_FALSE((*tray)->set_icon({1, 2, 3}).has_value());
  EXPECT_TRUE((*tray)->set_tooltip("Tray — paused").has_value());
  EXPECT_TRUE((*tray)
                  ->set_menu({{MenuItem::Kind::kNormal, "open_settings", "Einstellungen…"},
                              {MenuItem::Kind::kNormal, "quit", "Beenden"}})
                  .has_value());
  auto* impl_tray = static_cast<TrayImpl*>(tray->get());
  GList* items = gtk_container_get_children(GTK_CONTAINER(impl_tray->menu()));
  // The first menu had three entries; exactly two now means `set_menu` replaced them and did not
  // append. The check also guards the access to index 1 below.
  ASSERT_EQ(g_list_length(items), 2u);
  // Activates the entry as a click would. Index 1 is the new "quit" entry, and the handler given
  // at creation must receive its id even though the menu was replaced.
  gtk_menu_item_activate(GTK_MENU_ITEM(g_list_nth_data(items, 1)));
  // Frees only the list; the menu items belong to the container.
  g_list_free(items);
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  TrayOptions bad = o;
  bad.id = "bad";
  // Only the start of a PNG signature with no image after it, so creation has to fail.
  bad.icon_png = {0x89, 'P', 'N', 'G'};
  EXPECT_FALSE(app_->create_tray(bad).has_value());
  pump_until([] { return !g_main_context_pending(nullptr); });
}

// An XEmbed system tray (trayer) in a process of its own, as a desktop panel has one; ended with
// the test.
class XEmbedTray {
 public:
  // Leaves `pid_` at 0 when the program is not installed or cannot be started; callers check
  // `started` before relying on it.
  XEmbedTray() {
    gchar* program = g_find_program_in_path("trayer");
    if (program == nullptr) return;
    const gchar* argv[] = {program,   "--edge",   "top", "--widthtype",
                           "request", "--height", "24",  nullptr};
    GError* error = nullptr;
    // Without the do-not-reap flag GLib would not leave the child for the destructor to wait for.
    g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                  nullptr, &pid_, &error);
    g_clear_error(&error);
    g_free(program);
  }
  // Ends the tray program and waits for it, so no zombie is left and its window is gone before the
  // next test looks for a tray.
  ~XEmbedTray() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
  }
  bool started() const { return pid_ > 0; }
  // Main thread: the tray owns the screen's system-tray selection.
  static bool present() {
    // A started process is not yet a working tray: it claims the selection some time later, so
    // tests poll this after `started`.
    GdkDisplay* display = gdk_display_get_default();
    return XGetSelectionOwner(
               GDK_DISPLAY_XDISPLAY(display),
               gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_S0")) != None;
  }

 private:
  GPid pid_ = 0;
};

// The tray icon this process has embedded in an XEmbed tray, mapped there; nullptr until then.
GtkWidget* embedded_tray_icon() {
  GtkWidget* found = nullptr;
  // Looks the type up by name, which gives 0 while no GtkPlug type is registered in the process.
  // The loop then skips every window.
  const GType plug = g_type_from_name("GtkPlug");
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    auto* widget = GTK_WIDGET(l->data);
    if (plug == 0 || !G_TYPE_CHECK_INSTANCE_TYPE(widget, plug)) continue;
    gboolean embedded = FALSE;
    g_object_get(widget, "embedded", &embedded, nullptr);
    // Both conditions matter: a plug can be embedded before it is mapped, and only a mapped one is
    // visible in the tray.
    if (embedded != FALSE && gtk_widget_get_mapped(widget)) found = widget;
  }
  // Frees the list alone; the windows are not owned by it.
  g_list_free(toplevels);
  return found;
}

// Every critical message of GDK and GTK while it lives (with G_DEBUG=fatal-criticals each would
// end the program).
class CriticalRecorder {
 public:
  // Takes over critical messages of the two domains until destruction. The object's address is
  // handed to GLib, so the recorder must stay where it is while the handlers are installed.
  CriticalRecorder() {
    for (const char* domain : {"Gdk", "Gtk"}) {
      // The fatal and recursion flags are part of the mask because GLib passes messages carrying
      // them only to handlers that ask for them.
      ids_.emplace_back(domain, g_log_set_handler(domain,
                                                  static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL |
                                                                              G_LOG_FLAG_FATAL |
                                                                              G_LOG_FLAG_RECURSION),
                                                  &CriticalRecorder::record, this));
    }
  }
  ~CriticalRecorder() {
    // Removes the handlers before the object they point to goes away; a later message would
    // otherwise reach a dead recorder.
    for (const auto& [domain, id] : ids_) g_log_remove_handler(domain, id);
  }
  std::vector<std::string> messages() const { return messages_; }

 private:
  static void record(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<CriticalRecorder*>(self)->messages_.push_back(std::string(domain) + ": " + message);
  }
  // The domain pointers refer to string literals and stay valid until the destructor uses them.
  std::vector<std::pair<const char*, guint>> ids_;
  std::vector<std::string> messages_;
};

// With an XEmbed tray and no StatusNotifier host, the icon goes into the XEmbed tray; placing it
// there must not upset GDK (a Gdk-CRITICAL at every start on such desktops).
TEST_F(DesktopTest, TrayIconGoesIntoAnXEmbedTrayWithoutACriticalMessage) {
  // Declared first and so destroyed last: the tray icon and the recorder are gone before the tray
  // program is stopped.
  XEmbedTray host;
  ASSERT_TRUE(host.started()) << "trayer is missing (scripts/setup installs it)";
  ASSERT_TRUE(pump_until([] { return XEmbedTray::present(); }));
  // Installed after the host is up but before the tray is created, so messages from placing the
  // icon are caught.
  CriticalRecorder criticals;
  TrayOptions o;
  o.id = "xembed-tray";
  o.tooltip = "Tray";
  o.icon_png = png_bytes(0x3355ccff);
  o.menu = {{MenuItem::Kind::kNormal, "quit", "Beenden", true, false}};
  auto tray = app_->create_tray(o);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  ASSERT_TRUE(pump_until([] { return embedded_tray_icon() != nullptr; }));
  EXPECT_TRUE((*tray)->host_present());
  // A new picture and the events the embedding left queued.
  EXPECT_TRUE((*tray)->set_icon(png_bytes(0xcc3333ff)).has_value());
  // Runs what is still queued, so a critical message raised late is recorded before the list is
  // checked.
  pump_until([] { return !g_main_context_pending(nullptr); });
  EXPECT_NE(embedded_tray_icon(), nullptr);
  EXPECT_THAT(criticals.messages(), ::testing::IsEmpty());
}

// A tray host's watcher (org.kde.StatusNotifierWatcher) on a bus connection and thread of its own,
// so an item's calls to it are answered while the test's main loop is busy elsewhere.
class FakeTrayHost {
 public:
  // Returns only once the bus name is owned or the attempt has failed. Waiting under the mutex
  // also makes the pointers set by the thread visible to the caller.
  FakeTrayHost() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return state_ != State::kStarting; });
  }
  ~FakeTrayHost() {
    if (loop_ != nullptr) {
      // Quits from within the host's own context. In the ready case the loop is already running,
      // because ownership is reported from inside it, so the quit cannot come too early and be
      // lost.
      g_main_context_invoke(
          context_,
          +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    }
    thread_.join();
  }
  bool ready() const { return state_ == State::kOwner; }
  GDBusConnection* connection() const { return connection_; }
  // (sender, object path) of every registered item.
  std::vector<std::pair<std::string, std::string>> items() {
    // Hands out a copy, since the host's thread may append a registration at any moment.
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  enum class State { kStarting, kOwner, kFailed };

  static constexpr const char* kXml =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "</interface></node>";

  // Called on the host's thread. The state can change more than once: losing the name after owning
  // it turns `kOwner` into `kFailed`.
  void finish(State state) {
    std::lock_guard lock(mu_);
    state_ = state;
    cv_.notify_all();
  }

  void run() {
    context_ = g_main_context_new();
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // at registration. Pushing it first keeps them on this thread and off the test's main loop.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address != nullptr) {
      // Opens a private connection. The usual `g_bus_get` would share one connection within the
      // process, and the host would then have the same bus identity as the tray it watches.
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
          auto* host = static_cast<FakeTrayHost*>(self);
          // Only item registrations are stored; a host registration is acknowledged and otherwise
          // ignored.
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* path = nullptr;
            // `&s` borrows the text from the parameters, which is enough because `emplace_back`
            // copies it into a string.
            g_variant_get(params, "(&s)", &path);
            std::lock_guard lock(host->mu_);
            host->items_.emplace_back(sender, path);
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
            gpointer) -> GVariant* {
          // Answers that a host is registered, so an item asking the watcher finds someone to show
          // it.
          if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) {
            return g_variant_new_boolean(TRUE);
          }
          if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          // What remains is the list of registered items, reported as empty whatever `items_`
          // holds; tests read `items` directly.
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    guint owner = 0;
    // The object is registered before the name is requested, so a client that reacts to the name
    // appearing finds it ready to answer.
    if (connection_ != nullptr && node != nullptr &&
        g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher",
                                          node->interfaces[0], &vtable, this, nullptr,
                                          nullptr) != 0) {
      // The first callback reports ownership, the second a name that was refused or lost. Both
      // arrive through the loop started below, which is what ends the constructor's wait.
      owner = g_bus_own_name_on_connection(
          connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<FakeTrayHost*>(self)->finish(State::kOwner);
          },
          +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<FakeTrayHost*>(self)->finish(State::kFailed);
          },
          this, nullptr);
      g_main_loop_run(loop_);
    } else {
      finish(State::kFailed);
    }
    // Gives the name back before closing the connection that holds it. `owner` is still 0 if the
    // name was never requested.
    if (owner != 0) g_bus_unown_name(owner);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kStarting;
  std::vector<std::pair<std::string, std::string>> items_;
  // Started in the constructor's body and not in its initializers, so the members declared after
  // it are already set when the thread first uses them.
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

// A method call on the host's connection, answered while the main loop runs (the item answers
// on the main thread); null on an error.
GVariant* call_item(GDBusConnection* connection, const std::string& sender, const std::string& path,
                    const char* interface, const char* method, GVariant* params,
                    const GVariantType* reply_type) {
  struct Reply {
    bool done = false;
    GVariant* value = nullptr;
  } reply;
  // The answer comes back on the caller's default context, here the main one, although the
  // connection was made on the host's thread. The pump below therefore serves both the tray item
  // and this callback.
  g_dbus_connection_call(
      connection, sender.c_str(), path.c_str(), interface, method, params, reply_type,
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* r = static_cast<Reply*>(data);
        // Errors are dropped and leave a null value; so does a reply whose type differs from
        // `reply_type`, unless that is null.
        r->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        r->done = true;
      },
      &reply);
  EXPECT_TRUE(pump_until([&] { return reply.done; }));
  // The caller owns the returned value and must unref it.
  return reply.value;
}

// Reads one property of the tray item over the bus. An empty result stands for a failed call, a
// value of another type or a property that really is empty.
std::string item_text_property(GDBusConnection* connection, const std::string& sender,
                               const std::string& path, const char* name) {
  GVariant* reply =
      call_item(connection, sender, path, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), G_VARIANT_TYPE("(v)"));
  if (reply == nullptr) return "";
  GVariant* value = nullptr;
  // Unpacking `v` gives a new reference, so the inner value and the reply are both released below.
  g_variant_get(reply, "(v)", &value);
  std::string out;
  // Both types are needed: the title is a plain string, while the menu is given as an object path.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// The top-level entries of an exported menu: (id, label) in order.
std::vector<std::pair<int, std::string>> menu_entries(GDBusConnection* connection,
                                                      const std::string& sender,
                                                      const std::string& path) {
  std::vector<std::pair<int, std::string>> out;
  // The `^as` format reads a null-terminated array; this empty one asks for all properties of each
  // entry.
  const gchar* const no_properties[] = {nullptr};
  // Asks for the layout below entry 0, the root, to depth 1: its direct children without their
  // submenus.
  GVariant* reply =
      call_item(connection, sender, path, "com.canonical.dbusmenu", "GetLayout",
                g_variant_new("(ii^as)", 0, 1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (reply == nullptr) return out;
  // The reply is a revision followed by the root entry, so index 1 skips the revision. Within the
  // entry, index 0 is the id, 1 the properties and 2 the children.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is wrapped in a variant of its own and has to be unwrapped before its fields can
    // be read.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    std::string text;
    // An entry without a label, such as a separator, keeps an empty text and still counts. The
    // label is borrowed from `props` and is copied here before that is released.
    if (g_variant_lookup(props, "label", "&s", &label)) text = label;
    out.emplace_back(id, text);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return out;
}

TEST_F(DesktopTest, TrayRegistersWithAHostThatShowsItsTitleAndMenu) {
  FakeTrayHost host;
  ASSERT_TRUE(host.ready());
  std::vector<std::string> chosen;
  TrayOptions o;
  o.id = "main-tray";
  o.tooltip = "Zelto Connect";
  o.icon_png = png_bytes(0x3355ccff);
  o.menu = {{MenuItem::Kind::kNormal, "status", "Zelto Connect", false, false},
            {MenuItem::Kind::kNormal, "open_settings", "Einstellungen…", true, false},
            {MenuItem::Kind::kNormal, "quit", "Beenden", true, false}};
  o.on_menu = [&](std::string_view id) { chosen.emplace_back(id); };
  auto tray = app_->create_tray(o);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  // Registration goes from the main thread to the host's thread, so the main context has to run
  // before an item can appear.
  ASSERT_TRUE(pump_until([&] { return !host.items().empty(); }));
  EXPECT_TRUE((*tray)->host_present());
  auto [sender, path] = host.items().front();
  ASSERT_TRUE(path.starts_with("/")) << path;

  // The tooltip's text is the item's title; a new state's text replaces it.
  EXPECT_EQ(item_text_property(host.connection(), sender, path, "Title"), "Zelto Connect");
  ASSERT_TRUE((*tray)->set_tooltip("Zelto Connect — Sync pausiert").has_value());
  EXPECT_EQ(item_text_property(host.connection(), sender, path, "Title"),
            "Zelto Connect — Sync pausiert");
  EXPECT_TRUE((*tray)->set_icon(png_bytes(0xcc3333ff)).has_value());

  // The host sees the menu, and a click there reaches the menu handler.
  std::string menu_path = item_text_property(host.connection(), sender, path, "Menu");
  ASSERT_FALSE(menu_path.empty());
  std::vector<std::pair<int, std::string>> entries;
  // The exported menu may not be filled yet, so the layout is fetched anew on each try until all
  // three entries are there. Only then are the indices below valid.
  ASSERT_TRUE(pump_until([&] {
    entries = menu_entries(host.connection(), sender, menu_path);
    return entries.size() == 3;
  }));
  EXPECT_EQ(entries[0].second, "Zelto Connect");
  EXPECT_EQ(entries[2].second, "Beenden");
  // Sends the click with the numeric id the layout reported, not the position. For the third entry
  // that has to lead back to the id "quit" in the menu handler.
  GVariant* clicked = call_item(
      host.connection(), sender, menu_path, "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", entries[2].first, "clicked", g_variant_new_int32(0), 0u), nullptr);
  // The reply carries nothing the test needs; whether the click arrived is judged by `chosen`.
  if (clicked != nullptr) g_variant_unref(clicked);
  EXPECT_TRUE(pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  // The tray is let go while the host still answers, and the pump runs what that queues before the
  // host's thread ends.
  tray->reset();
  pump_until([] { return !g_main_context_pending(nullptr); });
}

// The indicator library asks for its bus connection and watches the host's name at once; when the
// watch answers first (now and then, on a busy machine), the library never registers its item. The
// tray still registers, and the host shows it.
TEST_F(DesktopTest, TrayRegistersWhenTheHostIsSeenBeforeTheBus) {
  FakeTrayHost host;
  ASSERT_TRUE(host.ready());
  // In place before the tray is created, so it can affect the bus connection the indicator library
  // asks for at that point.
  IndicatorBusRace race;
  TrayOptions o;
  o.id = "late-bus-tray";
  o.tooltip = "Zelto Connect";
  o.icon_png = png_bytes(0x3355ccff);
  o.menu = {{MenuItem::Kind::kNormal, "quit", "Beenden", true, false}};
  auto tray = app_->create_tray(o);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  // Waits for the race to be over first; a registration is expected only after that.
  ASSERT_TRUE(pump_until([&] { return race.released(); }));
  ASSERT_TRUE(pump_until([&] { return !host.items().empty(); }));
  // Takes the latest registration, which is the one to query if more than one was recorded.
  auto [sender, path] = host.items().back();
  EXPECT_EQ(item_text_property(host.connection(), sender, path, "Title"), "Zelto Connect");
  ASSERT_TRUE((*tray)->set_tooltip("Zelto Connect — Sync pausiert").has_value());
  EXPECT_EQ(item_text_property(host.connection(), sender, path, "Title"),
            "Zelto Connect — Sync pausiert");

  tray->reset();
  pump_until([] { return !g_main_context_pending(nullptr); });
}

// The sample holds a multi-byte character and a line break, so a loss in encoding or a cut at the
// first line would show.
TEST_F(DesktopTest, ClipboardRoundTrip) {
  ASSERT_TRUE(clipboard::write_text(*app_, "Zelto — diagnostics\nline 2").has_value());
  auto text = clipboard::read_text(*app_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "Zelto — diagnostics\nline 2");
}

}  // namespace
}  // namespace shell::testing
