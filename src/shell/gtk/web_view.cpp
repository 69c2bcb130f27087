#include "shell/gtk/web_view.h"

#include <libsoup/soup.h>
#include <sys/mman.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "build_config.h"
#include "shell/gtk/assets.h"
#include "shell/gtk/bridge.h"
#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/launcher.h"
#include "shell/gtk/page_policy.h"
#include "shell/gtk/product.h"
#include "state/paths.h"

namespace brindlewick {
namespace {

constexpr const char* kScheme = "brindlewick";

// One page call waiting for its answer. Created, answered and freed on the
// main thread; the pool only carries the pointer.
struct PendingCall {
  GObjectPtr<JSCContext> context;
  // The context its answer is made in outlives it.
  GOwned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;

  PendingCall(WebKitScriptMessageReply* r, JSCContext* c)
      : context(retain(c)), reply(webkit_script_message_reply_ref(r)) {}

  void answer(const Result<Json>& result) {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply.get(), result.error().c_str());
      return;
    }
    // The page's side parses the text, which keeps numbers and nesting exact.
    const auto value = adopt(jsc_value_new_string(context.get(), to_compact(*result).c_str()));
    webkit_script_message_reply_return_value(reply.get(), value.get());
  }
};

// WebKit's and JavaScriptCore's code that this process ran for the view
// (some 25 MiB of their pages) stays in its page tables long after the view
// is gone, until memory runs short. Handed back: the pages are clean file
// pages, so the kernel reclaims them without changing anything, and the
// next view reads what it needs again. This waits for WebKit's processes to
// have ended, since the kernel pages out only pages no other process maps.
constexpr guint kPageOutCheckSeconds = 2;
constexpr int kPageOutChecks = 30;

// Whether a process this one started (by any of its threads) is WebKit's.
bool webkit_process_left() {
  const GOwned<GDir, g_dir_close> tasks(g_dir_open("/proc/self/task", 0, nullptr));
  if (!tasks) return false;
  while (const char* task = g_dir_read_name(tasks.get())) {
    std::ifstream children(std::string("/proc/self/task/") + task + "/children");
    std::string child;
    while (children >> child) {
      std::ifstream comm("/proc/" + child + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.starts_with("WebKit")) return true;
    }
  }
  return false;
}

struct CodeMapping {
  unsigned long low = 0, high = 0;
  // Read-only with no page of its own (none written, none swapped out):
  // every page is the file's, so dropping one loses nothing.
  bool only_file_pages = false;
};

std::vector<CodeMapping> webkit_mappings() {
  std::vector<CodeMapping> found;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool ours = false;
  while (std::getline(smaps, line)) {
    unsigned long low = 0, high = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &low, &high, perms) == 3) {
      const std::string_view file(line);
      ours = high > low && (file.find("/libwebkit2gtk-4.1.so") != std::string_view::npos ||
                            file.find("/libjavascriptcoregtk-4.1.so") != std::string_view::npos);
      if (ours) found.push_back({low, high, perms[1] != 'w'});
      continue;
    }
    if (!ours) continue;
    unsigned long kib = 0;
    if ((std::sscanf(line.c_str(), "Anonymous: %lu kB", &kib) == 1 ||
         std::sscanf(line.c_str(), "Swap: %lu kB", &kib) == 1) &&
        kib != 0) {
      found.back().only_file_pages = false;
    }
  }
  return found;
}

void page_out_webkit_code() {
  const std::vector<CodeMapping> mappings = webkit_mappings();
  for (const CodeMapping& m : mappings) {
    // Refused by kernels before 5.4: the pages then go under memory pressure.
    ::madvise(reinterpret_cast<void*>(m.low), m.high - m.low, MADV_PAGEOUT);
  }
  // The kernel leaves the pages that another process maps too (another
  // WebKit app, or a second instance, running at this moment); once that
  // process ends they would be this one's alone until the next release.
  // Dropped from this process's page tables too, they are read again when
  // needed.
  for (const CodeMapping& m : mappings) {
    if (m.only_file_pages) ::madvise(reinterpret_cast<void*>(m.low), m.high - m.low, MADV_DONTNEED);
  }
}

}  // namespace

void destroy_web_view(WebKitWebView* view) {
  // Its GTK 4 build unparents the text view as the view goes; the GTK 3 one
  // does not, and GTK destroys only the children a container lists as
  // ordinary. Removed through the view, which forgets it, the text view goes
  // with the view's reference, its last.
  std::vector<GtkWidget*> internal;
  gtk_container_forall(
      GTK_CONTAINER(view),
      [](GtkWidget* child, gpointer found) {
        if (GTK_IS_TEXT_VIEW(child)) static_cast<std::vector<GtkWidget*>*>(found)->push_back(child);
      },
      &internal);
  for (GtkWidget* child : internal) gtk_container_remove(GTK_CONTAINER(view), child);
  gtk_widget_destroy(GTK_WIDGET(view));
}

WebView::WebView(bool automation, Host& host, Dispatcher& dispatcher, Hooks hooks)
    : automation_(automation),
      host_(host),
      dispatcher_(dispatcher),
      hooks_(std::move(hooks)),
      bridge_secret_(make_bridge_secret()) {}

void WebView::prepare_for_driver() {
  if (automation_ && web_context_ == nullptr) web_context_ = create_web_context();
}

GtkWidget* WebView::create() {
  // The toolkit's own pieces that the page opens (a <select>'s list) match
  // the dark page rather than the desktop's theme.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  if (web_context_ == nullptr) web_context_ = create_web_context();
  WebKitWebContext* web_context = web_context_;

  const auto content = adopt(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                         kBridgeHandler, nullptr);
  g_signal_connect(content.get(), "script-message-with-reply-received::host",
                   G_CALLBACK(on_script_message), this);
  const std::string script = bridge_script(bridge_secret_);
  const char* const allow[] = {"brindlewick://app/*", nullptr};
  const GOwned<WebKitUserScript, webkit_user_script_unref> user_script(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content.get(), user_script.get());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                       "user-content-manager", content.get(),
                                       "is-controlled-by-automation", automation_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without compositing the web process needs no GPU either (and draws the
  // page as the gallery shows it); see draw_without_gpu in app.cpp.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // What the page reports (its errors, loads it was refused) reaches
  // the tests that drive the app; WebKit writes it to standard error.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation_);
  const GdkRGBA transparent{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &transparent);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  return GTK_WIDGET(view_);
}

void WebView::load() { webkit_web_view_load_uri(view_, kAppStartUri.data()); }

void WebView::release() {
  if (view_ != nullptr) {
    WebKitWebView* view = view_;
    view_ = nullptr;
    // Out of its window and gone; the web process ends with its last page.
    destroy_web_view(view);
  }
  // The driver's session lives in the context: a driven app keeps it.
  if (!automation_ && web_context_ != nullptr) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
  }
  page_out_checks_ = 0;
  if (page_out_timer_ != 0) return;
  page_out_timer_ = g_timeout_add_seconds(
      kPageOutCheckSeconds,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WebView*>(data);
        if (self->exists()) {
          self->page_out_timer_ = 0;
          return G_SOURCE_REMOVE;
        }
        if (webkit_process_left() && ++self->page_out_checks_ < kPageOutChecks) {
          return G_SOURCE_CONTINUE;
        }
        page_out_webkit_code();
        self->page_out_timer_ = 0;
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebView::run_in_page(const std::string& script) {
  if (view_ == nullptr || !is_app_page(current_uri())) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

WebKitWebContext* WebView::create_web_context() {
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/brindlewick";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/brindlewick";
  const auto data = adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data.get());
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

std::string WebView::current_uri() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

void WebView::on_app_request(WebKitURISchemeRequest* request, gpointer) {
  const Asset* asset = find_asset(panel_assets(), webkit_uri_scheme_request_get_uri(request));
  const auto stream = adopt(asset ? open_asset_stream(*asset) : g_memory_input_stream_new());
  const auto response = adopt(
      webkit_uri_scheme_response_new(stream.get(), asset ? static_cast<gint64>(asset->size) : 0));
  const std::string mime(asset ? mime_type_for(asset->path) : "text/plain; charset=utf-8");
  webkit_uri_scheme_response_set_status(response.get(), asset ? 200 : 404,
                                        asset ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              mime.substr(0, mime.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  soup_message_headers_append(headers, "Content-Security-Policy",
                              page_policy(runtime_config()).c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The panel shows the app's page and nothing else, in any frame; links
// leave through the bridge's "open" instead.
gboolean WebView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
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
void WebView::on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer) {
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) webkit_web_view_reload(view);
}

// ---- the bridge ----

gboolean WebView::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
  static_cast<WebView*>(data)->handle_message(value, reply);
  return TRUE;
}

void WebView::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!is_app_page(current_uri())) {
    webkit_script_message_reply_return_error_message(reply, "not the app's page");
    return;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed bridge message");
    return;
  }
  const GOwned<char, g_free> text(jsc_value_to_string(value));
  const auto unsealed = unseal_bridge_message(text.get(), bridge_secret_);
  Result<BridgeMessage> message =
      unsealed ? decode_bridge_message(*unsealed) : fail(unsealed.error());
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return;
  }
  if (std::holds_alternative<PaintedMessage>(*message)) {
    PendingCall(reply, jsc_value_get_context(value)).answer(Json(nullptr));
    hooks_.on_painted();
    return;
  }
  if (auto* locale = std::get_if<LocaleMessage>(&*message)) {
    hooks_.on_locale(locale->locale);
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
        host_.run_on_main([pending = std::move(pending), result = std::move(result)] {
          pending->answer(result);
        });
      });
}

// ---- automation (WebKitWebDriver) ----

void WebView::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
  const GOwned<WebKitApplicationInfo, webkit_application_info_unref> info(
      webkit_application_info_new());
  webkit_application_info_set_name(info.get(), kProductName);
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(BRINDLEWICK_VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info.get(), major, minor, micro);
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

// The driver's first window, and another after a release: the same view a
// click would make.
WebKitWebView* WebView::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<WebView*>(data);
  if (self->view_ == nullptr) self->hooks_.on_driver_wants_view();
  return self->view_;
}

}  // namespace brindlewick
