// ovra-fake-service: serves the in-memory fake of the service on 127.0.0.1 for local runs.
//
//   ovra-fake-service [--port N] [--demo] [--pairing-code CODE] [--print-token]
//
// It prints the base URL and a pairing code, then serves until interrupted (SIGINT/SIGTERM).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "ovra_fake/fake_service.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int usage() {
  std::fprintf(stderr,
               "usage: ovra-fake-service [--port N] [--demo] [--pairing-code CODE] "
               "[--print-token]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ovra_fake::Options options;
  options.port = 8787;
  bool demo = false;
  bool print_token = false;
  std::string code;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--demo") {
      demo = true;
    } else if (arg == "--print-token") {
      print_token = true;
    } else if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<int>(port);
    } else if (arg == "--pairing-code" && i + 1 < argc) {
      code = argv[++i];
    } else {
      return usage();
    }
  }

  ovra_fake::FakeService svc(options);
  if (demo) svc.seed_demo();
  if (code.empty()) {
    // Eight letters and digits without the easily confused ones.
    constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    for (int i = 0; i < 8; ++i) code.push_back(kAlphabet[rd() % (sizeof(kAlphabet) - 1)]);
  }
  svc.set_pairing_code(code);
  auto started = svc.start();
  if (!started) {
    std::fprintf(stderr, "ovra-fake-service: %s\n", started.error().c_str());
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("fake service listening on %s\n", svc.base_url().c_str());
  std::printf("pairing code: %s\n", code.c_str());
  if (print_token) std::printf("token: %s\n", svc.issue_token().c_str());
  std::fflush(stdout);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  svc.stop();
  return 0;
}
