#include "shell/app.h"

namespace shell {

std::expected<std::shared_ptr<Application>, std::string> Application::create(AppOptions) {
  return std::unexpected(std::string("application: not implemented yet"));
}

}  // namespace shell
