#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brindlewick {

// What makes `text` unfit to keep or to print: "a NUL byte", "a control
// character" (C0, DEL or C1: terminals act on them) or "bytes that are not
// UTF-8" (PostgreSQL refuses them, SQLite keeps them); nullopt when none.
// PostgreSQL also cuts a text at a NUL, so one name would stand for another.
std::optional<std::string> text_fault(std::string_view text);

// The same as an error that names the field: "collector.id holds a NUL byte".
std::optional<std::string> text_fault(std::string_view what, std::string_view text);

// `text` as printable: control characters and bytes that are not UTF-8 as
// \xNN, everything else as it is. For listings of what older versions stored.
std::string escape_controls(std::string_view text);

// At most this many characters of any input an error quotes.
inline constexpr std::size_t kQuotedChars = 64;

// Input for an error text: escaped as above, cut after kQuotedChars
// characters with "…" to show it was cut, never inside a character.
std::string quote_input(std::string_view text);

}  // namespace brindlewick
