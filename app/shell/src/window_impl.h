// The GTK window holding one webview (private to the shell).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <mutex>
#include <string>

#include "app_impl.h"
#include "shell/window.h"

namespace shell {

class WindowImpl final : public Window, public std::enable_shared_from_this<WindowImpl> {
 public:
  // Main thread. Builds the window and starts loading; nullptr when the URL is refused.
  static std::expected<std::shared_ptr<WindowImpl>, std::string> create(AppImpl& app,
                                                                        WindowOptions options);
  ~WindowImpl() override;

  const std::string& label() const override { return options_.label; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_focus() override;
  std::expected<void, std::string> unminimize() override;
  std::expected<void, std::string> close() override;
  std::expected<void, std::string> destroy() override;
  std::expected<bool, std::string> is_visible() override;
  std::expected<void, std::string> navigate(std::string_view url) override;
  std::string url() const override;
  std::expected<void, std::string> clear_browsing_data() override;
  std::expected<void, std::string> emit(std::string_view event,
                                        const nlohmann::json& payload) override;
  std::expected<void, std::string> save_snapshot(const std::filesystem::path& png) override;

  // Test support: runs `body` as an async function in the page's world and returns its
  // (awaited) result as JSON text.
  std::expected<std::string, std::string> run_script(std::string_view body);
  WebKitWebView* webview() const { return webview_; }

 private:
  WindowImpl(AppImpl& app, WindowOptions options);
  // Runs `fn(self)` on the main thread while the window exists.
  template <class F>
  auto on_main(F&& fn) -> std::expected<std::invoke_result_t<F, WindowImpl&>, std::string>;
  std::string closed_text() const { return "window " + options_.label + " is closed"; }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_uri(GObject*, GParamSpec*, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);

  AppImpl& app_;
  WindowOptions options_;
  GtkWidget* window_ = nullptr;       // main thread; null once destroyed
  WebKitWebView* webview_ = nullptr;  // main thread; null once destroyed
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebContext* context_ = nullptr;  // not owned

  mutable std::mutex url_mutex_;
  std::string url_;
};

// The URL a window option or navigation names: absolute http(s) and local-origin URLs as they
// are, a bare path as a local-origin URL, "" as about:blank; anything else is refused.
std::expected<std::string, std::string> resolve_window_url(std::string_view url);

}  // namespace shell
