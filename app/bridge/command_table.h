// The program's command table: every command a page can call (the table form of
// app/commands/table.h), the web app bridge's own commands included.
//
// Thread safety: the table is immutable.
#pragma once

#include <span>

#include "app/commands/table.h"

namespace app::commands {

// The program's fifty commands.
std::span<const Entry> command_table();

}  // namespace app::commands
