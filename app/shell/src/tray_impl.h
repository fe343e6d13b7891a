// The AppIndicator tray icon (private to the shell).
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "app_impl.h"
#include "gobject_ptr.h"
#include "shell/tray.h"

typedef struct _AppIndicator AppIndicator;

namespace shell {

class TrayImpl final : public Tray, public std::enable_shared_from_this<TrayImpl> {
 public:
  static std::expected<std::shared_ptr<TrayImpl>, std::string> create(AppImpl& app,
                                                                      TrayOptions options);
  ~TrayImpl() override;  // main thread

  const std::string& id() const override { return id_; }
  std::expected<void, std::string> set_icon(const std::vector<std::uint8_t>& png) override;
  std::expected<void, std::string> set_tooltip(std::string_view text) override;
  std::expected<void, std::string> set_menu(const Menu& menu) override;
  bool host_present() const override;

  GtkWidget* menu() const { return menu_; }  // main thread

 private:
  TrayImpl(AppImpl& app, TrayOptions options);
  std::expected<void, std::string> apply_icon(const std::vector<std::uint8_t>& png);
  void apply_menu(const Menu& menu);
  // A new indicator showing the tray's icon, title and menu (main thread).
  void make_indicator();
  // Makes the indicator again when a present host has not taken it by then (see tray.cpp).
  void check_registration_in(guint seconds);
  void check_registration(guint waited_seconds);

  AppImpl& app_;
  std::string id_;
  std::function<void(std::string_view)> on_menu_;
  GObjectPtr<AppIndicator> indicator_;
  GtkWidget* menu_ = nullptr;
  Menu menu_model_;
  std::string title_;
  std::filesystem::path icon_path_;  // the picture shown
  guint registration_check_ = 0;     // timeout source
  std::filesystem::path icon_dir_;
  int icon_serial_ = 0;
};

}  // namespace shell
