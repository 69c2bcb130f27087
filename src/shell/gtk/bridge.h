#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"

namespace brindlewick {

// The name under which the page posts to the host:
// window.webkit.messageHandlers.host.postMessage(text).
inline constexpr const char* kBridgeHandler = "host";

// What the injected script posts, as a JSON text:
//   {"kind":"invoke","name":"get_config","args":{}}
//   {"kind":"open","url":"https://example.com/"}
//   {"kind":"locale","locale":"ar"}    the page's language, told at its start
//   {"kind":"painted"}                 the page's first frame with its figures is drawn
struct InvokeMessage {
  std::string name;
  Json args;  // as the page gave them; a missing or null "args" is {}
};
struct OpenMessage {
  std::string url;
};
struct LocaleMessage {
  std::string locale;
};
struct PaintedMessage {};
using BridgeMessage = std::variant<InvokeMessage, OpenMessage, LocaleMessage, PaintedMessage>;

// Fails with the text the page's call is rejected with.
Result<BridgeMessage> decode_bridge_message(std::string_view text);

// 32 hex digits from the system's random source, one for the app's run.
std::string make_bridge_secret();

// The JSON text of a message from the top frame's bridge script, which puts
// the run's secret before each. Every frame sees window.webkit.messageHandlers,
// an about:blank <iframe> that no policy refuses included, but only the top
// frame is given the script; whatever else posts is refused with "not the
// app's page".
Result<std::string_view> unseal_bridge_message(std::string_view text, std::string_view secret);

// Whether a link may go to the system's default handler: http, https, mailto
// and tel only (scheme compared case-insensitively).
bool opens_externally(std::string_view url);

// Whether a page address belongs to the app's own page.
bool is_app_page(std::string_view uri);

// The statement that hands one event to the page's listeners.
std::string event_script(std::string_view name, const Json& payload);

// Injected at document start into the app's page, top frame only:
// window.brindlewick with invoke(name, args), listen(event, handler),
// setLocale(code) and painted(), and the "_blank" link hand-off. Its messages carry
// `secret` (hex digits), which no script of the page can reach.
std::string bridge_script(std::string_view secret);

}  // namespace brindlewick
