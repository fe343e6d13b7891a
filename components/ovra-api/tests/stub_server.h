// A small HTTP server on an ephemeral loopback port for the client's tests. It records every
// request it answers.
#pragma once

#include <fmt/format.h>
#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ovra_api::testing {

struct Recorded {
  std::string method;
  std::string target;  // as sent: path and query, still percent-encoded
  std::string path;    // decoded
  httplib::Headers headers;
  std::string body;

  size_t header_count(const std::string& name) const { return headers.count(name); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class StubServer {
 public:
  StubServer() {
    // Runs once the body has been read and before the reply is written.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      requests_.push_back(Recorded{req.method, req.target, req.path, req.headers, req.body});
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~StubServer() {
    server_.stop();
    thread_.join();
  }

  httplib::Server& on() { return server_; }
  int port() const { return port_; }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/", port_); }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  Recorded last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? Recorded{} : requests_.back();
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

// Proxy variables of the caller's environment must not leak into loopback tests.
inline void clear_proxy_env() {
  for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY",
                        "all_proxy", "NO_PROXY", "no_proxy"}) {
    ::unsetenv(n);
  }
}

}  // namespace ovra_api::testing
