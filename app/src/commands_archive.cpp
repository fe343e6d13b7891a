// The debug archive: the diagnostics report and the log files in one ZIP file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/commands_diagnostics.h"
#include "app/commands_status.h"
#include "app/logging.h"
#include "app/paths.h"
#include "shell/opener.h"
#include "utf8.h"

namespace app::commands {
namespace {

namespace fs = std::filesystem;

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

// The log files to pack, in listing order, with their size at this moment. Unreadable files and
// anything that is not a regular file are left out.
std::vector<std::pair<fs::path, zip_int64_t>> log_files(const fs::path& dir) {
  std::vector<std::pair<fs::path, zip_int64_t>> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8::lossy(it->path().filename().native());
    if (!name.starts_with(logging::kLogFilePrefix)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (regular) out.emplace_back(it->path(), static_cast<zip_int64_t>(st.st_size));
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

  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!z) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return archive_error(message);
  }
  auto fail = [&]() { return archive_error(zip_strerror(z.get())); };

  // The report's buffer lives until the archive is closed below.
  zip_source_t* text = zip_source_buffer(z.get(), report.data(), report.size(), 0);
  if (text == nullptr) return fail();
  const zip_int64_t first = zip_file_add(z.get(), "diagnostics.txt", text, ZIP_FL_ENC_GUESS);
  if (first < 0) {
    zip_source_free(text);
    return fail();
  }
  if (!fix_entry(z.get(), first)) return fail();

  for (const auto& [file, size] : log_files(logging::log_dir())) {
    // Read from the file while the archive is written, piece by piece, never whole.
    zip_source_t* source = zip_source_file(z.get(), file.c_str(), 0, size);
    if (source == nullptr) return fail();
    const std::string name = "logs/" + utf8::lossy(file.filename().native());
    const zip_int64_t index = zip_file_add(z.get(), name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(source);
      return fail();
    }
    if (!fix_entry(z.get(), index)) return fail();
  }

  if (zip_close(z.get()) != 0) return fail();
  (void)z.release();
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
