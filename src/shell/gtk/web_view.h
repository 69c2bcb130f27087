#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "host/host.h"

namespace brindlewick {

// The panel's page in a WebKit view: the app's scheme serving the embedded
// files, the rule that nothing else is shown, the bridge to the core's
// commands, and WebDriver automation. Main thread only.
class WebView {
 public:
  // on_locale: the page's language, as the page tells it.
  WebView(bool automation, Host& host, Dispatcher& dispatcher,
          std::function<void(std::string_view)> on_locale);
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // The view, yet without a page: loading waits for the window to hold it.
  GtkWidget* create();
  void load();

  // Its window is gone, and the view with it.
  void forget() { view_ = nullptr; }

  // Runs a script in the app's page; nothing while another page shows.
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
  std::function<void(std::string_view)> on_locale_;
  const std::string bridge_secret_;
  WebKitWebView* view_ = nullptr;
};

}  // namespace brindlewick
