/*
 * Keeps a saved model in one locked folder as a JSON state plus one content file per digest.
 * StateDir::open claims the folder, makes blobs/ and takes a lock that lasts until the object is
 * destroyed. At start, read gives the parsed state and blob loads the contents it refers to by
 * digest; write later stores new contents, then the state, then prunes. written_ carries over
 * between writes, so contents found or stored once are not looked up on disk again.
 */
#include "state_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "ovra_fs/fsutil.h"
#include "util.h"

namespace ovra_fake {
namespace fs = std::filesystem;
namespace {

using ovra_core::UniqueFd;

// Must run before anything else can change errno. In a return statement the text is built before
// the caller's UniqueFd closes its descriptor.
std::string errno_text(const fs::path& what) { return what.string() + ": " + std::strerror(errno); }

std::expected<std::string, std::string> read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_text(path));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(path));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Writes `data` under a temporary name beside `path`, syncs it and renames it into place.
std::expected<void, std::string> write_atomically(const fs::path& path, std::string_view data) {
  // The temporary file sits in the same folder because rename cannot cross file systems. Its name
  // is fixed, "state.json" giving "state.json.tmp", and O_TRUNC clears what a killed run left
  // there.
  fs::path tmp = path;
  tmp += ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno_text(tmp));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text(tmp));
    // write may take less than asked: 4 of 10 bytes leave 6 for the next round. Empty data skips
    // the loop and gives an empty file.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(tmp));
  // release() gives up ownership first, so the destructor does not close the same number twice. A
  // failed close stops the rename, and the former file stays in place.
  if (::close(fd.release()) != 0) return std::unexpected(errno_text(tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return std::unexpected(errno_text(path));
  return {};
}

// Syncing a file does not cover its name; a rename survives a power cut only once the folder
// itself is synced.
std::expected<void, std::string> sync_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return std::unexpected(errno_text(dir));
  return {};
}

constexpr const char* kMarker = "ovra-fake-state";

// symlink_status does not follow links, so a link to a regular file gives false, as does a missing
// path.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

bool is_real_dir(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// A name the service gives a file in blobs/: a content's SHA-256, or its temporary file.
bool is_own_blob_name(std::string_view name) {
  constexpr std::string_view kTmp = ".tmp";
  // One suffix at most is taken off: 64 digits plus ".tmp" pass, while a doubled ".tmp.tmp" leaves
  // 68 characters and fails.
  if (name.ends_with(kTmp)) name.remove_suffix(kTmp.size());
  return util::is_sha256_hex(name);
}

// Makes `dir` a state folder of the service: the marker first, so that a folder holding anything
// of the service is never mistaken for someone else's. A folder with neither the marker nor an
// earlier service's state (state.json beside blobs/) must be empty.
std::expected<void, std::string> claim(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  // A marked folder must return here, since the emptiness check below would refuse it for the
  // files it holds.
  if (is_regular(dir / kMarker)) return {};
  bool earlier = is_regular(dir / "state.json") && is_real_dir(dir / "blobs");
  if (!earlier) {
    // On an error the iterator also equals the end and the folder looks empty, so ec is checked
    // before the result is used.
    bool empty = fs::directory_iterator(dir, ec) == fs::directory_iterator();
    if (ec) return std::unexpected(dir.string() + ": " + ec.message());
    if (!empty) {
      return std::unexpected(dir.string() +
                             " holds files but is no fake service's state folder (no " + kMarker +
                             "); give an empty or a new folder");
    }
  }
  if (auto w = write_atomically(dir / kMarker, "state folder of the ovra fake service\n"); !w) {
    return w;
  }
  return sync_dir(dir);
}

}  // namespace

std::expected<StateDir, std::string> StateDir::open(const fs::path& dir) {
  if (auto claimed = claim(dir); !claimed) return std::unexpected(claimed.error());
  std::error_code ec;
  // Comes after the claim: a blobs/ made sooner would leave a new folder neither empty nor marked,
  // and claim would refuse it.
  fs::create_directories(dir / "blobs", ec);
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  fs::path lock = dir / "lock";
  // The lock belongs to the open descriptor, not to the file's existence, so a lock file left by a
  // dead process blocks nobody. O_CLOEXEC keeps programs started by exec from holding it on.
  UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno_text(lock));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return std::unexpected(dir.string() + " is in use by another fake service");
    }
    return std::unexpected(errno_text(lock));
  }
  return StateDir(dir, fd.release());
}

StateDir::~StateDir() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// The source is left with -1, so its destructor does not close the descriptor and drop the lock
// the new object now holds.
StateDir::StateDir(StateDir&& other) noexcept
    : dir_(std::move(other.dir_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      written_(std::move(other.written_)) {}

std::expected<std::optional<Json>, std::string> StateDir::read() const {
  fs::path path = dir_ / "state.json";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file means a new world. Other errors are reported, so that an unreachable
    // state is not taken for an empty one.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(errno_text(path));
  }
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  auto j = Json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(path.string() + ": not JSON (cut short?)");
  return j;
}

std::expected<std::shared_ptr<const std::string>, std::string> StateDir::blob(
    const std::string& sha256) const {
  // The text becomes a file name, so this check keeps something like "../state.json" out of the
  // path. Upper-case digits pass here but cannot equal the lower-case digest compared below.
  if (!util::is_sha256_hex(sha256)) return std::unexpected("\"" + sha256 + "\" is no SHA-256");
  fs::path path = dir_ / "blobs" / sha256;
  auto data = read_file(path);
  if (!data) return std::unexpected(data.error());
  if (util::sha256_hex(*data) != sha256) {
    return std::unexpected(path.string() + ": the content does not match its SHA-256");
  }
  return std::make_shared<const std::string>(std::move(*data));
}

std::expected<void, std::string> StateDir::write(const Json& saved, const State::Blobs& blobs) {
  const fs::path blob_dir = dir_ / "blobs";
  bool wrote_blob = false;
  for (const auto& [sha256, data] : blobs) {
    if (written_.contains(sha256)) continue;
    fs::path path = blob_dir / sha256;
    struct stat st;
    // An existing file of the right size counts as present without being hashed again; one of 10
    // bytes where 12 are due is rewritten.
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != data->size()) {
      if (auto w = write_atomically(path, *data); !w) return w;
      wrote_blob = true;
    }
    written_.insert(sha256);
  }
  // The contents' names must be durable before a state that names them.
  if (wrote_blob) {
    if (auto s = sync_dir(blob_dir); !s) return s;
  }
  if (auto w = write_atomically(dir_ / "state.json", saved.dump()); !w) return w;
  if (auto s = sync_dir(dir_); !s) return s;

  // Pruning waits until the new state is durable, because the former one may name these contents.
  // Errors are ignored: a file left behind only takes space, and the next write tries again.
  std::error_code ec;
  for (auto it = fs::directory_iterator(blob_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (blobs.contains(name) || !is_own_blob_name(name) || !is_regular(it->path())) continue;
    // Left-over temporary files and contents no state names any more; nothing else.
    std::error_code ignored;
    fs::remove(it->path(), ignored);
    // Forgetting the digest makes a later write store the content again if it comes back. For a
    // temporary name this does nothing.
    written_.erase(name);
  }
  return {};
}

}  // namespace ovra_fake
