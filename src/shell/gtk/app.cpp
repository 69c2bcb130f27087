#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/process.h"
#include "commands/dispatcher.h"
#include "host/host.h"
#include "shell/desktop.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/notifications.h"
#include "shell/gtk/panel_window.h"
#include "shell/gtk/product.h"
#include "shell/gtk/single_instance.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/web_view.h"
#include "sync/alerts.h"

namespace brindlewick {
namespace {

[[noreturn]] void exit_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// The core's host: the page, its window and the tray icon wired to the
// core's commands and to each other.
class DesktopApp final : public Host {
 public:
  DesktopApp(bool automation, unsigned keep_seconds)
      : main_thread_(std::this_thread::get_id()),
        context_{*this, pool_, clock_, CollectorRunner{}},
        dispatcher_(context_),
        page_(automation, *this, dispatcher_,
              {
                  .on_locale =
                      [this](std::string_view locale) {
                        locale_ = locale;
                        if (tray_) tray_->set_locale(locale);
                      },
                  .on_painted = [this] { panel_.hold_staged(); },
                  .on_driver_wants_view = [this] { make_page(); },
              }),
        panel_({
                   .on_destroyed =
                       [this] {
                         has_panel_ = false;
                         page_.forget();
                       },
                   .want_content = [this] { make_page(); },
                   .hidden_for_keep_time = [this] { page_.release(); },
               },
               keep_seconds) {}

  // No page yet: the tray, the title, auto-sync and alerts need none, and
  // the first opening makes it.
  Status start() {
    panel_.create();
    has_panel_ = true;
    page_.prepare_for_driver();
    return on_setup();
  }

  int run() {
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
    return exit_code_;
  }

  // ---- Host ----

  void run_on_main(std::move_only_function<void()> fn) override {
    using Fn = std::move_only_function<void()>;
    // GLib owns it until the source goes, run or not.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<Fn*>(data))();
          return G_SOURCE_REMOVE;
        },
        std::make_unique<Fn>(std::move(fn)).release(),
        [](gpointer data) { std::unique_ptr<Fn>(static_cast<Fn*>(data)); });
  }

  void set_title(std::optional<std::string> title) override {
    run_on_main([this, title = std::move(title)] {
      if (tray_) tray_->set_title(title);
    });
  }

  void set_tooltip_limit(std::optional<UsageLimit> limit) override {
    run_on_main([this, limit = std::move(limit)] {
      if (tray_) tray_->set_limit(limit);
    });
  }

  void notify(const Alert& alert) override {
    run_on_main([this, alert] {
      const AlertText text = describe_alert(alert, locale_);
      show_notification(text.summary, text.body);
    });
  }

  void emit_event(std::string_view name, const Json& payload) override {
    run_on_main([this, script = event_script(name, payload)] { page_.run_in_page(script); });
  }

  void request_exit(int code) override {
    exit_code_ = code;
    if (!loop_running_) exit_now(code);
    if (std::this_thread::get_id() == main_thread_) {
      gtk_main_quit();
    } else {
      run_on_main([] { gtk_main_quit(); });
    }
  }

  bool has_status_item() override { return has_status_item_; }
  bool has_panel() override { return has_panel_; }

  // ---- the page ----

  void make_page() {
    if (page_.exists() || !has_panel_) return;
    panel_.stage(page_.create());
    page_.load();
  }

  // ---- later launches ----

  // Each later launch in the session arrives as the application's
  // "activate" and shows the panel.
  void show_panel_on_later_launches(GApplication* first) {
    g_signal_connect(first, "activate", G_CALLBACK(on_launched_again), this);
  }

 private:
  static void on_launched_again(GApplication*, gpointer data) {
    static_cast<DesktopApp*>(data)->panel_.show_for_launch();
  }

  // ---- the tray icon ----

  Status on_setup() {
    // The core's background loop (title refresh, auto-sync) starts before the
    // icon exists; its first pass waits a few seconds, and a title refresh
    // does nothing while there is no icon.
    remove_stale_save_temporaries();
    start_auto_sync(context_);

    Tray::Actions actions{
        .click = [this](const IconRect& rect) { panel_.toggle(rect); },
        .open = [this](const IconRect& rect) { panel_.open(rect); },
        .sync_now = [this] { sync_from_tray(); },
        // The page's own quit: status 0, without waiting for a collector run.
        .quit = [this] { dispatcher_.dispatch("quit", Json::object(), [](Result<Json>) {}); },
    };
    auto tray = Tray::create(tray_icon_pngs(), std::move(actions));
    if (!tray) return error_of(tray);
    tray_ = std::move(*tray);
    has_status_item_ = true;
    return {};
  }

  // The menu's "Sync now": the panel's sync_now command, announced to the
  // page as a background sync is, so that an open panel shows it running
  // and then refreshes. One at a time from the menu.
  void sync_from_tray() {
    if (tray_sync_running_.exchange(true)) return;
    emit_event("sync-state", "started");
    dispatcher_.dispatch("sync_now", Json::object(), [this](Result<Json> result) {
      emit_event("sync-state", result ? "finished" : "error");
      tray_sync_running_ = false;
    });
  }

  const std::thread::id main_thread_;
  TaskPool pool_;
  SystemClock clock_;
  AppContext context_;
  Dispatcher dispatcher_;
  WebView page_;
  PanelWindow panel_;
  std::unique_ptr<Tray> tray_;
  std::string locale_ = "en";  // the page's, as it last said; main thread only
  std::atomic<bool> has_status_item_ = false;
  std::atomic<bool> has_panel_ = false;
  std::atomic<bool> loop_running_ = false;
  std::atomic<bool> tray_sync_running_ = false;
  std::atomic<int> exit_code_ = 0;
};

// The page draws without a GPU, as it does in the gallery: GTK's GLX check
// at start-up and WebKit's EGL display (opened for the DMA-BUF renderer and
// to name the GPU's render node for the web process) would each load mesa,
// its LLVM among it, into this process for the rest of the day. A switch
// the user set is left as it is; those set here stay out of the browser the
// app opens.
void draw_without_gpu() {
  const std::pair<const char*, const char*> switches[] = {
      {"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      // Never opened: nothing draws on a GPU.
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/nonexistent/brindlewick-draws-without-a-gpu"},
  };
  for (const auto& [name, value] : switches) {
    if (std::getenv(name) != nullptr) continue;
    g_setenv(name, value, FALSE);
    keep_from_url_opener(name);
  }
}

constexpr const char* kUsage =
    "usage: brindlewick [--automation]\n"
    "       brindlewick invoke <command> [<args-json>]\n";

}  // namespace

int run_desktop(int argc, char** argv) {
  g_set_prgname("brindlewick");
  g_set_application_name(kProductName);
  // Placing the panel needs X11 (under Wayland through Xwayland): Wayland
  // gives clients no say in where a window goes.
  gdk_set_allowed_backends("x11,*");
  draw_without_gpu();
  gtk_parse_args(&argc, &argv);
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--automation") {
      automation = true;
    } else {
      std::cerr << "brindlewick: unknown argument " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    std::cerr << "brindlewick: cannot open display " << (display ? display : "(DISPLAY not set)")
              << "\n";
    return 1;
  }
  // WebKitWebDriver starts the app it drives and needs that very process,
  // so a driven app neither defers to another nor takes later launches.
  GApplication* first = nullptr;
  if (!automation) {
    if (const auto done = defer_to_first_launch(&first)) return *done;
  }
  // Never deleted: the process ends from inside, without tearing the app down.
  auto* app =
      new DesktopApp(automation, panel_keep_seconds(std::getenv("BRINDLEWICK_PANEL_KEEP_SECONDS")));
  if (auto started = app->start(); !started) {
    std::cerr << "brindlewick: " << started.error() << "\n";
    return 1;
  }
  if (first != nullptr) app->show_panel_on_later_launches(first);
  return app->run();
}

}  // namespace brindlewick
