#pragma once

#include <expected>
#include <string>
#include <utility>

namespace brindlewick {

// A value or the one plain error text that reaches the user unchanged.
template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace brindlewick
