// libcurl underneath the API client: the shared HTTP machinery of one ApiClient and one transfer.
//
// Connection reuse: libcurl's connection cache cannot be shared between threads safely, so each
// HttpClient keeps a small pool of idle multi handles, each with its own connection cache and one
// easy handle; a transfer borrows a pair and gives it back, so later requests of the same client
// reuse its connections and the handle's buffers. A returned easy handle is reset to libcurl's
// defaults, so no option of one request reaches the next. DNS results and TLS sessions are shared
// across the pool through a share handle with one lock per kind of data.
//
// Thread safety: HttpClient is safe from any thread. A Transfer is used by one thread at a time.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "ovra_api/api_error.h"
#include "ovra_api/client.h"

namespace ovra_api::detail {

// Proxies as the environment names them, read once.
struct ProxyConfig {
  std::string http;   // for http:// URLs: HTTP_PROXY, http_proxy, ALL_PROXY, all_proxy
  std::string https;  // for https:// URLs: HTTPS_PROXY, https_proxy, ALL_PROXY, all_proxy
  std::string no_proxy;
  static ProxyConfig from_env();
};

class HttpClient {
 public:
  static ApiResult<std::shared_ptr<HttpClient>> create(HttpLimits limits);
  HttpClient() = default;  // use `create`
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  CURLSH* share() const { return share_; }
  const HttpLimits& limits() const { return limits_; }
  const ProxyConfig& proxies() const { return proxies_; }

  // A multi handle and an easy handle for one transfer.
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  // From the idle pool when a pair is there (its easy handle holds libcurl's defaults), else new;
  // empty handles when libcurl cannot make them.
  Handles acquire();
  // The easy handle must no longer be in its multi handle; it is reset here.
  void release(Handles handles);

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mu_;
  std::vector<Handles> idle_;
  HttpLimits limits_;
  ProxyConfig proxies_;
};

// One request on the wire: started up to the reply head, then the body pulled on demand.
class Transfer {
 public:
  // Sends the request and waits for the final reply head; `Network` when none arrives.
  static ApiResult<std::unique_ptr<Transfer>> start(Request request);
  static Response into_response(std::unique_ptr<Transfer> t) { return Response(std::move(t)); }

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  uint16_t status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The URL requested, query included.
  std::string url() const { return request_.url(); }
  size_t max_reply_bytes() const { return http_->limits().max_reply_bytes; }
  ApiResult<size_t> read(std::span<char> out);

 private:
  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_body(char* data, size_t size, size_t n, void* self);
  template <class Ready>
  void pump(Ready ready);
  std::string failure_text() const;

  Request request_;
  std::shared_ptr<HttpClient> http_;
  HttpClient::Handles handles_;
  bool added_ = false;  // the easy handle is in the multi handle
  curl_slist* header_list_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  // Wakes the transfer's wait when the client's stop is requested (see HttpLimits::stop).
  std::optional<std::stop_callback<std::function<void()>>> wake_on_stop_;

  bool head_done_ = false;
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  std::string multi_error_;
  uint16_t status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string buffer_;
  size_t buffer_pos_ = 0;
  // The memory of the read under way while the buffer is empty: the body goes there first.
  std::span<char> target_;
  size_t target_filled_ = 0;
};

}  // namespace ovra_api::detail
