#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "build_config.h"
#include "commands/dispatcher.h"
#include "host/host.h"
#include "shell/desktop.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/launcher.h"
#include "shell/gtk/page_policy.h"
#include "shell/gtk/placement.h"
#include "shell/gtk/pointer.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/x11.h"

namespace brindlewick {
namespace {

constexpr const char* kProductName = "Brindlewick";
constexpr const char* kScheme = "brindlewick";
constexpr int kPanelWidth = 360;
constexpr int kPanelHeight = 640;
constexpr guint kGrabRetryMs = 50;

[[noreturn]] void exit_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// One page call waiting for its answer. Created, answered and freed on the
// main thread; the pool only carries the pointer.
struct PendingCall {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingCall(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingCall() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  void answer(const Result<Json>& result) {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
      return;
    }
    // The page's side parses the text, which keeps numbers and nesting exact.
    JSCValue* value = jsc_value_new_string(context, to_compact(*result).c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

class DesktopApp final : public Host {
 public:
  explicit DesktopApp(bool automation)
      : automation_(automation),
        main_thread_(std::this_thread::get_id()),
        context_{*this, pool_, clock_, CollectorRunner{}},
        dispatcher_(context_) {}

  Status start() {
    create_panel();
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

  void emit_event(std::string_view name, const Json& payload) override {
    run_on_main([this, script = event_script(name, payload)] {
      if (view_ == nullptr || !is_app_page(current_uri())) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    });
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

  // ---- later launches ----

  // Each later launch in the session arrives as the application's
  // "activate" and shows the panel.
  void show_panel_on_later_launches(GApplication* first) {
    g_signal_connect(first, "activate", G_CALLBACK(on_launched_again), this);
  }

 private:
  // ---- the panel window and its page ----

  void create_panel() {
    // The toolkit's own pieces that the page opens (a <select>'s list) match
    // the dark page rather than the desktop's theme.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    WebKitWebContext* web_context = create_web_context();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::host",
                     G_CALLBACK(on_script_message), this);
    const std::string script = bridge_script(bridge_secret_);
    const char* const allow[] = {"brindlewick://app/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                         "user-content-manager", content,
                                         "is-controlled-by-automation", automation_, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // What the page reports (its errors, loads it was refused) reaches
    // the tests that drive the app; WebKit writes it to standard error.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation_);
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &transparent);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, kProductName);
    // Not resizable, yet fixed by size hints rather than gtk_window_set_resizable:
    // a non-resizable GTK window takes the webview's natural size, which
    // follows the page's content instead of staying 360 x 640.
    gtk_window_set_default_size(window, kPanelWidth, kPanelHeight);
    GdkGeometry fixed{};
    fixed.min_width = fixed.max_width = kPanelWidth;
    fixed.min_height = fixed.max_height = kPanelHeight;
    gtk_window_set_geometry_hints(
        window, nullptr, &fixed,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    // The tray app's form of having no Dock icon: never in a taskbar or pager.
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    mark_as_tray_popup(window);
    gtk_widget_set_app_paintable(window_, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
      gtk_widget_set_visual(window_, rgba);
    }
    g_signal_connect(window_, "draw", G_CALLBACK(clear_before_children_draw), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    g_signal_connect(window_, "map-event", G_CALLBACK(on_mapped_on_screen), this);
    g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmapped_on_screen), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    close_on_press_elsewhere_or_escape();

    has_panel_ = true;
    // Realized and loading while hidden, so the page has started by the first
    // opening and showing it is only a map.
    gtk_widget_realize(window_);
    webkit_web_view_load_uri(view_, kAppStartUri.data());
  }

  // A panel of the tray, not a main window: window switchers and taskbars
  // that go by the window's type rather than the skip hints leave it out.
  // The icon names it wherever it still shows.
  static void mark_as_tray_popup(GtkWindow* window) {
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    GList* icons = nullptr;
    for (const auto png : window_icon_pngs()) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (loader == nullptr) continue;
      const bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
      const bool closed = gdk_pixbuf_loader_close(loader, nullptr);  // always, even after a failure
      if (GdkPixbuf* icon = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
        icons = g_list_append(icons, g_object_ref(icon));
      }
      g_object_unref(loader);
    }
    gtk_window_set_icon_list(window, icons);
    g_list_free_full(icons, g_object_unref);
  }

  WebKitWebContext* create_web_context() {
    const std::string data_dir = std::string(g_get_user_data_dir()) + "/brindlewick";
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/brindlewick";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // One local page: nothing is worth caching.
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web_context, kScheme, on_app_request, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web_context), kScheme);
    if (automation_) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return web_context;
  }

  std::string current_uri() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }

  static void on_app_request(WebKitURISchemeRequest* request, gpointer) {
    const Asset* asset = find_asset(panel_assets(), webkit_uri_scheme_request_get_uri(request));
    GInputStream* stream = asset ? open_asset_stream(*asset) : g_memory_input_stream_new();
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, asset ? static_cast<gint64>(asset->size) : 0);
    const std::string mime(asset ? mime_type_for(asset->path) : "text/plain; charset=utf-8");
    webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, asset ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    soup_message_headers_append(headers, "Content-Security-Policy",
                                page_policy(runtime_config()).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // The panel shows the app's page and nothing else, in any frame; links
  // leave through the bridge's "open" instead.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && is_app_page(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // A crashed page would leave the panel blank until restart.
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
  }

  // ---- the bridge ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    static_cast<DesktopApp*>(data)->handle_message(value, reply);
    return TRUE;
  }

  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!is_app_page(current_uri())) {
      webkit_script_message_reply_return_error_message(reply, "not the app's page");
      return;
    }
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
      return;
    }
    char* text = jsc_value_to_string(value);
    const auto unsealed = unseal_bridge_message(text, bridge_secret_);
    Result<BridgeMessage> message =
        unsealed ? decode_bridge_message(*unsealed) : fail(unsealed.error());
    g_free(text);
    if (!message) {
      webkit_script_message_reply_return_error_message(reply, message.error().c_str());
      return;
    }
    if (auto* locale = std::get_if<LocaleMessage>(&*message)) {
      if (tray_) tray_->set_locale(locale->locale);
      PendingCall(reply, jsc_value_get_context(value)).answer(Json(nullptr));
      return;
    }
    if (auto* open = std::get_if<OpenMessage>(&*message)) {
      Status opened = opens_externally(open->url) ? open_with_default_handler(open->url)
                                                  : fail("refused to open " + open->url);
      if (opened) {
        PendingCall(reply, jsc_value_get_context(value)).answer(Json(nullptr));
      } else {
        webkit_script_message_reply_return_error_message(reply, opened.error().c_str());
      }
      return;
    }
    const auto& invoke = std::get<InvokeMessage>(*message);
    // Every answer crosses to the main thread, where WebKit may be touched.
    dispatcher_.dispatch(
        invoke.name, invoke.args,
        [this, pending = std::make_unique<PendingCall>(reply, jsc_value_get_context(value))](
            Result<Json> result) mutable {
          run_on_main([pending = std::move(pending), result = std::move(result)] {
            pending->answer(result);
          });
        });
  }

  // ---- automation (WebKitWebDriver) ----

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kProductName);
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(BRINDLEWICK_VERSION, "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<DesktopApp*>(data)->view_;
  }

  // ---- window events ----

  // App-paintable: GTK draws no background, so where the buffer it paints
  // into still holds the last frame (GL-backed windows under a compositor),
  // the page's transparent corners would blend over it. Cleared to
  // transparent before the webview draws.
  static gboolean clear_before_children_draw(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
  }

  // A loss of focus hides the panel, judged by where the X server has the
  // focus now: X reports passing changes as a window maps (the pointer's
  // focus giving way to the real one, FocusIn right behind) and while a
  // menu or the page's list holds the keyboard, none of which moves the
  // focus away. Only a loss within one showing counts, told apart by the
  // X events' own order: on a busy machine a hide's FocusOut (or a shown
  // panel's late FocusIn) may be read after the click that shows the panel
  // again, whose own focus the window manager may give much later.
  static gboolean on_mapped_on_screen(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<DesktopApp*>(data)->on_screen_ = true;
    return FALSE;
  }

  static gboolean on_unmapped_on_screen(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    self->on_screen_ = false;
    self->focused_on_screen_ = false;
    return FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    if (self->on_screen_) self->focused_on_screen_ = true;
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget* window, GdkEventFocus*, gpointer data) {
    const auto* self = static_cast<DesktopApp*>(data);
    if (!self->focused_on_screen_ || !gtk_widget_get_visible(window)) return FALSE;
    if (x11_focus_within(gtk_widget_get_window(window))) return FALSE;
    gtk_widget_hide(window);
    return FALSE;
  }

  // Closing the panel (Alt+F4) only hides it: the icon must still open it.
  static gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    return TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    self->has_panel_ = false;
    self->window_ = nullptr;
    self->view_ = nullptr;
  }

  // ---- closing on a press elsewhere or on Escape ----

  // A click on the bare desktop or on an empty bar moves no focus, so the
  // focus-out rule alone misses it. While shown, the panel holds the pointer
  // (events over this app's own windows still go to them, the page and the
  // XEmbed icon included) and a press anywhere else hides it. A tray then
  // sees only the release, which opens nothing: a click on the icon closes
  // the panel without opening it again.
  void close_on_press_elsewhere_or_escape() {
    gtk_widget_add_events(window_,
                          GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_KEY_PRESS_MASK);
    g_signal_connect(window_, "map-event", G_CALLBACK(on_panel_mapped), this);
    g_signal_connect(window_, "unmap", G_CALLBACK(on_panel_unmapped), this);
    g_signal_connect(window_, "grab-notify", G_CALLBACK(on_grab_notify), this);
    g_signal_connect(window_, "button-press-event", G_CALLBACK(on_panel_button), nullptr);
    g_signal_connect(window_, "button-release-event", G_CALLBACK(on_panel_button), nullptr);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(on_escape), nullptr);
  }

  void grab_pointer() {
    if (window_ == nullptr || pointer_grabbed_ || !gtk_widget_get_mapped(window_)) return;
    // The page's open <select> list holds the pointer itself; grab-notify
    // tells when it closes.
    if (gtk_grab_get_current() != nullptr) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = gdk_seat_get_pointer(seat);
    // Still held by the list as it closes: taken over now, the list's
    // letting go would end the panel's grab.
    const bool list_closing = pointer != nullptr && gdk_display_device_is_grabbed(display, pointer);
    if (!list_closing &&
        gdk_seat_grab(seat, gtk_widget_get_window(window_), GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE,
                      nullptr, nullptr, nullptr, nullptr) == GDK_GRAB_SUCCESS) {
      pointer_grabbed_ = true;
      return;
    }
    // Otherwise the pointer is still held: by the closing list, or by another
    // program (a tray that opens the panel on the press, with the button
    // still down). Again shortly.
    if (grab_retry_ == 0) {
      grab_retry_ = g_timeout_add(
          kGrabRetryMs,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<DesktopApp*>(data);
            self->grab_retry_ = 0;
            self->grab_pointer();
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }

  void release_pointer() {
    if (grab_retry_ != 0) g_source_remove(grab_retry_);
    grab_retry_ = 0;
    if (!pointer_grabbed_) return;
    pointer_grabbed_ = false;
    gdk_seat_ungrab(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
  }

  static gboolean on_panel_mapped(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<DesktopApp*>(data)->grab_pointer();
    return FALSE;
  }

  static void on_panel_unmapped(GtkWidget*, gpointer data) {
    static_cast<DesktopApp*>(data)->release_pointer();
  }

  // A GTK grab elsewhere in the app (the page's <select> list) starts by
  // taking the pointer from the panel, and the panel takes it back once
  // that grab ends.
  static void on_grab_notify(GtkWidget*, gboolean no_longer_shadowed, gpointer data) {
    auto* self = static_cast<DesktopApp*>(data);
    if (no_longer_shadowed) {
      self->grab_pointer();
    } else {
      self->pointer_grabbed_ = false;
    }
  }

  // Button events on the panel's own window: over the page they arrive on
  // the page's window instead. While the panel holds the pointer, GTK also
  // hands it the events of this app's windows in other window groups (the
  // XEmbed icon), which go on to their window. Anything else fell outside
  // the app: a press there hides the panel.
  static gboolean on_panel_button(GtkWidget* panel, GdkEventButton* event, gpointer) {
    if (event->window != gtk_widget_get_window(panel)) return FALSE;
    const int x = static_cast<int>(event->x_root);
    const int y = static_cast<int>(event->y_root);
    if (widget_contains(panel, x, y)) return FALSE;
    if (GtkWidget* other = other_app_window_at(panel, x, y)) {
      GdkEvent* copy = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
      GdkWindow* target = gtk_widget_get_window(other);
      g_object_unref(copy->button.window);
      copy->button.window = GDK_WINDOW(g_object_ref(target));
      int left = 0;
      int top = 0;
      gdk_window_get_origin(target, &left, &top);
      copy->button.x = event->x_root - left;
      copy->button.y = event->y_root - top;
      // Straight to the widget: gtk_main_do_event would hand it back here.
      gtk_widget_event(other, copy);
      gdk_event_free(copy);
      return TRUE;
    }
    if (event->type == GDK_BUTTON_PRESS) gtk_widget_hide(panel);
    return TRUE;
  }

  static bool widget_contains(GtkWidget* widget, int x, int y) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (window == nullptr || !gtk_widget_get_mapped(widget)) return false;
    int left = 0;
    int top = 0;
    gdk_window_get_origin(window, &left, &top);
    return x >= left && y >= top && x < left + gdk_window_get_width(window) &&
           y < top + gdk_window_get_height(window);
  }

  static GtkWidget* other_app_window_at(GtkWidget* panel, int x, int y) {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = toplevels; item != nullptr && found == nullptr; item = item->next) {
      auto* widget = static_cast<GtkWidget*>(item->data);
      if (widget != panel && widget_contains(widget, x, y)) found = widget;
    }
    g_list_free(toplevels);
    return found;
  }

  // Ahead of the page, which has no use for Escape.
  static gboolean on_escape(GtkWidget* window, GdkEventKey* event, gpointer) {
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    gtk_widget_hide(window);
    return TRUE;
  }

  // ---- shown by a later launch ----

  static void on_launched_again(GApplication*, gpointer data) {
    static_cast<DesktopApp*>(data)->show_panel_for_launch();
  }

  // Where the icon was last clicked; before any click, where the pointer
  // is, which is where the launch was asked for. Shown already, it comes
  // to the front.
  void show_panel_for_launch() {
    if (window_ == nullptr) return;
    if (!gtk_widget_get_visible(window_)) {
      if (!icon_rect_) {
        if (const auto at = pointer_position()) {
          icon_rect_ = IconRect{static_cast<double>(at->x), static_cast<double>(at->y), 0, 0};
        }
      }
      place_panel_under_icon();
      gtk_widget_show(window_);
    }
    gtk_window_present_with_time(GTK_WINDOW(window_),
                                 x11_server_time(gtk_widget_get_window(window_)));
  }

  // ---- the tray icon and the panel's placement ----

  Status on_setup() {
    // The core's background loop (title refresh, auto-sync) starts before the
    // icon exists; its first pass waits a few seconds, and a title refresh
    // does nothing while there is no icon.
    remove_stale_save_temporaries();
    start_auto_sync(context_);

    Tray::Actions actions{
        .click = [this](const IconRect& rect) { toggle_panel(rect); },
        .open = [this](const IconRect& rect) { open_panel(rect); },
        .sync_now = [this] { sync_from_tray(); },
        // The page's own quit: status 0, without waiting for a collector run.
        .quit = [this] { dispatcher_.dispatch("quit", Json::object(), [](Result<Json>) {}); },
    };
    auto tray = Tray::create(tray_icon_pngs(), std::move(actions));
    if (!tray) return fail(tray.error());
    tray_ = std::move(*tray);
    has_status_item_ = true;
    return {};
  }

  void toggle_panel(const IconRect& rect) {
    icon_rect_ = rect;
    if (window_ == nullptr) return;
    if (gtk_widget_get_visible(window_)) {
      gtk_widget_hide(window_);
      return;
    }
    place_panel_under_icon();
    gtk_widget_show(window_);
    gtk_window_present_with_time(GTK_WINDOW(window_),
                                 x11_server_time(gtk_widget_get_window(window_)));
  }

  // The menu's "Open": shows the panel, or brings it forward if it is up.
  void open_panel(const IconRect& rect) {
    if (window_ != nullptr && gtk_widget_get_visible(window_)) {
      gtk_window_present_with_time(GTK_WINDOW(window_),
                                   x11_server_time(gtk_widget_get_window(window_)));
      return;
    }
    toggle_panel(rect);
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

  void place_panel_under_icon() {
    if (!icon_rect_) return;
    int width = kPanelWidth;
    int height = kPanelHeight;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    std::optional<PixelRect> work_area;
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(
            gtk_widget_get_display(window_), to_pixel(icon_rect_->x), to_pixel(icon_rect_->y))) {
      GdkRectangle area{};
      gdk_monitor_get_workarea(monitor, &area);
      work_area = PixelRect{area.x, area.y, area.width, area.height};
    }
    const auto position = place_panel(*icon_rect_, width, height, work_area);
    gtk_window_move(GTK_WINDOW(window_), position.x, position.y);
  }

  const bool automation_;
  const std::thread::id main_thread_;
  TaskPool pool_;
  SystemClock clock_;
  AppContext context_;
  Dispatcher dispatcher_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  const std::string bridge_secret_ = make_bridge_secret();
  std::unique_ptr<Tray> tray_;
  std::optional<IconRect> icon_rect_;  // main thread only
  // By the X events' order (MapNotify, FocusIn, UnmapNotify); main thread only.
  bool on_screen_ = false;
  bool focused_on_screen_ = false;
  bool pointer_grabbed_ = false;  // main thread only
  guint grab_retry_ = 0;  // main thread only
  std::atomic<bool> has_status_item_ = false;
  std::atomic<bool> has_panel_ = false;
  std::atomic<bool> loop_running_ = false;
  std::atomic<bool> tray_sync_running_ = false;
  std::atomic<int> exit_code_ = 0;
};

// ---- one app per session ----

constexpr const char* kApplicationId = "app.brindlewick.desktop";
constexpr int kActivateTimeoutMs = 10000;

// Two launches would mean two icons and two sync loops. The session's first
// launch owns the application id on the session bus (`*first` is set); a
// later one asks the first to show its panel and is done, with the exit
// code returned. Without a session bus there is nobody to ask, and every
// launch runs.
std::optional<int> defer_to_first_launch(GApplication** first) {
  // More tries: the first launch may be quitting just as this one asks.
  for (int attempt = 0; attempt < 3; ++attempt) {
    GApplication* app = g_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
      std::cerr << "brindlewick: not checking for another instance: " << error->message << "\n";
      g_error_free(error);
      g_object_unref(app);
      return std::nullopt;
    }
    if (!g_application_get_is_remote(app)) {
      *first = app;
      return std::nullopt;
    }
    // Asked with a reply, unlike g_application_activate: a first launch
    // that has just gone is then noticed, and this one takes over.
    GVariant* reply = g_dbus_connection_call_sync(
        g_application_get_dbus_connection(app), kApplicationId,
        g_application_get_dbus_object_path(app), "org.gtk.Application", "Activate",
        g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kActivateTimeoutMs, nullptr, &error);
    g_object_unref(app);
    if (reply != nullptr) {
      g_variant_unref(reply);
      gdk_notify_startup_complete();  // the launcher's busy cursor ends here
      return 0;
    }
    // NoReply comes from the bus when the first launch left without an
    // answer; a first launch that hangs times out here instead.
    const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
    if (!gone) {
      std::cerr << "brindlewick: another instance is running but did not answer: " << error->message
                << "\n";
      g_error_free(error);
      return 1;
    }
    g_error_free(error);
  }
  std::cerr << "brindlewick: another instance is running but did not answer\n";
  return 1;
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
  auto* app = new DesktopApp(automation);
  if (auto started = app->start(); !started) {
    std::cerr << "brindlewick: " << started.error() << "\n";
    return 1;
  }
  if (first != nullptr) app->show_panel_on_later_launches(first);
  return app->run();
}

}  // namespace brindlewick
