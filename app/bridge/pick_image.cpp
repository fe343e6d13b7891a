// Image picking: one image from the open-file dialog, returned as base64 with its MIME type.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/bridge/bridge.h"
#include "ovra_fs/fsutil.h"
#include "ovra_sync/mime.h"
#include "shell/dialogs.h"

namespace app::bridge {
namespace {

using Json = nlohmann::ordered_json;

// Feeds the dialog's filter only; read_picked_image does not check the extension.
constexpr std::array<std::string_view, 12> kImageExtensions = {
    "png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "heic", "heif", "avif", "svg"};

// A dialog set here takes the place of the real one; the mutex guards both setting and calling it.
struct DialogHook {
  std::mutex mutex;
  ImageDialog dialog;
};
DialogHook& dialog_hook() {
  static DialogHook h;
  return h;
}

// Failures of picking are ordinary answers with success false, not command errors, so the page's
// promise resolves.
Json failure(std::string error) {
  Json j = Json::object();
  j["success"] = false;
  j["error"] = std::move(error);
  return j;
}

Json read_error(int code) {
  return failure("cannot read file: " + std::error_code(code, std::system_category()).message());
}

// Sizes are whole units of 1,048,576 bytes, rounded down: 1,572,864 bytes read as 1 MB.
Json too_large(int64_t length) {
  return failure("file too large (" + std::to_string(length / 1'048'576) + " MB, limit " +
                 std::to_string(kImageLimit / 1'048'576) + " MB)");
}

// "*.[pP][nN][gG]": the toolkit's patterns are case-sensitive.
std::string any_case_pattern(std::string_view ext) {
  std::string out = "*.";
  for (char c : ext) {
    char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    // Digits and other characters without a capital form go in as they are.
    if (upper == c) {
      out += c;
    } else {
      out += '[';
      out += c;
      out += upper;
      out += ']';
    }
  }
  return out;
}

// Standard base64 with padding: "Man" gives "TWFu", "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The cast to unsigned char comes first: a negative char would otherwise spread its sign over
    // the upper bits.
    auto n = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
             (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
             static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    // The one or two bytes left sit at the top of the 24 bits, the rest being zero. For "M" (77)
    // the first six bits are 19, 'T', and the next six 16, 'Q'.
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Three outcomes: an error when no dialog could be run, an empty optional when nothing was chosen,
// or the chosen path.
std::expected<std::optional<std::filesystem::path>, std::string> run_dialog(
    const CommandContext& ctx) {
  {
    // The lock is held while the replacement runs, so that function must not set the hook itself.
    // It is released before the real dialog opens.
    std::lock_guard lock(dialog_hook().mutex);
    if (dialog_hook().dialog) return dialog_hook().dialog();
  }
  if (!ctx.app) return std::unexpected(std::string("no dialog"));
  shell::dialogs::OpenOptions options;
  options.title = "Bild auswählen";
  shell::dialogs::FileFilter filter{.name = "Bilder", .patterns = {}};
  for (std::string_view ext : kImageExtensions) filter.patterns.push_back(any_case_pattern(ext));
  options.filters.push_back(std::move(filter));
  options.parent_label = ctx.window_label;
  auto chosen = shell::dialogs::open(*ctx.app, options);
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->empty()) return std::optional<std::filesystem::path>();
  return std::optional(chosen->front());
}

}  // namespace

// Judged by the name alone; the content is not looked at. An unknown type becomes the general
// binary one.
std::string image_mime_type(std::string_view file_name) {
  auto type = ovra_sync::mime::type_for_name(file_name);
  return type ? std::string(*type) : std::string("application/octet-stream");
}

void set_image_dialog_for_testing(ImageDialog dialog) {
  std::lock_guard lock(dialog_hook().mutex);
  dialog_hook().dialog = std::move(dialog);
}

// Returns the bytes or the errno of the failed read. A result longer than `limit` tells the caller
// that the file is too large; it is never more than one byte over.
std::expected<std::string, int> read_at_most(int fd, std::size_t size_hint, std::size_t limit) {
  std::string bytes;
  // The spare byte lets the end be found without growing. With a hint of 10 and a limit of 100 the
  // buffer has 11 bytes: one read may bring 10, and the next returns 0 and ends the loop.
  bytes.resize(std::min(size_hint, limit) + 1);
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // A full buffer above the limit already proves the excess, so reading stops. Otherwise it
      // grows, but to limit + 1 at most: the 11 bytes above would become 4118 and are held to 101.
      if (bytes.size() > limit) break;
      bytes.resize(std::min(bytes.size() * 2 + 4096, limit + 1));
    }
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      // A signal interrupted the read before it brought anything; it is simply repeated.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

// Checks the path before opening it and the descriptor after, then reads, so most unsuitable files
// are refused without being opened.
Json read_picked_image(const std::filesystem::path& path) {
  if (!path.is_absolute()) return failure("invalid path: not an absolute local path");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return read_error(errno);
  // A FIFO or a device reports no useful size and may never end: only regular files are read.
  if (!S_ISREG(st.st_mode)) return failure("cannot read file: not a regular file");
  if (st.st_size > kImageLimit) return too_large(st.st_size);
  // Non-blocking, so a file swapped for a FIFO after the check cannot hold the open.
  ovra_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return read_error(errno);
  // The path may name another file by now, so type and size are taken again from the one actually
  // opened. This size is only a hint for the first buffer.
  if (::fstat(fd.get(), &st) != 0) return read_error(errno);
  if (!S_ISREG(st.st_mode)) return failure("cannot read file: not a regular file");
  // The size may be wrong (files of zero reported size, a file growing): read at most the limit
  // and one byte more.
  auto bytes = read_at_most(fd.get(), static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0),
                            static_cast<std::size_t>(kImageLimit));
  if (!bytes) return read_error(bytes.error());
  if (bytes->size() > static_cast<std::size_t>(kImageLimit)) {
    // Reading stopped one byte past the limit, so the reported size is shown when it is larger.
    return too_large(std::max<int64_t>(st.st_size, static_cast<int64_t>(bytes->size())));
  }
  Json j = Json::object();
  j["success"] = true;
  j["base64"] = base64(*bytes);
  j["mimeType"] = image_mime_type(path.filename().string());
  return j;
}

// The dialog's own error text is replaced by a fixed one, and the optional argument is ignored.
// The outer test is for a failed dialog, the inner one for an empty choice.
CommandResult bridge_pick_image(const CommandContext& ctx, std::optional<std::string>) {
  auto answer = run_dialog(ctx);
  if (!answer) return failure("dialog closed unexpectedly");
  if (!*answer) return failure("cancelled");
  return read_picked_image(**answer);
}

}  // namespace app::bridge
