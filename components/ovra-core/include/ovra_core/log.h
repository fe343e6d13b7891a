// Logging facade used by every component.
//
// Events carry a level, a target (the module path, such as "ovra_sync::engine"), a message and
// named fields written as `key=value`. Text values are written in their debug form (double quotes,
// escapes) unless built with `display()`. One process-wide sink receives every event that passes
// the filter; until the application installs its own, events go to standard error. Tests capture
// events with `ScopedCapture`.
//
// Thread safety: every function here may be called from any thread. The sink is called on the
// logging thread and must be thread-safe itself.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovra_core::log {

enum class Level : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// Text in the debug form: double quotes, with backslash escapes for quotes, backslashes and
// control characters.
std::string quoted(std::string_view text);

// One named field of an event, already rendered.
struct Field {
  std::string key;
  std::string value;

  // Qualified: with <iomanip> in scope, argument-dependent lookup would find std::quoted.
  Field(std::string_view k, std::string_view v) : key(k), value(log::quoted(v)) {}
  Field(std::string_view k, const std::string& v) : key(k), value(log::quoted(v)) {}
  Field(std::string_view k, const char* v) : key(k), value(log::quoted(v)) {}
  Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class T>
  requires(std::integral<T> || std::floating_point<T>) Field(std::string_view k, T v)
      : key(k), value(fmt::format("{}", v)) {}

  // A field whose value is written as given, without quotes.
  static Field display(std::string_view k, std::string_view v) {
    Field f(k, 0);
    f.value = std::string(v);
    return f;
  }
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// "<time> <LEVEL> <target>: <message> k=v ...", time in UTC with microseconds and "Z", level right
// aligned to five characters. Colour escapes only when `color` is set. No line end.
std::string format_line(const Record& record, bool color);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Replaces the process-wide sink; nullptr restores the standard-error sink. Returns the old one.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);

// A target filter in the "info,ovra=debug" form: comma-separated directives, each a level (the
// default) or "target=level" where target matches every target that begins with it; the longest
// matching target wins. Levels: trace, debug, info, warn, error, off (any letter case).
class Filter {
 public:
  static std::expected<Filter, std::string> parse(std::string_view spec);
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;  // empty for the default
    int max_level;       // events at or above this Level pass; 5 means off
  };
  std::vector<Directive> directives_;
};

// The filter every event passes through first. Starts as "info,ovra=debug".
void set_filter(Filter filter);
// The filter in force, so that a temporary pipeline can put it back.
Filter current_filter();
bool enabled(std::string_view target, Level level);

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);

// A named logger; cheap to copy, usually one `constexpr` per module.
class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}

  std::string_view target() const { return target_; }

  void log(Level level, std::string_view message, std::initializer_list<Field> fields = {}) const {
    if (enabled(target_, level)) emit(level, target_, message, {fields.begin(), fields.size()});
  }
  void trace(std::string_view m, std::initializer_list<Field> f = {}) const {
    log(Level::kTrace, m, f);
  }
  void debug(std::string_view m, std::initializer_list<Field> f = {}) const {
    log(Level::kDebug, m, f);
  }
  void info(std::string_view m, std::initializer_list<Field> f = {}) const {
    log(Level::kInfo, m, f);
  }
  void warn(std::string_view m, std::initializer_list<Field> f = {}) const {
    log(Level::kWarn, m, f);
  }
  void error(std::string_view m, std::initializer_list<Field> f = {}) const {
    log(Level::kError, m, f);
  }

 private:
  std::string_view target_;
};

// An event as a test sees it.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The rendered value of a field, or nullptr.
  const std::string* field(std::string_view key) const;
};

// Installs a capturing sink (and a filter that lets everything through) for its lifetime; restores
// the previous sink and filter when destroyed. Not nestable across threads.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<CapturedEvent> events() const;
  // Events whose message equals `message` (and whose target equals `target` unless empty).
  std::vector<CapturedEvent> find(std::string_view message, std::string_view target = {}) const;
  bool contains(std::string_view message, std::string_view target = {}) const {
    return !find(message, target).empty();
  }

 private:
  class CaptureSink;
  std::shared_ptr<CaptureSink> sink_;
  std::shared_ptr<Sink> previous_;
  Filter previous_filter_;
};

}  // namespace ovra_core::log
