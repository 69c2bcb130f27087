/*
 * Builds the service's HTML pages as complete strings: the sign-in form, the approval form, a
 * plain message and the front page. Each public page function puts together a body fragment and
 * passes it to document(), which wraps it in the shared head and style. document() inserts the
 * fragment as it stands, so text from outside must go through escape() while the fragment is being
 * built. The forms carry the pending request and the form token in hidden fields, so nothing is
 * kept here between pages. The front page also quotes its address for JSON and for the shell
 * before escaping the result for HTML.
 */
#include "http/pages/pages.h"

#include <cstdio>

namespace brindlewick::service::pages {
namespace {

// Everything is inline so the pages work under `default-src 'none'; style-src 'unsafe-inline'`.
constexpr std::string_view kStyle =
    "*{box-sizing:border-box}"
    "html{color-scheme:dark}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "padding:24px 16px;background:#0a0c0f;color:#e8f0ec;"
    "font:15px/1.5 system-ui,-apple-system,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,"
    "sans-serif}"
    "main{width:100%;max-width:420px;background:#11151a;border:1px solid #1e252a;"
    "border-radius:12px;padding:28px 24px}"
    "h1{font-size:20px;margin:0 0 12px}"
    "h2{font-size:16px;margin:24px 0 8px}"
    "p{margin:0 0 12px}"
    ".muted{color:#8a958f;font-size:13px}"
    ".error{color:#f2a7a7;background:#2a1517;border:1px solid #4a2327;border-radius:8px;"
    "padding:8px 12px}"
    "label{display:block;margin:12px 0 4px;color:#8a958f;font-size:13px}"
    "input{width:100%;padding:10px 12px;border-radius:8px;border:1px solid #2a3330;"
    "background:#0a0c0f;color:#e8f0ec;font:inherit}"
    "input:focus,button:focus{outline:2px solid #7fd7bc;outline-offset:1px}"
    ".actions{display:flex;gap:8px;margin-top:20px}"
    "button{flex:1;padding:10px 12px;border-radius:8px;font:inherit;font-weight:600;"
    "cursor:pointer;border:1px solid #7fd7bc;background:#7fd7bc;color:#0a0c0f}"
    "button.secondary{background:transparent;color:#e8f0ec;border-color:#2a3330}"
    "code,pre{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;font-size:12px}"
    "pre{background:#0a0c0f;border:1px solid #1e252a;border-radius:8px;padding:10px 12px;"
    "overflow-x:auto;margin:0 0 12px}";

// `body` is markup, not text: whatever a caller has not escaped reaches the browser as tags. The
// 512 leaves room for the fixed markup around style and body, to spare reallocations.
std::string document(std::string_view body) {
  std::string out;
  out.reserve(kStyle.size() + body.size() + 512);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // The device link carries the state; keep it out of any Referer.
  out += "<meta name=\"referrer\" content=\"no-referrer\">\n";
  out += "<title>Brindlewick</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<main>\n";
  out += body;
  out += "</main>\n</body>\n</html>\n";
  return out;
}

// The value is escaped but the name is not, so pass a literal as the name, as device_fields does.
std::string hidden(std::string_view name, std::string_view value) {
  return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + escape(value) + "\">\n";
}

// An empty port marks the dashboard's sign-in, which has no port or state to carry back; its form
// sends next=dashboard instead. Both forms of the approval page use this too, so a field added
// here reaches them all.
std::string device_fields(const DeviceRequest& request, std::string_view csrf) {
  if (request.for_dashboard()) return hidden("next", "dashboard") + hidden("csrf", csrf);
  return hidden("port", request.port) + hidden("state", request.state) + hidden("csrf", csrf);
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The line is meant to be pasted into a shell, so an odd URL must not split or expand.
std::string shell_word(std::string_view text) {
  constexpr std::string_view kPlain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_./:@%+,=";
  // A word made up of plain characters stays unquoted, so a usual address reads as typed. Empty
  // text falls through and becomes '', which the shell still sees as a word.
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string_view::npos) {
    return std::string(text);
  }
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new quote opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// One entry of the sample configuration. source_flag is the name as typed after --source in a
// shell, so it brings its own quotes where the name holds a space.
struct Source {
  std::string_view dir;
  std::string_view name;
  std::string_view source_flag;
  std::string_view tool;
};

// Each row becomes one object under "sources" in varnel_config; the commands listed in home() are
// written out separately and need the same change.
constexpr Source kSources[] = {
    {"~/.claude", "Claude Code", "\"Claude Code\"", "claude_code"},
    {"~/.codex", "Codex", "Codex", "codex"},
};

// Written out by hand in the layout a two-space, sorted-key JSON dump gives, so what
// people paste matches what `varnel` itself would write.
std::string varnel_config(std::string_view base) {
  std::string out = "{\n  \"endpoint\": " + json_string(std::string(base) + "/ingest") + ",\n  \"sources\": [\n";
  bool first = true;
  for (const auto& source : kSources) {
    // The comma goes before each entry but the first, since JSON allows none after the last.
    if (!first) out += ",\n";
    first = false;
    // A placeholder for the reader to replace. Its angle brackets and quotes are plain text here:
    // json_string escapes the quotes, and home() escapes the whole block for HTML.
    const std::string token =
        "<upload token from: brindlewick-service token add NAME --source " + std::string(source.source_flag) + ">";
    out += "    {\n      \"dir\": " + json_string(source.dir) + ",\n      \"name\": " + json_string(source.name) +
           ",\n      \"token\": " + json_string(token) + ",\n      \"tool\": " + json_string(source.tool) + "\n    }";
  }
  return out + "\n  ]\n}";
}

}  // namespace

// Works in one pass over the input, so the '&' of an entity it has just written is not escaped
// again. Text that is already escaped would be: "&lt;" becomes "&amp;lt;". Apply it once, last,
// when text goes into markup.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string sign_in(const DeviceRequest& request, std::string_view csrf, std::string_view error,
                    std::string_view name) {
  std::string body = "<h1>Sign in</h1>\n";
  body += request.for_dashboard()
              ? "<p class=\"muted\">Sign in to see your account's usage.</p>\n"
              : "<p class=\"muted\">Sign in to let Brindlewick on this computer use your account.</p>\n";
  // An empty error leaves the paragraph out, so a first visit shows no empty alert box.
  if (!error.empty()) body += "<p class=\"error\" role=\"alert\">" + escape(error) + "</p>\n";
  body += "<form method=\"post\" action=\"/auth/login\">\n";
  body += device_fields(request, csrf);
  body += "<label for=\"name\">Account name</label>\n";
  body +=
      "<input id=\"name\" name=\"name\" type=\"text\" autocomplete=\"username\" "
      "autocapitalize=\"none\" spellcheck=\"false\" required";
  // Focus goes where the user has to type next.
  body += name.empty() ? " autofocus" : "";
  // Closes the input tag left open above, so the optional autofocus has to be added before it.
  body += " value=\"" + escape(name) + "\">\n";
  body += "<label for=\"password\">Password</label>\n";
  body +=
      "<input id=\"password\" name=\"password\" type=\"password\" "
      "autocomplete=\"current-password\" required";
  body += name.empty() ? "" : " autofocus";
  body += ">\n";
  body += "<div class=\"actions\"><button type=\"submit\">Sign in</button></div>\n</form>\n";
  return document(body);
}

std::string approve(const DeviceRequest& request, std::string_view user_name, std::string_view csrf) {
  std::string body = "<h1>Approve sign-in</h1>\n";
  body += "<p>Brindlewick on this computer wants to sign in to <strong>" + escape(user_name) +
          "</strong>&#39;s account.</p>\n";
  body += "<p class=\"muted\">The session goes to the app waiting on 127.0.0.1 port " + escape(request.port) +
          ". Approve only if you just started sign-in from the Brindlewick app.</p>\n";
  body += "<form method=\"post\" action=\"/auth/device\">\n";
  // The page holds two separate forms, as HTML forms cannot nest, and each needs its own copy of
  // the hidden fields. The browser sends the value of the button pressed, which makes `decision`
  // either "approve" or "deny".
  body += device_fields(request, csrf);
  body +=
      "<div class=\"actions\">"
      "<button type=\"submit\" name=\"decision\" value=\"approve\">Approve</button>"
      "<button type=\"submit\" name=\"decision\" value=\"deny\" class=\"secondary\">Deny"
      "</button></div>\n</form>\n";
  // On a shared computer the account may be someone else's.
  body += "<form method=\"post\" action=\"/auth/logout\">\n";
  // Signing out carries the same port and state, so the browser can return to this request under
  // another account.
  body += device_fields(request, csrf);
  body += "<p class=\"muted\">Not " + escape(user_name) +
          "? <button type=\"submit\" class=\"secondary\">Sign out</button></p>\n</form>\n";
  return document(body);
}

std::string message(std::string_view title, std::string_view text) {
  return document("<h1>" + escape(title) + "</h1>\n<p>" + escape(text) + "</p>\n");
}

// Takes the address as plain text and derives two forms from it: a shell word for the start
// command, and the bare address for the JSON, which no shell reads.
std::string home(std::string_view public_url) {
  // A configured trailing slash would otherwise give "//ingest".
  while (public_url.ends_with('/')) public_url.remove_suffix(1);
  const std::string url = shell_word(public_url);

  std::string body = "<h1>Brindlewick account service</h1>\n";
  body +=
      "<p>This is the account service for the Brindlewick tray app. It keeps the token "
      "usage that <code>varnel sync</code> uploads from each machine and shows it to the "
      "app once you are signed in.</p>\n";
  body += "<h2>Signing in</h2>\n";
  body +=
      "<p>When you sign in, the app opens <code>/auth/device</code> on this service in "
      "your browser; you sign in there and approve the request. Nobody needs to visit it "
      "by hand.</p>\n";
  body += "<h2>Connect a machine</h2>\n";
  body +=
      "<p>Signed in, the app makes an upload token for each source on its machine by itself. "
      "Your usage, devices and tokens are at <a href=\"/dashboard\">/dashboard</a>. "
      "By hand, an administrator creates the account and one upload token per source on the "
      "server:</p>\n";
  body += "<pre>" +
          escape(
              "brindlewick-service user add NAME\n"
              "brindlewick-service token add NAME --source \"Claude Code\"\n"
              "brindlewick-service token add NAME --source Codex") +
          "</pre>\n";
  body +=
      "<p>On the machine, save this as <code>~/.varnel/config.json</code> with the tokens "
      "filled in:</p>\n";
  body += "<pre>" + escape(varnel_config(public_url)) + "</pre>\n";
  body += "<p>Start the desktop app pointed at this service:</p>\n";
  // Shell quoting came first and HTML escaping comes last; the browser undoes the HTML, so what is
  // copied from the page is the shell line. The other order would paste entities into the shell.
  body += "<pre>" + escape("VARNEL_WEB_BASE=" + url + " VARNEL_CONVEX_URL=" + url + " brindlewick") + "</pre>\n";
  return document(body);
}

}  // namespace brindlewick::service::pages
