/*
 * Formats each record on the thread that logs it and passes the line through a bounded queue to
 * one writer thread, which appends it to the day's file. Start-up opens the file first, so that a
 * bad folder is reported at once, then claims the process-wide flag, starts the writer and
 * installs the sink last. Destroying the guard's state restores the earlier sink and filter before
 * it stops the queue, lets the writer drain what is left and releases the flag at the end.
 */
#include "app/base/logging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/base/paths.h"
#include "app/base/private_files.h"
#include "app/base/utf8.h"

namespace app::logging {
namespace {

namespace log = ovra_core::log;
using TimePoint = std::chrono::system_clock::time_point;

// True while a pipeline is installed. Sink and filter are process-wide, so a second pipeline would
// save the first one's as its "previous" ones.
std::atomic<bool> g_installed{false};

std::string errno_text(int errnum) {
  return std::error_code(errnum, std::system_category()).message();
}

// Appends to the file of the current UTC day, moving to the next day's file at the first write
// after midnight.
class DailyFile {
 public:
  // Has no lock: the starting thread uses it before the writer exists, and after that only the
  // writer does.
  DailyFile(std::filesystem::path dir, Clock clock)
      : dir_(std::move(dir)), clock_(std::move(clock)) {}
  ~DailyFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Opens the file for the current day when it is not the open one.
  ovra_core::Result<void> roll() {
    std::string name = log_file_name(clock_());
    // This runs before each line, so the usual case costs one name comparison; the file name
    // doubles as the key for the day.
    if (fd_ >= 0 && name == name_) return {};
    if (auto made = create_private_dir(dir_); !made) {
      return ovra_core::fail("failed to create log directory: " + made.error().full_message());
    }
    int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return ovra_core::fail("failed to create log file: " + errno_text(errno));
    // A file an earlier version left readable to others is narrowed too.
    struct stat st {};
    // The mode given to open applies only to a file it creates. An existing 0644 file has 044 left
    // under the mask 077 and is narrowed to 0600.
    if (::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 07700);
    // The old file is closed only once the new one is open. After a failed open `name_` is
    // unchanged, so the next line tries again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    name_ = std::move(name);
    return {};
  }

  void write(std::string_view line) {
    if (!roll()) return;  // lines are lost while no file can be opened
    while (!line.empty()) {
      ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        // The rest of the line is given up silently: a log call here would only queue another line
        // for the same failing file.
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::filesystem::path dir_;
  Clock clock_;
  std::string name_;
  int fd_ = -1;
};

// Bounded queue of formatted lines in front of the file; never blocks a producer.
class LineQueue {
 public:
  explicit LineQueue(size_t capacity) : capacity_(capacity) {}

  void push(std::string line) {
    {
      std::lock_guard lock(mu_);
      // The limit covers waiting lines only; a batch the writer has already taken comes on top, so
      // up to twice the capacity can be in memory. Lines arriving after `stop` are counted as
      // dropped too.
      if (stopping_ || lines_.size() >= capacity_) {
        ++dropped_;
        return;
      }
      lines_.push_back(std::move(line));
    }
    // The writer and callers of `wait_idle` share this condition variable, so waking just one
    // could wake a flusher and leave the writer asleep.
    cv_.notify_all();
  }

  // Runs on the writer thread until `stop` and the queue is drained.
  void drain_into(DailyFile& file) {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !lines_.empty(); });
      if (lines_.empty()) return;  // stopping and drained
      std::deque<std::string> batch;
      // Taking the whole queue at once lets the file be written without the lock, so producers do
      // not wait for the disk.
      batch.swap(lines_);
      // Marks lines that have left the queue but are not yet written; without it `wait_idle` would
      // return too early.
      busy_ = true;
      lock.unlock();
      for (const std::string& line : batch) file.write(line);
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  // Also returns once the queue is stopping, when lines may still be unwritten; joining the writer
  // is what waits for those.
  void wait_idle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return (lines_.empty() && !busy_) || stopping_; });
  }

  uint64_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  size_t capacity_;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool busy_ = false;
};

class PipelineSink final : public log::Sink {
 public:
  PipelineSink(std::shared_ptr<LineQueue> queue, std::FILE* err, bool color)
      : queue_(std::move(queue)), err_(err), color_(color) {}

  // The newline is added before the single fwrite, which locks the stream, so lines of different
  // threads do not mix. The queue gets the plain form even when standard error is coloured, and a
  // null `err_` turns the console part off.
  void write(const log::Record& record) override {
    std::string plain = log::format_line(record, false);
    plain += '\n';
    if (err_ != nullptr) {
      if (color_) {
        std::string colored = log::format_line(record, true);
        colored += '\n';
        std::fwrite(colored.data(), 1, colored.size(), err_);
      } else {
        std::fwrite(plain.data(), 1, plain.size(), err_);
      }
    }
    queue_->push(std::move(plain));
  }

 private:
  std::shared_ptr<LineQueue> queue_;
  std::FILE* err_;
  bool color_;
};

}  // namespace

struct LogGuard::State {
  std::shared_ptr<LineQueue> queue;
  std::shared_ptr<log::Sink> previous_sink;
  log::Filter previous_filter;
  std::thread writer;

  ~State() {
    log::set_sink(previous_sink);
    log::set_filter(previous_filter);
    queue->stop();
    // Waits for the remaining lines to be written; destroying a thread that is still joinable
    // would end the process.
    if (writer.joinable()) writer.join();
    // Released last, so a new pipeline cannot be installed while this one is still winding down.
    g_installed = false;
  }
};

LogGuard::LogGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
LogGuard::LogGuard(LogGuard&&) noexcept = default;
LogGuard& LogGuard::operator=(LogGuard&&) noexcept = default;
LogGuard::~LogGuard() = default;

// A moved-from guard has no state: it reports 0 here, and its `flush` does nothing.
uint64_t LogGuard::dropped_lines() const { return state_ ? state_->queue->dropped() : 0; }

void LogGuard::flush() const {
  if (state_) state_->queue->wait_idle();
}

std::filesystem::path log_dir() { return paths::app_data_dir() / "logs"; }

std::string log_file_name(TimePoint t) {
  // Rounding down keeps 23:59:59.9 on its own day instead of letting it reach the next one.
  std::time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // `tm_year` counts from 1900 and `tm_mon` from 0, so 124 and 0 give 2024-01.
  return fmt::format("{}.{:04}-{:02}-{:02}", kLogFilePrefix, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
}

void prune_old_logs(const std::filesystem::path& dir, TimePoint now) {
  const TimePoint cutoff = now - kRetention;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::filesystem::path& path = it->path();
    if (!utf8::lossy(path.filename().native()).starts_with(kLogFilePrefix)) continue;
    struct stat st {};
    // A symbolic link is judged by its own time and removed itself; its target is not touched.
    if (::lstat(path.c_str(), &st) != 0) continue;
    TimePoint written{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (written < cutoff) ::unlink(path.c_str());  // fails, as it should, on a folder
  }
}

ovra_core::log::Filter filter_from(const char* value) {
  if (value != nullptr && utf8::valid(value) && !utf8::trim_white_space(value).empty()) {
    if (auto parsed = log::Filter::parse(value)) return *parsed;
  }
  // The result is used unchecked, so `kDefaultFilter` must always parse.
  return *log::Filter::parse(kDefaultFilter);
}

// An empty NO_COLOR counts as unset, and a value that is not valid UTF-8 leaves colour on as well.
bool color_from(const char* no_color) {
  return no_color == nullptr || no_color[0] == '\0' || !utf8::valid(no_color);
}

ovra_core::Result<LogGuard> start_logging(Options options) {
  auto file = std::make_unique<DailyFile>(options.dir, options.clock);
  if (auto opened = file->roll(); !opened) {
    return ovra_core::fail("initializing rolling file appender failed: " +
                           opened.error().full_message());
  }
  // The exchange tests and claims the flag in one step, so of two simultaneous calls only one goes
  // on. The loser's file closes on return and the running pipeline is untouched.
  if (g_installed.exchange(true)) {
    return ovra_core::fail(
        "failed to set global default subscriber: a global default trace dispatcher has already "
        "been set");
  }
  auto state = std::make_unique<LogGuard::State>();
  state->queue = std::make_shared<LineQueue>(options.queue_capacity);
  state->previous_filter = log::current_filter();
  // The thread owns the file and shares the queue, so a logging call that still holds the sink can
  // push safely after the guard has gone.
  state->writer =
      std::thread([queue = state->queue, file = std::move(file)] { queue->drain_into(*file); });
  // The filter goes in before the sink, so the new sink does not start out under the old filter.
  log::set_filter(std::move(options.filter));
  state->previous_sink =
      log::set_sink(std::make_shared<PipelineSink>(state->queue, options.err, options.color));
  return LogGuard(std::move(state));
}

}  // namespace app::logging

namespace app::main {

logging::LogGuard init_logging() {
  std::filesystem::path dir = logging::log_dir();
  // The first writer of the data folder: it is made (or narrowed) private here.
  (void)prepare_app_data_dir();
  (void)create_private_dir(dir);
  logging::prune_old_logs(dir, std::chrono::system_clock::now());

  logging::Options options;
  options.dir = dir;
  options.filter = logging::filter_from(std::getenv(logging::kFilterEnvVar));
  options.color = logging::color_from(std::getenv("NO_COLOR"));
  auto guard = logging::start_logging(std::move(options));
  if (!guard) {
    std::string text = guard.error().full_message() + "\n";
    // No pipeline exists at this point, so the reason goes straight to standard error.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::exit(101);
  }
  return std::move(*guard);
}

}  // namespace app::main
