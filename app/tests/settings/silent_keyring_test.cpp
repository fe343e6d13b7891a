// A Secret Service that takes every call and never answers: token reads must still come back
// (after the keyring timeout) and use the fallback file. Runs only in the wrapper's
// "silent-keyring" mode, where the session bus has no real keyring.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "app/base/paths.h"
#include "app/settings/token_store.h"
#include "test_env.h"

namespace app::settings {
namespace {

// Owns org.freedesktop.secrets on a connection of its own whose filter swallows every incoming
// method call, so no call to it is ever answered.
class SilentSecretService {
 public:
  SilentSecretService() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (connection_ != nullptr) {
      g_dbus_connection_add_filter(connection_, &swallow_calls, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned_ = result == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    if (error != nullptr) g_error_free(error);
  }

  ~SilentSecretService() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  SilentSecretService(const SilentSecretService&) = delete;
  SilentSecretService& operator=(const SilentSecretService&) = delete;

  bool owned() const { return owned_; }

 private:
  static GDBusMessage* swallow_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                     gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
};

class SilentKeyringTest : public testing::ScratchHome {};

TEST_F(SilentKeyringTest, ReadsComeBackAndUseTheFallbackFile) {
  const char* mode = std::getenv("OVRA_TEST_KEYRING");
  if (mode == nullptr || std::string(mode) != "silent") {
    GTEST_SKIP() << "runs in the wrapper's silent-keyring mode";
  }
  SilentSecretService service;
  ASSERT_TRUE(service.owned());
  testing::write_file(*token_fallback_path("a2"), "from-file\n");
  auto token = read_token("a2");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "from-file");
}

}  // namespace
}  // namespace app::settings
