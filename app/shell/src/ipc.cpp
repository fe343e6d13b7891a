/*
 * Passes the answer of one command to its sink, at most once. Resolver's methods forward to a
 * shared State, which lets the first resolve or reject through and ignores later ones. When the
 * last holder goes without answering, the State's destructor sends an error, so the caller is not
 * left waiting.
 */
#include "shell/ipc.h"

#include <atomic>
#include <utility>

namespace shell {

struct Resolver::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string payload) {
    // The atomic exchange lets one caller past, so the sink is moved out and called without a
    // lock.
    if (answered.exchange(true)) return;
    auto s = std::move(sink);
    if (s) s(ok, std::move(payload));
  }

  ~State() {
    if (!answered.load()) answer(false, "Command " + command + " did not answer");
  }
};

Resolver::Resolver(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

void Resolver::resolve(const nlohmann::json& value) const {
  // Invalid UTF-8 becomes U+FFFD here; the library's default handler would throw.
  resolve_json(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
void Resolver::resolve_json(std::string json_text) const {
  if (state_) state_->answer(true, std::move(json_text));
}
void Resolver::reject(std::string error_text) const {
  if (state_) state_->answer(false, std::move(error_text));
}
bool Resolver::answered() const { return !state_ || state_->answered.load(); }

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + " not found";
}
std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace shell
