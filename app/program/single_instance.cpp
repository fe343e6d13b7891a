/*
 * Keeps one program per data folder and lets a later start reach the one running. A file lock in
 * the folder decides who runs; the session bus only carries the request to show the window. The
 * holder of the lock calls serve_show_requests, and a start refused with kHeldElsewhere calls
 * ask_running_instance_to_show. Both derive the bus name from the folder, which is how they meet.
 */
#include "app/program/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "app/base/private_files.h"

namespace app::main {
namespace {

constexpr char kObjectPath[] = "/de/quorvane/ZeltoConnect";
constexpr char kInterface[] = "de.quorvane.ZeltoConnect.Instance";
constexpr char kIntrospection[] =
    "<node><interface name='de.quorvane.ZeltoConnect.Instance'>"
    "<method name='Show'/></interface></node>";

struct ShowService {
  std::function<void()> on_show;
  GDBusNodeInfo* info = nullptr;
};

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* service = static_cast<ShowService*>(data);
  if (g_strcmp0(method, "Show") == 0) {
    // Runs before the reply, so the asking process gets its answer once the callback has returned.
    if (service->on_show) service->on_show();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "no such method");
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

// GLib calls this before it requests the name, so the object is already there when a caller finds
// the name's owner.
void on_bus_acquired(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* service = static_cast<ShowService*>(data);
  g_dbus_connection_register_object(connection, kObjectPath, service->info->interfaces[0], &kVTable,
                                    service, nullptr, nullptr);
}

}  // namespace

std::expected<InstanceLock, InstanceLock::Refusal> InstanceLock::acquire(
    const std::filesystem::path& data_dir, std::chrono::milliseconds wait) {
  (void)create_private_dir(data_dir);
  auto path = data_dir / "instance.lock";
  // O_CLOEXEC keeps the descriptor out of programs this one executes; an inherited copy could hold
  // the lock after this process ended.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        Refusal{Failure::kError, "cannot open " + path.string() + ": " + std::strerror(errno)});
  }
  auto until = std::chrono::steady_clock::now() + wait;
  // Tries without blocking so that the wait can be bounded: a wait of 0 gives up at the first
  // refusal, one of 30 s tries about every 100 ms until the deadline.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return std::unexpected(Refusal{Failure::kError, "cannot lock " + path.string() + ": " + why});
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      return std::unexpected(Refusal{Failure::kHeldElsewhere,
                                     "Zelto Connect is already running for " + data_dir.string()});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return InstanceLock(fd);
}

InstanceLock::~InstanceLock() {
  // Closing the descriptor releases the lock; the file stays, since its existence alone means
  // nothing.
  if (fd_ >= 0) ::close(fd_);
}

// Resolving the path first makes different spellings of one folder, such as one through a symlink,
// hash alike. The serving and the asking process must compute the same name, or the request
// reaches nobody.
std::string bus_name_for(const std::filesystem::path& data_dir) {
  // Bus name elements may not start with a digit: a letter leads the folder's hash.
  std::string canonical = std::filesystem::weakly_canonical(data_dir).string();
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : canonical) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return std::string("de.quorvane.ZeltoConnect.f") + hex;
}

bool serve_show_requests(const std::filesystem::path& data_dir, std::function<void()> on_show) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // This connection only showed that a session bus can be reached; g_bus_own_name gets its own.
  g_object_unref(bus);
  // Lives as long as the process: the name is owned until it ends.
  static std::unique_ptr<ShowService> service;
  // A second call keeps the first callback and drops its own, yet still returns true.
  if (service) return true;
  service = std::make_unique<ShowService>();
  service->on_show = std::move(on_show);
  service->info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, bus_name_for(data_dir).c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus_acquired, nullptr, nullptr, service.get(), nullptr);
  return true;
}

std::expected<void, std::string> ask_running_instance_to_show(
    const std::filesystem::path& data_dir) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::string why = error ? error->message : "no session bus";
    g_clear_error(&error);
    return std::unexpected(why);
  }
  // Blocks for up to 5000 ms. With NO_AUTO_START the bus launches nothing for an unowned name, so
  // the call fails instead.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, bus_name_for(data_dir).c_str(), kObjectPath, kInterface, "Show", nullptr, nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string why = error ? error->message : "no answer";
    g_clear_error(&error);
    return std::unexpected(why);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace app::main
