/*
 * Defines g_bus_get and g_bus_watch_name in the test program, so that calls from the indicator
 * library pass through here on their way to GIO. While a race is armed, the connection request
 * goes out with bus_answered as its callback, and its answer is parked in g_race. The wrapped
 * watch callbacks inform the library first and then release what is parked. All of this shares
 * g_race without a lock, which is why it must stay on one thread.
 */
#include "indicator_bus_race.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>
#include <vector>

namespace shell::testing {
namespace {

// Created in g_bus_get and deleted by hand_over. It holds its own references to source and result,
// because GIO may drop its own once bus_answered returns.
struct HeldAnswer {
  GAsyncReadyCallback callback = nullptr;
  gpointer user_data = nullptr;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;  // null until it arrived
};

struct Race {
  bool armed = false;
  bool watch_answered = false;
  bool handed_over = false;
  std::vector<HeldAnswer*> held;
};
Race g_race;

// dladdr names the loaded file that contains the address; a path such as
// libayatana-appindicator3.so.1 matches.
bool called_by_indicator_library(void* caller) {
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

void hand_over(HeldAnswer* answer) {
  answer->callback(answer->source, answer->result, answer->user_data);
  if (answer->source != nullptr) g_object_unref(answer->source);
  g_object_unref(answer->result);
  delete answer;
}

// Runs only once the watch has answered or the race is disarmed. In both states g_bus_get passes
// calls straight on, so a callback that asks for the bus again cannot grow the list during the
// loop.
void hand_over_arrived() {
  std::vector<HeldAnswer*> waiting;
  for (HeldAnswer* answer : g_race.held) {
    if (answer->result != nullptr) {
      hand_over(answer);
      g_race.handed_over = true;
    } else {
      waiting.push_back(answer);
    }
  }
  g_race.held = std::move(waiting);
}

void bus_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<HeldAnswer*>(data);
  // g_bus_get reports without a source object, and g_object_ref must not be given null.
  answer->source = source != nullptr ? G_OBJECT(g_object_ref(source)) : nullptr;
  answer->result = G_ASYNC_RESULT(g_object_ref(result));
  if (g_race.watch_answered || !g_race.armed) hand_over_arrived();
}

struct WatchCallbacks {
  GBusNameAppearedCallback appeared;
  GBusNameVanishedCallback vanished;
  gpointer user_data;
  GDestroyNotify free_user_data;
};

void watch_answered(GDBusConnection* connection, const gchar* name, const gchar* owner,
                    gpointer data) {
  auto* watch = static_cast<WatchCallbacks*>(data);
  // The library has to hear from the watch before the connection is released below; swapping the
  // two would undo the forced order.
  if (watch->appeared != nullptr) watch->appeared(connection, name, owner, watch->user_data);
  if (!g_race.armed) return;
  g_race.watch_answered = true;
  hand_over_arrived();
}

// A missing name is an answer too. Without this release, a connection would stay parked until the
// race ends when no tray host is running.
void watch_vanished(GDBusConnection* connection, const gchar* name, gpointer data) {
  auto* watch = static_cast<WatchCallbacks*>(data);
  if (watch->vanished != nullptr) watch->vanished(connection, name, watch->user_data);
  if (!g_race.armed) return;
  g_race.watch_answered = true;
  hand_over_arrived();
}

// GIO calls this when the watch is finished, possibly long after the race, so the wrapper lives
// exactly as long as the watch.
void free_watch(gpointer data) {
  auto* watch = static_cast<WatchCallbacks*>(data);
  if (watch->free_user_data != nullptr) watch->free_user_data(watch->user_data);
  delete watch;
}

}  // namespace

IndicatorBusRace::IndicatorBusRace() {
  g_race.armed = true;
  g_race.watch_answered = false;
  g_race.handed_over = false;
}

IndicatorBusRace::~IndicatorBusRace() {
  // What is held goes on now, what is still under way as it arrives: none is left unanswered.
  g_race.armed = false;
  hand_over_arrived();
}

bool IndicatorBusRace::released() const { return g_race.watch_answered && g_race.handed_over; }

}  // namespace shell::testing

// Interposed for the test program: the library's calls reach these before GIO's own.
extern "C" {

void g_bus_get(GBusType bus_type, GCancellable* cancellable, GAsyncReadyCallback callback,
               gpointer user_data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  // RTLD_NEXT finds the definition after this one, which is GIO's. A plain call by name would come
  // back here without end.
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  using shell::testing::g_race;
  if (!g_race.armed || g_race.watch_answered ||
      !shell::testing::called_by_indicator_library(__builtin_return_address(0))) {
    real(bus_type, cancellable, callback, user_data);
    return;
  }
  auto* answer = new shell::testing::HeldAnswer{.callback = callback, .user_data = user_data};
  g_race.held.push_back(answer);
  real(bus_type, cancellable, shell::testing::bus_answered, answer);
}

guint g_bus_watch_name(GBusType bus_type, const gchar* name, GBusNameWatcherFlags flags,
                       GBusNameAppearedCallback appeared, GBusNameVanishedCallback vanished,
                       gpointer user_data, GDestroyNotify free_user_data) {
  using Real = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags, GBusNameAppearedCallback,
                         GBusNameVanishedCallback, gpointer, GDestroyNotify);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
  using shell::testing::g_race;
  if (!g_race.armed || !shell::testing::called_by_indicator_library(__builtin_return_address(0))) {
    return real(bus_type, name, flags, appeared, vanished, user_data, free_user_data);
  }
  auto* watch = new shell::testing::WatchCallbacks{appeared, vanished, user_data, free_user_data};
  return real(bus_type, name, flags, shell::testing::watch_answered, shell::testing::watch_vanished,
              watch, shell::testing::free_watch);
}

}  // extern "C"
