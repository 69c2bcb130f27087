/*
 * Sorts text into plain characters, controls and invalid bytes, one character at a time, and
 * builds both the fitness check and the escaping on that. kind_at sets a length of at least 1 even
 * for an invalid byte, so the loops here always advance.
 */
#include "base/text.h"

#include <cstdio>

#include "base/utf8.h"

namespace brindlewick {
namespace {

enum class Kind { kPlain, kNul, kControl, kNotUtf8 };

// The character at byte i and its length (1 for a byte that starts none).
Kind kind_at(std::string_view s, std::size_t i, std::size_t& length) {
  length = utf8_sequence_at(s, i);
  if (length == 0) {
    length = 1;
    return Kind::kNotUtf8;
  }
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == 0) return Kind::kNul;
  if (length == 1 && (c < 0x20 || c == 0x7F)) return Kind::kControl;
  // U+0080 to U+009F, encoded C2 80 to C2 9F.
  if (length == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F)
    return Kind::kControl;
  return Kind::kPlain;
}

void append_escaped(std::string& out, std::string_view bytes) {
  for (const char b : bytes) {
    char hex[5];
    // The unsigned cast stops a high byte from being sign-extended: 0x9B prints as \x9B. Four
    // characters and the terminator fill the buffer exactly.
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(b));
    out += hex;
  }
}

}  // namespace

std::optional<std::string> text_fault(std::string_view text) {
  std::optional<std::string> found;
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    switch (kind_at(text, i, n)) {
      case Kind::kPlain:
        break;
      case Kind::kNul:
        // A NUL outranks the other faults wherever it stands, so they are only remembered, the
        // first one winning, while the scan goes on.
        return "a NUL byte";
      case Kind::kControl:
        if (!found) found = "a control character";
        break;
      case Kind::kNotUtf8:
        if (!found) found = "bytes that are not UTF-8";
        break;
    }
  }
  return found;
}

std::optional<std::string> text_fault(std::string_view what, std::string_view text) {
  auto fault = text_fault(text);
  if (!fault) return std::nullopt;
  return std::string(what) + " holds " + *fault;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    if (kind_at(text, i, n) == Kind::kPlain) out.append(text.substr(i, n));
    else append_escaped(out, text.substr(i, n));
  }
  return out;
}

std::string quote_input(std::string_view text) {
  std::size_t end = 0;
  // Whole characters are counted before escaping, so the result can be longer than the limit: 64
  // control bytes become 256 characters.
  for (std::size_t chars = 0, n = 0; end < text.size() && chars < kQuotedChars; end += n, ++chars)
    (void)kind_at(text, end, n);
  std::string out = escape_controls(text.substr(0, end));
  if (end < text.size()) out += "…";
  return out;
}

}  // namespace brindlewick
