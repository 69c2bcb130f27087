#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace brindlewick::service {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the listener read it whole: no handler ever waits on the
// client's socket.
struct HttpRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::string query;
  HeaderList headers;
  std::string body;
  std::string remote_addr;
  // The query's parameters, then a form body's.
  std::vector<std::pair<std::string, std::string>> params;

  // The first value of a header (names compare without case), or "".
  std::string get_header_value(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::string get_param_value(std::string_view name) const;
};

// The next piece of a body made as it is sent: appended to `out`; false once
// it was the last. An error cuts the answer short, which a client sees as a
// failed download rather than a whole one.
using BodyStream = std::function<brindlewick::Result<bool>(std::string& out)>;

struct HttpResponse {
  int status = -1;  // -1: no route answered
  HeaderList headers;
  std::string body;
  // Set: the body is this instead, sent chunked a piece at a time, so that
  // an answer of any size holds only one piece in memory.
  BodyStream stream;

  // Adds a header; a second Set-Cookie is a second line.
  void set_header(std::string name, std::string value);
  std::string get_header_value(std::string_view name) const;
  void set_content(std::string body, std::string content_type);
  void set_redirect(const std::string& location, int status);
};

// What parsing a request's head (its line and headers) found.
struct RequestHead {
  std::string method;
  std::string path;
  std::string query;
  int minor_version = 1;
  HeaderList headers;
  std::uint64_t content_length = 0;
  bool keep_alive = true;
  bool expects_continue = false;
};

struct HeadLimits {
  std::size_t max_bytes = 16 * 1024;
  std::size_t max_headers = 100;
};

// kIncomplete: wait for more bytes. kRefused: answer `status` with `text`
// and close; the connection cannot be trusted to frame another request.
struct HeadParse {
  enum Kind { kIncomplete, kComplete, kRefused } kind = kIncomplete;
  std::size_t consumed = 0;  // bytes of the head, its blank line included
  RequestHead head;
  int status = 0;
  std::string text;
};

HeadParse parse_request_head(std::string_view buffer, const HeadLimits& limits = {});

// Percent-decoding; `plus_is_space` for query strings and forms. nullopt for
// a malformed escape.
std::optional<std::string> url_decode(std::string_view text, bool plus_is_space);
// `a=1&b=2` into pairs; pairs that do not decode are skipped.
void parse_params(std::string_view text, std::vector<std::pair<std::string, std::string>>& out);

// The status line, headers and body as sent; `head_only` for HEAD.
std::string serialize_response(const HttpResponse& res, bool keep_alive, bool head_only);
const char* status_reason(int status);

}  // namespace brindlewick::service
