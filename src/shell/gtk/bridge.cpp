#include "shell/gtk/bridge.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <sys/random.h>

#include "shell/gtk/assets.h"

namespace brindlewick {
namespace {

constexpr std::string_view kEmitFunction = "__brindlewickEmit";

// Kept in one piece so it can be read as the script it is. Listeners and the
// emit hook live in a closure: only the frozen API object is reachable.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.host;
  if (!channel || window.brindlewick) return;
  // Taken before any of the page's scripts runs, and the secret joined to the
  // text outside of them: a page that replaces JSON.stringify, postMessage or
  // Object.prototype.toJSON later never sees it.
  const send = channel.postMessage.bind(channel);
  const stringify = JSON.stringify;
  const secret = '@SECRET@';
  const post = (message) => send(secret + stringify(message));
  const asError = (reason) =>
    reason instanceof Error ? reason : new Error(String(reason && reason.message !== undefined ? reason.message : reason));

  const listeners = new Map();
  const invoke = (name, args) =>
    new Promise((resolve) => {
      resolve(post({ kind: 'invoke', name: String(name), args: args === undefined ? null : args }));
    }).then(
      (text) => (typeof text === 'string' ? JSON.parse(text) : null),
      (reason) => { throw asError(reason); });
  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('listen: handler must be a function');
    const name = String(event);
    const entry = (payload) => handler({ event: name, payload });
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(entry);
    return () => { listeners.get(name).delete(entry); };
  };
  const emit = (name, payload) => {
    for (const entry of [...(listeners.get(name) || [])]) {
      try { entry(payload); } catch (error) { console.error(error); }
    }
  };
  // The tray's menu speaks the page's language; the page tells it which.
  const setLocale = (code) =>
    post({ kind: 'locale', locale: String(code) }).then(() => null, (reason) => { throw asError(reason); });
  // The host shows a new page's window only once it is drawn.
  const painted = () => post({ kind: 'painted' }).then(() => null, (reason) => { throw asError(reason); });
  Object.defineProperty(window, 'brindlewick', { value: Object.freeze({ invoke, listen, setLocale, painted }) });
  Object.defineProperty(window, '__brindlewickEmit', { value: emit });

  // "_blank" links (or any link with Control or Shift) go to the default
  // browser; the panel itself never navigates away from the app's page.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    // SVG links are anchors too; they hold href and target as animated strings.
    const anchor = event.composedPath().find(
      (node) => node instanceof HTMLAnchorElement || node instanceof SVGAElement);
    const text = (value) => (typeof value === 'string' ? value : value ? value.animVal : '');
    const href = anchor ? text(anchor.href) : '';
    if (!href) return;
    if (text(anchor.target) !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(href, document.baseURI); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    post({ kind: 'open', url: url.href }).catch((error) => console.error(error));
  });
})();
)JS";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Result<BridgeMessage> decode_bridge_message(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed || !parsed->is_object()) return fail("malformed bridge message");
  const Json& message = *parsed;
  const auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return fail("malformed bridge message");

  if (*kind == "invoke") {
    const auto name = message.find("name");
    if (name == message.end() || !name->is_string()) return fail("malformed bridge message");
    const auto args = message.find("args");
    if (args == message.end() || args->is_null()) {
      return InvokeMessage{name->get<std::string>(), Json::object()};
    }
    // Passed on as they are: an unknown name must still be reported as such,
    // and a value that is no object simply has none of the members asked for.
    return InvokeMessage{name->get<std::string>(), *args};
  }
  if (*kind == "locale") {
    const auto locale = message.find("locale");
    if (locale == message.end() || !locale->is_string()) return fail("malformed bridge message");
    return LocaleMessage{locale->get<std::string>()};
  }
  if (*kind == "painted") return PaintedMessage{};
  if (*kind == "open") {
    const auto url = message.find("url");
    if (url == message.end() || !url->is_string()) return fail("malformed bridge message");
    return OpenMessage{url->get<std::string>()};
  }
  return fail("malformed bridge message");
}

bool opens_externally(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = url.substr(0, colon);
  static constexpr std::array<std::string_view, 4> kSchemes{"http", "https", "mailto", "tel"};
  return std::any_of(kSchemes.begin(), kSchemes.end(),
                     [&](std::string_view s) { return iequals(s, scheme); });
}

bool is_app_page(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri.size() >= prefix.size() && iequals(uri.substr(0, prefix.size()), prefix);
}

std::string event_script(std::string_view name, const Json& payload) {
  // JSON texts are JavaScript expressions, so both values embed as literals.
  return "window." + std::string(kEmitFunction) + "?.(" + to_compact(Json(std::string(name))) +
         "," + to_compact(payload) + ");";
}

std::string make_bridge_secret() {
  std::string secret;
  while (secret.size() < 32) {
    unsigned char bytes[16];
    const ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
    for (ssize_t k = 0; k < n && secret.size() < 32; ++k)
      secret.push_back("0123456789abcdef"[bytes[k] & 0xF]);
  }
  return secret;
}

Result<std::string_view> unseal_bridge_message(std::string_view text, std::string_view secret) {
  if (secret.empty() || !text.starts_with(secret)) return fail("not the app's page");
  return text.substr(secret.size());
}

std::string bridge_script(std::string_view secret) {
  std::string script(kScript);
  const std::string_view mark = "@SECRET@";
  script.replace(script.find(mark), mark.size(), secret);
  return script;
}

}  // namespace brindlewick
