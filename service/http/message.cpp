// HTTP/1.1 messages as bytes: the request head's parsing and limits, query
// and form decoding, and the response's text. Apart from the listener's
// sockets, so that parsing can be tested and fuzzed on bytes alone.
#include "http/message.h"

#include <algorithm>
#include <charconv>

namespace brindlewick::service {
namespace {

// Folds ASCII letters only, by hand, so the result does not depend on the locale: "Content-Length"
// equals "content-length", while other bytes must match exactly. The size test comes first because
// std::equal reads as many bytes of b as a has.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// The view over the literal leaves out its terminating NUL, so a NUL byte is not found there and
// is refused.
bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token`.
bool lists(std::string_view value, std::string_view token) {
  // Each turn cuts one item off the front: "keep-alive, close" compares "keep-alive", then "close"
  // with its space trimmed. Without a comma, npos makes substr take all that is left.
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (same_name(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

HeadParse refused(int status, std::string text) {
  HeadParse p;
  p.kind = HeadParse::kRefused;
  p.status = status;
  p.text = std::move(text);
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// An absent header and one with an empty value both give an empty string; has_header tells them
// apart.
std::string HttpRequest::get_header_value(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return {};
}

bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return same_name(h.first, name); });
}

// Unlike header names, parameter names compare byte for byte. The first match wins, so of two
// equal keys the one appended earlier is returned.
std::string HttpRequest::get_param_value(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

void HttpResponse::set_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::string HttpResponse::get_header_value(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (same_name(k, name)) return v;
  return {};
}

void HttpResponse::set_content(std::string content, std::string content_type) {
  body = std::move(content);
  // Removed first, in whatever case it was written, so a second call replaces the type instead of
  // sending two.
  std::erase_if(headers, [](const auto& h) { return same_name(h.first, "Content-Type"); });
  headers.emplace_back("Content-Type", std::move(content_type));
}

void HttpResponse::set_redirect(const std::string& location, int redirect_status) {
  std::erase_if(headers, [](const auto& h) { return same_name(h.first, "Location"); });
  headers.emplace_back("Location", location);
  status = redirect_status;
}

std::optional<std::string> url_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two digits must follow the percent sign: "%41" has size 3, so at i = 0 the test 2 >= 3
      // fails and it decodes to 'A'; "%4" has size 2 and is malformed.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%C3" is 12 * 16 + 3 = 195. The result can be any byte, NUL included, so a caller that
      // minds has to check.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
  }
  return out;
}

// Splits at '&' before decoding, so an encoded "%26" stays inside its value. Appends without
// clearing `out`, which lets several sources share one list. "a=1&&b" gives ("a", "1") and ("b",
// ""): the empty piece is skipped.
void parse_params(std::string_view text, std::vector<std::pair<std::string, std::string>>& out) {
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    if (!pair.empty()) {
      // The first '=' separates, so "a=b=c" is key "a" with value "b=c".
      const auto eq = pair.find('=');
      auto key = url_decode(pair.substr(0, eq), true);
      auto value =
          eq == std::string_view::npos ? std::optional<std::string>("") : url_decode(pair.substr(eq + 1), true);
      if (key && value) out.emplace_back(std::move(*key), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
}

// Keeps nothing between calls: after kIncomplete the caller passes the buffer again with more
// bytes, and the scan starts over. The result holds copies, so the buffer may change afterwards.
HeadParse parse_request_head(std::string_view buffer, const HeadLimits& limits) {
  // A client may send a stray line break between requests.
  std::size_t start = 0;
  while (start < buffer.size() && start < 8 && (buffer[start] == '\r' || buffer[start] == '\n')) ++start;
  std::size_t end = buffer.find("\r\n\r\n", start);
  std::size_t blank = 4;
  // Bare line feeds may end a head too. The ending that comes first counts; otherwise a "\r\n\r\n"
  // in the body of such a request would stretch the head into the body.
  if (const auto lf = buffer.find("\n\n", start);
      lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) {
    end = lf;
    blank = 2;
  }
  // The limit counts the closing blank line but not the stray breaks skipped above. By default a
  // head of 16384 bytes passes and one of 16385 is refused. A head with no end yet is refused once
  // its bytes pass the limit, rather than waited for.
  if (end == std::string_view::npos || end + blank - start > limits.max_bytes) {
    if (buffer.size() - start > limits.max_bytes || (end != std::string_view::npos))
      return refused(431, "the request's headers are over " + std::to_string(limits.max_bytes / 1024) + " KiB");
    HeadParse p;
    return p;
  }

  HeadParse p;
  p.consumed = end + blank;
  RequestHead& h = p.head;
  // The blank line is left out, so the last header line has no line break; next_line then takes
  // all that is left and empties `rest`, which ends the header loop.
  std::string_view rest = buffer.substr(start, end - start);
  auto next_line = [&rest]() {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  const std::string_view line = next_line();
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces: "GET /a b HTTP/1.1" has three and is refused. A missing first space makes
  // sp2 npos as well, so one test covers both.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refused(400, "malformed request line");
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), is_tchar))
    return refused(400, "malformed request line");
  if (version == "HTTP/1.1") h.minor_version = 1;
  else if (version == "HTTP/1.0") h.minor_version = 0;
  else if (version.starts_with("HTTP/")) return refused(505, "only HTTP/1.0 and HTTP/1.1 are spoken here");
  else return refused(400, "malformed request line");
  if (target.empty() || (target.front() != '/' && target != "*") ||
      std::any_of(target.begin(), target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return refused(400, "malformed request target");
  h.method = method;
  const auto q = target.find('?');
  auto path = url_decode(target.substr(0, q), false);
  // Looked for after decoding, since "%00" shows no NUL in the raw target.
  if (!path || path->find('\0') != std::string::npos) return refused(400, "malformed request target");
  h.path = std::move(*path);
  // Kept encoded: decoding before the split at '&' and '=' would turn an escaped "%26" into a
  // separator.
  if (q != std::string_view::npos) h.query = target.substr(q + 1);
  // Refusals from here on still say which request they refused.
  auto refused_request = [&h](int status, std::string text) {
    HeadParse r = refused(status, std::move(text));
    r.head.method = h.method;
    r.head.path = h.path;
    return r;
  };

  std::optional<std::uint64_t> length;
  bool chunked = false, keep_alive_asked = false, close_asked = false;
  while (!rest.empty()) {
    const std::string_view field = next_line();
    if (field.empty()) continue;
    if (field.front() == ' ' || field.front() == '\t')
      return refused_request(400, "folded header lines are not accepted");
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return refused_request(400, "malformed header line");
    const std::string_view name = field.substr(0, colon);
    // The name is not trimmed as the value is, so "Host : x" fails here on its space.
    if (!std::all_of(name.begin(), name.end(), is_tchar)) return refused_request(400, "malformed header name");
    const std::string_view value = trim(field.substr(colon + 1));
    if (std::any_of(value.begin(), value.end(),
                    [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; }))
      return refused_request(400, "a header holds a control character");
    // Tested before the append, so with the default of 100 the hundredth header is kept and the
    // next one refused.
    if (h.headers.size() >= limits.max_headers)
      return refused_request(431, "the request has over " + std::to_string(limits.max_headers) + " headers");
    h.headers.emplace_back(name, value);

    if (same_name(name, "Content-Length")) {
      std::uint64_t n = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars into an unsigned type takes no sign, reports overflow in ec and stops at the
      // first non-digit, so "+5", "5, 5" and "5x" all fail. A repeated header must give the same
      // number, or the body's end would be in doubt.
      if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || (length && *length != n))
        return refused_request(400, "malformed Content-Length");
      length = n;
    } else if (same_name(name, "Transfer-Encoding")) {
      chunked = true;
    } else if (same_name(name, "Connection")) {
      close_asked = close_asked || lists(value, "close");
      keep_alive_asked = keep_alive_asked || lists(value, "keep-alive");
    } else if (same_name(name, "Expect")) {
      if (!same_name(value, "100-continue")) return refused_request(417, "only Expect: 100-continue is understood");
      h.expects_continue = true;
    }
  }
  // A body framed any other way than by its length could not be held to the
  // cap before it is read.
  if (chunked) return refused_request(411, "send the body with a Content-Length; chunked bodies are not accepted");
  h.content_length = length.value_or(0);
  // "close" beats "keep-alive" when both are listed. With neither, HTTP/1.1 keeps the connection
  // and HTTP/1.0 closes it.
  h.keep_alive = !close_asked && (h.minor_version == 1 || keep_alive_asked);
  p.kind = HeadParse::kComplete;
  return p;
}

const char* status_reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 560:
      return "Function Error";
    // Codes not listed, such as 201, still get a phrase, so the status line keeps its three parts.
    default:
      return "Status";
  }
}

std::string serialize_response(const HttpResponse& res, bool keep_alive, bool head_only) {
  std::string out;
  out.reserve(256 + (head_only ? 0 : res.body.size()));
  // A response still at its initial -1 goes out as 500.
  const int status = res.status < 100 || res.status > 999 ? 500 : res.status;
  out += "HTTP/1.1 " + std::to_string(status) + " " + status_reason(status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    // Framing is decided below from `stream`, `body` and `keep_alive`; a handler's own line could
    // contradict it.
    if (same_name(name, "Content-Length") || same_name(name, "Connection")) continue;
    out += name;
    out += ": ";
    // A value never ends the header early, whatever a handler put in it.
    for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
  // With head_only the length is still the full body's, so HEAD reports what GET would send. A
  // streamed answer gets its head alone from here, and the caller must send the chunks after it.
  if (res.stream) out += "Transfer-Encoding: chunked\r\n";
  else out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head_only && !res.stream) out += res.body;
  return out;
}

}  // namespace brindlewick::service
