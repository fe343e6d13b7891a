// Commands that hand something to the desktop: the sync folder to the file manager, a web address
// to the default browser or mail program.
//
// Neither goes through a shell: paths and URIs are handed to GIO as values (shell/opener.h). An
// address from a page is opened only when it is an http, https or mailto URL; a page must not be
// able to start a local program or open a local file by naming it.
//
// Thread safety: every function may be called from any thread; they block for the hand-over.
#pragma once

#include <string>
#include <string_view>

#include "app/commands/context.h"

namespace app::commands {

// Creates the active account's sync folder when it is missing, then opens it in the file manager
// (a file of that name opens with its default program). Answers null or the opener's error.
CommandResult open_sync_folder(const CommandContext& ctx);

// Opens `url` with its default handler. Anything but an http, https or mailto URL is refused with
// "URL scheme not allowed: <scheme>" (or "not a URL" when it has no scheme).
CommandResult open_external(const CommandContext& ctx, const std::string& url);

// The scheme of `url` in lower case when it is one `open_external` accepts; the refusal's text
// otherwise.
std::expected<std::string, std::string> allowed_external_scheme(std::string_view url);

}  // namespace app::commands
