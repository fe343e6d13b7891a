#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "gobject_ptr.h"
#include "tray_impl.h"

namespace shell {
namespace {

bool is_png(const std::vector<std::uint8_t>& bytes) {
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (loader == nullptr) return false;
  gboolean ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  ok = ok && gdk_pixbuf_loader_get_pixbuf(loader.get()) != nullptr;
  return ok;
}

// The name AppIndicator looks for before it falls back to an XEmbed icon.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";

bool watcher_present() {
  GError* error = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// The library asks for its bus connection and watches the host's name at the same time. When the
// watch answers first (now and then on a busy machine), it builds its link to the host from the
// connection it does not have yet, and the item is never registered, nor shown by a fallback. An
// item a present host has not taken this long after it was made is made again, then again after
// twice the time, up to the last interval.
constexpr guint kFirstRegistrationCheckSeconds = 3;
constexpr guint kLastRegistrationCheckSeconds = 60;

bool indicator_connected(AppIndicator* indicator) {
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  return connected != FALSE;
}

// Main thread: an XEmbed tray owns the screen's system-tray selection.
bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection =
      "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Atom atom = gdk_x11_get_xatom_by_name_for_display(display, selection.c_str());
  return XGetSelectionOwner(GDK_DISPLAY_XDISPLAY(display), atom) != None;
}

// The XEmbed icon, made in place of the library's fallback. That one names its status icon right
// after making it, and GTK renames a shown tray icon by hiding, unrealizing and showing it again;
// the XEmbed tray then maps the first window after GDK let it go, which GDK reports as a critical
// error (at every start on a desktop whose tray is an XEmbed one). This icon is never renamed; it
// follows the indicator's icon and status and shows its menu, as the library's does.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void follow_indicator(AppIndicator* indicator, GtkStatusIcon* icon) {
  const gchar* name = app_indicator_get_icon(indicator);
  if (name != nullptr && g_path_is_absolute(name)) {
    gtk_status_icon_set_from_file(icon, name);
  } else if (name != nullptr) {
    gtk_status_icon_set_from_icon_name(icon, name);
  }
  gtk_status_icon_set_visible(icon,
                              app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
}

void show_indicator_menu(AppIndicator* indicator) {
  if (GtkMenu* menu = app_indicator_get_menu(indicator); menu != nullptr) {
    gtk_menu_popup_at_pointer(menu, nullptr);
  }
}

GtkStatusIcon* make_xembed_icon(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  if (const gchar* title = app_indicator_get_title(indicator); title != nullptr) {
    gtk_status_icon_set_title(icon, title);
  }
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON,
                   G_CALLBACK(+[](AppIndicator* self, gpointer data) {
                     follow_indicator(self, GTK_STATUS_ICON(data));
                   }),
                   icon);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_STATUS,
                   G_CALLBACK(+[](AppIndicator* self, const gchar*, gpointer data) {
                     follow_indicator(self, GTK_STATUS_ICON(data));
                   }),
                   icon);
  follow_indicator(indicator, icon);
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer data) {
                     show_indicator_menu(static_cast<AppIndicator*>(data));
                   }),
                   indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon*, guint, guint, gpointer data) {
                     show_indicator_menu(static_cast<AppIndicator*>(data));
                   }),
                   indicator);
  return icon;
}

void drop_xembed_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  GObjectPtr<GtkStatusIcon> owned(icon);  // the reference make_xembed_icon handed out
  g_signal_handlers_disconnect_by_data(indicator, icon);
  gtk_status_icon_set_visible(icon, FALSE);
}

G_GNUC_END_IGNORE_DEPRECATIONS

// An AppIndicator whose XEmbed fallback is the one above.
GType tray_indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "OvraTrayIndicator", sizeof(AppIndicatorClass),
      +[](gpointer klass, gpointer) {
        auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
        indicator_class->fallback = make_xembed_icon;
        indicator_class->unfallback = drop_xembed_icon;
      },
      sizeof(AppIndicator), nullptr, GTypeFlags{});
  return type;
}

std::string safe_name(std::string_view id) {
  std::string out;
  for (char c : id) out += (g_ascii_isalnum(c) || c == '-' || c == '_') ? c : '_';
  return out;
}

}  // namespace

TrayImpl::TrayImpl(AppImpl& app, TrayOptions options)
    : app_(app), id_(std::move(options.id)), on_menu_(std::move(options.on_menu)) {}

std::expected<std::shared_ptr<TrayImpl>, std::string> TrayImpl::create(AppImpl& app,
                                                                       TrayOptions options) {
  if (!is_png(options.icon_png)) return std::unexpected(std::string("tray icon is no PNG image"));
  Menu menu = options.menu;
  std::string tooltip = options.tooltip;
  std::vector<std::uint8_t> icon = options.icon_png;
  std::shared_ptr<TrayImpl> self(new TrayImpl(app, std::move(options)));

  std::string runtime = g_get_user_runtime_dir();
  self->icon_dir_ = std::filesystem::path(runtime) /
                    ("ovra-tray-" + std::to_string(getpid()) + "-" + safe_name(self->id_));
  std::error_code ec;
  std::filesystem::create_directories(self->icon_dir_, ec);
  if (ec) return std::unexpected("cannot create " + self->icon_dir_.string() + ": " + ec.message());
  std::filesystem::permissions(self->icon_dir_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);

  self->title_ = std::move(tooltip);
  self->menu_model_ = std::move(menu);
  if (auto r = self->apply_icon(icon); !r) return std::unexpected(r.error());
  self->make_indicator();
  self->check_registration_in(kFirstRegistrationCheckSeconds);
  return self;
}

void TrayImpl::make_indicator() {
  indicator_.reset(APP_INDICATOR(g_object_new(tray_indicator_type(), "id", id_.c_str(), "category",
                                              "ApplicationStatus", "icon-name", "", nullptr)));
  if (!icon_path_.empty()) {
    app_indicator_set_icon_full(indicator_.get(), icon_path_.c_str(), id_.c_str());
  }
  app_indicator_set_title(indicator_.get(), title_.c_str());
  apply_menu(menu_model_);
  app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
}

void TrayImpl::check_registration_in(guint seconds) {
  struct Check {
    std::weak_ptr<TrayImpl> tray;
    guint seconds;
  };
  registration_check_ = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, seconds,
      +[](gpointer data) -> gboolean {
        auto* check = static_cast<Check*>(data);
        if (auto tray = check->tray.lock()) {
          tray->registration_check_ = 0;
          tray->check_registration(check->seconds);
        }
        return G_SOURCE_REMOVE;
      },
      new Check{weak_from_this(), seconds},
      +[](gpointer data) { delete static_cast<Check*>(data); });
}

void TrayImpl::check_registration(guint waited_seconds) {
  // No host: the library shows the fallback, or registers once one appears (its connection is
  // there by then).
  if (indicator_connected(indicator_.get()) || !watcher_present()) return;
  GObjectPtr<AppIndicator> stale = std::move(indicator_);
  app_indicator_set_status(stale.get(), APP_INDICATOR_STATUS_PASSIVE);
  // Taken apart now: requests of its still under way must find it so.
  g_object_run_dispose(G_OBJECT(stale.get()));
  make_indicator();
  check_registration_in(std::min(waited_seconds * 2, kLastRegistrationCheckSeconds));
}

TrayImpl::~TrayImpl() {
  if (registration_check_ != 0) g_source_remove(registration_check_);
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator_.reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(icon_dir_, ec);
}

std::expected<void, std::string> TrayImpl::apply_icon(const std::vector<std::uint8_t>& png) {
  if (!is_png(png)) return std::unexpected(std::string("tray icon is no PNG image"));
  // A new file name for every picture: the indicator host caches icons by name.
  auto path = icon_dir_ / ("icon-" + std::to_string(++icon_serial_) + ".png");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    if (!out) return std::unexpected("cannot write " + path.string());
  }
  if (indicator_ != nullptr)
    app_indicator_set_icon_full(indicator_.get(), path.c_str(), id_.c_str());
  icon_path_ = path;
  std::error_code ec;
  if (icon_serial_ > 1) {
    std::filesystem::remove(icon_dir_ / ("icon-" + std::to_string(icon_serial_ - 2) + ".png"), ec);
  }
  return {};
}

void TrayImpl::apply_menu(const Menu& menu) {
  GtkWidget* gtk_menu = gtk_menu_new();
  std::weak_ptr<TrayImpl> weak = weak_from_this();
  for (const auto& item : menu) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::kSeparator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::kCheck:
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
        break;
      case MenuItem::Kind::kNormal:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
    if (item.kind != MenuItem::Kind::kSeparator) {
      struct Target {
        std::weak_ptr<TrayImpl> tray;
        std::string id;
      };
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
            auto* target = static_cast<Target*>(data);
            if (auto tray = target->tray.lock(); tray && tray->on_menu_) tray->on_menu_(target->id);
          }),
          new Target{weak, item.id},
          [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
  }
  gtk_widget_show_all(gtk_menu);
  app_indicator_set_menu(indicator_.get(), GTK_MENU(gtk_menu));
  menu_ = gtk_menu;
}

std::expected<void, std::string> TrayImpl::set_icon(const std::vector<std::uint8_t>& png) {
  auto self = shared_from_this();
  auto r = app_.call_on_main([self, png] { return self->apply_icon(png); });
  if (!r) return std::unexpected(r.error());
  return *r;
}

std::expected<void, std::string> TrayImpl::set_tooltip(std::string_view text) {
  auto self = shared_from_this();
  return app_.call_on_main([self, t = std::string(text)] {
    self->title_ = t;
    app_indicator_set_title(self->indicator_.get(), t.c_str());
  });
}

bool TrayImpl::host_present() const {
  if (watcher_present()) return true;
  auto xembed = app_.call_on_main([] { return xembed_tray_present(); });
  return xembed && *xembed;
}

std::expected<void, std::string> TrayImpl::set_menu(const Menu& menu) {
  auto self = shared_from_this();
  return app_.call_on_main([self, menu] {
    self->menu_model_ = menu;
    self->apply_menu(menu);
  });
}

}  // namespace shell
