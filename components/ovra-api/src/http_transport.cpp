#include "http_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ovra_api::detail {

namespace {

// Buffered body bytes beyond which the transfer pauses until the reader catches up.
constexpr size_t kMaxBuffered = 1 << 20;
// Receive buffer of a request with a large body (libcurl's largest): one system call takes what
// the socket holds instead of 16 KiB at a time.
constexpr long kLargeBodyReceiveBuffer = 512 * 1024;
constexpr size_t kMaxIdleMultis = 4;
constexpr const char* kStoppedText = "request stopped";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string first_env(std::initializer_list<const char*> names) {
  for (const char* n : names) {
    std::string v = env(n);
    if (!v.empty()) return v;
  }
  return {};
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace

ProxyConfig ProxyConfig::from_env() {
  ProxyConfig p;
  p.http = first_env({"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"});
  p.https = first_env({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
  p.no_proxy = first_env({"NO_PROXY", "no_proxy"});
  return p;
}

ApiResult<std::shared_ptr<HttpClient>> HttpClient::create(HttpLimits limits) {
  static std::once_flag once;
  static CURLcode init_result = CURLE_OK;
  std::call_once(once, [] { init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) {
    return std::unexpected(ApiError::network(curl_easy_strerror(init_result)));
  }
  auto c = std::make_shared<HttpClient>();
  c->limits_ = limits;
  c->proxies_ = ProxyConfig::from_env();
  c->share_ = curl_share_init();
  if (c->share_ == nullptr) {
    return std::unexpected(ApiError::network("cannot create the HTTP client's shared caches"));
  }
  CURLSHcode rc = curl_share_setopt(c->share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock);
  if (rc == CURLSHE_OK)
    rc = curl_share_setopt(c->share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(c->share_, CURLSHOPT_USERDATA, c.get());
  if (rc == CURLSHE_OK) rc = curl_share_setopt(c->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc == CURLSHE_OK) {
    rc = curl_share_setopt(c->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  if (rc != CURLSHE_OK) return std::unexpected(ApiError::network(curl_share_strerror(rc)));
  return c;
}

HttpClient::~HttpClient() {
  for (Handles h : idle_) {
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }
  if (share_) curl_share_cleanup(share_);
}

void HttpClient::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<HttpClient*>(self)->locks_[static_cast<size_t>(data)].lock();
}

void HttpClient::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<HttpClient*>(self)->locks_[static_cast<size_t>(data)].unlock();
}

HttpClient::Handles HttpClient::acquire() {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      Handles h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  Handles h{curl_multi_init(), curl_easy_init()};
  if (h.multi == nullptr || h.easy == nullptr) {
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    return {};
  }
  return h;
}

void HttpClient::release(Handles handles) {
  if (handles.multi == nullptr) return;
  // Every option back to libcurl's default (pointers into the finished transfer among them); the
  // multi handle keeps its connections.
  curl_easy_reset(handles.easy);
  {
    std::lock_guard lock(pool_mu_);
    if (idle_.size() < kMaxIdleMultis) {
      idle_.push_back(handles);
      return;
    }
  }
  curl_easy_cleanup(handles.easy);
  curl_multi_cleanup(handles.multi);
}

ApiResult<std::unique_ptr<Transfer>> Transfer::start(Request request) {
  auto t = std::make_unique<Transfer>();
  t->request_ = std::move(request);
  t->http_ = t->request_.http_;
  HttpClient& http = *t->http_;
  t->handles_ = http.acquire();
  if (t->handles_.easy == nullptr) {
    return std::unexpected(ApiError::network("cannot start a transfer"));
  }
  CURL* e = t->handles_.easy;
  const std::string url = t->request_.url();
  const bool https = starts_with_nocase(url, "https://");
  const std::string& proxy = https ? http.proxies().https : http.proxies().http;

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, t->errbuf_.data());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, http.share());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(http.limits().total.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(http.limits().connect.count()));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy or no-proxy list also stops libcurl from reading the environment itself.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, http.proxies().no_proxy.c_str());
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, t.get());
  if (t->request_.large_body_) set(CURLOPT_BUFFERSIZE, kLargeBodyReceiveBuffer);

  bool has_content_type = false;
  for (const auto& [name, value] : t->request_.headers_) {
    if (starts_with_nocase(name, "content-type") && name.size() == 12) has_content_type = true;
    std::string line = name + ": " + value;
    if (value.empty()) line = name + ";";  // libcurl's form for a header with an empty value
    curl_slist* next = curl_slist_append(t->header_list_, line.c_str());
    if (next == nullptr) return std::unexpected(ApiError::network("out of memory"));
    t->header_list_ = next;
  }
  // No "Expect: 100-continue", and no form content type that the request did not ask for.
  for (const char* extra : {"Expect:", has_content_type ? nullptr : "Content-Type:"}) {
    if (extra == nullptr) continue;
    curl_slist* next = curl_slist_append(t->header_list_, extra);
    if (next == nullptr) return std::unexpected(ApiError::network("out of memory"));
    t->header_list_ = next;
  }
  set(CURLOPT_HTTPHEADER, t->header_list_);

  // The body stays where the request holds it (or, for bytes, where the caller does) until the
  // transfer ends: libcurl reads it in place.
  const std::optional<std::string_view> body = t->request_.body();
  auto send_body = [&] {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    set(CURLOPT_POSTFIELDS, body && !body->empty() ? body->data() : "");
  };
  switch (t->request_.method_) {
    case Method::kGet:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::kPost:
      set(CURLOPT_POST, 1L);
      send_body();
      break;
    case Method::kPut:
      set(CURLOPT_CUSTOMREQUEST, "PUT");
      send_body();
      break;
    case Method::kPatch:
      set(CURLOPT_CUSTOMREQUEST, "PATCH");
      send_body();
      break;
    case Method::kDelete:
      set(CURLOPT_CUSTOMREQUEST, "DELETE");
      if (body) send_body();
      break;
  }
  if (rc != CURLE_OK) return std::unexpected(ApiError::network(curl_easy_strerror(rc)));

  if (t->http_->limits().stop.stop_requested()) {
    return std::unexpected(ApiError::network(std::string(kStoppedText)));
  }
  t->wake_on_stop_.emplace(t->http_->limits().stop,
                           [multi = t->handles_.multi] { curl_multi_wakeup(multi); });
  CURLMcode mc = curl_multi_add_handle(t->handles_.multi, e);
  if (mc != CURLM_OK) return std::unexpected(ApiError::network(curl_multi_strerror(mc)));
  t->added_ = true;
  t->pump([&] { return t->head_done_; });
  if (!t->head_done_) {
    if (t->result_ != CURLE_OK || !t->multi_error_.empty()) {
      return std::unexpected(ApiError::network(t->failure_text()));
    }
    // A reply without a head we saw (should not happen over HTTP): take what libcurl knows.
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t->status_ = static_cast<uint16_t>(std::clamp(code, 0L, 65535L));
    t->head_done_ = true;
  }
  return t;
}

Transfer::~Transfer() {
  wake_on_stop_.reset();  // before the multi handle goes back to the pool
  // Removing an unfinished transfer closes its connection instead of returning it to the cache.
  if (added_) curl_multi_remove_handle(handles_.multi, handles_.easy);
  if (http_ != nullptr) http_->release(handles_);
  if (header_list_ != nullptr) curl_slist_free_all(header_list_);
}

std::string Transfer::failure_text() const {
  if (!multi_error_.empty()) return multi_error_;
  if (errbuf_[0] != '\0') return std::string(errbuf_.data());
  return curl_easy_strerror(result_);
}

template <class Ready>
void Transfer::pump(Ready ready) {
  while (!done_ && !ready()) {
    if (http_->limits().stop.stop_requested()) {
      multi_error_ = kStoppedText;
      done_ = true;
      return;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(handles_.multi, &running);
    if (mc != CURLM_OK) {
      multi_error_ = curl_multi_strerror(mc);
      done_ = true;
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(handles_.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == handles_.easy) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (done_ || ready()) return;
    mc = curl_multi_poll(handles_.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      multi_error_ = curl_multi_strerror(mc);
      done_ = true;
      return;
    }
  }
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t total = size * n;
  // Lines after the final head are trailers: they must not change a head that the caller may
  // already hold references into.
  if (t->head_done_) return total;
  std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // A new head (an interim 1xx or the final reply): only the last one counts.
    t->headers_.clear();
    return total;
  }
  std::string_view trimmed = trim_ows(line);
  if (trimmed.empty()) {
    long code = 0;
    curl_easy_getinfo(t->handles_.easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 || code < 100) {
      t->status_ = static_cast<uint16_t>(std::clamp(code, 0L, 65535L));
      t->head_done_ = true;
    }
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers_.empty()) {
    t->headers_.back().second += ' ';  // obsolete line folding
    t->headers_.back().second += trimmed;
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t->headers_.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                           std::string(trim_ows(line.substr(colon + 1))));
  return total;
}

size_t Transfer::on_body(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t total = size * n;
  if (!t->target_.empty()) {
    // A read is waiting: the bytes go straight into its memory. Once it is full, the transfer
    // pauses (libcurl keeps the piece) rather than copying more through the buffer; only the tail
    // of a piece that did not fit goes there.
    const size_t room = t->target_.size() - t->target_filled_;
    if (room == 0) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const size_t direct = std::min(total, room);
    std::memcpy(t->target_.data() + t->target_filled_, data, direct);
    t->target_filled_ += direct;
    t->buffer_.append(data + direct, total - direct);
    return total;
  }
  if (t->buffer_.size() - t->buffer_pos_ >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buffer_.append(data, total);
  return total;
}

ApiResult<size_t> Transfer::read(std::span<char> out) {
  if (out.empty()) return 0;
  while (true) {
    if (buffer_pos_ < buffer_.size()) {
      size_t count = std::min(out.size(), buffer_.size() - buffer_pos_);
      std::memcpy(out.data(), buffer_.data() + buffer_pos_, count);
      buffer_pos_ += count;
      if (buffer_pos_ == buffer_.size()) {
        buffer_.clear();
        buffer_pos_ = 0;
      }
      return count;
    }
    if (done_) {
      if (result_ != CURLE_OK || !multi_error_.empty()) {
        return std::unexpected(ApiError::network(failure_text()));
      }
      return 0;
    }
    // The buffer is empty: what arrives now, a paused piece included, lands in `out`.
    target_ = out;
    target_filled_ = 0;
    if (paused_) {
      paused_ = false;
      CURLcode rc = curl_easy_pause(handles_.easy, CURLPAUSE_CONT);
      if (rc != CURLE_OK) {
        done_ = true;
        result_ = rc;
      }
    }
    pump([&] { return target_filled_ > 0 || buffer_pos_ < buffer_.size() || paused_; });
    const size_t received = target_filled_;
    target_ = {};
    target_filled_ = 0;
    if (received > 0) return received;
  }
}

}  // namespace ovra_api::detail
