// The tray's pictures, embedded from app/icons/tray/ at build time.
#pragma once

#include <cstdint>
#include <span>

namespace app::tray::pictures {

extern const std::span<const std::uint8_t> tray_normal_png;
extern const std::span<const std::uint8_t> tray_paused_png;
extern const std::span<const std::uint8_t> tray_error_png;
extern const std::span<const std::uint8_t> tray_syncing_png;

}  // namespace app::tray::pictures
