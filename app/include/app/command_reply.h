// The outcome of a command: the JSON value that answers the page, or the error text that rejects
// its call.
//
// Thread safety: a plain value.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace app::commands {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

}  // namespace app::commands
