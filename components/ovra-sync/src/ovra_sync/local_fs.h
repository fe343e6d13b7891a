// Local file checks of the engine that need no store or network.
//
// Thread safety: pure functions over the file system.
#pragma once

#include <filesystem>

namespace ovra_sync::engine {

// True when the path's metadata can be read (links followed) and shows a directory; false when it
// cannot be read for any reason (missing, a dangling or looping link, no permission).
bool is_plain_dir(const std::filesystem::path& path);

// True when the path's metadata can be read, links followed.
bool path_exists(const std::filesystem::path& path);

}  // namespace ovra_sync::engine
