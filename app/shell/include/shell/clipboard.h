// Plain-text clipboard (the CLIPBOARD selection).
//
// Thread safety: callable from any thread; the work runs on the main thread and the caller waits.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace shell {
class Application;
}

namespace shell::clipboard {

std::expected<void, std::string> write_text(Application& app, std::string_view text);
// The clipboard's text; empty when it holds none.
std::expected<std::string, std::string> read_text(Application& app);

}  // namespace shell::clipboard
