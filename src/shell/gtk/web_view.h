#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "host/host.h"

namespace brindlewick {

// Destroys a view with everything it made: WebKit's GTK 3 view keeps an
// unseen text view of its own (it reads key bindings through it) that
// destroying the view leaves behind, and with it its buffer, layout and
// input method, some 20 KiB of the heap for every view.
void destroy_web_view(WebKitWebView* view);

// The panel's page in a WebKit view: the app's scheme serving the embedded
// files, the rule that nothing else is shown, the bridge to the core's
// commands, and WebDriver automation. Main thread only.
//
// The view and its web context exist only while the panel is wanted: WebKit's
// web and network processes and their libraries weigh far more than the rest
// of the app, which runs all day.
class WebView {
 public:
  struct Hooks {
    // The page's language, as the page tells it.
    std::function<void(std::string_view)> on_locale;
    // The page has drawn its first frame with its figures (after each load).
    std::function<void()> on_painted;
    // WebDriver asks for a view while there is none.
    std::function<void()> on_driver_wants_view;
  };
  WebView(bool automation, Host& host, Dispatcher& dispatcher, Hooks hooks);
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // A driven app needs its web context from the start: WebKitWebDriver
  // reaches the app through it, and asks it for the view. Nothing otherwise.
  void prepare_for_driver();

  // The view, yet without a page: loading waits for a window to hold it.
  GtkWidget* create();
  void load();
  bool exists() const { return view_ != nullptr; }

  // Destroys the view, and its web context unless a driver holds that, so
  // that WebKit's processes end; once they have, the pages of WebKit's code
  // this process ran go back to the kernel. Events for the page until the
  // next create() are dropped; the page loads its state afresh when it
  // comes back.
  void release();

  // Its window is gone, and the view with it.
  void forget() { view_ = nullptr; }

  // Runs a script in the app's page; nothing while another page shows, or none.
  void run_in_page(const std::string& script);

 private:
  WebKitWebContext* create_web_context();
  std::string current_uri() const;
  void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);

  static void on_app_request(WebKitURISchemeRequest* request, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer);
  static void on_web_process_terminated(WebKitWebView* view,
                                        WebKitWebProcessTerminationReason reason, gpointer);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);

  const bool automation_;
  Host& host_;
  Dispatcher& dispatcher_;
  Hooks hooks_;
  const std::string bridge_secret_;
  WebKitWebContext* web_context_ = nullptr;  // owned
  WebKitWebView* view_ = nullptr;
  // Waiting for WebKit's processes to end after a release.
  guint page_out_timer_ = 0;
  int page_out_checks_ = 0;
};

}  // namespace brindlewick
