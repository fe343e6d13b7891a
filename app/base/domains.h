// The service's own domains and the addresses built on them, in one place: the permission list's
// remote origins, the trusted hosts of the web windows and the update endpoint all derive from
// these constants.
//
// Thread safety: constants only.
#pragma once

#include <string_view>

namespace app::domains {

// The service's production domain: its web app and sign-in page live on it and its subdomains.
inline constexpr std::string_view kProduction = "zeltoconnect.de";
// The first test domain: only its subdomains serve the web app (the bare domain serves nothing).
inline constexpr std::string_view kTest = "zeltoconnect-test.de";
// The second test domain: the bare domain and its subdomains.
inline constexpr std::string_view kStaging = "zeltoconnect-staging.de";

// The update host and the one address of the update manifest.
inline constexpr std::string_view kUpdateHost = "updates.zeltoconnect.de";
inline constexpr std::string_view kUpdateEndpoint = "https://updates.zeltoconnect.de/latest.json";

}  // namespace app::domains
