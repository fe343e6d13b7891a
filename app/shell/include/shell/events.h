// Events from the native side to pages.
//
// Pages listen through the bridge object every bridged page gets:
//   const unlisten = await window.__ovraShell.listen("name", (payload) => { ... });
//   unlisten();
// An event reaches a window only while its page is on the window's bridge allowlist.
//
// Thread safety: callable from any thread; delivery happens on the main thread (these calls do
// not wait for it).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace shell {

class Application;

// To every open window.
void emit(Application& app, std::string_view event, const nlohmann::json& payload);
// To the window `label`; fails when there is no such window.
std::expected<void, std::string> emit_to(Application& app, std::string_view label,
                                         std::string_view event, const nlohmann::json& payload);

}  // namespace shell
