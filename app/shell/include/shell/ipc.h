// The command bridge as the program sees it: one incoming call from a page, the resolver that
// answers it, and the two hooks the program installs (the permission check and the command
// handler).
//
// A call reaches the command handler only when (1) it came from the top frame of a window's
// current page, (2) both the webview's URI and the page's own document URL, as read by the native
// side, match the window's bridge allowlist, and (3) the permission check admits the command for
// the window label and both URLs. The page never states who it is; `Call::window_label` and
// `Call::url` are filled natively.
//
// Thread safety: `Call` is a plain value. `Resolver` is a cheap handle that may be copied and used
// from any thread; the first answer wins and later ones are ignored. When the last copy of an
// unanswered resolver goes away, the call is rejected with "Command X did not answer" so that no
// page promise hangs.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace shell {

// One incoming call, as the page sent it and as the native side saw its sender.
struct Call {
  std::string command;         // exactly as sent (case-sensitive)
  std::string args_json;       // the arguments as raw JSON text; "{}" when the page sent none
  bool bytes_payload = false;  // the page sent raw bytes instead of a JSON value (args_json empty)
  std::string window_label;    // the calling window
  std::string url;             // the calling webview's current URI, read natively
};

class Resolver {
 public:
  // Wraps a function that delivers the answer: `ok` with JSON text, or not `ok` with an error
  // text. The shell makes these; tests and other callers may make their own.
  using Sink = std::function<void(bool ok, std::string payload)>;
  Resolver(std::string command, Sink sink);

  // Resolves the page's promise with the value.
  void resolve(const nlohmann::json& value) const;
  // The same for an ordered value (key order kept); a template so that plain values such as
  // nullptr or "text" pick the overload above without ambiguity.
  template <class J>
  requires std::same_as<J, nlohmann::ordered_json>
  void resolve(const J& value) const {
    resolve_json(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  // Resolves with already serialised JSON text (not checked; must be valid JSON).
  void resolve_json(std::string json_text) const;
  // Rejects the page's promise with the text (the page receives it as a plain string).
  void reject(std::string error_text) const;

  // Whether some copy has answered already.
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What the command handler receives. The handler may move it into a task; the resolver travels
// with it.
struct Invocation {
  Call call;
  Resolver resolver;
};

// The program's one command handler. Returns true when it took the call (it answers now or
// later), false for an unknown command: the shell then rejects the call with
// "Command <name> not found". Runs on the main thread.
using CommandHandler = std::function<bool(Invocation& invocation)>;

// The permission check: may `window_label`, showing a page at `url`, call `command`? Runs on the
// main thread, once per URL the call is checked against. A refused call is rejected with
// "Command <name> not allowed by ACL" and never reaches the handler. Without a check installed,
// every call is refused.
using PermissionCheck = std::function<bool(std::string_view command, std::string_view window_label,
                                           std::string_view url)>;

// The exact texts pages receive for refused and unknown commands.
std::string not_found_text(std::string_view command);    // "Command X not found"
std::string not_allowed_text(std::string_view command);  // "Command X not allowed by ACL"

}  // namespace shell
