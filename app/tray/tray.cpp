/*
 * Turns the sync engines' status and the stored accounts into one tray picture, title and menu,
 * and carries menu clicks back into the program. create sets the icon up in the normal state and
 * installs refresh as a hook; the hook, the periodic loop and finished click tasks then all lead
 * to refresh, which compares the derived state and account signature with the remembered ones. The
 * remembered values and the two replaceable functions are shared between threads, so they are an
 * atomic or sit behind their own mutex. refresh finds the icon by its id, so it has nothing to
 * draw on until create has run.
 */
#include "app/tray/tray.h"

#include <atomic>
#include <mutex>

#include "app/base/product.h"
#include "app/base/worker_pool.h"
#include "app/commands/status.h"
#include "app/commands/tray_refresh.h"
#include "app/settings/token_presence.h"
#include "app/tray/pictures.h"
#include "app/windows/main_windows.h"
#include "ovra_core/log.h"
#include "ovra_sync/engine.h"
#include "shell/notifications.h"
#include "shell/opener.h"

namespace app::tray {
namespace {

constexpr ovra_core::log::Logger kLog("ZeltoConnect::tray");
constexpr std::chrono::seconds kRefreshPeriod{5};

// Starts as kNormal to match the picture create gives the icon, so the first refresh swaps it only
// when the engines report something else.
std::atomic<std::uint8_t> g_last_state{static_cast<std::uint8_t>(TrayState::kNormal)};

// Account signature the menu was last built from. refresh skips the rebuild while a freshly
// computed one is equal and the state is the same.
struct Signature {
  std::mutex mu;
  std::string text;
};
// A function-local static is built on first use and thread-safely, so no initialisation order
// between source files matters.
Signature& signature() {
  static Signature s;
  return s;
}

// fn stays empty until start-up installs it; switch_account_task copies it under mu and calls the
// copy unlocked.
struct Switcher {
  std::mutex mu;
  AccountSwitcher fn;
};
Switcher& switcher() {
  static Switcher s;
  return s;
}

struct Opener {
  std::mutex mu;
  FolderOpener fn;
};
Opener& opener() {
  static Opener o;
  return o;
}

// The tooltip's text heads the menu, since the indicator shows no tooltip.
constexpr std::string_view kStatusItem = "status";

}  // namespace

std::string_view tooltip(TrayState state) {
  switch (state) {
    case TrayState::kPaused:
      return "Zelto Connect — Sync pausiert";
    case TrayState::kError:
      return "Zelto Connect — Sync-Fehler";
    case TrayState::kSyncing:
      return "Zelto Connect — Synchronisiert…";
    case TrayState::kNormal:
      break;
  }
  return "Zelto Connect";
}

std::span<const std::uint8_t> picture(TrayState state) {
  switch (state) {
    case TrayState::kPaused:
      return pictures::tray_paused_png;
    case TrayState::kError:
      return pictures::tray_error_png;
    case TrayState::kSyncing:
      return pictures::tray_syncing_png;
    case TrayState::kNormal:
      break;
  }
  return pictures::tray_normal_png;
}

// Error outranks paused, and paused outranks syncing. A paused engine with 3 pending jobs gives
// kPaused; add a second engine with auth_ok false and the result is kError, in either order. No
// engines at all gives kNormal.
TrayState derive_state(std::span<const ovra_sync::EngineStatus> statuses) {
  bool paused = false;
  bool busy = false;
  for (const auto& s : statuses) {
    // Nothing outranks an error, so it can return at once; the other two flags must wait for the
    // loop's end, since a later engine may still report one.
    if (s.last_error || !s.auth_ok) return TrayState::kError;
    paused = paused || s.paused;
    busy = busy || s.pending_jobs > 0 || s.current_transfer.has_value();
  }
  if (paused) return TrayState::kPaused;
  return busy ? TrayState::kSyncing : TrayState::kNormal;
}

shell::Menu build_menu(const std::optional<settings::PairedAccounts>& paired, TrayState state) {
  using Kind = shell::MenuItem::Kind;
  auto item = [](std::string_view id, std::string_view text, bool enabled = true) {
    shell::MenuItem m;
    m.id = std::string(id);
    m.text = std::string(text);
    m.enabled = enabled;
    return m;
  };
  auto separator = [] {
    shell::MenuItem m;
    m.kind = Kind::kSeparator;
    return m;
  };
  shell::Menu menu;
  menu.push_back(item(kStatusItem, tooltip(state), /*enabled=*/false));
  menu.push_back(separator());
  // With two accounts the menu has 11 entries: status, separator, two check items, separator, four
  // actions, separator, quit. Without accounts it has 8.
  if (paired) {
    for (const auto& [id, label] : paired->accounts) {
      // The prefix keeps account ids apart from the action ids, so an account whose id is "quit"
      // cannot end the program. on_menu_event strips it again.
      shell::MenuItem account = item("account:" + id, label);
      account.kind = Kind::kCheck;
      account.checked = paired->active_account && *paired->active_account == id;
      menu.push_back(std::move(account));
    }
    // Skipped for an empty list, where two separators would otherwise stand next to each other.
    if (!paired->accounts.empty()) menu.push_back(separator());
  }
  menu.push_back(item("open_settings", "Einstellungen…"));
  menu.push_back(item("open_folder", "Sync-Ordner öffnen"));
  menu.push_back(item("pause", "Sync pausieren"));
  menu.push_back(item("resume", "Sync fortsetzen"));
  menu.push_back(separator());
  menu.push_back(item("quit", "Beenden"));
  return menu;
}

// An empty optional means there is no application state; an empty list means there is state but no
// account with a token. build_menu shows the same entries for both.
std::optional<settings::PairedAccounts> paired_accounts(shell::Application& app) {
  auto context = app.state<AppContext>();
  if (!context) return std::nullopt;
  auto all = context->settings.read([](const settings::Settings& s) {
    settings::PairedAccounts p;
    for (const auto& a : s.accounts) p.accounts.emplace_back(a.id, a.label);
    // Not filtered with the accounts below: it may name an account without a token, and then no
    // menu item is checked.
    p.active_account = s.active_account;
    return p;
  });
  // Token presence is asked after the settings lock is released.
  std::erase_if(all.accounts, [](const auto& a) { return !settings::token_present(a.first); });
  return all;
}

// A missing tray host is logged and still counts as success; a failed create_tray returns before
// the refresh hook is installed.
std::expected<void, std::string> create(shell::Application& app) {
  auto paired = paired_accounts(app);
  shell::TrayOptions options;
  options.id = std::string(kTrayId);
  options.tooltip = std::string(tooltip(TrayState::kNormal));
  options.icon_png.assign(picture(TrayState::kNormal).begin(), picture(TrayState::kNormal).end());
  options.menu = build_menu(paired, TrayState::kNormal);
  // Weak, because a strong pointer inside the menu handler or the hook would keep the application
  // alive for as long as they exist.
  std::weak_ptr<shell::Application> weak = app.shared_from_this();
  options.on_menu = [weak](std::string_view id) {
    if (auto a = weak.lock()) on_menu_event(*a, id);
  };
  {
    // Remembers what the first menu shows, so a first refresh with the same accounts and state
    // leaves it alone.
    std::lock_guard lock(signature().mu);
    signature().text = settings::account_signature(paired);
  }
  auto tray = app.create_tray(std::move(options));
  if (!tray) return std::unexpected(tray.error());
  if (!(*tray)->host_present()) {
    // The menu is out of reach; the single-instance hand-over still brings the window up.
    kLog.info(std::string(kNoTrayHostMessage));
  }
  set_refresh_hook([weak] {
    if (auto a = weak.lock()) refresh(*a);
  });
  return {};
}

void refresh(shell::Application& app, bool force_menu) {
  auto context = app.state<AppContext>();
  if (!context) return;
  // Copies the engines out so that the status snapshots are taken after the read has ended.
  auto engines = context->runtimes.read([](const auto& runtimes) {
    std::vector<ovra_sync::Engine> out;
    for (const auto& [id, runtime] : runtimes) out.push_back(runtime.engine);
    return out;
  });
  std::vector<ovra_sync::EngineStatus> statuses;
  statuses.reserve(engines.size());
  for (const auto& e : engines) statuses.push_back(ovra_sync::engine::status_snapshot(e));
  TrayState state = derive_state(statuses);

  // exchange stores the new state and returns the old one in a single step. When two refreshes
  // derive the same new state at once, one of them sees the change and swaps the icon, the other
  // sees none.
  auto old = static_cast<TrayState>(g_last_state.exchange(static_cast<std::uint8_t>(state)));
  auto tray = app.tray(kTrayId);
  bool state_changed = old != state;
  if (state_changed && tray) {
    auto png = picture(state);
    if (auto r = tray->set_icon({png.begin(), png.end()}); !r) {
      kLog.warn("tray icon swap failed: " + r.error());
    }
    (void)tray->set_tooltip(tooltip(state));
  }

  auto paired = paired_accounts(app);
  std::string text = settings::account_signature(paired);
  bool same = false;
  {
    // The lock ends with this block. Tray calls wait for the main thread, so holding it across
    // set_menu could block for good if the main thread were waiting here.
    std::lock_guard lock(signature().mu);
    same = signature().text == text;
  }
  // The state's text heads the menu, so a new state sets the menu too.
  if (same && !state_changed && !force_menu) return;
  // Leaves before the signature is stored, so an account change still counts as new once there is
  // a tray.
  if (!tray) return;
  auto menu = build_menu(paired, state);
  {
    std::lock_guard lock(signature().mu);
    signature().text = text;
  }
  if (auto r = tray->set_menu(menu); !r) kLog.warn("tray menu rebuild failed: " + r.error());
}

PeriodicTask start_refresh_loop(shell::Application& app) {
  std::weak_ptr<shell::Application> weak = app.shared_from_this();
  return PeriodicTask(std::chrono::milliseconds(0), kRefreshPeriod, [weak] {
    if (auto a = weak.lock()) refresh(*a);
  });
}

void set_account_switcher(AccountSwitcher fn) {
  std::lock_guard lock(switcher().mu);
  switcher().fn = std::move(fn);
}

void on_menu_event(shell::Application& app, std::string_view id) {
  constexpr std::string_view kAccount = "account:";
  if (id.starts_with(kAccount)) {
    while (id.starts_with(kAccount)) id.remove_prefix(kAccount.size());
    auto handle = app.shared_from_this();
    // The job owns a copy of the id, since the view may not outlive this call, and its strong
    // handle keeps the application alive until the switch is done.
    shared_pool().submit(
        [handle, account = std::string(id)] { switch_account_task(*handle, account); });
  } else if (id == "open_folder") {
    auto context = app.state<AppContext>();
    if (!context) return;
    auto root = context->settings.read([](const settings::Settings& s) { return s.sync_root; });
    open_sync_folder(app, root);
  } else if (id == "open_settings") {
    show_app_window(app);
  } else if (id == "pause") {
    spawn_set_paused(app, true);
  } else if (id == "resume") {
    spawn_set_paused(app, false);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void set_folder_opener_for_testing(FolderOpener fn) {
  std::lock_guard lock(opener().mu);
  opener().fn = std::move(fn);
}

void open_sync_folder(shell::Application& app, const std::filesystem::path& root) {
  FolderOpener open;
  {
    std::lock_guard lock(opener().mu);
    // Copied so that the opener runs without the lock; it may take long, and the mutex is not
    // recursive.
    open = opener().fn;
  }
  auto opened = open ? open(root) : shell::opener::open_path(root);
  if (opened) return;
  // Without a word the entry would seem to do nothing at all.
  kLog.warn("sync folder could not be opened: " + opened.error(), {{"path", root.string()}});
  shell::notifications::Notification note{
      .title = std::string(product::kName),
      .body = std::string(kFolderNotOpenedText) + root.string(),
      .on_click = {},
  };
  if (auto shown = shell::notifications::show(app, std::move(note)); !shown) {
    kLog.warn("sync folder notice not shown: " + shown.error());
  }
}

void switch_account_task(shell::Application& app, std::string id) {
  auto context = app.state<AppContext>();
  if (!context) return;
  AccountSwitcher fn;
  {
    std::lock_guard lock(switcher().mu);
    fn = switcher().fn;
  }
  // A switcher that was never installed is turned into an ordinary error, so it takes the same
  // path as a failed switch.
  auto switched = fn ? fn(*context, id)
                     : std::expected<void, std::string>(
                           std::unexpected(std::string("account switching is not available")));
  if (!switched) {
    kLog.warn("tray account switch failed: " + switched.error(), {{"account", id}});
    // The chosen check item toggled itself: set the menu back from the model.
    refresh(app, /*force_menu=*/true);
    return;
  }
  main::show_main_window(app);
  // Forced after success too: choosing the account that is already active unchecks its item while
  // the signature stays equal, and a plain refresh would leave it unchecked.
  refresh(app, /*force_menu=*/true);
}

void spawn_set_paused(shell::Application& app, bool paused) {
  auto context = app.state<AppContext>();
  if (!context) return;
  // The engine is chosen at the click, so an account switch that happens before the job runs does
  // not redirect the pause to another account.
  auto engine = commands::active_runtime(*context);
  if (!engine) return;
  auto handle = app.shared_from_this();
  shared_pool().submit([handle, engine = *engine, paused] {
    if (paused) {
      ovra_sync::engine::pause(engine);
    } else {
      ovra_sync::engine::resume(engine);
    }
    // Runs in the same job, after the engine call, so the icon need not wait up to 5 seconds for
    // the next periodic refresh.
    refresh(*handle);
  });
}

void show_app_window(shell::Application& app) {
  std::string_view preferred = main::kMainWindow;
  if (auto paired = paired_accounts(app); paired && !paired->accounts.empty()) {
    preferred = main::kSettingsWindow;
  }
  auto window = app.window(preferred);
  // One of these two lookups repeats the preferred window, and the other is the real fallback.
  if (!window) window = app.window(main::kSettingsWindow);
  if (!window) window = app.window(main::kMainWindow);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

TrayState last_state() { return static_cast<TrayState>(g_last_state.load()); }

std::string last_menu_signature() {
  std::lock_guard lock(signature().mu);
  return signature().text;
}

void reset_for_testing() {
  g_last_state = static_cast<std::uint8_t>(TrayState::kNormal);
  std::lock_guard lock(signature().mu);
  signature().text.clear();
}

}  // namespace app::tray

namespace app::main {

void on_tray_icon_click(shell::Application& app) { tray::show_app_window(app); }

}  // namespace app::main
