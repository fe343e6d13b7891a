// A test engine: a store in a scratch folder, an API client aimed at a small in-process HTTP stub,
// and a settable clock.
#pragma once

#include <httplib.h>

#include <memory>
#include <thread>

#include "engine_test_base.h"
#include "ovra_sync/engine.h"

namespace ovra_sync::testing {

// An HTTP server on an ephemeral loopback port, running on its own thread.
class StubServer {
 public:
  StubServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and join() would hang.
    while (port_ > 0 && !server_.is_running()) std::this_thread::yield();
  }
  ~StubServer() {
    server_.stop();
    thread_.join();
  }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  httplib::Server& server() { return server_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TestEngineSpec spec;
    spec.db_path = dir_.path() / "state.db";
    spec.base_url = stub_.base_url();
    spec.token = "token";
    spec.settings.poll_interval_secs = 30;
    spec.settings.sync_root = dir_.path() / "root";
    spec.options.clock = clock_.clock();
    open_test_engine(std::move(spec), engine_, rx_);
  }

  Engine& engine() { return *engine_; }
  const ovra_state::Store& store() { return engine_->store; }

  // Commands sent so far, in order.
  std::vector<EngineCommand> drain_commands() {
    std::vector<EngineCommand> out;
    while (auto c = rx_->try_recv()) out.push_back(*c);
    return out;
  }

  ScratchDir dir_;
  FakeClock clock_;
  StubServer stub_;
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<ovra_core::Receiver<EngineCommand>> rx_;
};

}  // namespace ovra_sync::testing
