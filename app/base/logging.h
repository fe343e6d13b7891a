// The process-wide logging pipeline: standard error plus a daily log file.
//
// `main::init_logging` runs first at start-up. It creates the "logs" folder of the application
// data folder, deletes log files older than seven days, opens the file of the current UTC day
// ("zeltoconnect.log.YYYY-MM-DD", appended to) and installs a sink into the `ovra_core::log`
// facade. Every event that passes the filter is formatted on the calling thread, written to
// standard error (with colour unless NO_COLOR is non-empty) and queued for the file. One writer
// thread drains the queue; a full queue (128,000 lines) drops lines rather than block the caller.
// The filter comes from SPDLOG_LEVEL, else "info,ovra=debug".
//
// Thread safety: `start_logging`/`init_logging` are called once, before anything else logs (a
// second call while a guard lives fails). Logging itself may happen on any thread. The guard must
// outlive every logging call whose line should reach the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ovra_core/error.h"
#include "ovra_core/log.h"

namespace app::logging {

inline constexpr std::string_view kLogFilePrefix = "zeltoconnect.log";
inline constexpr std::chrono::seconds kRetention{604800};
inline constexpr size_t kQueueCapacity = 128000;
inline constexpr std::string_view kDefaultFilter = "info,ovra=debug";
inline constexpr const char* kFilterEnvVar = "SPDLOG_LEVEL";

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The application data folder joined with "logs".
std::filesystem::path log_dir();

// "zeltoconnect.log." + the UTC date of `t` as YYYY-MM-DD.
std::string log_file_name(std::chrono::system_clock::time_point t);

// Deletes every file in `dir` whose name starts with "zeltoconnect.log" and whose last-write time
// is strictly earlier than `now` minus seven days. Folders, other names and failures are skipped.
void prune_old_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

// The filter for a value of SPDLOG_LEVEL (nullptr when unset); the default when the value is
// unset, blank or does not parse.
ovra_core::log::Filter filter_from(const char* value);

// Colour on standard error, given the value of NO_COLOR (nullptr when unset).
bool color_from(const char* no_color);

struct Options {
  std::filesystem::path dir;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  ovra_core::log::Filter filter = filter_from(nullptr);
  bool color = true;
  std::FILE* err = stderr;
  size_t queue_capacity = kQueueCapacity;
};

// Keeps the file writer running. Destroying it uninstalls the pipeline, writes every queued line
// and ends the writer thread.
class LogGuard {
 public:
  LogGuard(LogGuard&&) noexcept;
  LogGuard& operator=(LogGuard&&) noexcept;
  ~LogGuard();

  // Lines dropped because the queue was full.
  uint64_t dropped_lines() const;
  // Waits until every queued line is in the file.
  void flush() const;

  struct State;
  explicit LogGuard(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

// Steps 3 to 8 of start-up logging with explicit options (the folder is created if missing; no
// pruning). Fails with "initializing rolling file appender failed: ..." when the file cannot be
// opened, or "failed to set global default subscriber: ..." while another guard lives.
ovra_core::Result<LogGuard> start_logging(Options options);

}  // namespace app::logging

namespace app::main {

// Start-up logging as described above, from the environment. On failure prints the reason to
// standard error and ends the process with exit code 101.
[[nodiscard]] logging::LogGuard init_logging();

}  // namespace app::main
