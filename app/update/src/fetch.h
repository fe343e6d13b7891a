// HTTPS-only GET requests for the updater, through libcurl: TLS verified, redirects followed only
// to https addresses, proxies from the environment as libcurl reads them.
//
// Thread safety: each call uses its own handle.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace update::detail {

struct FetchOptions {
  std::string ca_file;  // extra trust anchors (tests); empty: the system's store
  long connect_timeout_secs = 15;
  long low_speed_secs = 60;  // give up when under 1 byte/s for this long
};

// Called with each piece of a 200 reply's body and the size the server announced, if any; a false
// return aborts the transfer.
using OnBody = std::function<bool(std::span<const uint8_t> piece, std::optional<uint64_t> total)>;

// GETs `url`; any status other than 200 is an error naming it. Refuses anything but https.
std::expected<void, std::string> fetch(const std::string& url, const FetchOptions& options,
                                       const OnBody& on_body);

}  // namespace update::detail
