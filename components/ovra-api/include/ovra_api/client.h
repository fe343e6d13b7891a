// The HTTP JSON client of the service's API for one account.
//
// `ApiClient` owns the HTTP machinery (libcurl with one connection cache, DNS cache and TLS
// session cache per client), the base URL, the user agent and the optional bearer token. Every
// operation follows one road: `build_request` makes a request that carries User-Agent, Accept and
// (with a token) Authorization; the operation adds a query, headers or a body; `check_response`
// sends it and maps a failure status to an `ApiError`; replies that carry records are decoded
// strictly (see records.h). Nothing here retries, caches or logs: the callers decide.
//
// Limits: 60 s per request from sending to the end of the body (downloads included), 15 s to
// connect, 64 MiB for a reply read whole (JSON and error bodies; downloads stream), redirects never
// followed (a 3xx reply is an error naming the status and the Location host, so the token never
// goes to another origin), TLS verified, no `Expect: 100-continue`. Proxies come from
// HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and NO_PROXY (also lower case), read when the client is built.
//
// Path segments that come from data (ULIDs, upload ids) are percent-encoded, so a value holding
// "/", "?", "#" or ".." cannot address a different resource; an empty one is refused.
//
// Thread safety: an ApiClient is immutable after construction; copies share the HTTP machinery and
// any number of operations may run at once from different threads. A Request or a Response is
// used by one thread at a time (it may move between threads).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra_api/api_error.h"
#include "ovra_api/records.h"

namespace ovra_api {

namespace detail {
class HttpClient;
class Transfer;
}  // namespace detail

inline constexpr std::string_view kUserAgent = "zelto-connect-desktop/0.3.0";

enum class Method { kGet, kPost, kPut, kPatch, kDelete };

// Limits of the HTTP client; tests shorten them.
struct HttpLimits {
  std::chrono::milliseconds total{60'000};
  std::chrono::milliseconds connect{15'000};
  // A reply read whole into memory (`Response::read_all`) may be at most this long: far above any
  // real page, low enough that a hostile or broken server cannot exhaust memory.
  size_t max_reply_bytes = size_t{64} << 20;
  // Once stopped, requests break off at once, also those under way (a body half sent or half
  // read), with `Network` "request stopped": an account that shuts down does not wait out a
  // transfer.
  std::stop_token stop{};
};

class ApiClient {
 public:
  // `ApiClient::new`: "/" is appended to the base URL when missing; a base that does not parse as
  // an absolute URL gives `Other` "bad url: ..."; an HTTP client that cannot be built, `Network`.
  static ApiResult<ApiClient> create(std::string_view base_url,
                                     std::optional<std::string> token = std::nullopt,
                                     HttpLimits limits = {});

  // The base URL as parsed; its path ends with "/".
  const std::string& base_url() const { return base_url_; }
  // The base has a host and a path ending in "/", and no query or fragment: a plain relative path
  // resolves to the base followed by the path.
  bool plain_base() const { return plain_base_; }
  const std::string& user_agent() const { return user_agent_; }
  const std::optional<std::string>& token() const { return token_; }

  const std::shared_ptr<detail::HttpClient>& http() const { return http_; }

 private:
  ApiClient() = default;
  std::shared_ptr<detail::HttpClient> http_;
  std::string base_url_;
  bool plain_base_ = false;
  std::string user_agent_;
  std::optional<std::string> token_;
};

class Request;
namespace client {
ApiResult<Request> build_request(const ApiClient& client, Method method, std::string_view path);
}  // namespace client

// A request under construction. Header values with control characters (tab allowed) and URLs
// without a host mark the request failed; `check_response` then reports `Network` without
// sending anything.
class Request {
 public:
  // Appends key=value to the query, form-encoded.
  Request& query(std::string_view key, std::string_view value);
  Request& query(std::string_view key, int64_t value);
  // Adds a header (a second header of the same name is sent as well).
  Request& header(std::string_view name, std::string_view value);
  // A JSON body; sets Content-Type "application/json" unless the request has one.
  Request& json_body(const nlohmann::ordered_json& body);
  // Raw bytes with their content type. They are sent from where they are, not copied: they must
  // stay alive and unchanged until the request has been sent (chunks of up to 64 MiB).
  Request& bytes_body(std::span<const char> bytes, std::string_view content_type);
  // The body will be large (a file's content): it is received in larger pieces, with fewer system
  // calls, at the cost of a larger receive buffer for this request.
  Request& large_body();

  Method method() const { return method_; }
  // The URL that will be requested, query included.
  std::string url() const;
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The body as it will be sent, when there is one.
  std::optional<std::string_view> body() const;
  // Why the request cannot be sent, when it cannot.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  friend ApiResult<Request> client::build_request(const ApiClient&, Method, std::string_view);
  friend class detail::Transfer;
  bool has_header(std::string_view name) const;

  std::shared_ptr<detail::HttpClient> http_;
  Method method_ = Method::kGet;
  std::string url_;  // resolved, without fragment; may hold a query
  std::string query_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> json_body_;
  std::span<const char> bytes_body_;  // the caller's, when `has_bytes_body_`
  bool has_bytes_body_ = false;
  bool large_body_ = false;
  std::optional<std::string> failure_;
};

// A reply that passed the status check: status, headers and the body still unread. The body is
// pulled in pieces with `read`; dropping the Response early ends the transfer. The 60 s total
// limit covers the body, so a slow body breaks off with `Network`.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  uint16_t status() const;
  // The URL that was requested, query included.
  std::string url() const;
  // The first header of that name (compared ignoring case), its value without surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& headers() const;

  // Reads the next bytes of the body into `out` (at most out.size()); 0 means the body has ended.
  ApiResult<size_t> read(std::span<char> out);
  // Reads the rest of the body; `Network` once it grows past the client's `max_reply_bytes`
  // (nothing more is read).
  ApiResult<std::string> read_all();

 private:
  friend class detail::Transfer;
  explicit Response(std::unique_ptr<detail::Transfer> t);
  std::unique_ptr<detail::Transfer> transfer_;
};

// Waiting, made injectable so that tests of `wait_for_merge` never sleep.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  static WaitClock real();
};

namespace client {

// Percent-encodes one path segment (everything but ASCII letters, digits, "-", "_" and "~").
std::string path_segment(std::string_view value);

// Leading "/" removed, the rest resolved against the base URL; `Other` "bad path {}: {}" when it
// cannot be resolved.
ApiResult<Request> build_request(const ApiClient& client, Method method, std::string_view path);

// Sends the request and judges the status: 200-299 gives the reply with its body unread; a
// failure status gives its `ApiError` (a 3xx reply, which is never followed, `Api` with the status
// and the host its Location names); a failed request or transport failure gives `Network`.
ApiResult<Response> check_response(Request request);

// The Retry-After value as seconds: visible ASCII only, digits with an optional leading "+".
std::optional<uint64_t> parse_retry_after(std::string_view value);

// The integer at "/lock/locked_by/id" when it fits a signed 64-bit integer, else 0.
int64_t lock_owner_id(const nlohmann::json& body);

// Reads the whole body of a checked reply and decodes it as T (`Network` / `Json` on failure).
// Invalid UTF-8 inside a string value is replaced (each record that held some names itself in the
// log), so one bad name does not stop a whole page; any other malformation fails.
template <class T>
ApiResult<T> read_json(Response& response, int max_depth = ovra_core::json::Reader::kMaxDepth) {
  auto body = response.read_all();
  if (!body) return std::unexpected(std::move(body.error()));
  auto decoded =
      ovra_core::json::decode<T>(*body, max_depth, ovra_core::json::InvalidUtf8::kReplace);
  if (!decoded) return std::unexpected(ApiError::json(decoded.error().to_string()));
  return std::move(*decoded);
}

// Sends, checks and returns the `data` of a `DataResponse` of T.
template <class T>
ApiResult<T> send_for_data(Request request) {
  auto response = check_response(std::move(request));
  if (!response) return std::unexpected(std::move(response.error()));
  auto envelope = read_json<DataResponse<T>>(*response);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  return std::move(envelope->data);
}

// ---- Folders and items ----

ApiResult<std::vector<FolderTreeNode>> list_folder_tree(const ApiClient& client);
ApiResult<Paginated<Item>> list_folder_items(const ApiClient& client, std::string_view folder_ulid,
                                             int64_t page, int64_t limit);
ApiResult<Item> get_item(const ApiClient& client, std::string_view item_ulid);
// The content from `offset` on (Range "bytes={offset}-" when offset > 0), body unread.
ApiResult<Response> download_item(const ApiClient& client, std::string_view item_ulid,
                                  uint64_t offset);
ApiResult<Item> update_item(const ApiClient& client, std::string_view item_ulid,
                            std::string_view name,
                            std::optional<std::string_view> folder_ulid = std::nullopt);
ApiResult<Folder> rename_folder(const ApiClient& client, std::string_view folder_ulid,
                                std::string_view name,
                                std::optional<std::string_view> parent_ulid = std::nullopt);
ApiResult<void> delete_item(const ApiClient& client, std::string_view item_ulid);
ApiResult<std::vector<Item>> batch_items(const ApiClient& client,
                                         const std::vector<std::string>& ulids);
ApiResult<std::vector<ItemVersion>> list_versions(const ApiClient& client,
                                                  std::string_view item_ulid);
// Body {"ttl_seconds": n}, or {} without a duration.
ApiResult<Lock> lock_item(const ApiClient& client, std::string_view item_ulid,
                          std::optional<uint32_t> ttl_seconds);
ApiResult<void> unlock_item(const ApiClient& client, std::string_view item_ulid);

// ---- Change feed, devices, subscriptions ----

ApiResult<Cursor> get_cursor(const ApiClient& client);
ApiResult<ChangesResponse> get_changes(const ApiClient& client, int64_t since);
ApiResult<DevicePairResponse> pair_device(const ApiClient& client, std::string_view code,
                                          std::string_view device_os,
                                          std::string_view device_hostname,
                                          std::string_view app_version);
ApiResult<WebLoginResponse> web_login(const ApiClient& client,
                                      std::optional<std::string_view> redirect);
ApiResult<SubscriptionsReplaced> replace_subscriptions(
    const ApiClient& client, const std::vector<Subscription>& subscriptions);

// ---- Chunked uploads ----

ApiResult<UploadState> create_upload(const ApiClient& client, const CreateUploadRequest& request);
// PUT the chunk with "Content-SHA256" = the lower-case hex SHA-256 of exactly `bytes`.
ApiResult<void> upload_chunk(const ApiClient& client, std::string_view upload_id, int64_t index,
                             std::span<const char> bytes);
ApiResult<UploadState> complete_upload(const ApiClient& client, std::string_view upload_id);
ApiResult<UploadState> get_upload(const ApiClient& client, std::string_view upload_id);
ApiResult<void> cancel_upload(const ApiClient& client, std::string_view upload_id);
// Polls `get_upload` once a second until the status is "completed" or "failed"; past `limit`,
// `Other` "upload merge timed out in status <status>".
ApiResult<UploadState> wait_for_merge(const ApiClient& client, UploadState state,
                                      std::chrono::milliseconds limit,
                                      const WaitClock& clock = WaitClock::real());

}  // namespace client
}  // namespace ovra_api
