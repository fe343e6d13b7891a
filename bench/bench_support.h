// What the transfer and hydration benchmarks share: the payload size knob, reproducible
// incompressible content, the process's peak memory and CPU time, the conditions each timed round
// starts from, and libcurl's download to a file as the baseline they are measured against.
//
// Not thread-safe beyond what each function says: `Pattern` is one generator per thread.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace bench {

// OVRA_BENCH_MIB, else `default_mib`, in bytes.
inline int64_t payload_size(int64_t default_mib) {
  const char* mib = std::getenv("OVRA_BENCH_MIB");
  return (mib ? std::atoll(mib) : default_mib) * 1024 * 1024;
}

// Incompressible, reproducible content, generated in pieces (a reader can check what it read
// without holding the whole file).
class Pattern {
 public:
  void fill(char* out, std::size_t n) {  // n a multiple of 8
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      std::memcpy(out + i, &x_, 8);
    }
  }

 private:
  uint64_t x_ = 88172645463325252ULL;
};

inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  Pattern().fill(s.data(), n);
  return s;
}

// The resident-set high-water mark, reset and read (Linux).
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// CPU time (user + system) the timed rounds took in this process: its threads, not the fake
// service's child. On a machine whose cores are shared out by session, the CPU a side needs per
// byte is what decides its pace once the machine is busy. `start` after resuming the timing,
// `stop` at the end of the timed part; `per_round` over the benchmark's iterations.
class RoundCpu {
 public:
  void start() { began_ = now(); }
  void stop() { total_ += now() - began_; }
  double per_round(int64_t rounds) const {
    return rounds > 0 ? total_ / static_cast<double>(rounds) : 0;
  }

 private:
  static double now() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    const auto s = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return s(ru.ru_utime) + s(ru.ru_stime);
  }
  double began_ = 0;
  double total_ = 0;
};

// What a first download meets, for both sides of a comparison alike: what earlier rounds wrote is
// on the disk, the page cache is dropped (as root; otherwise left) and the memory is left free for
// OVRA_BENCH_PAUSE_S seconds (default 3). Called untimed before each round; true when the cache
// was dropped.
inline bool settle_before_round() {
  ::sync();
  bool dropped = false;
  if (::geteuid() == 0) {
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3" << std::flush;
    dropped = static_cast<bool>(drop);
  }
  const char* pause = std::getenv("OVRA_BENCH_PAUSE_S");
  std::this_thread::sleep_for(std::chrono::duration<double>(pause ? std::atof(pause) : 3.0));
  return dropped;
}

// libcurl write callback: the body goes to the file descriptor `*fd`.
inline size_t to_fd(char* data, size_t size, size_t n, void* fd) {
  const size_t len = size * n;
  size_t done = 0;
  while (done < len) {
    const ssize_t w = ::write(*static_cast<int*>(fd), data + done, len - done);
    if (w <= 0) return 0;
    done += static_cast<size_t>(w);
  }
  return len;
}

// One GET of `url` with `headers`, the body written to `target` as it arrives (512 KiB receive
// buffer), with `fdatasync` before the close when `sync`. True on a 200 reply received whole. The
// target should not exist: truncating an earlier copy would be timed with the download.
inline bool curl_download(CURL* c, curl_slist* headers, const std::string& url,
                          const std::filesystem::path& target, bool sync) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, to_fd);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &fd);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (sync) ::fdatasync(fd);
  ::close(fd);
  return rc == CURLE_OK && status == 200;
}

}  // namespace bench
