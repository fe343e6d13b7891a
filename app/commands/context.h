// What a command receives besides its decoded arguments, and what it answers.
//
// Every value here is supplied by the native side, never by the page: the managed application
// state, the application handle, and the calling window's label and URL (read from the webview
// itself). A command copies out of the state what it needs, each field under its own lock
// (app/runtime/app_context.h), and answers with a JSON value or an error text.
//
// Thread safety: a `CommandContext` is a value owned by one call; the objects it points to carry
// their own rules.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/accounts/runtimes.h"

namespace shell {
class Application;
}  // namespace shell

namespace app::commands {

struct CommandContext {
  // The one application state, registered before any window exists.
  std::shared_ptr<AppContext> state;
  // Windows, tray, events and plugins. Null in tests that have no shell.
  std::shared_ptr<shell::Application> app;
  // Label of the calling window ("settings", "main", "login").
  std::string window_label;
  // URL of the page in the calling webview, as the webview reports it.
  std::string url;
};

// A command's answer: the JSON value that resolves the page's call (null for "no result"), or the
// error text that rejects it.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

}  // namespace app::commands
