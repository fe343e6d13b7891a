// Forces one order of two requests the indicator library makes as an item is created: its own
// session-bus connection (g_bus_get) and its watch of the tray host's name (g_bus_watch_name).
// While an IndicatorBusRace lives, the connection's answer reaches the library only after the
// watch has told it that the host is there, the order a busy machine gives now and then. Only
// calls made by the indicator library are held; all others go through at once.
//
// Main thread only (the library and its callbacks run there). One at a time.
#pragma once

namespace shell::testing {

class IndicatorBusRace {
 public:
  IndicatorBusRace();
  ~IndicatorBusRace();
  IndicatorBusRace(const IndicatorBusRace&) = delete;
  IndicatorBusRace& operator=(const IndicatorBusRace&) = delete;

  // The library's watch has answered and its connection has been handed over since.
  bool released() const;
};

}  // namespace shell::testing
