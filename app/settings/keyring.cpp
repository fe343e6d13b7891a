/*
 * Stores, looks up, probes and deletes secrets through libsecret's blocking calls, each with a
 * time limit. The four operations share one pattern: copy the string views into NUL-terminated
 * strings, hand a lambda to `run_with_timeout`, pass its cancellable on to libsecret, then take
 * ownership of the GError if one was set. Results leave the lambda through captured locals, which
 * works because the lambda runs on the calling thread and has finished when `run_with_timeout`
 * returns. The schema is the one object the calls share, and it is not changed after its first
 * use.
 */
#include "app/settings/keyring.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace app::keyring {
namespace {

const SecretSchema* schema() {
  static const SecretSchema* s = [] {
    static SecretSchema value{};
    value.name = "de.quorvane.zelto-connect-desktop.Token";
    // Lookups match on the two attributes alone, so an item with the same service and username is
    // found even if it was stored under another schema name.
    value.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    value.attributes[0].name = "service";
    value.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    value.attributes[1].name = "username";
    value.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return &value;
  }();
  return s;
}

struct GObjectDeleter {
  void operator()(void* p) const { g_object_unref(p); }
};
struct GErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
// `secret_password_free` overwrites the text before releasing it, which a plain `g_free` would not
// do.
struct SecretDeleter {
  void operator()(gchar* p) const { secret_password_free(p); }
};

}  // namespace

// `call` runs on the calling thread while a second thread waits out `timeout`. Cancelling only
// asks `call` to stop, so this function returns no earlier than `call` does: the limit holds only
// for work that heeds the cancellable.
void run_with_timeout(const std::function<void(GCancellable*)>& call,
                      std::chrono::milliseconds timeout) {
  std::unique_ptr<GCancellable, GObjectDeleter> cancellable(g_cancellable_new());
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    // The predicate covers a `call` that finishes before this wait starts: `done` is then already
    // true and the wait ends at once, without a cancel.
    if (!cv.wait_for(lock, timeout, [&] { return done; })) g_cancellable_cancel(cancellable.get());
  });
  call(cancellable.get());
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  // The watchdog uses `mu`, `cv`, `done` and `cancellable` by reference, so it must have ended
  // before they go out of scope.
  watchdog.join();
}

bool set_secret(std::string_view service, std::string_view user, std::string_view secret) {
  // The store takes NUL-terminated text; a secret that is not such text cannot be kept there.
  if (secret.find('\0') != std::string_view::npos) return false;
  std::string service_s(service), user_s(user), secret_s(secret);
  std::string label = "Zelto Connect device token (" + user_s + ")";
  bool ok = false;
  run_with_timeout(
      [&](GCancellable* cancellable) {
        GError* raw = nullptr;
        ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                        secret_s.c_str(), cancellable, &raw, "service",
                                        service_s.c_str(), "username", user_s.c_str(), nullptr);
        std::unique_ptr<GError, GErrorDeleter> error(raw);
        if (error) ok = false;
      },
      kTimeout);
  return ok;
}

std::optional<std::string> get_secret(std::string_view service, std::string_view user) {
  std::string service_s(service), user_s(user);
  std::optional<std::string> result;
  run_with_timeout(
      [&](GCancellable* cancellable) {
        GError* raw = nullptr;
        std::unique_ptr<gchar, SecretDeleter> secret(secret_password_lookup_nonpageable_sync(
            schema(), cancellable, &raw, "service", service_s.c_str(), "username", user_s.c_str(),
            nullptr));
        std::unique_ptr<GError, GErrorDeleter> error(raw);
        if (!error && secret) result = std::string(secret.get());
      },
      kTimeout);
  return result;
}

Presence probe_secret(std::string_view service, std::string_view user) {
  std::string service_s(service), user_s(user);
  Presence answer = Presence::kNone;
  run_with_timeout(
      [&](GCancellable* cancellable) {
        GError* raw = nullptr;
        std::unique_ptr<gchar, SecretDeleter> secret(
            secret_password_lookup_sync(schema(), cancellable, &raw, "service", service_s.c_str(),
                                        "username", user_s.c_str(), nullptr));
        std::unique_ptr<GError, GErrorDeleter> error(raw);
        if (secret) answer = Presence::kFound;
        if (error) {
          // A late answer can surface from GIO, which includes the watchdog's own cancel, or from
          // D-Bus, so both error domains are checked. An error outside this list leaves `answer`
          // as it was.
          const bool passing = g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                               g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                               g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                               g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                               g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
          if (passing) answer = Presence::kNoAnswer;
        }
      },
      kTimeout);
  return answer;
}

void delete_secret(std::string_view service, std::string_view user) {
  std::string service_s(service), user_s(user);
  run_with_timeout(
      [&](GCancellable* cancellable) {
        GError* raw = nullptr;
        secret_password_clear_sync(schema(), cancellable, &raw, "service", service_s.c_str(),
                                   "username", user_s.c_str(), nullptr);
        std::unique_ptr<GError, GErrorDeleter> error(raw);
      },
      kTimeout);
}

}  // namespace app::keyring
