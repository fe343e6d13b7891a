/*
 * Decides which log records pass and hands them to one process-wide sink, which is standard error
 * by default. A filter is an ordered list of target prefixes with thresholds, where the first
 * match decides. Sink and filter live in one global object behind a reader-writer lock, so they
 * can be swapped while other threads log. emit() does not consult the filter; enabled() is the
 * separate check that goes before it. ScopedCapture borrows both globals for its lifetime to
 * record events in memory.
 */
#include "ovra_core/log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <shared_mutex>

namespace ovra_core::log {
namespace {

class StderrSink final : public Sink {
 public:
  void write(const Record& record) override {
    // The line and its newline go out in one fwrite(), which locks the stream for the call, so
    // lines from different threads do not mix.
    std::string line = format_line(record, false);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// mu guards both sink and filter: shared for reading, exclusive for replacing.
struct Global {
  std::shared_mutex mu;
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  Filter filter = *Filter::parse("info,ovra=debug");
};

Global& global() {
  static Global* g = new Global();  // never destroyed: threads may log during exit
  return *g;
}

// Maps a level name in any letter case to a number that Filter::enabled() compares with a Level
// cast to int.
std::expected<int, std::string> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return 5;
  return std::unexpected("unknown level \"" + std::string(text) + "\"");
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::kTrace:
      return "TRACE";
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "?";
}

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string format_line(const Record& record, bool color) {
  using namespace std::chrono;
  // Cut to microseconds first, so that the difference to whole seconds below fits the six-digit
  // fraction.
  auto us = time_point_cast<microseconds>(record.time);
  auto secs = time_point_cast<seconds>(us);
  std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto frac = (us - secs).count();

  std::string_view level = level_name(record.level);
  std::string_view color_on;
  if (color) {
    switch (record.level) {
      case Level::kTrace:
        color_on = "\x1b[35m";
        break;
      case Level::kDebug:
        color_on = "\x1b[34m";
        break;
      case Level::kInfo:
        color_on = "\x1b[32m";
        break;
      case Level::kWarn:
        color_on = "\x1b[33m";
        break;
      case Level::kError:
        color_on = "\x1b[31m";
        break;
    }
  }
  std::string line =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {}{:>5}{} {}: {}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac, color_on,
                  level, color ? "\x1b[0m" : "", record.target, record.message);
  for (const Field& f : record.fields) {
    line += ' ';
    line += f.key;
    line += '=';
    // Values are written as they are; one with blanks or quotes in it has to go through quoted()
    // beforehand.
    line += f.value;
  }
  return line;
}

// Reads a comma-separated list; empty parts are ignored. "info,ovra=debug" gives an empty target
// at 2 and "ovra" at 1, and sorting puts "ovra" first. Any bad part rejects the whole list.
std::expected<Filter, std::string> Filter::parse(std::string_view spec) {
  Filter filter;
  bool has_default = false;
  while (true) {
    size_t comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    if (!part.empty()) {
      size_t eq = part.find('=');
      Directive d;
      if (eq == std::string_view::npos) {
        // A bare word is a level when it names one, otherwise a target at trace.
        if (auto level = parse_level(part)) {
          // The target stays empty, and since every string starts with the empty one, this
          // directive matches whatever no longer prefix caught.
          d.max_level = *level;
          has_default = true;
        } else {
          for (char c : part) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
                  c == '-')) {
              return std::unexpected("invalid filter directive \"" + std::string(part) + "\"");
            }
          }
          d.target = std::string(part);
          d.max_level = 0;
        }
      } else {
        d.target = std::string(trim(part.substr(0, eq)));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level) return std::unexpected(level.error());
        if (d.target.empty()) return std::unexpected("empty target in filter directive");
        d.max_level = *level;
      }
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  // The sort below is stable, so if a target is given twice the earlier entry wins.
  if (!has_default) filter.directives_.push_back({"", 5});  // unmatched targets log nothing
  // Longest target first so the first match is the most specific one.
  std::stable_sort(
      filter.directives_.begin(), filter.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

// The threshold is the lowest level that passes, despite the name max_level. Targets match by
// plain prefix: "ovra" also covers "ovra_core".
bool Filter::enabled(std::string_view target, Level level) const {
  for (const Directive& d : directives_) {
    if (target.starts_with(d.target)) return static_cast<int>(level) >= d.max_level;
  }
  return false;
}

void set_filter(Filter filter) {
  std::unique_lock lock(global().mu);
  global().filter = std::move(filter);
}

Filter current_filter() {
  std::shared_lock lock(global().mu);
  return global().filter;
}

bool enabled(std::string_view target, Level level) {
  std::shared_lock lock(global().mu);
  return global().filter.enabled(target, level);
}

// Returns the previous sink so that the caller can put it back later. Null brings back standard
// error, so global().sink is never null and emit() can use it unchecked.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  if (!sink) sink = std::make_shared<StderrSink>();
  std::unique_lock lock(global().mu);
  std::swap(global().sink, sink);
  return sink;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  std::shared_ptr<Sink> sink;
  {
    // Only the pointer is copied under the lock. The write runs outside it, so a slow sink blocks
    // nobody and a sink may itself log or change the globals. The copy keeps the sink alive if it
    // is replaced meanwhile, which also means an old sink can still get a late record.
    std::shared_lock lock(global().mu);
    sink = global().sink;
  }
  sink->write(Record{std::chrono::system_clock::now(), level, target, message, fields});
}

// Returns the first field with this key, or null. The pointer is valid only while the event and
// its fields stay unchanged.
const std::string* CapturedEvent::field(std::string_view key) const {
  for (const Field& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

class ScopedCapture::CaptureSink final : public Sink {
 public:
  void write(const Record& record) override {
    // Target, message and fields are only borrowed for the call, so the event takes its own
    // copies. This is done before locking to keep the lock short.
    CapturedEvent e{record.level,
                    std::string(record.target),
                    std::string(record.message),
                    {record.fields.begin(), record.fields.end()}};
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEvent> events_;
};

// Installs the capturing sink first and opens the filter second, so records let through by the
// wider filter do not reach the old sink. Captures change process-wide state and see other
// threads' records too; nested ones must end in reverse order to restore the right values.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CaptureSink>()) {
  previous_ = set_sink(sink_);
  std::unique_lock lock(global().mu);
  previous_filter_ = global().filter;
  global().filter = *Filter::parse("trace");
}

ScopedCapture::~ScopedCapture() {
  set_sink(previous_);
  set_filter(previous_filter_);
}

std::vector<CapturedEvent> ScopedCapture::events() const { return sink_->events(); }

std::vector<CapturedEvent> ScopedCapture::find(std::string_view message,
                                               std::string_view target) const {
  std::vector<CapturedEvent> out;
  // events() returns a copy that lives until the loop ends, so moving out of it leaves the stored
  // events intact.
  for (CapturedEvent& e : sink_->events()) {
    if (e.message == message && (target.empty() || e.target == target)) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ovra_core::log
