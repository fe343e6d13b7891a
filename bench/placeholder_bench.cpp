// Disk space taken by dehydrated placeholders on ext4: 100,000 of them (OVRA_BENCH_PLACEHOLDERS to
// change) made in 100 folders of a fresh ext4 image (mkfs.ext4 defaults, 256-byte inodes),
// mounted through a loop device, with statvfs before and after. Each placeholder has a ULID
// identity, a version tag and an in-sync mark with its stamp, as the application makes them.
// `/0` measures placeholders as this version stores them; `/1` rewrites each in the form older
// versions used (three text attributes, no lock), the figure before the compact record.
//
// Needs root (mount) and mkfs.ext4; one iteration each.
#include <benchmark/benchmark.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/placeholder.h"

namespace {

namespace fs = std::filesystem;

std::size_t placeholder_count() {
  const char* n = std::getenv("OVRA_BENCH_PLACEHOLDERS");
  return n != nullptr ? static_cast<std::size_t>(std::atoll(n)) : 100'000;
}

// A fresh ext4 image mounted at `dir` for the life of the object.
class Ext4Image {
 public:
  Ext4Image() {
    const char* base = std::getenv("OVRA_BENCH_DIR");
    char tmpl[] = "ovra-ph-bench-XXXXXX";
    fs::path root = base != nullptr ? fs::path(base) : fs::temp_directory_path();
    std::string where = (root / tmpl).string();
    if (::mkdtemp(where.data()) == nullptr) return;
    top_ = where;
    image_ = top_ / "image.ext4";
    dir_ = top_ / "mnt";
    fs::create_directories(dir_);
    const std::string mkfs = "truncate -s 8G '" + image_.string() + "' && mkfs.ext4 -q -F '" +
                             image_.string() + "' && mount -o loop '" + image_.string() + "' '" +
                             dir_.string() + "'";
    ok_ = std::system(mkfs.c_str()) == 0;
  }
  ~Ext4Image() {
    if (ok_) ::umount2(dir_.c_str(), 0);
    std::error_code ec;
    if (!top_.empty()) fs::remove_all(top_, ec);
  }
  bool ok() const { return ok_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path top_, image_, dir_;
  bool ok_ = false;
};

// Bytes in use on the file system of `dir`.
std::uint64_t used_bytes(const fs::path& dir) {
  ::sync();
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return 0;
  return static_cast<std::uint64_t>(v.f_blocks - v.f_bfree) * v.f_frsize;
}

// A distinct ULID per placeholder, as the service gives each item its own.
std::string ulid_for(std::size_t i) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string out = "01HZX3J9Q6R5T4W2Y8";
  for (int d = 7; d >= 0; --d) out += kDigits[(i >> (5 * d)) & 31];
  return out;
}

// Rewrites a placeholder as older versions stored it.
void to_older_form(const fs::path& p, const std::string& ulid, std::uint64_t size) {
  ::removexattr(p.c_str(), "user.ovra.p");
  ::chmod(p.c_str(), 0644);
  struct stat st {};
  ::stat(p.c_str(), &st);
  const std::string state = "v1;in_sync=1;present=;synced=" + std::to_string(size) + "@" +
                            std::to_string(st.st_mtim.tv_sec * 1'000'000'000ll);
  ::setxattr(p.c_str(), "user.ovra.identity", ulid.data(), ulid.size(), 0);
  ::setxattr(p.c_str(), "user.ovra.version", "1", 1, 0);
  ::setxattr(p.c_str(), "user.ovra.placeholder", state.data(), state.size(), 0);
}

void BM_DehydratedPlaceholderDisk(benchmark::State& state) {
  const bool older = state.range(0) == 1;
  const std::size_t count = placeholder_count();
  constexpr std::size_t kFolders = 100;
  constexpr std::uint64_t kSize = 1024 * 1024;
  for (auto _ : state) {
    state.PauseTiming();
    Ext4Image image;
    if (!image.ok()) {
      state.SkipWithError("cannot make and mount an ext4 image (needs root and mkfs.ext4)");
      return;
    }
    for (std::size_t f = 0; f < kFolders; ++f) {
      fs::create_directories(image.dir() / ("d" + std::to_string(f)));
    }
    const std::uint64_t before = used_bytes(image.dir());
    state.ResumeTiming();
    for (std::size_t f = 0; f < kFolders; ++f) {
      const fs::path dir = image.dir() / ("d" + std::to_string(f));
      std::vector<app::platform::PlaceholderCreateInfo> infos;
      for (std::size_t i = f; i < count; i += kFolders) {
        app::platform::PlaceholderCreateInfo info;
        info.relative_name = "file-" + std::to_string(i) + ".bin";
        info.size = kSize;
        // Each item has its own time, as on the service (equal attributes would share a block).
        info.last_write_time =
            std::chrono::system_clock::from_time_t(1700000000 + static_cast<std::time_t>(i));
        info.last_access_time = info.last_write_time;
        info.identity = ulid_for(i);
        info.version = "1";
        infos.push_back(std::move(info));
      }
      if (!app::platform::create_placeholders(dir, infos)) {
        state.SkipWithError("placeholder creation failed");
        return;
      }
      if (older) {
        for (const auto& info : infos)
          to_older_form(dir / info.relative_name, info.identity, kSize);
      }
    }
    state.PauseTiming();
    const std::uint64_t after = used_bytes(image.dir());
    state.counters["placeholders"] = static_cast<double>(count);
    state.counters["disk_bytes_per_placeholder"] =
        static_cast<double>(after - before) / static_cast<double>(count);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DehydratedPlaceholderDisk)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
