/*
 * Computes SHA-256 digests as lower-case hex and reads single chunks of a file for upload. File
 * reads go through pread with an explicit offset, so a descriptor's own position is neither used
 * nor moved. A failed open, stat or read becomes an I/O error that keeps the errno value and names
 * the action and the path.
 */
#include "ovra_api/chunked.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

namespace ovra_api::chunked {

namespace {

// Closes the descriptor on every return path. Copying is forbidden because two owners would close
// the same number twice, and by then it may belong to another open file.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

ApiError errno_error(std::string_view what, const std::filesystem::path& path) {
  // Saved first, because the formatting below may itself change errno.
  int err = errno;
  std::error_code code(err, std::generic_category());
  return ApiError::io(code, fmt::format("{} {}: {}", what, path.string(), code.message()));
}

std::string to_hex(const unsigned char* digest, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first, so byte 0xA7 becomes "a7" and a 32-byte digest becomes 64 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The SHA-256 of the open file's content from offset 0 to its end; `what` names it in errors.
ApiResult<std::string> sha256_of(int fd, const std::filesystem::path& what) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(ApiError::other("cannot start SHA-256"));
  }
  // A fixed 1 MiB buffer keeps memory use the same for a file of any size.
  std::vector<char> buf(1 << 20);
  off_t offset = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0) {
      // A signal arrived before any byte was read; the same offset is tried again.
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("cannot read", what));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return to_hex(digest, len);
}

}  // namespace

std::string sha256_hex(std::span<const char> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return to_hex(digest, len);
}

ApiResult<std::string> sha256_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(errno_error("cannot open", path));
  Fd fd(raw);
  return sha256_of(fd.fd, path);
}

// The descriptor stays the caller's: it is not closed here.
ApiResult<std::string> sha256_fd(int fd, const std::filesystem::path& what) {
  return sha256_of(fd, what);
}

ApiResult<std::vector<char>> read_chunk(const std::filesystem::path& path, int64_t index,
                                        int64_t chunk_size) {
  // The size comes from the server: check it before allocating or seeking.
  if (chunk_size <= 0 || chunk_size > kMaxChunkSize) {
    return std::unexpected(ApiError::other(fmt::format(
        "invalid chunk size {}: must be between 1 and {} bytes", chunk_size, kMaxChunkSize)));
  }
  if (index < 0) {
    return std::unexpected(ApiError::other(fmt::format("invalid chunk index {}", index)));
  }
  int64_t offset = 0;
  // With index 3 and chunk size 1000 the offset is 3000. The builtin reports a product that does
  // not fit 64 bits, and the second test covers an off_t narrower than that.
  if (__builtin_mul_overflow(index, chunk_size, &offset) ||
      offset > std::numeric_limits<off_t>::max()) {
    return std::unexpected(ApiError::other(fmt::format(
        "chunk {} of {} bytes lies beyond the largest file offset", index, chunk_size)));
  }
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(errno_error("cannot open", path));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(errno_error("cannot stat", path));
  // Hold no more than the chunk can be: the rest of the file, at most the chunk size.
  int64_t remaining = st.st_size > offset ? st.st_size - offset : 0;
  // For a 10-byte file and chunk size 4, index 2 starts at 8 and gets a 2-byte buffer; index 3
  // starts at 12 and yields an empty chunk, not an error.
  std::vector<char> buf(static_cast<size_t>(std::min(remaining, chunk_size)));
  size_t filled = 0;
  // pread may return less than was asked for, so reading goes on from the first unfilled byte.
  while (filled < buf.size()) {
    ssize_t n = ::pread(fd.fd, buf.data() + filled, buf.size() - filled,
                        static_cast<off_t>(offset + static_cast<int64_t>(filled)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("cannot read", path));
    }
    // The file became shorter after fstat; the chunk is then cut to the bytes really read.
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  buf.resize(filled);
  return buf;
}

}  // namespace ovra_api::chunked
