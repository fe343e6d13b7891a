// ovra-fake-service: serves the in-memory fake of the service on 127.0.0.1 for local runs.
//
//   ovra-fake-service [--port N] [--demo] [--pairing-code CODE] [--print-token] [--tokens FILE]
//                     [--state DIR] [--help]
//
// It prints the base URL and a pairing code, then serves until interrupted (SIGINT/SIGTERM).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "ovra_fake/fake_service.h"

namespace {

// Written by the signal handler and polled by main. volatile sig_atomic_t is the plain type that
// the language lets a handler store to, so keep it when changing this.
volatile std::sig_atomic_t g_stop = 0;

// Only sets the flag: stopping the server and writing files are not allowed inside a signal
// handler, so main does them after its wait loop.
void on_signal(int) { g_stop = 1; }

constexpr char kUsage[] =
    "usage: ovra-fake-service [--port N] [--demo] [--pairing-code CODE] [--print-token] "
    "[--tokens FILE] [--state DIR] [--help]\n";

void print_help() {
  std::fputs(kUsage, stdout);
  std::fputs(
      "\n"
      "Serves an in-memory fake of the file service's HTTP API on 127.0.0.1 until interrupted.\n"
      "\n"
      "  --port N             listen on port N (default 8787; 0 picks a free port)\n"
      "  --demo               seed demo folders and files (with --state: only into a new world)\n"
      "  --pairing-code CODE  accept CODE as the single-use pairing code (default: random)\n"
      "  --print-token        print a ready bearer token of the account user\n"
      "  --tokens FILE        accept the device tokens listed in FILE and list there, when\n"
      "                       stopped, every token then valid, so paired devices stay paired\n"
      "  --state DIR          keep the whole model (devices, folders, items and their versions,\n"
      "                       locks, the change feed, uploads) in DIR: a later start on DIR\n"
      "                       continues the same world; a state it cannot read is an error\n"
      "  --help               print this help and exit\n",
      stdout);
}

// Lines of "TOKEN USER-ID"; a missing file is an empty list.
bool read_tokens(const std::string& path, ovra_fake::FakeService& svc) {
  // Entries are split at any white space, so the line breaks that write_tokens puts in are for
  // people. accept_token throws for a user that the model does not hold, and that makes the whole
  // list invalid; tokens read before it stay accepted, which does no harm because main then exits.
  std::ifstream in(path);
  if (!in) return true;
  std::string token;
  int64_t user = 0;
  while (in >> token >> user) {
    try {
      svc.accept_token(token, user);
    } catch (const std::invalid_argument&) {
      return false;
    }
  }
  // Tells the end of the list from an entry that did not parse: a word in the middle of the file
  // where a user id belongs stops the loop early, and eof() is false.
  return in.eof();
}

bool write_tokens(const std::string& path, const ovra_fake::FakeService& svc) {
  // Written beside the target and renamed over it, so a failed write leaves the previous list
  // whole. The inner block closes the stream before the rename.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    for (const auto& [token, user] : svc.live_tokens()) out << token << ' ' << user << '\n';
    // Stream output is buffered, so a full disk may only show at the flush. Without this check a
    // cut list would replace the good one.
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Returns the exit status, so that main can end with "return bad_usage(...)". Status 2 is a wrong
// command line, 1 is a failure while running.
int bad_usage(const std::string& why) {
  std::fprintf(stderr, "ovra-fake-service: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Why a bind to 127.0.0.1:port fails, as errno text; empty when it would succeed now.
std::string bind_failure(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::strerror(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The cast loses nothing: main has already limited the port to 0 to 65535.
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string why;
  // The text is taken from errno before close(), which may change it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    why = errno == EADDRINUSE ? "the port is already in use" : std::strerror(errno);
  }
  ::close(fd);
  return why;
}

}  // namespace

int main(int argc, char** argv) {
  ovra_fake::Options options;
  options.port = 8787;
  bool demo = false;
  bool print_token = false;
  std::string code;
  std::string tokens_file;
  std::string state_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Each option with a value checks this before it reads argv[++i], which also keeps the loop
    // from treating the value as an option. The value is taken whatever it looks like: "--port
    // --demo" fails because "--demo" is not a number.
    bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      print_help();
      return 0;
    } else if (arg == "--demo") {
      demo = true;
    } else if (arg == "--print-token") {
      print_token = true;
    } else if (arg == "--port") {
      if (!has_value) return bad_usage("--port needs a value");
      const char* text = argv[++i];
      char* end = nullptr;
      // strtol reports overflow only through errno and never resets it, so it is cleared first.
      // The test below needs all its parts: "" has no digits, "80x" leaves end at the "x", and
      // 70000 parses well but is above 65535.
      errno = 0;
      long port = std::strtol(text, &end, 10);
      if (*text == '\0' || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
        return bad_usage(std::string("--port: \"") + text + "\" is not a port number (0 to 65535)");
      }
      options.port = static_cast<int>(port);
    } else if (arg == "--tokens") {
      if (!has_value) return bad_usage("--tokens needs a value");
      tokens_file = argv[++i];
      if (tokens_file.empty()) return bad_usage("--tokens: the file name must not be empty");
    } else if (arg == "--state") {
      if (!has_value) return bad_usage("--state needs a value");
      state_dir = argv[++i];
      if (state_dir.empty()) return bad_usage("--state: the folder name must not be empty");
    } else if (arg == "--pairing-code") {
      if (!has_value) return bad_usage("--pairing-code needs a value");
      code = argv[++i];
      if (code.empty()) return bad_usage("--pairing-code: the code must not be empty");
    } else {
      return bad_usage("unknown option \"" + std::string(arg) + "\"");
    }
  }

  // Built only after the whole command line is accepted, so a usage error touches neither the
  // state folder nor the token file.
  ovra_fake::FakeService svc(options);
  bool continued = false;
  if (!state_dir.empty()) {
    // Must come before the demo seeding, the tokens and the pairing code, since all of them change
    // the model and the saved one has to be taken back first.
    auto kept = svc.keep_state_in(state_dir);
    if (!kept) {
      std::fprintf(stderr, "ovra-fake-service: cannot take the state back: %s\n",
                   kept.error().c_str());
      return 1;
    }
    continued = *kept;
  }
  // Without --state, continued stays false and the demo is seeded on every run. A world taken back
  // is left as it was kept, or each restart would seed the demo again.
  if (demo && !continued) svc.seed_demo();
  if (!tokens_file.empty() && !read_tokens(tokens_file, svc)) {
    std::fprintf(stderr, "ovra-fake-service: %s is no list of \"TOKEN USER-ID\" lines\n",
                 tokens_file.c_str());
    return 1;
  }
  if (code.empty()) {
    // Eight letters and digits without the easily confused ones.
    constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    // sizeof counts the closing NUL, hence the - 1: 33 bytes, 32 usable characters. As 32 divides
    // the range of random_device evenly, each character is equally likely; another alphabet length
    // could skew that.
    for (int i = 0; i < 8; ++i) code.push_back(kAlphabet[rd() % (sizeof(kAlphabet) - 1)]);
  }
  svc.set_pairing_code(code);
  auto started = svc.start();
  if (!started) {
    // Asked only after start() has failed, to give a clearer reason. Port 0 names no port to test,
    // and an empty answer means the bind works now, so in both cases the service's own error is
    // printed.
    std::string why = options.port > 0 ? bind_failure(options.port) : std::string();
    if (!why.empty()) {
      std::fprintf(stderr,
                   "ovra-fake-service: cannot listen on 127.0.0.1:%d: %s (use --port 0 for a free "
                   "port)\n",
                   options.port, why.c_str());
    } else {
      std::fprintf(stderr, "ovra-fake-service: %s\n", started.error().c_str());
    }
    return 1;
  }
  // From here on an interrupt only ends the wait loop, so the token list and the state below still
  // get written.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("fake service listening on %s\n", svc.base_url().c_str());
  std::printf("pairing code: %s\n", code.c_str());
  if (!state_dir.empty()) {
    std::printf("state: %s (%s)\n", state_dir.c_str(),
                continued ? "continues the world kept there" : "a new world");
  }
  // The token belongs to a newly registered device, so with --tokens it is also in the list
  // written at the end.
  if (print_token) std::printf("token: %s\n", svc.issue_token().c_str());
  // Output to a pipe or file is buffered in full, and a script waiting for the URL would see
  // nothing while the loop below runs. The loop looks at the flag every 200 ms, so a stop is
  // noticed within about that time.
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Stopped before the writes below, so no client can pair or change the model after the token
  // list is taken.
  svc.stop();
  // A failed token list does not skip saving the state: both are tried, and either failure makes
  // the exit status 1.
  int status = 0;
  if (!tokens_file.empty() && !write_tokens(tokens_file, svc)) {
    std::fprintf(stderr, "ovra-fake-service: cannot write %s\n", tokens_file.c_str());
    status = 1;
  }
  if (auto saved = svc.save_state(); !saved) {
    std::fprintf(stderr, "ovra-fake-service: cannot save the state: %s\n", saved.error().c_str());
    status = 1;
  }
  return status;
}
