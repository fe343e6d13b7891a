// The debug archive: the diagnostics report and the log files in one ZIP file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/base/logging.h"
#include "app/base/paths.h"
#include "app/base/private_files.h"
#include "app/base/utf8.h"
#include "app/commands/diagnostics.h"
#include "app/commands/status.h"
#include "ovra_fs/fsutil.h"
#include "shell/opener.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;
using ovra_core::UniqueFd;

constexpr int kDeflateLevel = 6;
// 1980-01-01 00:00:00 in MS-DOS form: the earliest date an entry can carry.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosTime = 0;
// A regular file with mode 0644, in the upper half of the external attributes.
constexpr zip_uint32_t kUnixAttributes = (S_IFREG | 0644u) << 16;

std::unexpected<std::string> archive_error(std::string_view message) {
  return std::unexpected(std::string(kArchiveError) + std::string(message));
}

std::string archive_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("zeltoconnect-debug-") + stamp + ".zip";
}

// The value of XDG_DOWNLOAD_DIR in user-dirs.dirs, "$HOME/" expanded; none when absent.
std::optional<fs::path> xdg_download_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  fs::path base = config != nullptr && *config != '\0' ? fs::path(config)
                  : home != nullptr                    ? fs::path(home) / ".config"
                                                       : fs::path();
  if (base.empty()) return std::nullopt;
  std::ifstream in(base / "user-dirs.dirs");
  std::string line;
  constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=\"";
  while (std::getline(in, line)) {
    if (!line.starts_with(kKey) || !line.ends_with('"')) continue;
    std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    if (value.starts_with("$HOME")) {
      if (home == nullptr) return std::nullopt;
      value = std::string(home) + value.substr(5);
    }
    if (!value.starts_with('/')) return std::nullopt;
    return fs::path(value);
  }
  return std::nullopt;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Sets the fixed compression, date and attributes of entry `index`.
bool fix_entry(zip_t* z, zip_int64_t index) {
  const auto i = static_cast<zip_uint64_t>(index);
  return zip_set_file_compression(z, i, ZIP_CM_DEFLATE, kDeflateLevel) == 0 &&
         zip_file_set_dostime(z, i, kDosTime, kDosDate, 0) == 0 &&
         zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, kUnixAttributes) == 0;
}

// A log file as a ZIP source: read piece by piece while the archive is written, never whole, with
// every account token masked by "*" of the same length, so the declared size stays exact. The
// file was opened when the folder was listed; a file deleted since is still read through it.
class MaskedLogSource {
 public:
  MaskedLogSource(UniqueFd fd, zip_uint64_t size, std::vector<std::string> secrets)
      : fd_(std::move(fd)), size_(size), secrets_(std::move(secrets)) {
    std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
    for (const std::string& s : secrets_) keep_ = std::max(keep_, s.size() - 1);
    zip_error_init(&error_);
  }
  ~MaskedLogSource() { zip_error_fini(&error_); }
  MaskedLogSource(const MaskedLogSource&) = delete;
  MaskedLogSource& operator=(const MaskedLogSource&) = delete;

  // Hands the source to libzip, which frees it through the callback; none when that fails.
  static zip_source_t* create(zip_t* z, std::unique_ptr<MaskedLogSource> self) {
    zip_source_t* source = zip_source_function(z, &MaskedLogSource::callback, self.get());
    if (source != nullptr) (void)self.release();
    return source;
  }

 private:
  static zip_int64_t callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<MaskedLogSource*>(user);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        self->read_pos_ = 0;
        self->pending_.clear();
        return 0;
      case ZIP_SOURCE_READ:
        return self->read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = self->size_;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
      case ZIP_SOURCE_FREE:
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t read(char* out, zip_uint64_t len) {
    constexpr size_t kChunk = 64 * 1024;
    // Hold back enough bytes that a token running past what was read so far is masked whole.
    while (pending_.size() < len + keep_ && read_pos_ < size_) {
      const size_t want = static_cast<size_t>(std::min<zip_uint64_t>(kChunk, size_ - read_pos_));
      const size_t old = pending_.size();
      pending_.resize(old + want);
      const ssize_t n =
          ::pread(fd_.get(), pending_.data() + old, want, static_cast<off_t>(read_pos_));
      if (n < 0) {
        zip_error_set(&error_, ZIP_ER_READ, errno);
        return -1;
      }
      pending_.resize(old + static_cast<size_t>(n));
      if (n == 0) {
        zip_error_set(&error_, ZIP_ER_READ, EIO);  // the file shrank since it was listed
        return -1;
      }
      read_pos_ += static_cast<zip_uint64_t>(n);
    }
    for (const std::string& secret : secrets_) {
      for (size_t pos = pending_.find(secret); pos != std::string::npos;
           pos = pending_.find(secret, pos + secret.size())) {
        std::fill_n(pending_.begin() + static_cast<std::ptrdiff_t>(pos), secret.size(), '*');
      }
    }
    const size_t ready =
        read_pos_ >= size_ ? pending_.size() : pending_.size() - std::min(keep_, pending_.size());
    const size_t n = static_cast<size_t>(std::min<zip_uint64_t>(len, ready));
    std::memcpy(out, pending_.data(), n);
    pending_.erase(0, n);
    return static_cast<zip_int64_t>(n);
  }

  UniqueFd fd_;
  zip_uint64_t size_;
  std::vector<std::string> secrets_;
  size_t keep_ = 0;
  zip_uint64_t read_pos_ = 0;
  std::string pending_;
  zip_error_t error_;
};

struct LogFile {
  fs::path path;
  UniqueFd fd;
  zip_uint64_t size;
};

// The log files to pack, in listing order, opened now with their size at this moment. Unreadable
// files and anything that is not a regular file are left out.
std::vector<LogFile> log_files(const fs::path& dir) {
  std::vector<LogFile> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8::lossy(it->path().filename().native());
    if (!name.starts_with(logging::kLogFilePrefix)) continue;
    UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      out.push_back({it->path(), std::move(fd), static_cast<zip_uint64_t>(st.st_size)});
    }
  }
  return out;
}

}  // namespace

fs::path download_dir() {
  std::error_code ec;
  if (auto xdg = xdg_download_dir(); xdg && fs::is_directory(*xdg, ec)) return *xdg;
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    const fs::path fallback = fs::path(home) / "Downloads";
    if (fs::is_directory(fallback, ec)) return fallback;
  }
  return paths::app_data_dir();
}

std::expected<fs::path, std::string> write_debug_archive(
    AppContext& app, const fs::path& folder, const std::function<void(const fs::path&)>& reveal) {
  const std::string report = build_diagnostics_text(app);
  const fs::path path = folder / archive_name();

  // The archive holds the logs: it is the user's alone. The archive library keeps the mode of the
  // file it replaces, so the file is made first, owner-only.
  std::error_code ec;
  const bool existed = fs::exists(fs::symlink_status(path, ec));
  if (auto made = create_private_file(path); !made)
    return archive_error(made.error().full_message());
  auto drop_new_file = [&] {
    if (!existed) fs::remove(path, ec);
  };
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!z) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    drop_new_file();
    return archive_error(message);
  }
  auto fail = [&]() {
    drop_new_file();
    return archive_error(zip_strerror(z.get()));
  };

  // The report's buffer lives until the archive is closed below.
  zip_source_t* text = zip_source_buffer(z.get(), report.data(), report.size(), 0);
  if (text == nullptr) return fail();
  const zip_int64_t first = zip_file_add(z.get(), "diagnostics.txt", text, ZIP_FL_ENC_GUESS);
  if (first < 0) {
    zip_source_free(text);
    return fail();
  }
  if (!fix_entry(z.get(), first)) return fail();

  const std::vector<std::string> secrets = account_tokens(app.settings.copy());
  for (LogFile& file : log_files(logging::log_dir())) {
    zip_source_t* source = MaskedLogSource::create(
        z.get(), std::make_unique<MaskedLogSource>(std::move(file.fd), file.size, secrets));
    if (source == nullptr) return fail();
    const std::string name = "logs/" + utf8::lossy(file.path.filename().native());
    const zip_int64_t index = zip_file_add(z.get(), name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      return fail();
    }
    if (!fix_entry(z.get(), index)) return fail();
  }

  if (zip_close(z.get()) != 0) return fail();
  (void)z.release();
  ::chmod(path.c_str(), 0600);
  if (reveal) reveal(path);
  return path;
}

CommandResult create_debug_archive(const CommandContext& ctx) {
  if (!ctx.state) return std::unexpected(std::string(kNoAppState));
  auto written = write_debug_archive(*ctx.state, download_dir(), [](const fs::path& p) {
    (void)shell::opener::reveal_in_file_manager(p);
  });
  if (!written) return std::unexpected(written.error());
  return utf8::lossy(written->native());
}

}  // namespace app::commands
