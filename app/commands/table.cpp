/*
 * Finds a command by linear scan; the pointer refers into the caller's table, which must outlive
 * it.
 */
#include "app/commands/table.h"

#include <algorithm>

namespace app::commands {

const Entry* find_command(std::span<const Entry> table, std::string_view name) {
  auto it =
      std::find_if(table.begin(), table.end(), [&](const Entry& e) { return e.name == name; });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace app::commands
