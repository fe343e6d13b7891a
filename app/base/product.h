// The product's identity: one definition for every reader (configuration, updater, pairing,
// diagnostics).
//
// Thread safety: constants only.
#pragma once

#include <string_view>

namespace app::product {

inline constexpr std::string_view kName = "Zelto Connect";
inline constexpr std::string_view kVersion = "0.3.0";
// Reverse-domain identifier; the credential store uses it as its service name too.
inline constexpr std::string_view kIdentifier = "de.quorvane.zelto-connect-desktop";
inline constexpr std::string_view kDescription = "Zelto Connect desktop app";
inline constexpr std::string_view kPackageName = "ovra-app";
// The device's operating system as the server and the web app are told it (pairing, provisioning,
// the bridge's environment, diagnostics).
inline constexpr std::string_view kPlatform = "linux";

}  // namespace app::product
