#include "shell/dialogs.h"

#include "shell/app.h"

namespace shell::dialogs {

std::expected<std::vector<std::filesystem::path>, std::string> open(Application&,
                                                                    const OpenOptions&) {
  return std::unexpected(std::string("dialogs: not implemented yet"));
}
std::expected<std::optional<std::filesystem::path>, std::string> save(Application&,
                                                                      const SaveOptions&) {
  return std::unexpected(std::string("dialogs: not implemented yet"));
}
std::expected<bool, std::string> message(Application&, const MessageOptions&) {
  return std::unexpected(std::string("dialogs: not implemented yet"));
}

}  // namespace shell::dialogs
